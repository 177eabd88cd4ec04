"""Functions run from their bundles, through the real server, the stand-in supervisor and its worker: what they
compute is what the tables hold; an exception fails its run, its traceback is in the worker's log as the logs
route serves it, and the runs downstream are held; an input without data arrives as None; one function writes two
tables; a dependency on a range of versions gets one value per version, oldest first; a bundle with a member that
would land outside its folder is refused and nothing is written there; every report of a worker matches the
internal API document, and so does the input the server writes for each of its workers."""
import glob
import json
import os
import subprocess
import tarfile
import time
import unittest
import urllib.parse
from unittest import mock

import yaml

import bundles
import scheduler_test
from scheduler_test import rows, stored
from validating import ROOT, ValidatingProxy

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "orders")
FINAL = {"C", "F", "H", "X", "Y"}


def setUpModule():
    scheduler_test.setUpModule()


class TaggedLoader(yaml.SafeLoader):
    """Reads a message in the JSON form of its variants: a value tagged "!Name" becomes {"Name": value}."""


def _one_key(loader, suffix, node):
    if isinstance(node, yaml.MappingNode):
        value = loader.construct_mapping(node, deep=True)
    elif isinstance(node, yaml.SequenceNode):
        value = loader.construct_sequence(node, deep=True)
    else:
        value = loader.construct_scalar(node)
    return {suffix: value}


TaggedLoader.add_multi_constructor("!", _one_key)

# The worker inputs given on stdin, each as the data of the worker's message answer, checked against the
# internal document: the mismatches of each.
CHECK_INPUTS = """
const fs = require("fs");
const exchanges = require(process.argv[1]);
const model = exchanges.describe([JSON.parse(fs.readFileSync(process.argv[2], "utf8"))]);
const inputs = JSON.parse(fs.readFileSync(0, "utf8"));
const request = { method: "GET", target: "/api/v1/internal/workers/wkr20270103-7/message", body: Buffer.alloc(0),
                  headers: { authorization: "Bearer t" } };
const context = { errors: [], warnings: [], notifications: [] };
console.log(JSON.stringify(inputs.map((data) => exchanges.check(model, request, {
  status: 200, headers: { "content-type": "application/json" },
  body: Buffer.from(JSON.stringify({ version: "2.0.2", context, data })) }).answer)));
"""


def example_files():
    out = {}
    for name in ("publisher.py", "transformer.py"):
        with open(os.path.join(EXAMPLE, name)) as f:
            out[name] = f.read()
    return out


class FunctionRuns(scheduler_test.Scheduling):
    test_an_executed_function_runs_through_the_queue_to_a_committed_transaction = None
    test_a_failing_worker_fails_its_run_and_a_replay_runs_again = None

    def start(self, config=None, args=()):
        """The server with the supervisor's workspace in its environment, so that the logs route reads the
        worker logs."""
        workspace = os.path.join(self.folder, "workspace")
        popen = subprocess.Popen

        def with_workspace(command, *rest, **options):
            options["env"] = dict(options.get("env") or {}, QX_URI_WORKSPACE=workspace)
            return popen(command, *rest, **options)

        with mock.patch("subprocess.Popen", with_workspace):
            return super().start(config, args)

    def setUp(self):
        super().setUp()
        self.supervise()

    def runs(self, execution):
        """The execution's logical runs once all are final: function name -> status."""
        deadline = time.monotonic() + 90
        found = {}
        while time.monotonic() < deadline:
            found = dict(rows(f"""SELECT f.name, r.status FROM logical_function_runs r
                                  JOIN functions f ON f.id = r.function_version_id
                                  WHERE r.execution_id = '{stored(execution)}'"""))
            if found and set(found.values()) <= FINAL:
                return found
            time.sleep(0.2)
        self.fail(f"the runs of {execution} did not end: {found}\n{self.server.log()[-4000:]}")

    def sample(self, table, sql=None):
        query = urllib.parse.urlencode({"format": "csv", **({"sql": sql} if sql else {})})
        got, text = self.request("GET", f"{self.base}/sales/tables/{table}/sample?{query}")
        self.assertEqual(got, 200, text)
        return text

    def worker_log(self, execution, function):
        workers = self.data("GET", f"/workers?filter=execution_id:eq:{execution}", 200)["data"]
        [worker] = [w["id"] for w in workers if w["function"] == function]
        got, text = self.request("GET", f"/workers/{worker}/logs")
        self.assertEqual(got, 200, text)
        return text

    def worker_inputs_match(self, folder=None):
        """The inputs the server wrote in the messages of its function workers, each checked as the data of the
        worker's message answer against the internal document (written into `folder`, or a folder of its own)."""
        if folder is None:
            folder = os.path.join(self.folder, "inputs-api")
            subprocess.run([os.environ["QX_API_DOCUMENTS_BIN"], folder, "simple"], check=True, timeout=120)
        inputs = []
        for path in glob.glob(os.path.join(self.folder, "**", "taken", "*.yaml"), recursive=True):
            with open(path, encoding="utf-8") as f:
                message = yaml.load(f, Loader=TaggedLoader)
            if message.get("worker") == "function":
                inputs.append(message["context"])
        self.assertEqual({next(iter(i)) for i in inputs}, {"Function"})
        checked = subprocess.run(
            ["node", "-e", CHECK_INPUTS, os.path.join(ROOT, "tests", "support", "openapi-validator", "exchange_check.js"),
             os.path.join(folder, "internal.json")], input=json.dumps(inputs), capture_output=True, text=True,
            check=True, timeout=120)
        self.assertEqual(json.loads(checked.stdout), [[]] * len(inputs), checked.stdout)
        return inputs

    def test_the_examples_publisher_and_transformer_write_what_they_compute(self):
        code = bundles.bundle(example_files())
        self.register("orders", code, decorator="P", tables=["orders"])
        self.register("totals", code, decorator="T", dependencies=["orders"], tables=["totals"])
        execution = self.execute("orders")["id"]
        self.assertEqual(self.runs(execution), {"orders": "C", "totals": "C"})
        self.assertEqual(self.sample("orders"), "order_id,customer,amount\n1,ada,12.5\n2,bob,7.25\n3,ada,3.0\n")
        self.assertEqual(self.sample("totals"), "customer,amount\nada,15.5\nbob,7.25\n")
        self.assertEqual(self.sample("totals", "SELECT count(*) AS n FROM totals"), "n\n2\n")
        # The data versions record what the worker reported: the real shape and size of each file.
        versions = rows(f"""SELECT name, has_data, column_count, row_count, data_bytes, schema_hash
                            FROM physical_table_data_versions
                            WHERE execution_id = '{stored(execution)}' AND name IN ('orders', 'totals')
                            ORDER BY name""")
        sizes = [os.path.getsize(path) for path in glob.glob(os.path.join(self.storage, "**", "*.t"), recursive=True)]
        self.assertEqual([v[:4] for v in versions], [["orders", "t", "3", "3"], ["totals", "t", "2", "2"]])
        self.assertEqual(sorted(int(v[4]) for v in versions), sorted(sizes))
        self.assertEqual([len(v[5]) for v in versions], [64, 64])
        # What the worker did is in its log.
        log = self.worker_log(execution, "totals")
        self.assertIn("worker: calling totals with 1 table argument (orders)", log)
        self.assertIn("worker: totals wrote 2 rows of 2 columns to totals", log)
        # The transformer's message names its input's single version, and matches the internal document.
        totals = [i for i in self.worker_inputs_match() if i["Function"]["info"]["function"] == "totals"]
        self.assertEqual([list(i["Function"]["input"][0]) for i in totals], [["Table"]])

    def test_an_exception_fails_its_run_with_its_traceback_in_the_log_and_holds_the_runs_after_it(self):
        code = bundles.bundle({"feed.py": """
            def fetch(url):
                raise ValueError(f"the feed at {url} is down")

            def feed():
                print("fetching the feed")
                return fetch("http://feed.example")

            def digest(feed):
                return feed
        """})
        self.register("feed", code, decorator="P", tables=["items"])
        self.register("digest", code, decorator="T", dependencies=["items"], tables=["digest"])
        execution = self.execute("feed")["id"]
        self.assertEqual(self.runs(execution), {"feed": "F", "digest": "H"})
        log = self.worker_log(execution, "feed")
        self.assertIn("fetching the feed", log)
        self.assertIn("Traceback (most recent call last):", log)
        self.assertIn('feed.py", line 7, in feed', log)
        self.assertIn('feed.py", line 3, in fetch', log)
        self.assertIn("ValueError: the feed at http://feed.example is down", log)
        self.assertIn("worker: the run failed: ValueError: the feed at http://feed.example is down", log)
        self.assertIn("worker: reported Failed: 200", log)
        attempt = rows(f"""SELECT p.status, w.status FROM physical_function_runs p
                           JOIN workers w ON w.physical_function_run_id = p.id
                           WHERE p.execution_id = '{stored(execution)}'""")
        self.assertEqual(attempt, [["F", "F"]])

    def test_an_input_without_data_is_none(self):
        code = bundles.bundle({"functions.py": """
            def never():
                return [{"a": 1}]

            def reader(upstream):
                return [{"upstream": repr(upstream)}]
        """})
        self.register("never", code, decorator="P", tables=["upstream"])
        self.register("reader", code, decorator="T", dependencies=["upstream"], tables=["seen"])
        execution = self.execute("reader", {"function_only": True})["id"]
        self.assertEqual(self.runs(execution), {"reader": "C"})
        self.assertEqual(self.sample("seen"), "upstream\nNone\n")

    def test_one_function_writes_two_tables(self):
        code = bundles.bundle({"functions.py": """
            def split():
                numbers = range(6)
                return ([{"n": n} for n in numbers if n % 2 == 0],
                        [{"n": n, "half": n / 2} for n in numbers if n % 2])
        """})
        self.register("split", code, decorator="P", tables=["evens", "odds"])
        execution = self.execute("split")["id"]
        self.assertEqual(self.runs(execution), {"split": "C"})
        self.assertEqual(self.sample("evens"), "n\n0\n2\n4\n")
        self.assertEqual(self.sample("odds"), "n,half\n1,0.5\n3,1.5\n5,2.5\n")

    def test_a_dependency_on_a_range_of_versions_gets_each_version_oldest_first(self):
        code = bundles.bundle({"functions.py": """
            import time

            def events():
                return [{"at": time.time_ns()}]

            def window(versions):
                return [{"pos": i, "at": rows[0]["at"], "of": len(versions)} for i, rows in enumerate(versions)]
        """})
        self.register("events", code, decorator="P", tables=["events"])
        self.register("window", code, decorator="T", dependencies=["events@HEAD~2..HEAD"], tables=["window"])
        stamps = []
        for _ in range(3):
            execution = self.execute("events", {"function_only": True})["id"]
            self.assertEqual(self.runs(execution), {"events": "C"})
            stamps.append(self.sample("events").splitlines()[1])
        execution = self.execute("window", {"function_only": True})["id"]
        self.assertEqual(self.runs(execution), {"window": "C"})
        self.assertEqual(self.sample("window"), "pos,at,of\n" + "".join(f"{i},{at},3\n" for i, at in enumerate(stamps)))
        self.assertEqual(stamps, sorted(stamps, key=int))
        # The window's message names the three versions of its input, and matches the internal document.
        window = [i for i in self.worker_inputs_match() if i["Function"]["info"]["function"] == "window"]
        self.assertEqual([len(i["Function"]["input"][0]["TableVersions"]["versions"]) for i in window], [3])

    def test_a_bundle_with_a_member_outside_its_folder_is_refused_and_nothing_lands_there(self):
        escape = tarfile.TarInfo("../escape.py")
        escape.size = len(b"x = 1\n")
        code = bundles.bundle({"functions.py": "def f():\n    return [{'a': 1}]\n"}, [(escape, b"x = 1\n")])
        self.register("f", code, decorator="P", tables=["t"])
        execution = self.execute("f")["id"]
        self.assertEqual(self.runs(execution), {"f": "F"})
        log = self.worker_log(execution, "f")
        self.assertIn("worker: the run failed: the bundle cannot be unpacked: member '../escape.py' climbs out of "
                      "the bundle's folder with '..'; rebuild it with only files and folders below its root", log)
        written = [os.path.join(folder, name) for folder, _, names in os.walk(self.folder) for name in names
                   if name == "escape.py"]
        self.assertEqual(written, [])

    def test_the_workers_reports_match_the_internal_api_document(self):
        """Every report of a worker goes through the validating proxy, which listens where the server tells its
        workers to call back (the advertised host, on the internal port) and checks each call and its answer
        against the internal document: a run that wrote a table and no data for another, and a failed run."""
        self.server.stop()
        self.server = self.started(self.config(jwt={"secret": self.secret}, advertised_internal_host="127.0.0.2"))
        folder = os.path.join(self.folder, "api")
        subprocess.run([os.environ["QX_API_DOCUMENTS_BIN"], folder, "simple"], check=True, timeout=120)
        port = self.server.internal_port
        proxy = ValidatingProxy([os.path.join(folder, "internal.json")], port,
                                os.path.join(self.folder, "reports.jsonl"), errors=False, listen=f"127.0.0.2:{port}")
        self.addCleanup(proxy.stop)
        code = bundles.bundle({"functions.py": """
            def split():
                return [{"n": 1}], None

            def broken():
                raise ValueError("no numbers today")
        """})
        self.register("split", code, decorator="P", tables=["ones", "none"])
        self.register("broken", code, decorator="P", tables=["nothing"])
        for function, status in (("split", "C"), ("broken", "F")):
            execution = self.execute(function, {"function_only": True})["id"]
            self.assertEqual(self.runs(execution), {function: status})
        self.assertEqual(self.sample("ones"), "n\n1\n")
        reports = [e for e in proxy.exchanges() if (e["operation"] or "").endswith("function_run_callback_40")]
        self.assertGreaterEqual(len(reports), 4, proxy.exchanges())
        self.assertEqual([e for e in proxy.exchanges() if e["request"] or e["answer"]], [])
        self.assertEqual(len(self.worker_inputs_match(folder)), 2)


if __name__ == "__main__":
    unittest.main()
