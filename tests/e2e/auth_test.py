"""Sessions over HTTP against the real qx-server: login, token refresh, logout, password change and the
certificate download, with the exact answers of their refusals."""
import base64
import json
import os
import subprocess
import threading
import time
import unittest
import urllib.error
import urllib.request

import server_test
from handlers_test import ADMIN, new_id, sql
from server_test import Catalog, ServerCase, curl


def setUpModule():
    server_test.CATALOG = Catalog()


def value(statement):
    """The one result line of a query, without the output of the scope setting before it."""
    return sql(statement).strip().splitlines()[-1]


def unique(name):
    """A user name of its own for each test: the catalog is shared by the module."""
    return f"{name}_{server_test.secrets.token_hex(3)}"


def claims(token):
    part = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))


class SessionCase(ServerCase):
    """A server with token settings and the calls of the session routes; no tests of its own."""
    # Settings a subclass's server starts with besides the token settings.
    settings = {}
    # Seconds; a refresh token lives ten times as long.
    access_lifetime = 3600

    def setUp(self):
        super().setUp()
        self.jwt_secret = server_test.secrets.token_hex(16)
        self.server = self.started(self.server_config())
        self.admin_password = server_test.CATALOG.admin_password

    def server_config(self):
        return self.config(jwt={"secret": self.jwt_secret, "access_token_expiration": self.access_lifetime,
                                "refresh_token_expiration": 10 * self.access_lifetime}, **self.settings)

    def call(self, method, path, body=None, headers=None, token=None):
        url = f"http://127.0.0.1:{self.server.port}/api/v1{path}"
        all_headers = dict(headers or {})
        if token:
            all_headers["Authorization"] = f"Bearer {token}"
        req = urllib.request.Request(url, data=body, method=method, headers=all_headers)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def post_json(self, path, value, token=None):
        return self.call("POST", path, json.dumps(value).encode(), {"Content-Type": "application/json"}, token)

    def login(self, name, password, status=200):
        got, text = self.post_json("/auth/login", {"name": name, "password": password})
        self.assertEqual(got, status, text)
        return json.loads(text)

    def refresh(self, access, refresh, grant="refresh_token"):
        body = f"grant_type={grant}&refresh_token={refresh}".encode()
        return self.call("POST", "/auth/refresh", body, {"Content-Type": "application/x-www-form-urlencoded"},
                         access)

    def new_user(self, name, enabled=True, must_change=False):
        """A user with the administrator's password hash, so the same password."""
        user, name = new_id(), unique(name)
        sql(f"""INSERT INTO users (id, name, full_name, email, created_on, created_by_id, modified_on, modified_by_id,
                                   password_hash, password_set_on, password_must_change, enabled, system)
                SELECT '{user}', '{name}', 'Full', NULL, now(), '{ADMIN}', now(), '{ADMIN}', password_hash, now(),
                       {str(must_change).lower()}, {str(enabled).lower()}, false FROM users WHERE id = '{ADMIN}'""")
        return name

    def status_of(self, access_token_id):
        return value(f"SELECT status FROM sessions WHERE access_token_id = '{access_token_id}'")

    def assert_refused(self, got, text, status, description, code=None):
        self.assertEqual(got, status, text)
        answer = json.loads(text)
        self.assertEqual(answer["error_description"], description, text)
        if code is not None:
            self.assertEqual(answer["code"], code, text)


class Sessions(SessionCase):
    def test_login_refresh_and_logout(self):
        tokens = self.login("admin", self.admin_password)
        self.assertEqual(list(tokens), ["access_token", "refresh_token", "token_type", "expires_in"])
        self.assertEqual((tokens["token_type"], tokens["expires_in"]), ("Bearer", 3600))
        access, refresh = claims(tokens["access_token"]), claims(tokens["refresh_token"])
        self.assertEqual(refresh["exp"] - access["exp"], 36000 - 3600)
        self.assertAlmostEqual(access["exp"], time.time() + 3600, delta=60)
        row = value(f"SELECT refresh_token_id, user_id, status, floor(extract(epoch FROM expires_on))::bigint "
                    f"FROM sessions WHERE access_token_id = '{access['jti']}'").split("|")
        self.assertEqual(row, [refresh["jti"], ADMIN, "a", str(access["exp"])])
        got, text = self.call("GET", "/auth/info", token=tokens["access_token"])
        self.assertEqual(got, 200, text)

        # A second login is a second session; the first stays active.
        other = self.login("admin", self.admin_password)
        self.assertNotEqual(claims(other["access_token"])["jti"], access["jti"])

        got, text = self.refresh(tokens["access_token"], tokens["refresh_token"])
        self.assertEqual(got, 200, text)
        renewed = json.loads(text)
        self.assertEqual(list(renewed), ["access_token", "refresh_token", "token_type", "expires_in"])
        self.assertEqual(self.status_of(access["jti"]), "i_nt")
        new_access = claims(renewed["access_token"])["jti"]
        self.assertEqual(self.status_of(new_access), "a")
        created, changed = value(f"""SELECT (SELECT created_on FROM sessions WHERE access_token_id = '{new_access}'),
                                          (SELECT status_change_on FROM sessions
                                            WHERE access_token_id = '{access["jti"]}')""").split("|")
        self.assertEqual(created, changed)
        # The replaced session is over at once, and its refresh token goes with no other access token.
        got, _ = self.call("GET", "/auth/info", token=tokens["access_token"])
        self.assertEqual(got, 401)
        got, text = self.refresh(renewed["access_token"], tokens["refresh_token"])
        self.assertEqual(got, 404, text)

        got, text = self.call("POST", "/auth/logout", token=renewed["access_token"])
        self.assertEqual(got, 200, text)
        self.assertIsNone(json.loads(text)["data"])
        self.assertEqual(self.status_of(new_access), "i_l")
        self.assertEqual(self.status_of(claims(other["access_token"])["jti"]), "a")
        got, _ = self.call("GET", "/auth/info", token=renewed["access_token"])
        self.assertEqual(got, 401)

    def test_answers_that_carry_tokens_are_never_compressed(self):
        """Login, refresh and password change answer as they are whatever the client accepts; other
        answers of the same length are compressed."""
        accepting = {"Accept-Encoding": "gzip, br, zstd", "Content-Type": "application/json"}

        def encoding(method, path, body, headers, token=None):
            url = f"http://127.0.0.1:{self.server.port}/api/v1{path}"
            all_headers = dict(headers)
            if token:
                all_headers["Authorization"] = f"Bearer {token}"
            req = urllib.request.Request(url, data=body, method=method, headers=all_headers)
            try:
                with urllib.request.urlopen(req, timeout=30) as r:
                    return r.status, r.headers.get("Content-Encoding"), r.read()
            except urllib.error.HTTPError as e:
                return e.code, e.headers.get("Content-Encoding"), e.read()

        login = json.dumps({"name": "admin", "password": self.admin_password}).encode()
        got, coding, body = encoding("POST", "/auth/login", login, accepting)
        self.assertEqual((got, coding), (200, None), body)
        tokens = json.loads(body)
        form = f"grant_type=refresh_token&refresh_token={tokens['refresh_token']}".encode()
        got, coding, body = encoding("POST", "/auth/refresh", form,
                                     {**accepting, "Content-Type": "application/x-www-form-urlencoded"},
                                     tokens["access_token"])
        self.assertEqual((got, coding), (200, None), body)
        renewed = json.loads(body)
        change = json.dumps({"name": "admin", "old_password": "wrong", "new_password": "whatever it is"}).encode()
        got, coding, body = encoding("POST", "/auth/password_change", change, accepting)
        self.assertIsNone(coding, body)
        got, coding, body = encoding("GET", "/auth/info", None, accepting, renewed["access_token"])
        self.assertEqual((got, coding), (200, "zstd"), body)

    def test_login_refusals(self):
        dora = self.new_user("dora", enabled=False)
        mona = self.new_user("mona", must_change=True)
        cases = [
            ("nobody", self.admin_password, "Authentication failed", "AuthError::4000"),
            ("admin", "wrong password", "Authentication failed", "AuthError::4000"),
            (dora, self.admin_password, "User disabled", "AuthError::4003"),
            (dora, "wrong password", "Authentication failed", "AuthError::4000"),
            (mona, self.admin_password, "User must change password", "AuthError::4005"),
        ]
        before = value("SELECT count(*) FROM sessions")
        for name, password, description, code in cases:
            with self.subTest(name=name, password=password):
                got, text = self.post_json("/auth/login", {"name": name, "password": password})
                self.assert_refused(got, text, 401, description, code)
        self.assertEqual(value("SELECT count(*) FROM sessions"), before)
        self.assertEqual(self.server.log().count("Authentication failed: invalid password"), 2)

        bodies = [
            (json.dumps({"name": "admin"}).encode(), {"Content-Type": "application/json"}),
            (json.dumps({"name": "admin", "password": self.admin_password}).encode(), {}),
            (f"name=admin&password={self.admin_password}".encode(),
             {"Content-Type": "application/x-www-form-urlencoded"}),
        ]
        for body, headers in bodies:
            with self.subTest(body=body, headers=headers):
                got, text = self.call("POST", "/auth/login", body, headers)
                self.assertEqual(got, 400, text)
                answer = json.loads(text)
                self.assertEqual(answer["error"], "invalid_request")
                self.assertTrue(answer["error_description"].startswith("Error deserializing JSON request: "), text)
        # Further members are ignored; the array form is name then password.
        self.login("admin", self.admin_password)
        got, text = self.post_json("/auth/login", {"name": "admin", "password": self.admin_password, "x": 1})
        self.assertEqual(got, 200, text)
        got, text = self.post_json("/auth/login", ["admin", self.admin_password])
        self.assertEqual(got, 200, text)
        # An array short of a required member does not fit the record; one longer than the record is not read
        # as JSON at all, at the first value too many.
        parse, fit = "Failed to parse the request body as JSON: ", "Failed to deserialize the JSON body into the target type: "
        arrays = [
            (["admin"], fit + "invalid length 1, expected struct Login with 2 elements at line 1 column 9"),
            (["admin", "password1", "x"], parse + "invalid length 3, expected fewer elements in array at line 1 column 26"),
            (["admin", "password1", None], parse + "invalid length 3, expected fewer elements in array at line 1 column 27"),
        ]
        for body, reason in arrays:
            with self.subTest(body=body):
                got, text = self.post_json("/auth/login", body)
                self.assert_refused(got, text, 400, "Error deserializing JSON request: " + reason, "JsonError::0000")

    def test_refresh_refusals(self):
        tokens = self.login("admin", self.admin_password)
        access, refresh = tokens["access_token"], tokens["refresh_token"]
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        got, text = self.call("POST", "/auth/refresh", json.dumps({"refresh_token": refresh}).encode(),
                              {"Content-Type": "application/json"}, access)
        self.assertEqual((got, text), (415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`"))
        for body in (f"grant_type=password&refresh_token={refresh}", f"refresh_token={refresh}"):
            with self.subTest(body=body):
                got, text = self.call("POST", "/auth/refresh", body.encode(), form, access)
                self.assertEqual(got, 422, text)
                self.assertTrue(text.startswith("Failed to deserialize form body: "), text)
        got, text = self.refresh(access, "not.a.token")
        self.assert_refused(got, text, 401, "Invalid refresh token", "AuthError::4004")
        # Without a bearer token the route is not reached.
        got, _ = self.call("POST", "/auth/refresh", f"grant_type=refresh_token&refresh_token={refresh}".encode(), form)
        self.assertEqual(got, 401)
        # "refreshtoken" is the other spelling of the grant.
        got, text = self.refresh(access, refresh, grant="refreshtoken")
        self.assertEqual(got, 200, text)

        # A session that ended another way, or whose user was disabled, refreshes nothing.
        rita = self.new_user("rita")
        for change in ("UPDATE sessions SET status = 'i_l' WHERE access_token_id = '{jti}'",
                       f"UPDATE users SET enabled = false WHERE name = '{rita}'"):
            with self.subTest(change=change):
                tokens = self.login(rita, self.admin_password)
                jti = claims(tokens["access_token"])["jti"]
                sql(change.format(jti=jti))
                got, text = self.refresh(tokens["access_token"], tokens["refresh_token"])
                self.assertEqual(got, 401, text)
                self.assertEqual(value(f"SELECT count(*) FROM sessions WHERE created_on > "
                                       f"(SELECT created_on FROM sessions WHERE access_token_id = '{jti}')"), "0")

    def test_password_change(self):
        mona = self.new_user("mona", must_change=True)
        dora = self.new_user("dora", enabled=False)
        new_password = "a new password"
        cases = [
            ({"name": "nobody", "old_password": self.admin_password, "new_password": new_password}, 401),
            ({"name": mona, "old_password": "wrong password", "new_password": new_password}, 401),
            ({"name": dora, "old_password": self.admin_password, "new_password": new_password}, 401),
        ]
        for body, status in cases:
            with self.subTest(body=body):
                got, text = self.post_json("/auth/password_change", body)
                self.assert_refused(got, text, status, "Authentication failed")
        got, text = self.post_json("/auth/password_change", {"name": mona, "old_password": self.admin_password})
        self.assertEqual(got, 400, text)

        # mona holds a session from before the flag was set; the change ends it.
        mona_id = value(f"SELECT id FROM users WHERE name = '{mona}'")
        sql(f"UPDATE users SET password_must_change = false WHERE id = '{mona_id}'")
        before = self.login(mona, self.admin_password)
        sql(f"UPDATE users SET password_must_change = true WHERE id = '{mona_id}'")
        got, text = self.post_json("/auth/password_change", {"name": mona, "old_password": self.admin_password,
                                                              "new_password": new_password})
        self.assertEqual(got, 200, text)
        self.assertIsNone(json.loads(text)["data"])
        row = value(f"SELECT password_must_change, email IS NULL FROM users WHERE id = '{mona_id}'")
        self.assertEqual(row, "f|t")
        self.assertEqual(value(f"SELECT DISTINCT status FROM sessions WHERE user_id = '{mona_id}'"), "i_pc")
        got, _ = self.call("GET", "/auth/info", token=before["access_token"])
        self.assertEqual(got, 401)
        got, text = self.post_json("/auth/login", {"name": mona, "password": self.admin_password})
        self.assert_refused(got, text, 401, "Authentication failed")
        self.login(mona, new_password)

    def test_answers_that_carry_tokens_are_never_compressed(self):
        accept = {"Accept-Encoding": "zstd, br, gzip, deflate"}

        def answer(method, path, body, content_type, token=None):
            headers = {**accept, "Content-Type": content_type}
            if token:
                headers["Authorization"] = f"Bearer {token}"
            req = urllib.request.Request(f"http://127.0.0.1:{self.server.port}/api/v1{path}", data=body,
                                         method=method, headers=headers)
            try:
                with urllib.request.urlopen(req, timeout=30) as r:
                    return r.status, r.headers, r.read()
            except urllib.error.HTTPError as e:
                return e.code, e.headers, e.read()

        def login(password):
            return answer("POST", "/auth/login", json.dumps({"name": "admin", "password": password}).encode(),
                          "application/json")

        got, headers, text = login(self.admin_password)
        self.assertEqual(got, 200, text)
        tokens = json.loads(text)
        mona = self.new_user("mona", must_change=True)
        form = f"grant_type=refresh_token&refresh_token={tokens['refresh_token']}".encode()
        change = {"name": mona, "old_password": self.admin_password, "new_password": "a new password"}
        refreshed = answer("POST", "/auth/refresh", form, "application/x-www-form-urlencoded", tokens["access_token"])
        self.assertEqual(refreshed[0], 200, refreshed[2])
        access = json.loads(refreshed[2])["access_token"]
        cases = [("login", (got, headers, text), 200),
                 ("login refused", login("wrong password"), 401),
                 ("refresh", refreshed, 200),
                 ("refresh refused", answer("POST", "/auth/refresh", b"grant_type=x",
                                            "application/x-www-form-urlencoded", access), 422),
                 ("password change", answer("POST", "/auth/password_change", json.dumps(change).encode(),
                                            "application/json"), 200),
                 ("password change refused", answer("POST", "/auth/password_change", json.dumps(change).encode(),
                                                    "application/json"), 401)]
        for name, (got, headers, text), status in cases:
            with self.subTest(name=name):
                self.assertEqual(got, status, text)
                self.assertGreaterEqual(len(text), 32, "long enough to be compressed")
                self.assertIsNone(headers.get("Content-Encoding"))
                text.decode()
        # Other answers still are.
        got, headers, _ = answer("GET", "/auth/info", None, "application/json", access)
        self.assertEqual((got, headers.get("Content-Encoding")), (200, "zstd"))

    def test_an_unknown_name_takes_as_long_as_a_wrong_password(self):
        # The answers are the same; without a hash to check, the check's work is done all the same.
        broken = self.new_user("bea")
        sql(f"UPDATE users SET password_hash = 'x' WHERE name = '{broken}'")
        routes = {
            "/auth/login": lambda name: {"name": name, "password": "wrong password"},
            "/auth/password_change": lambda name: {"name": name, "old_password": "wrong password",
                                                   "new_password": "another password"},
        }
        for path, body in routes.items():
            times = {"admin": [], unique("nobody"): [], broken: []}
            for _ in range(7):
                for name in times:
                    started = time.perf_counter()
                    got, text = self.post_json(path, body(name))
                    times[name].append(time.perf_counter() - started)
                    self.assert_refused(got, text, 401, "Authentication failed", "AuthError::4000")
            # The quickest answer of each: a busy machine only adds to an answer's time, in bursts that
            # can cover most answers of one name and few of another, but the work done stays.
            wrong, *others = (min(t) for t in times.values())
            for name, quickest in zip(list(times)[1:], others):
                with self.subTest(path=path, name=name):
                    # Generous: without the work the ratio is a few hundredths.
                    self.assertGreater(quickest, wrong / 3, f"{quickest:.4f}s against {wrong:.4f}s")

    def test_a_login_storm_does_not_stall_other_writes(self):
        # Each login hashes for a while; with the hashing done while a write held the one read-write
        # connection, a write sent during the storm would answer only after nearly all the logins.
        session = self.login("admin", self.admin_password)["access_token"]
        logins = 32
        start = threading.Barrier(logins + 1)
        finished = []
        lock = threading.Lock()

        def log_in():
            start.wait()
            got, text = self.post_json("/auth/login", {"name": "admin", "password": self.admin_password})
            with lock:
                finished.append((time.monotonic(), got, text))

        storm = [threading.Thread(target=log_in) for _ in range(logins)]
        for thread in storm:
            thread.start()
        start.wait()
        time.sleep(0.05)
        got, text = self.call("POST", "/auth/logout", token=session)
        logged_out = time.monotonic()
        for thread in storm:
            thread.join()
        self.assertEqual(got, 200, text)
        self.assertEqual([(status, text) for _, status, text in finished if status != 200], [])
        self.assertLess(logged_out, max(at for at, _, _ in finished))

    def test_certificate_download_without_the_file(self):
        got, text = self.call("GET", "/ssl-cert")
        self.assert_refused(got, text, 400, "Certificate PEM file not found in server", "CertDownloadError::0000")


class ExpiredAccessTokens(SessionCase):
    """Access tokens of three seconds, refresh tokens of thirty."""
    access_lifetime = 3

    def test_a_refresh_token_outlives_its_access_token_on_the_refresh_route_alone(self):
        tokens = self.login("admin", self.admin_password)
        ended = self.login("admin", self.admin_password)
        access, refresh = tokens["access_token"], tokens["refresh_token"]
        jti = claims(access)["jti"]
        sql(f"UPDATE sessions SET status = 'i_l' WHERE access_token_id = '{claims(ended['access_token'])['jti']}'")
        # Past the expiry and its five seconds of leeway; the refresh token has over twenty seconds left.
        time.sleep(max(0.0, claims(access)["exp"] + 6 - time.time()))
        for method, path in (("GET", "/auth/info"), ("POST", "/auth/logout"), ("GET", "/projects")):
            with self.subTest(path=path):
                got, text = self.call(method, path, token=access)
                self.assert_refused(got, text, 401, "Authentication failed", "AuthError::4000")
        # A server's first login deletes the expired sessions: not those whose refresh token still lives.
        self.server = self.started(self.server_config())
        self.login("admin", self.admin_password)
        self.assertEqual(value(f"SELECT count(*) FROM sessions WHERE access_token_id = '{jti}' AND status = 'a'"), "1")

        got, text = self.refresh(ended["access_token"], ended["refresh_token"])
        self.assert_refused(got, text, 401, "Authentication failed", "AuthError::4000")
        forged = access.rsplit(".", 1)[0] + ".c2lnbmF0dXJl"
        got, text = self.refresh(forged, refresh)
        self.assert_refused(got, text, 401, "Authentication failed", "AuthError::4000")
        got, text = self.refresh(access, "not.a.token")
        self.assert_refused(got, text, 401, "Invalid refresh token", "AuthError::4004")

        got, text = self.refresh(access, refresh)
        self.assertEqual(got, 200, text)
        renewed = json.loads(text)
        self.assertEqual(self.status_of(jti), "i_nt")
        got, text = self.call("GET", "/auth/info", token=renewed["access_token"])
        self.assertEqual(got, 200, text)


    def test_a_token_in_its_leeway_is_served_and_a_disabled_users_is_refused(self):
        # A user disabled behind the server's back is refused from the next load of the sessions on (a
        # login's purge), while the token itself is still valid.
        disabled = self.new_user("Dora")
        refused = self.login(disabled, self.admin_password)["access_token"]
        sql(f"UPDATE users SET enabled = false WHERE name = '{disabled}'")
        self.login("admin", self.admin_password)
        got, text = self.call("GET", "/auth/info", token=refused)
        self.assert_refused(got, text, 401, "Authentication failed", "AuthError::4000")
        # Past the expiry, within its five seconds of leeway: the session is the token's, and it is served.
        access = self.login(self.new_user("Lee"), self.admin_password)["access_token"]
        time.sleep(max(0.0, claims(access)["exp"] + 1.5 - time.time()))
        got, text = self.call("GET", "/auth/info", token=access)
        self.assertEqual(got, 200, text)
        self.assertEqual(self.server.log().count("Could not get session"), 1, self.server.log())


class Certificate(ServerCase):
    def test_certificate_download_gives_the_file(self):
        ssl_folder = os.path.join(self.folder, "ssl")
        os.makedirs(ssl_folder)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=localhost", "-keyout", os.path.join(ssl_folder, "key.pem"), "-out",
                        os.path.join(ssl_folder, "cert.pem")], check=True, capture_output=True)
        server = self.started(args=("--ssl-folder", ssl_folder))
        out = os.path.join(self.folder, "got.pem")
        r = curl("-k", "-D", "-", "-o", out, f"https://127.0.0.1:{server.port}/api/v1/ssl-cert")
        headers = r.stdout.lower()
        self.assertIn(" 200", headers.splitlines()[0], r.stdout + r.stderr)
        self.assertIn("content-type: application/x-pem-file", headers)
        self.assertIn('content-disposition: attachment; filename="quorilex.pem"', headers)
        with open(out, "rb") as got, open(os.path.join(ssl_folder, "cert.pem"), "rb") as want:
            self.assertEqual(got.read(), want.read())


if __name__ == "__main__":
    unittest.main()
