"""The stand-in worker's cron trigger: the masks it accepts are exactly those the server accepts at registration
(five fields), refused with the server's texts, and the moments they name."""
import datetime
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, HERE)
import worker  # noqa: E402
from worker import CronMask, CronMaskError  # noqa: E402

FIVE = "expected 5 fields (minute, hour, day of month, month, day of week), found"
# The cases the server's own cron tests read too: both rules read the same masks the same way.
with open(os.path.join(HERE, "..", "tests", "support", "cron_masks.json"), encoding="utf-8") as f:
    CASES = json.load(f)


class Masks(unittest.TestCase):
    def test_fields_read_as_the_server_reads_them(self):
        for case in CASES["accepted"]:
            with self.subTest(case["mask"]):
                values = CronMask(case["mask"]).values[case["field"]]
                # The worker also keeps Sunday as 7 beside 0, for its own matching.
                self.assertEqual(sorted(values - {7} if case["field"] == 4 else values), case["values"])
        self.assertEqual(CronMask("\t 0   0 * jan-mar\nmon-fri  ").text, "0 0 * JAN-MAR MON-FRI")
        self.assertEqual(CronMask("\u00a0*/5 9-17 * jan,feb mon-fri \u3000").text, "*/5 9-17 * JAN,FEB MON-FRI")
        self.assertEqual(CronMask("0 0 * * 7").values[4], {0, 7})

    def test_masks_the_server_refuses_are_refused_with_its_message(self):
        for case in CASES["refused"]:
            with self.subTest(case["mask"]):
                with self.assertRaises(CronMaskError) as caught:
                    CronMask(case["mask"])
                self.assertEqual(str(caught.exception), f"Invalid cron expression: {case['message']}")
        for text in ("@daily", "@reboot", "0 0 * * *@", "@"):
            with self.subTest(text):
                with self.assertRaises(CronMaskError) as caught:
                    CronMask(text)
                self.assertEqual(str(caught.exception), "Invalid cron expression: '@' aliases not supported")

    def test_the_moments_a_mask_names(self):
        at = datetime.datetime(2026, 3, 1, 9, 30, tzinfo=datetime.timezone.utc)  # a Sunday, the first
        monday = at + datetime.timedelta(days=1)
        cases = [
            ("30 9 * * *", at, True), ("31 9 * * *", at, False), ("30 10 * * *", at, False),
            ("30 9 * MAR *", at, True), ("30 9 * APR *", at, False),
            ("30 9 * * 7", at, True), ("30 9 * * 0", at, True), ("30 9 * * MON", at, False),
            # Two restricting day fields: a day either names.
            ("30 9 15 * SUN", at, True), ("30 9 1 * MON", at, True), ("30 9 15 * MON", at, False),
            # A day field written with "*" first leaves the day to the other field, and still counts.
            ("30 9 * * MON", monday, True), ("30 9 */2 * MON", monday, False), ("30 9 */2 * SUN", at, True),
        ]
        for text, moment, named in cases:
            with self.subTest(text, moment=moment):
                self.assertEqual(CronMask(text).names(moment), named)
        # The tests' clock: the minute field read against another value (the second).
        self.assertTrue(CronMask("*/2 * * * *").names(at.replace(minute=31), 4))
        self.assertFalse(CronMask("*/2 * * * *").names(at, 5))

    def test_a_configuration_without_a_valid_mask_says_what_is_wrong(self):
        cases = [
            (json.dumps(json.dumps({"mask": "* * * * *", "start": "2026-01-01T00:00:00Z"})), None),
            (json.dumps({"mask": "0 * * * *"}), None),
            (json.dumps(json.dumps({"start": "2026-01-01T00:00:00Z"})), "the cron trigger's configuration has no mask"),
            (json.dumps(json.dumps({"mask": 5})), "the cron trigger's mask is 5, not text"),
            (json.dumps(json.dumps(["2026-01-01", None, "* * * * *"])),
             'the cron trigger\'s configuration is ["2026-01-01", null, "* * * * *"], not a JSON object'),
            ("null", "the cron trigger's configuration is null, not a JSON object"),
            (json.dumps(json.dumps({"mask": "* * * * * *"})), f"Invalid cron expression: {FIVE} 6; a seconds field "
                                                              "is not allowed"),
            (json.dumps(json.dumps({"mask": "* * * * *", "end": 7})), "the cron trigger's end is 7, not a time"),
            # The times the server's registration accepts, and only those.
            (json.dumps(json.dumps({"mask": "* * * * *", "start": "2026-01-01 00:00:00.5+02:00", "end": None})), None),
            (json.dumps(json.dumps({"mask": "* * * * *", "start": "2026-01-01t00:00:00UTC"})), None),
            (json.dumps(json.dumps({"mask": "* * * * *", "start": "1700000000000"})),
             'the cron trigger\'s start "1700000000000" is not a date-time'),
            (json.dumps(json.dumps({"mask": "* * * * *", "start": "2026-01-01T00:00:00"})),
             'the cron trigger\'s start "2026-01-01T00:00:00" is not a date-time'),
            (json.dumps(json.dumps({"mask": "* * * * *", "end": "2026-02-30T00:00:00Z"})),
             'the cron trigger\'s end "2026-02-30T00:00:00Z" is not a date-time'),
            (json.dumps(json.dumps({"mask": "* * * * *", "end": "2026-01-01T00:00:00+24:00"})),
             'the cron trigger\'s end "2026-01-01T00:00:00+24:00" has no valid offset'),
        ]
        for config, said in cases:
            with self.subTest(config):
                if said is None:
                    mask, start, end = worker.cron_schedule({"config": config})
                    self.assertIsInstance(mask, CronMask)
                    self.assertTrue(start is None or start.tzinfo is not None)
                    continue
                with self.assertRaises(ValueError) as caught:
                    worker.cron_schedule({"config": config})
                self.assertEqual(str(caught.exception), said)


class Reports(http.server.ThreadingHTTPServer):
    def __init__(self):
        self.bodies = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(handler):
                self.bodies.append(json.loads(handler.rfile.read(int(handler.headers["Content-Length"]))))
                handler.send_response(200)
                handler.send_header("Content-Length", "2")
                handler.end_headers()
                handler.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class CronWorker(unittest.TestCase):
    def test_a_worker_with_a_mask_the_server_refuses_reports_failed_with_the_reason_and_ends(self):
        folder = tempfile.mkdtemp(prefix="qx-worker-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        reports = Reports()
        self.addCleanup(reports.server_close)
        self.addCleanup(reports.shutdown)
        url = f"http://127.0.0.1:{reports.server_address[1]}/api/v1/internal/workers/wkr20260101-1"
        message = os.path.join(folder, "message.yaml")
        with open(message, "w") as f:
            f.write("class: ephemeral\nworker: crontrigger\nworker_id: wkr20260101-1\naction: start\narguments: []\n"
                    f"callback: !Http\n  url: {url}\n  method: POST\n  headers: {{}}\n  body: true\n"
                    "context: !CronTrigger\n  info:\n    worker_id: wkr20260101-1\n"
                    "    config: '\"{\\\"mask\\\": \\\"0 0 * * * *\\\"}\"'\n"
                    "    task:\n      url: http://127.0.0.1:1/never\n      method: POST\n      headers: {}\n"
                    "      body: true\n")
        done = subprocess.run([sys.executable, os.path.join(HERE, "worker.py"), message], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        [failed] = reports.bodies
        self.assertEqual((failed["action"], failed["status"], failed["exit_status"], failed["error_message"]),
                         ("start", "Failed", 1, f"Invalid cron expression: {FIVE} 6; a seconds field is not allowed"))
        self.assertIn("worker: cannot run: Invalid cron expression", done.stdout)



class CronPod(unittest.TestCase):
    def test_a_cron_pod_fires_its_trigger_once_with_none_of_the_pods_secrets_in_its_output(self):
        calls = Reports()
        self.addCleanup(calls.server_close)
        self.addCleanup(calls.shutdown)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "QX_WORKER": "crontrigger",
               "QX_WORKER_ID": "wkr20260101-3", "SECRET__QX_TRIGGER_URL":
               f"http://127.0.0.1:{calls.server_address[1]}/api/v1/internal/function-versions/fv20260101-1/execute",
               "SECRET__QX_TRIGGER_METHOD": "POST", "SECRET__QX_TRIGGER_AUTHORIZATION": "Bearer a-secret-token"}
        done = subprocess.run([sys.executable, os.path.join(HERE, "fake_kube_worker.py")], env=env,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(calls.bodies, [{"trigger_type": "crontrigger"}])
        self.assertIn("pod: asked for an execution: 200", done.stdout)
        self.assertNotIn("a-secret-token", done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
