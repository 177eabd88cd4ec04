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


class Masks(unittest.TestCase):
    def test_fields_read_as_the_server_reads_them(self):
        cases = [
            ("* * * * *", 0, range(60)), ("0 0 * * *", 0, [0]), ("5,10,59 * * * *", 0, [5, 10, 59]),
            ("10-15 * * * *", 0, range(10, 16)), ("*/15 * * * *", 0, [0, 15, 30, 45]),
            ("10-30/10 * * * *", 0, [10, 20, 30]), ("50/4 * * * *", 0, [50, 54, 58]), ("*/60 * * * *", 0, [0]),
            ("0 9-17/4,23 * * *", 1, [9, 13, 17, 23]), ("0 0 1,15,31 * *", 2, [1, 15, 31]),
            ("0 0 */10 * *", 2, [1, 11, 21, 31]), ("0 0 * JAN,jul,Dec *", 3, [1, 7, 12]),
            ("0 0 * mar-May *", 3, [3, 4, 5]), ("0 0 * FEB/3 *", 3, [2, 5, 8, 11]),
            ("0 0 * * MON-FRI", 4, [1, 2, 3, 4, 5]), ("0 0 * * sun,SAT", 4, [0, 6]), ("0 0 * * 7", 4, [0, 7]),
            ("0 0 * * 5-7", 4, [0, 5, 6, 7]), ("0 0 * * */2", 4, [0, 2, 4, 6]), ("0 0 * * 1,1,1", 4, [1]),
        ]
        for text, field, values in cases:
            with self.subTest(text):
                self.assertEqual(CronMask(text).values[field], set(values))
        self.assertEqual(CronMask("\t 0   0 * jan-mar\nmon-fri  ").text, "0 0 * JAN-MAR MON-FRI")
        self.assertEqual(CronMask("\u00a0*/5 9-17 * jan,feb mon-fri \u3000").text, "*/5 9-17 * JAN,FEB MON-FRI")

    def test_masks_the_server_refuses_are_refused_with_its_message(self):
        cases = [
            ("", f"{FIVE} 0"), ("  \t ", f"{FIVE} 0"), ("0 0 * *", f"{FIVE} 4"),
            ("* * * * * *", f"{FIVE} 6; a seconds field is not allowed"),
            ("0 0 0 * * * 2024", f"{FIVE} 7"),
            # Unicode spaces other than the ASCII blanks do not separate fields.
            ("*\u00a0* * * *", f"{FIVE} 4"),
            ("60 * * * *", "invalid minute field '60': value 60 is out of range 0-59"),
            ("* 24 * * *", "invalid hour field '24': value 24 is out of range 0-23"),
            ("* * 0 * *", "invalid day of month field '0': value 0 is out of range 1-31"),
            ("* * 32 * *", "invalid day of month field '32': value 32 is out of range 1-31"),
            ("* * * 13 * ", "invalid month field '13': value 13 is out of range 1-12"),
            ("* * * * 8", "invalid day of week field '8': value 8 is out of range 0-7"),
            ("99999999999999999999 * * * *",
             "invalid minute field '99999999999999999999': value 99999999999999999999 is out of range"),
            ("4294967295 * * * *", "invalid minute field '4294967295': value 4294967295 is out of range 0-59"),
            ("a * * * *", "invalid minute field 'A': 'A' is not a number"),
            ("-1 * * * *", "invalid minute field '-1': missing value"),
            ("1- * * * *", "invalid minute field '1-': missing value"),
            ("1,,2 * * * *", "invalid minute field '1,,2': empty list element"),
            ("1, * * * *", "invalid minute field '1,': empty list element"),
            ("30-10 * * * *", "invalid minute field '30-10': range start 30 is greater than range end 10"),
            ("1-2-3 * * * *", "invalid minute field '1-2-3': '2-3' is not a number"),
            ("*/0 * * * *", "invalid minute field '*/0': step 0 is out of range 1-60"),
            ("*/61 * * * *", "invalid minute field '*/61': step 61 is out of range 1-60"),
            ("*/ * * * *", "invalid minute field '*/': missing step"),
            ("*/x * * * *", "invalid minute field '*/X': step 'X' is not a number"),
            ("*/2/3 * * * *", "invalid minute field '*/2/3': step '2/3' is not a number"),
            ("*/99999999999 * * * *", "invalid minute field '*/99999999999': step value 99999999999 is out of range"),
            ("** * * * *", "invalid minute field '**': '**' is not a number"),
            ("* * * JANUARY *", "invalid month field 'JANUARY': 'JANUARY' is neither a number nor a month name"),
            ("0 0 * janu *", "invalid month field 'JANU': 'JANU' is neither a number nor a month name"),
            ("* * * MON *", "invalid month field 'MON': 'MON' is neither a number nor a month name"),
            ("* * * * JAN", "invalid day of week field 'JAN': 'JAN' is neither a number nor a day name"),
            ("* * * * FRI-MON", "invalid day of week field 'FRI-MON': range start FRI is greater than range end MON"),
            ("* * L * *", "invalid day of month field 'L': 'L' is not a number"),
            ("* * ? * *", "invalid day of month field '?': '?' is not a number"),
            ("* * * * 5#3", "invalid day of week field '5#3': '5#3' is not a number"),
            ("MON * * * *", "invalid minute field 'MON': 'MON' is not a number"),
        ]
        for text, said in cases:
            with self.subTest(text):
                with self.assertRaises(CronMaskError) as caught:
                    CronMask(text)
                self.assertEqual(str(caught.exception), f"Invalid cron expression: {said}")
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
