"""The agent store's routes of the real qx-server over HTTP: threads and messages, session items, transcripts
and sub-agent history; each operation's main path and refusals, rows scoped to their owner, paging by cursor."""
import contextlib
import json
import os
import secrets
import shutil
import subprocess
import tempfile
import unittest
import unittest.mock
import urllib.error
import urllib.parse
import urllib.request

import server_test
from handlers_test import ADMIN, access_token, new_id, sql
from server_test import Catalog, ServerCase
from validating import ValidatingProxy

STORE = "/api/v1/ai-agent/store"
LIST_KEYS = ["list_params", "len", "data", "previous", "previous_pagination_id", "next", "next_pagination_id"]
NOT_FOUND_CODE = "qz_services::ai_agent::services::error::27"
JSON_REFUSED = "Error deserializing JSON request: Failed to deserialize the JSON body into the target type: "


DOCUMENTS = None


def setUpModule():
    global DOCUMENTS
    server_test.CATALOG = Catalog()
    # The API description documents, as qx-api-documents writes them: every call of the store goes through
    # the validating proxy, which checks it and its answer against them.
    DOCUMENTS = tempfile.mkdtemp(prefix="qx-agent-documents-")
    subprocess.run([os.environ["QX_API_DOCUMENTS_BIN"], DOCUMENTS, "rbac"], check=True, timeout=120)


def tearDownModule():
    shutil.rmtree(DOCUMENTS, True)


class StoreCase(ServerCase):
    """One server; the administrator and the agent service identity as two callers of the store."""

    def setUp(self):
        super().setUp()
        self.secret = secrets.token_hex(16)
        admin_token, agent_token = new_id(), new_id()
        sql(f"""INSERT INTO sessions VALUES ('{admin_token}', '{new_id()}', '{ADMIN}', now(),
                                             now() + interval '1 hour', now(), 'a')""")
        # Start-up seeds the agent identity's session under the configured token id.
        self.server = self.started(self.config(jwt={"secret": self.secret}, aiagent_access_token_id=agent_token))
        self.admin = access_token(self.secret, admin_token)
        self.agent = access_token(self.secret, agent_token)
        self.agent_id = sql("SELECT id FROM users WHERE name = 'aiagent'").split()[-1]
        # Every test works on ids of its own: the store outlives a test.
        self.tag = secrets.token_hex(4)
        self.proxy = ValidatingProxy([os.path.join(DOCUMENTS, f"{name}.json") for name in ("public", "agent")],
                                     self.server.port, os.path.join(self.folder, "exchanges.jsonl"), errors=False)
        self.addCleanup(self.proxy.stop)
        self.addCleanup(self.every_exchange_is_described)
        # The calls the store takes although the documents do not describe them, by their order.
        self.calls, self.undescribed, self.beyond = 0, set(), False

    @contextlib.contextmanager
    def beyond_the_documents(self):
        """Calls that the store takes, or answers, otherwise than the documents say a client calls it: a body
        in a media type of its own, an empty query value for an absent one, a method of no operation."""
        self.beyond = True
        try:
            yield
        finally:
            self.beyond = False

    def every_exchange_is_described(self):
        """Every answer matches the documents, and so does every call that the store took; a call that the
        store refused may be one that the documents call wrong too (a body of the wrong type)."""
        exchanges = self.proxy.exchanges()
        self.assertEqual(len(exchanges), self.calls)
        for at, e in enumerate(exchanges):
            if at in self.undescribed:
                continue
            self.assertEqual(e["answer"], [], e)
            if e["status"] < 400:
                self.assertEqual(e["request"], [], e)

    def call(self, method, path, body=None, token=None, content_type="application/json", raw=None):
        # A body record written as an array of its members, which the store also reads, is no call that the
        # documents describe.
        if self.beyond or isinstance(body, list):
            self.undescribed.add(self.calls)
        self.calls += 1
        headers = {}
        if token is not False:
            headers["Authorization"] = f"Bearer {token or self.admin}"
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        if data is not None:
            headers["Content-Type"] = content_type
        req = urllib.request.Request(f"http://127.0.0.1:{self.proxy.port}{STORE}{path}", data=data, method=method,
                                     headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.headers.get("Content-Type"), r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.headers.get("Content-Type"), e.read().decode()

    def answer(self, method, path, token=None):
        """Status, headers and text of a request without a body."""
        if self.beyond:
            self.undescribed.add(self.calls)
        self.calls += 1
        headers = {} if token is False else {"Authorization": f"Bearer {token or self.admin}"}
        req = urllib.request.Request(f"http://127.0.0.1:{self.proxy.port}{STORE}{path}", method=method,
                                     headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.headers, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read().decode()

    def data(self, method, path, status=200, body=None, token=None, **kw):
        got, kind, text = self.call(method, path, body, token, **kw)
        self.assertEqual(got, status, f"{method} {path}: {text}")
        self.assertEqual(kind, "application/json")
        answer = json.loads(text)
        self.assertEqual(list(answer), ["version", "context", "data"], text)
        return answer["data"]

    def refused(self, method, path, status, error, description, body=None, token=None, code=None, **kw):
        got, _, text = self.call(method, path, body, token, **kw)
        self.assertEqual(got, status, f"{method} {path}: {text}")
        answer = json.loads(text)
        self.assertEqual(list(answer), ["code", "error", "error_description"], text)
        self.assertEqual(answer["error"], error, text)
        self.assertEqual(answer["error_description"], description, text)
        if code:
            self.assertEqual(answer["code"], code, text)
        return answer

    def body_refused(self, method, path, body, reason, **kw):
        """A refused JSON body: 400 "JsonError::0000", the reason after the decoding lead text."""
        answer = self.refused(method, path, 400, "invalid_request", unittest.mock.ANY, body, code="JsonError::0000",
                              **kw)
        self.assertTrue(answer["error_description"].startswith(JSON_REFUSED + reason), answer)

    def plain(self, method, path, status, text, token=None):
        got, kind, answer = self.call(method, path, token=token)
        self.assertEqual((got, answer), (status, text), path)
        self.assertEqual(kind, "text/plain; charset=utf-8")

    def page(self, path, token=None, **query):
        q = urllib.parse.urlencode({k: v for k, v in query.items() if v is not None}, doseq=True)
        listed = self.data("GET", f"{path}?{q}" if q else path, token=token)
        self.assertEqual(list(listed), LIST_KEYS)
        return listed

    def walk(self, path, key, token=None, **query):
        """Every row of a list, page after page by the next cursors; each page's length checked."""
        rows, current = [], self.page(path, token, **query)
        while True:
            self.assertLessEqual(len(current["data"]), int(query["len"]))
            rows.extend(current["data"])
            if current["next"] is None:
                return rows
            self.assertEqual(current["next_pagination_id"], str(current["data"][-1][key]))
            current = self.page(path, token, **query, next=current["next"], pagination_id=current["next_pagination_id"])


class Threads(StoreCase):
    def test_a_thread_is_written_read_listed_and_deleted_with_its_messages(self):
        t = f"t{self.tag}"
        self.assertIsNone(self.data("POST", f"/threads/{t}", body={"payload": {"b": 1, "a": [2]}}))
        self.assertEqual(self.data("GET", f"/threads/{t}"), {"payload": {"b": 1, "a": [2]}})
        listed = self.page("/threads")
        self.assertEqual(listed["list_params"]["len"], 50)
        mine = [row for row in listed["data"] if row["thread_id"] == t]
        self.assertEqual(len(mine), 1)
        self.assertEqual(list(mine[0]), ["owner", "thread_id", "last_updated", "payload"])
        self.assertEqual(mine[0]["owner"], ADMIN)
        # Lists carry the stored text as a string, members in the order received.
        self.assertEqual(mine[0]["payload"], '{"b":1,"a":[2]}')
        self.assertIsInstance(mine[0]["last_updated"], int)

        # A replacement with its own time; the array form lists last_updated before payload.
        self.assertIsNone(self.data("POST", f"/threads/{t}", body=[1700000000000, "second"]))
        self.assertEqual(self.data("GET", f"/threads/{t}"), {"payload": "second"})
        self.assertEqual(self.page("/threads", order_by="last_updated-", len=500)["data"][-1]["thread_id"] == t, True)

        self.assertEqual(self.data("POST", f"/threads/{t}/messages", 201, {"id": f"m{self.tag}", "payload": {}}), None)
        self.assertIsNone(self.data("DELETE", f"/threads/{t}"))
        self.refused("GET", f"/threads/{t}", 404, "not_found", "thread not found", code=NOT_FOUND_CODE)
        self.assertEqual(self.page(f"/threads/{t}/messages")["data"], [])
        # Deleting what is not there is no error.
        self.assertIsNone(self.data("DELETE", f"/threads/{t}"))

    def test_messages_keep_their_thread_up_to_date(self):
        t = f"t{self.tag}"
        self.assertIsNone(self.data("POST", f"/threads/{t}/messages", 201, {"id": f"{t}-1", "ts": 5000, "payload": 1,
                                                                           "title": None}))
        thread = self.data("GET", f"/threads/{t}")["payload"]
        self.assertEqual(thread, {"id": t, "messageCount": 1, "lastUpdated": 5000})
        self.data("POST", f"/threads/{t}/messages", 201, {"id": f"{t}-2", "ts": 4000, "payload": 2, "title": "Hello"})
        self.data("POST", f"/threads/{t}/messages", 201, {"id": f"{t}-3", "ts": 6000, "payload": 3, "title": "Other"})
        thread = self.data("GET", f"/threads/{t}")["payload"]
        self.assertEqual(thread, {"id": t, "messageCount": 3, "lastUpdated": 6000, "title": "Hello"})

        messages = self.page(f"/threads/{t}/messages")["data"]
        self.assertEqual([m["message_id"] for m in messages], [f"{t}-1", f"{t}-2", f"{t}-3"])
        self.assertEqual(list(messages[0]), ["message_id", "owner", "thread_id", "ts", "payload"])
        self.assertEqual((messages[0]["owner"], messages[0]["thread_id"], messages[0]["ts"], messages[0]["payload"]),
                         (ADMIN, t, 5000, "1"))
        by_time = self.page(f"/threads/{t}/messages", order_by="ts")["data"]
        self.assertEqual([m["ts"] for m in by_time], [4000, 5000, 6000])

        # A message id is stored once: a repeated one is not stored again.
        self.data("POST", f"/threads/{t}/messages", 201, {"id": f"{t}-1", "payload": 0})
        self.assertEqual([m["payload"] for m in self.page(f"/threads/{t}/messages")["data"]], ["1", "2", "3"])

    def test_pages_follow_the_cursor_forward_and_back(self):
        t = f"t{self.tag}"
        ids = [f"{t}-{i}" for i in range(5)]
        for i, m in enumerate(ids):
            self.data("POST", f"/threads/{t}/messages", 201, {"id": m, "ts": 1000 + i, "payload": i})
        path = f"/threads/{t}/messages"
        self.assertEqual([m["message_id"] for m in self.walk(path, "message_id", len=2)], ids)
        newest_first = self.walk(path, "message_id", len=2, order_by="ts-")
        self.assertEqual([m["message_id"] for m in newest_first], ids[::-1])

        first = self.page(path, len=2)
        second = self.page(path, len=2, next=first["next"], pagination_id=first["next_pagination_id"])
        self.assertEqual([m["message_id"] for m in second["data"]], ids[2:4])
        back = self.page(path, len=2, previous=second["previous"], pagination_id=second["previous_pagination_id"])
        self.assertEqual([m["message_id"] for m in back["data"]], ids[:2])

        # The caller's threads page by thread id, each exactly once.
        for i in range(3):
            self.data("POST", f"/threads/{t}x{i}", body={"last_updated": i, "payload": i})
        every = [r["thread_id"] for r in self.walk("/threads", "thread_id", len=2)]
        self.assertEqual(every, sorted(set(every)))
        self.assertEqual([x for x in every if x.startswith(f"{t}x")], [f"{t}x0", f"{t}x1", f"{t}x2"])

    def test_refused_requests(self):
        t = f"t{self.tag}"
        self.refused("GET", "/threads/nope", 404, "not_found", "thread not found", code=NOT_FOUND_CODE)
        self.body_refused("POST", f"/threads/{t}", {"last_updated": 1}, "missing field `payload`")
        # In the array form a member with a default may be left off before a required one.
        self.body_refused("POST", f"/threads/{t}", [], "invalid length 1, expected struct ThreadUpsert with 2 elements")
        self.body_refused("POST", f"/threads/{t}", [1, 2, 3], "invalid length")
        self.body_refused("POST", f"/threads/{t}", "x", "invalid type: string \"x\", expected struct ThreadUpsert")
        self.body_refused("POST", f"/threads/{t}", {"last_updated": 1.5, "payload": 1}, "last_updated: invalid type")
        self.body_refused("POST", f"/threads/{t}", None, "duplicate field `payload`",
                          raw=b'{"payload": 1, "payload": 2}')
        self.body_refused("POST", f"/threads/{t}/messages", {"payload": 1}, "missing field `id`")
        self.body_refused("POST", f"/threads/{t}/messages", {"id": 7, "payload": 1}, "id: invalid type")
        # The content type must name JSON, whatever the body holds.
        got, _, text = self.call("POST", f"/threads/{t}", {"payload": 1}, content_type="text/plain")
        self.assertEqual((got, json.loads(text)["code"]), (400, "JsonError::0000"), text)
        with self.beyond_the_documents():
            self.assertIsNone(self.data("POST", f"/threads/{t}", body={"payload": 1},
                                        content_type="application/vnd.example+json"))
        # List queries the framework cannot read, and a list field the store does not have.
        for query, reason in (("len=&next=a", "len: cannot parse integer from empty string"),
                              ("len=10&len=20", "len: unsupported value"),
                              ("len=-1", "len: invalid digit found in string"),
                              ("len=%2B", "len: invalid digit found in string"),
                              ("len=18446744073709551616", "len: number too large to fit in target type"),
                              ("filter=a&search=b", "duplicate field `filter`"),
                              ("order_by=a&order-by=b", "duplicate field `order_by`"),
                              ("next=a&next=b", "next: unsupported value")):
            self.plain("GET", f"/threads?{query}", 400, f"Failed to deserialize query string: {reason}")
        # An empty order counts as none, a "+" may lead the length, the aliases name the same members and keys
        # the list does not know are ignored.
        listed = self.page("/threads", order_by="", len="+3", foo=1)
        self.assertEqual((listed["list_params"]["order_by"], listed["list_params"]["len"]), (None, 3))
        listed = self.page("/subagent-history", **{"order-by": "updated_at-", "search": "parent_run_id:eq:x"})
        self.assertEqual((listed["list_params"]["order_by"], listed["list_params"]["filter"]),
                         ("updated_at-", ["parent_run_id:eq:x"]))
        got, _, text = self.call("GET", "/threads?order_by=payload")
        self.assertEqual(got, 400, text)
        # The store needs a bearer token.
        got, _, _ = self.call("GET", "/threads", token=False)
        self.assertEqual(got, 401)


def nested(levels):
    """Arrays nested `levels` deep around an empty one: [[...[]...]]."""
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


class Refusals(StoreCase):
    def test_a_method_a_store_path_does_not_serve_is_refused_after_the_bearer_token(self):
        c = new_id()
        cases = (("GET", "/sessions/s/items/last", {"DELETE"}),
                 ("POST", "/threads", {"GET", "HEAD"}),
                 ("PUT", "/threads/t", {"GET", "HEAD", "POST", "DELETE"}),
                 ("PATCH", "/embeddings/k/false/d", {"POST", "DELETE"}),
                 ("GET", f"/connections/{c}/checked", {"POST"}))
        # What the bearer-token layer answers a served method without a valid token.
        unauthorized = {token: self.call("GET", "/threads", token=token) for token in (False, "not-a-token")}
        self.assertEqual(unauthorized[False][0], 401)
        for method, path, allowed in cases:
            with self.subTest(method=method, path=path), self.beyond_the_documents():
                for token, answer in unauthorized.items():
                    self.assertEqual(self.call(method, path, token=token), answer, token)
                got, headers, text = self.answer(method, path)
                self.assertEqual((got, text), (405, ""))
                self.assertEqual(set(headers["Allow"].split(",")), allowed)

    def test_a_body_nests_up_to_127_levels(self):
        # The body's own object or array is the first level.
        bodies = ((f"/threads/t{self.tag}", lambda levels: {"payload": nested(levels - 1)}, 200),
                  (f"/registry/k{self.tag}/false/d", lambda levels: {"payload": nested(levels - 1)}, 200),
                  (f"/sessions/s{self.tag}/items", lambda levels: {"items": [nested(levels - 2)]}, 201),
                  (f"/sessions/s{self.tag}/items", nested, 201))
        for path, body, status in bodies:
            with self.subTest(path=path):
                self.assertIsNone(self.data("POST", path, status, body(127)))
                answer = self.refused("POST", path, 400, "invalid_request", unittest.mock.ANY, body(128),
                                      code="JsonError::0000")
                self.assertTrue(answer["error_description"].startswith(
                    "Error deserializing JSON request: Failed to parse the request body as JSON: "
                    "recursion limit exceeded"), answer)
        # A stored document that deep is read back whole, and merged into.
        c = new_id()
        self.assertIsNone(self.data("POST", f"/connections/{c}/enrichment",
                                    body={"conn_name": "s", "project_id": new_id(), "entities": nested(126),
                                          "schema_hash": "h"}))
        self.assertIsNone(self.data("POST", f"/connections/{c}", body={"payload": {"notes": "n"}}))
        document = self.data("GET", f"/connections/{c}")["payload"]
        self.assertEqual((document["entities"], document["notes"]), (nested(126), "n"))
        self.assertEqual(self.data("GET", f"/threads/t{self.tag}"), {"payload": nested(126)})
        self.assertEqual(json.loads(self.data("GET", f"/registry/k{self.tag}/false/d")["payload"]), nested(126))
        items = self.page(f"/sessions/s{self.tag}/items")["data"]
        self.assertEqual([json.loads(i["item"]) for i in items], [nested(125), nested(125)])

    def test_a_system_segment_is_exactly_true_or_false(self):
        for method, route in (("GET", "registry"), ("POST", "registry"), ("DELETE", "registry"),
                              ("POST", "embeddings"), ("DELETE", "embeddings")):
            for segment, word in (("True", "True"), ("FALSE", "FALSE"), ("1", "1"), ("%54rue", "True"),
                                  ("true%20", "true ")):
                with self.subTest(method=method, route=route, segment=segment):
                    # The path is read before the body, which is not even JSON here.
                    got, kind, text = self.call(method, f"/{route}/k{self.tag}/{segment}/d",
                                                raw=b"{" if method == "POST" else None)
                    self.assertEqual((got, text), (400, f"Invalid URL: Cannot parse `system` with value `{word}` "
                                                        "to a `bool`"))
                    self.assertEqual(kind, "text/plain; charset=utf-8")
        self.refused("GET", f"/registry/k{self.tag}/false/d", 404, "not_found", "registry entry not found")

    def test_null_is_a_wrong_type_for_every_member_but_the_documents(self):
        kind, c = f"k{self.tag}", new_id()
        registry, embeddings = f"/registry/{kind}/false/d", f"/embeddings/{kind}/false/d"
        enrichment = {"conn_name": "s", "project_id": new_id(), "entities": {}, "schema_hash": "h"}
        embedding = {"embed_model": "m", "dim": 2, "vector": "AACAPwAAAEA=", "content_hash": "h"}
        cases = ((registry, {"payload": {}, "tombstone": None}, "tombstone"),
                 (registry, {"payload": {}, "needs_embedding": None}, "needs_embedding"),
                 (f"/connections/{c}/enrichment", {**enrichment, "schema_version": None}, "schema_version"),
                 (embeddings, {**embedding, "embed_model": None}, "embed_model"),
                 (embeddings, {**embedding, "dim": None}, "dim"),
                 (embeddings, {**embedding, "vector": None}, "vector"),
                 (embeddings, {**embedding, "content_hash": None}, "content_hash"),
                 # A time left out takes the record clock's; null is no time.
                 (f"/threads/t{self.tag}", {"payload": {}, "last_updated": None}, "last_updated"),
                 (f"/threads/t{self.tag}/messages", {"id": "m", "payload": {}, "ts": None}, "ts"),
                 (f"/sessions/s{self.tag}/items", {"items": [1], "created_on": None}, "created_on"),
                 ("/skill-events", {"id": "e", "session_id": "s", "skill_id": "k", "payload": {}, "ts": None}, "ts"),
                 (f"/skill-transcripts/s{self.tag}", {"skill_id": "k", "payload": {}, "ts": None}, "ts"),
                 (f"/subagent-history/s{self.tag}", {"thread_id": "t", "payload": {}, "updated_at": None},
                  "updated_at"))
        for path, body, member in cases:
            with self.subTest(member=member):
                self.body_refused("POST", path, body, f"{member}: invalid type: null")
        # Nothing of them was stored.
        self.refused("GET", registry, 404, "not_found", "registry entry not found")
        self.refused("GET", f"/connections/{c}", 404, "not_found", "connection metadata not found")
        self.assertEqual(self.page("/embeddings", filter=f"kind:eq:{kind}")["data"], [])
        self.refused("GET", f"/threads/t{self.tag}", 404, "not_found", unittest.mock.ANY)
        self.assertEqual(self.page(f"/sessions/s{self.tag}/items")["data"], [])
        # Null stays a value of the documents, and "no value" of the connection's optional members.
        self.assertIsNone(self.data("POST", registry, body={"payload": None}))
        self.assertEqual(self.data("GET", registry)["payload"], "null")
        self.assertIsNone(self.data("POST", f"/connections/{c}/enrichment",
                                    body={**enrichment, "classification": None, "index_doc": None}))
        self.assertIsNone(self.data("POST", f"/connections/{c}", body={"payload": None, "needs_embedding": None}))

    def test_an_embedding_body_may_leave_out_every_member(self):
        kind = f"k{self.tag}"
        service = "qz_services::ai_agent::services::registry::"
        vector = "AACAPwAAAEA="
        # The service's own checks decide, in their order.
        cases = (("false", {}, 400, "invalid_request", "embedding dim must be positive, got 0", service + "63"),
                 ("false", [], 400, "invalid_request", "embedding dim must be positive, got 0", service + "63"),
                 ("true", {}, 403, "forbidden",
                  "system=true registry embeddings are provisioning-owned and cannot be modified via the API",
                  service + "90"),
                 ("false", {"dim": 1}, 400, "invalid_request",
                  "embedding vector decodes to 0 bytes (0 float32) but dim is 1", service + "76"),
                 ("false", {"dim": 1, "vector": "A"}, 400, "invalid_request",
                  "embedding vector is not valid base64: Invalid input length: 1", service + "69"),
                 # A member left out is not a member given as null.
                 ("false", [None], 400, "invalid_request", unittest.mock.ANY, "JsonError::0000"))
        for system, body, status, error, description, code in cases:
            with self.subTest(system=system, body=body):
                self.refused("POST", f"/embeddings/{kind}/{system}/d", status, error, description, body, code=code)
        # Without a model or a content hash the vector is stored under the empty texts.
        self.assertIsNone(self.data("POST", f"/embeddings/{kind}/false/d", body={"dim": 2, "vector": vector}))
        self.assertIsNone(self.data("POST", f"/embeddings/{kind}/false/e", body=["m", 2, vector]))
        rows = self.page("/embeddings", filter=f"kind:eq:{kind}")["data"]
        self.assertEqual([(r["doc_id"], r["embed_model"], r["dim"], r["vector"], r["content_hash"]) for r in rows],
                         [("d", "", 2, vector, ""), ("e", "m", 2, vector, "")])


class OwnerScoping(StoreCase):
    def test_one_user_never_sees_or_changes_another_users_rows(self):
        t, s = f"t{self.tag}", f"s{self.tag}"
        self.data("POST", f"/threads/{t}/messages", 201, {"id": f"{t}-a", "payload": "a"})
        self.data("POST", f"/threads/{t}", body={"payload": "admin's"})
        self.data("POST", f"/sessions/{s}/items", 201, {"items": ["admin item"]})
        self.data("POST", f"/skill-transcripts/{s}", body={"skill_id": "k", "payload": "admin transcript"})
        self.data("POST", f"/subagent-history/{s}", body={"thread_id": t, "payload": "admin history"})

        # The other user finds none of them.
        self.refused("GET", f"/threads/{t}", 404, "not_found", "thread not found", token=self.agent)
        self.assertEqual([r for r in self.page("/threads", self.agent, len=500)["data"] if r["thread_id"] == t], [])
        self.assertEqual(self.page(f"/threads/{t}/messages", self.agent)["data"], [])
        self.assertEqual(self.page(f"/sessions/{s}/items", self.agent)["data"], [])
        self.assertEqual(self.data("DELETE", f"/sessions/{s}/items/last", token=self.agent), {"payload": None})
        self.refused("GET", f"/skill-transcripts/{s}", 404, "not_found", "transcript not found", token=self.agent)
        self.refused("GET", f"/subagent-history/{s}", 404, "not_found", "subagent history not found",
                     token=self.agent)
        self.assertEqual(self.page("/subagent-history", self.agent, filter=f"parent_run_id:eq:{t}")["data"], [])

        # Its writes under the same keys are its own rows; its deletes leave the first user's alone.
        self.data("POST", f"/threads/{t}", body={"payload": "agent's"}, token=self.agent)
        self.data("POST", f"/threads/{t}/messages", 201, {"id": f"{t}-b", "payload": "b"}, token=self.agent)
        self.data("POST", f"/skill-transcripts/{s}", body={"skill_id": "k", "payload": "agent transcript"},
                  token=self.agent)
        self.assertEqual(self.data("GET", f"/threads/{t}", token=self.agent)["payload"]["id"], t)
        self.assertEqual(self.data("GET", f"/skill-transcripts/{s}", token=self.agent),
                         {"payload": "agent transcript"})
        theirs = [r for r in self.page("/threads", self.agent, len=500)["data"] if r["thread_id"] == t]
        self.assertEqual([r["owner"] for r in theirs], [self.agent_id])
        self.data("DELETE", f"/threads/{t}", token=self.agent)
        self.data("DELETE", f"/sessions/{s}/items", token=self.agent)
        self.data("DELETE", f"/subagent-history/{s}", token=self.agent)

        self.assertEqual(self.data("GET", f"/threads/{t}"), {"payload": "admin's"})
        self.assertEqual([m["message_id"] for m in self.page(f"/threads/{t}/messages")["data"]], [f"{t}-a"])
        self.assertEqual([i["item"] for i in self.page(f"/sessions/{s}/items")["data"]], ['"admin item"'])
        self.assertEqual(self.data("GET", f"/skill-transcripts/{s}"), {"payload": "admin transcript"})
        self.assertEqual(self.data("GET", f"/subagent-history/{s}"), {"payload": "admin history"})

    def test_a_user_without_the_ai_right_is_refused(self):
        user = new_id()
        token = new_id()
        sql(f"""INSERT INTO users (id, name, full_name, email, created_on, created_by_id, modified_on, modified_by_id,
                                   password_hash, password_set_on, password_must_change, enabled, system)
                  SELECT '{user}', 'u{self.tag}', 'U', NULL, now(), '{ADMIN}', now(), '{ADMIN}', password_hash, now(),
                         false, true, false FROM users WHERE id = '{ADMIN}';
                INSERT INTO sessions VALUES ('{token}', '{new_id()}', '{user}', now(), now() + interval '1 hour',
                                             now(), 'a')""")
        plain_user = access_token(self.secret, token)
        got, _, text = self.call("GET", "/threads", token=plain_user)
        self.assertEqual(got, 403, text)
        got, _, text = self.call("POST", f"/threads/t{self.tag}", {"payload": 1}, token=plain_user)
        self.assertEqual(got, 403, text)
        self.refused("GET", f"/threads/t{self.tag}", 404, "not_found", "thread not found")


class SessionItems(StoreCase):
    def test_items_are_appended_listed_popped_and_cleared_in_order(self):
        s = f"s{self.tag}"
        path = f"/sessions/{s}/items"
        self.assertIsNone(self.data("POST", path, 201, {"items": [{"b": 1, "a": 2}, [1]], "created_on": 1000}))
        # The array form: the items, the time left to the clock.
        self.assertIsNone(self.data("POST", path, 201, [[3, None]]))
        self.assertIsNone(self.data("POST", path, 201, {"items": []}))
        items = self.page(path)["data"]
        self.assertEqual([i["item"] for i in items], ['{"b":1,"a":2}', "[1]", "3", "null"])
        self.assertEqual(list(items[0]), ["owner", "session_id", "seq", "item", "created_on"])
        self.assertEqual((items[0]["owner"], items[0]["session_id"], items[0]["created_on"]), (ADMIN, s, 1000))
        seqs = [i["seq"] for i in items]
        self.assertEqual(seqs, sorted(seqs))
        self.assertEqual(len(set(seqs)), 4)
        self.assertGreater(items[2]["created_on"], 1000)
        self.assertEqual([i["seq"] for i in self.page(path, order_by="seq-")["data"]], seqs[::-1])
        self.assertEqual([i["seq"] for i in self.walk(path, "seq", len=3)], seqs)

        self.assertEqual(self.data("DELETE", f"{path}/last"), {"payload": None})
        self.assertEqual(self.data("DELETE", f"{path}/last"), {"payload": 3})
        self.assertEqual(self.data("DELETE", f"{path}/last"), {"payload": [1]})
        self.assertIsNone(self.data("DELETE", path))
        self.assertEqual(self.page(path)["data"], [])
        self.assertEqual(self.data("DELETE", f"{path}/last"), {"payload": None})
        self.assertIsNone(self.data("DELETE", path))
        # A session id written with escapes reaches the store decoded.
        self.data("POST", f"/sessions/{s}%20b/items", 201, {"items": [1]})
        self.assertEqual(self.page(f"/sessions/{s}%20b/items")["data"][0]["session_id"], f"{s} b")

    def test_refused_bodies(self):
        path = f"/sessions/s{self.tag}/items"
        self.body_refused("POST", path, {}, "missing field `items`")
        self.body_refused("POST", path, [], "invalid length 0, expected struct SessionAddItems with 2 elements")
        self.body_refused("POST", path, {"items": {"a": 1}}, "items: invalid type")
        self.body_refused("POST", path, {"items": [], "created_on": "2024-01-01"}, "created_on: invalid type")
        self.body_refused("POST", path, 5, "invalid type: integer `5`, expected struct SessionAddItems")
        got, _, text = self.call("GET", f"{path}?order_by=created_on")
        self.assertEqual(got, 400, text)


class History(StoreCase):
    def test_the_first_transcript_of_a_session_wins(self):
        s = f"s{self.tag}"
        self.assertIsNone(self.data("POST", f"/skill-transcripts/{s}", body={"skill_id": "k1", "payload": {"v": 1}}))
        self.assertIsNone(self.data("POST", f"/skill-transcripts/{s}", body={"skill_id": "k2", "payload": {"v": 2}}))
        self.assertEqual(self.data("GET", f"/skill-transcripts/{s}"), {"payload": {"v": 1}})
        self.assertIsNone(self.data("POST", f"/skill-transcripts/{s}x", body=["k1", None, 0, None]))
        self.assertEqual(self.data("GET", f"/skill-transcripts/{s}x"), {"payload": None})
        self.refused("GET", "/skill-transcripts/nope", 404, "not_found", "transcript not found", code=NOT_FOUND_CODE)
        self.body_refused("POST", f"/skill-transcripts/{s}", ["k1"],
                          "invalid length 3, expected struct TranscriptSubmit with 4 elements")
        self.body_refused("POST", f"/skill-transcripts/{s}", [],
                          "invalid length 0, expected struct TranscriptSubmit with 4 elements")
        self.body_refused("POST", f"/skill-transcripts/{s}", {"payload": 1}, "missing field `skill_id`")
        self.body_refused("POST", f"/skill-transcripts/{s}", {"skill_id": "k", "ts": 10**20, "payload": 1}, "ts: ")
        # A time the store cannot hold is refused before it reaches the database.
        for ts in (9 * 10**18, -9 * 10**18):
            answer = self.refused("POST", f"/skill-transcripts/{s}", 400, "invalid_request", unittest.mock.ANY,
                                  {"skill_id": "k", "ts": ts, "payload": 1})
            self.assertIn("Invalid timestamp", answer["error_description"])

    def test_sub_agent_history_is_replaced_listed_by_parent_and_deleted(self):
        a, b, c = (f"{x}{self.tag}" for x in "abc")
        run = f"r{self.tag}"
        self.data("POST", f"/subagent-history/{a}", body={"thread_id": "t1", "parent_run_id": run, "payload": [1]})
        self.data("POST", f"/subagent-history/{b}", body={"thread_id": "t1", "parent_run_id": run, "payload": "b",
                                                           "updated_at": 10})
        self.data("POST", f"/subagent-history/{c}", body={"thread_id": "t1", "parent_run_id": run, "payload": None,
                                                           "updated_at": 20})
        listed = self.page("/subagent-history", filter=f"parent_run_id:eq:{run}")["data"]
        self.assertEqual([r["session_id"] for r in listed], [a, b, c])
        self.assertEqual(list(listed[0]), ["owner", "session_id", "thread_id", "parent_run_id", "updated_at",
                                           "payload"])
        self.assertEqual((listed[0]["owner"], listed[0]["payload"], listed[2]["payload"]), (ADMIN, "[1]", "null"))
        by_time = self.walk("/subagent-history", "session_id", len=2, filter=f"parent_run_id:eq:{run}",
                            order_by="updated_at")
        self.assertEqual([r["session_id"] for r in by_time], [b, c, a])

        # A replacement without a parent run clears the stored one.
        self.data("POST", f"/subagent-history/{a}", body={"thread_id": "t2", "payload": [2]})
        self.assertEqual(self.data("GET", f"/subagent-history/{a}"), {"payload": [2]})
        self.assertEqual([r["session_id"] for r in self.page("/subagent-history",
                                                              filter=f"parent_run_id:eq:{run}")["data"]], [b, c])
        got, _, text = self.call("GET", "/subagent-history?filter=thread_id:eq:t1")
        self.assertEqual(got, 400, text)

        self.assertIsNone(self.data("DELETE", f"/subagent-history/{a}"))
        self.assertIsNone(self.data("DELETE", f"/subagent-history/{a}"))
        self.refused("GET", f"/subagent-history/{a}", 404, "not_found", "subagent history not found",
                     code=NOT_FOUND_CODE)
        self.body_refused("POST", f"/subagent-history/{a}", {"payload": 1}, "missing field `thread_id`")
        self.body_refused("POST", f"/subagent-history/{a}", ["t", None],
                          "invalid length 3, expected struct SubagentUpsert with 4 elements")
        self.body_refused("POST", f"/subagent-history/{a}", "x", "invalid type: string \"x\", expected struct "
                                                                  "SubagentUpsert")


class SkillEvents(StoreCase):
    def test_events_are_recorded_once_and_queried_with_filters(self):
        s = f"s{self.tag}"
        e = [f"e{self.tag}-{i}" for i in range(3)]
        self.assertIsNone(self.data("POST", "/skill-events", 201, {"id": e[0], "session_id": s, "skill_id": "k1",
                                                                   "category": None, "ts": 3000, "payload": {}}))
        self.data("POST", "/skill-events", 201, {"id": e[1], "session_id": s, "skill_id": "k2", "ts": 1000,
                                                 "payload": [1], "title": "ignored"})
        # The array form: the category and the time may be left off... or given.
        self.data("POST", "/skill-events", 201, [e[2], s, "k1", "c", 2000, "x"])
        rows = self.page("/skill-events", filter=f"session_id:eq:{s}")["data"]
        self.assertEqual([r["event_id"] for r in rows], e)
        self.assertEqual(list(rows[0]), ["event_id", "owner", "session_id", "skill_id", "category", "ts", "payload"])
        self.assertEqual([(r["owner"], r["category"], r["ts"], r["payload"]) for r in rows],
                         [(ADMIN, None, 3000, "{}"), (ADMIN, None, 1000, "[1]"), (ADMIN, "c", 2000, '"x"')])
        newest = self.page("/skill-events", filter=[f"session_id:eq:{s}", "skill_id:eq:k1"], order_by="ts-")["data"]
        self.assertEqual([r["event_id"] for r in newest], [e[0], e[2]])
        paged = self.walk("/skill-events", "event_id", len=2, filter=f"session_id:eq:{s}")
        self.assertEqual([r["event_id"] for r in paged], e)

        # An event id is the store's, whoever wrote it first; the other user lists none of the events.
        self.refused("POST", "/skill-events", 400, "invalid_request", unittest.mock.ANY,
                     {"id": e[0], "session_id": s, "skill_id": "k", "payload": 1}, token=self.agent)
        self.assertEqual(self.page("/skill-events", self.agent, filter=f"session_id:eq:{s}")["data"], [])

        self.body_refused("POST", "/skill-events", [e[0], s, "k"],
                          "invalid length 5, expected struct SkillEventInsert with 6 elements")
        self.body_refused("POST", "/skill-events", {"id": "x", "session_id": s, "payload": 1},
                          "missing field `skill_id`")
        self.body_refused("POST", "/skill-events", {"id": "x", "session_id": s, "skill_id": "k", "category": 5,
                                                    "payload": 1}, "category: invalid type")
        got, _, text = self.call("GET", "/skill-events?filter=payload:eq:x")
        self.assertEqual(got, 400, text)


class StoredTimes(StoreCase):
    # 4714-11-24 00:00:00 UTC BC, the first time PostgreSQL holds.
    EARLIEST = -210866803200000

    def agent_sql(self, statement):
        catalog = server_test.CATALOG
        env = dict(os.environ, PGPASSWORD=catalog.owner_password)
        r = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", catalog.pg["host"], "-p",
                            catalog.pg["port"], "-U", catalog.agent_schema, "-d", catalog.pg["database"], "-A", "-t",
                            "-c", f"SET search_path TO {catalog.agent_schema};\n{statement}"],
                           env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_a_time_the_database_cannot_hold_is_refused_by_the_body_reader(self):
        s = f"s{self.tag}"
        cases = ((f"/threads/t{self.tag}", {"payload": 1}, "last_updated", 200),
                 (f"/threads/t{self.tag}/messages", {"id": f"m{self.tag}", "payload": 1}, "ts", 201),
                 (f"/sessions/{s}/items", {"items": [1]}, "created_on", 201),
                 ("/skill-events", {"id": f"e{self.tag}", "session_id": s, "skill_id": "k", "payload": 1}, "ts", 201),
                 (f"/skill-transcripts/{s}", {"skill_id": "k", "payload": 1}, "ts", 200),
                 (f"/subagent-history/{s}", {"thread_id": "t", "payload": 1}, "updated_at", 200))
        # The agent's rows, so that the administrator's lists in other tests do not meet these times.
        for path, body, member, status in cases:
            with self.subTest(path=path):
                for ts in (self.EARLIEST - 1, -(10**15)):
                    answer = self.refused("POST", path, 400, "invalid_request", unittest.mock.ANY,
                                          {**body, member: ts}, token=self.agent, code="JsonError::0000")
                    self.assertIn(f"{member}: Invalid timestamp: {ts}", answer["error_description"])
                self.assertIsNone(self.data("POST", path, status, {**body, member: self.EARLIEST}, token=self.agent))
        # What was stored lists with its time.
        listed = self.page("/skill-events", self.agent, filter=f"session_id:eq:{s}")["data"]
        self.assertEqual([e["ts"] for e in listed], [self.EARLIEST])
        messages = self.page(f"/threads/t{self.tag}/messages", self.agent)["data"]
        self.assertEqual([m["ts"] for m in messages], [self.EARLIEST])

    def test_a_row_stored_at_an_infinite_time_still_lists(self):
        s = f"s{self.tag}"
        self.data("POST", "/skill-events", 201, {"id": f"e{self.tag}-0", "session_id": s, "skill_id": "k",
                                                 "ts": 1000, "payload": 1}, token=self.agent)
        self.data("POST", "/skill-events", 201, {"id": f"e{self.tag}-1", "session_id": s, "skill_id": "k",
                                                 "ts": 2000, "payload": 2}, token=self.agent)
        self.agent_sql(f"UPDATE skill_event SET ts = '-infinity' WHERE event_id = 'e{self.tag}-0'")
        self.agent_sql(f"UPDATE skill_event SET ts = 'infinity' WHERE event_id = 'e{self.tag}-1'")
        listed = self.page("/skill-events", self.agent, filter=f"session_id:eq:{s}", order_by="ts")["data"]
        self.assertEqual([e["event_id"] for e in listed], [f"e{self.tag}-0", f"e{self.tag}-1"])
        # The earliest and the latest time an answer can carry stand for them.
        self.assertLess(listed[0]["ts"], self.EARLIEST)
        self.assertGreater(listed[1]["ts"], 10**14)


class Connections(StoreCase):
    def enrich(self, connection, token=None, **body):
        document = {"conn_name": "sales", "project_id": new_id(), "entities": {"tables": ["t"]},
                    "schema_hash": "h1"}
        document.update(body)
        return self.data("POST", f"/connections/{connection}/enrichment", body=document, token=token)

    def test_connection_metadata_is_enriched_merged_stamped_and_read(self):
        c = new_id()
        self.refused("GET", f"/connections/{c}", 404, "not_found", "connection metadata not found",
                     code=NOT_FOUND_CODE)
        self.assertIsNone(self.enrich(c, classification={"pii": False}))
        self.assertIsNone(self.data("POST", f"/connections/{c}", body={"payload": {"notes": "n"}}))
        document = self.data("GET", f"/connections/{c}")["payload"]
        self.assertEqual((document["entities"], document["classification"], document["notes"]),
                         ({"tables": ["t"]}, {"pii": False}, "n"))
        # An identifier in upper case names the same row.
        self.assertEqual(self.data("GET", f"/connections/{c.upper()}")["payload"], document)
        listed = [r for r in self.page("/connections", len=500)["data"] if r["connection_id"] == c.upper()
                  or r["connection_id"] == c]
        self.assertEqual(len(listed), 1)
        self.assertIsInstance(listed[0]["payload"], str)
        self.assertEqual(json.loads(listed[0]["payload"]), document)

        # Without a classification the stored one goes.
        self.enrich(c)
        self.assertNotIn("classification", self.data("GET", f"/connections/{c}")["payload"])
        for action in ("checked", "refresh"):
            self.assertIsNone(self.data("POST", f"/connections/{c}/{action}"))
            # A body, whatever it holds, is not read.
            self.assertIsNone(self.data("POST", f"/connections/{c}/{action}", raw=b"not json",
                                        content_type="text/plain"))

        # Connection metadata is the instance's, not a user's: every caller reads and merges into one row.
        self.data("POST", f"/connections/{c}", body={"payload": {"notes": "theirs"}}, token=self.agent)
        self.assertEqual(self.data("GET", f"/connections/{c}")["payload"]["notes"], "theirs")

    def test_refused_connection_requests(self):
        c = new_id()
        for path in (f"/connections/{c[:-1]}", f"/connections/{c[:-1]}z", f"/connections/{c[:-1]}z/checked"):
            got, kind, text = self.call("GET" if path.count("/") == 2 else "POST", path)
            self.assertEqual(got, 400, path)
            self.assertTrue(text.startswith("Invalid URL: "), text)
        self.body_refused("POST", f"/connections/{c}", {"needs_embedding": True}, "missing field `payload`")
        self.body_refused("POST", f"/connections/{c}/enrichment", ["sales", new_id()],
                          "invalid length 3, expected struct ConnEnrichmentUpsert with 7 elements")
        self.body_refused("POST", f"/connections/{c}/enrichment",
                          {"conn_name": "s", "project_id": new_id(), "entities": {}}, "missing field `schema_hash`")
        self.body_refused("POST", f"/connections/{c}/enrichment",
                          {"conn_name": "s", "project_id": new_id(), "entities": {}, "schema_hash": "",
                           "schema_version": 1.5}, "schema_version: invalid type")

    def test_the_hydrated_read_names_its_project_by_a_project_name(self):
        # Checked while the path is read, before the caller is: the agent identity and anyone else alike.
        for segment, text in (("~" + new_id(), None), ("1sales", "1sales"), ("a%20b", "a b"), ("a-b", "a-b")):
            text = text or segment
            for token in (self.admin, self.agent):
                self.plain("GET", f"/projects/{segment}/connections/sales/hydrated", 400,
                           f"Invalid URL: Could not parse '{text}', expected: Project name, a [A-Za-z0-9] word of up "
                           "to 100 characters", token=token)

    def test_the_connection_with_its_secrets_is_for_the_agent_identity_alone(self):
        got, _, text = self.call("GET", "/projects/nowhere/connections/sales/hydrated")
        self.assertEqual(got, 403, text)
        self.assertEqual(json.loads(text)["error"], "forbidden")
        got, _, text = self.call("GET", "/projects/nowhere/connections/sales/hydrated", token=self.agent)
        self.assertEqual(got, 404, text)


class Registry(StoreCase):
    def test_registry_entries_and_their_embeddings(self):
        kind, doc = f"skill{self.tag}", f"doc {self.tag}/a"
        entry = f"/registry/{kind}/false/{urllib.parse.quote(doc, safe='')}"
        self.assertIsNone(self.data("POST", entry, body={"payload": {"b": 1, "a": 2}}))
        read = self.data("GET", entry)
        self.assertEqual((read["kind"], read["system"], read["doc_id"], read["tombstone"], read["needs_embedding"]),
                         (kind, False, doc, False, False))
        listed = self.page("/registry", filter=f"kind:eq:{kind}")["data"]
        self.assertEqual([r["doc_id"] for r in listed], [doc])
        self.assertEqual(listed[0]["payload"], '{"b":1,"a":2}')
        self.data("POST", entry, body={"payload": "p", "tombstone": True, "needs_embedding": True})
        self.assertEqual((self.data("GET", entry, token=self.agent)["tombstone"]), True)

        # Rows of the baseline are provisioning's: read, never written through the store's routes.
        system = f"/registry/{kind}/true/{self.tag}"
        for method, body in (("POST", {"payload": {}}), ("DELETE", None)):
            got, _, text = self.call(method, system, body)
            self.assertEqual(got, 403, text)
        self.body_refused("POST", system, {}, "missing field `payload`")
        got, kind_of, text = self.call("GET", f"/registry/{kind}/True/x")
        self.assertEqual(got, 400, text)
        self.assertTrue(text.startswith("Invalid URL: "), text)

        embeddings = f"/embeddings/{kind}/false/{urllib.parse.quote(doc, safe='')}"
        vector = "AACAPwAAAEA="  # two little-endian float32 values: 1.0 and 2.0
        for model in ("org/model-a", "org/model-b"):
            self.assertIsNone(self.data("POST", embeddings, body={"embed_model": model, "dim": 2, "vector": vector,
                                                                  "content_hash": "h", "updated_on": 5}))
        rows = self.page("/embeddings", filter=f"kind:eq:{kind}")["data"]
        self.assertEqual(sorted(r["embed_model"] for r in rows), ["org/model-a", "org/model-b"])
        got, _, text = self.call("POST", embeddings, {"embed_model": "m", "dim": 4.0, "vector": vector,
                                                      "content_hash": "h"})
        self.assertEqual(got, 400, text)
        got, _, text = self.call("POST", embeddings, {"embed_model": "m", "dim": -3, "vector": vector,
                                                      "content_hash": "h"})
        self.assertEqual((got, json.loads(text)["error_description"]),
                         (400, "embedding dim must be positive, got -3"), text)

        self.plain("DELETE", f"{embeddings}?embed_model=a&embed_model=b", 400,
                   "Failed to deserialize query string: embed_model: unsupported value")
        self.assertIsNone(self.data("DELETE", f"{embeddings}?embed_model=org/model-a"))
        self.assertEqual([r["embed_model"] for r in self.page("/embeddings", filter=f"kind:eq:{kind}")["data"]],
                         ["org/model-b"])
        with self.beyond_the_documents():
            self.assertIsNone(self.data("DELETE", f"{embeddings}?embed_model="))
        self.assertEqual(self.page("/embeddings", filter=f"kind:eq:{kind}")["data"], [])

        # A delete blanks and disables the entry; readers still find it.
        self.assertIsNone(self.data("DELETE", entry))
        read = self.data("GET", entry)
        self.assertEqual((read["payload"], read["enabled"]), ("{}", False))
        self.assertIsNone(self.data("DELETE", entry))
        self.refused("GET", f"/registry/{kind}/false/never", 404, "not_found", "registry entry not found",
                     code=NOT_FOUND_CODE)



class Orders(StoreCase):
    """Every list, in each order it offers both ways and in its own order, walked page by page forward by
    the next cursors and back by the previous ones: the rows come in the order asked, ties broken by the
    list's key in the same direction, each row once. The agent's rows, so that the administrator's lists in
    other tests do not meet them."""

    def page(self, path, token=None, **query):
        return super().page(path, token or self.agent, **query)

    def data(self, method, path, status=200, body=None, token=None, **kw):
        return super().data(method, path, status, body, token or self.agent, **kw)

    def walk_back(self, path, last, **query):
        """The rows from the last page back to the first, by the previous cursors, in list order."""
        pages, current = [last["data"]], last
        while current["previous"] is not None:
            current = self.page(path, **query, previous=current["previous"],
                                pagination_id=current["previous_pagination_id"])
            pages.append(current["data"])
        return [row for page in reversed(pages) for row in page]

    def last_page(self, path, **query):
        current = self.page(path, **query)
        while current["next"] is not None:
            current = self.page(path, **query, next=current["next"], pagination_id=current["next_pagination_id"])
        return current

    def check_orders(self, path, key, fields, mine, **query):
        every = [row for row in self.page(path, len=500, **query)["data"] if mine(row)]
        self.assertGreaterEqual(len(every), 3, path)
        for order in [None] + [f + d for f in fields for d in ("", "-")]:
            field = order.rstrip("-") if order else key
            descending = bool(order) and order.endswith("-")
            expected = [row[key] for row in sorted(every, key=lambda r: (r[field], r[key]), reverse=descending)]
            with self.subTest(path=path, order_by=order):
                forward = self.walk(path, key, len=2, order_by=order, **query)
                self.assertEqual([row[key] for row in forward if mine(row)], expected)
                self.assertEqual(len(forward), len({str(row[key]) for row in forward}))
                back = self.walk_back(path, self.last_page(path, len=2, order_by=order, **query), len=2,
                                      order_by=order, **query)
                self.assertEqual([row[key] for row in back], [row[key] for row in forward])

    def test_every_list_orders_and_pages_in_each_of_its_orders(self):
        tag = self.tag
        times = [3000, 1000, 3000, 2000, 1000]
        for i, ts in enumerate(times):
            self.data("POST", f"/threads/o{tag}{i}", body={"last_updated": ts, "payload": i})
        self.check_orders("/threads", "thread_id", ["thread_id", "last_updated"],
                          lambda r: r["thread_id"].startswith(f"o{tag}"))

        thread = f"o{tag}m"
        for i, ts in enumerate(times):
            self.data("POST", f"/threads/{thread}/messages", 201, {"id": f"m{tag}{i}", "ts": ts, "payload": i})
        self.check_orders(f"/threads/{thread}/messages", "message_id", ["message_id", "ts"], lambda r: True)

        session = f"o{tag}s"
        self.data("POST", f"/sessions/{session}/items", 201, {"items": [1, 2, 3, 4, 5]})
        self.check_orders(f"/sessions/{session}/items", "seq", ["seq"], lambda r: True)

        for i, ts in enumerate(times):
            self.data("POST", "/skill-events", 201, {"id": f"e{tag}{i}", "session_id": session, "skill_id": "k",
                                                     "ts": ts, "payload": i})
        self.check_orders("/skill-events", "event_id", ["event_id", "ts"], lambda r: True,
                          filter=f"session_id:eq:{session}")

        run = f"r{tag}"
        for i, ts in enumerate(times):
            self.data("POST", f"/subagent-history/h{tag}{i}", body={"thread_id": "t", "parent_run_id": run,
                                                                     "payload": i, "updated_at": ts})
        self.check_orders("/subagent-history", "session_id", ["session_id", "updated_at"], lambda r: True,
                          filter=f"parent_run_id:eq:{run}")

        connections = set()
        for name in ("b", "a", "b", "c", "a"):
            c = new_id().upper()
            connections.add(c)
            self.data("POST", f"/connections/{c}/enrichment", body={"conn_name": f"n{tag}{name}",
                                                                    "project_id": new_id(), "entities": {},
                                                                    "schema_hash": "h"})
        self.check_orders("/connections", "connection_id", ["conn_name", "connection_id"],
                          lambda r: r["connection_id"].upper() in connections)

        kind = f"order{tag}"
        for i in range(4):
            self.data("POST", f"/registry/{kind}/false/d{i}", body={"payload": i})
            self.data("POST", f"/embeddings/{kind}/false/d{i % 2}", body={"embed_model": f"m{i}", "dim": 1,
                                                                        "vector": "AACAPw==", "content_hash": "h"})
        self.check_orders("/registry", "id", ["id"], lambda r: True, filter=f"kind:eq:{kind}")
        self.check_orders("/embeddings", "id", ["id"], lambda r: True, filter=f"kind:eq:{kind}")


if __name__ == "__main__":
    unittest.main()
