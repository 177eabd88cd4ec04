"""The validating proxy of the tests that check traffic against the API description documents: a Node.js
program of tests/support/openapi-validator, started on a port of the system's choosing."""
import json
import os
import re
import subprocess

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


class ValidatingProxy:
    """The validating proxy in front of a server: it passes every call unchanged and checks it, and its
    answer, against the API description documents given, writing each exchange and its mismatches to the
    report; with `errors` a call or an answer that does not match them is refused instead. It listens on a
    port of the system's choosing, or at `listen` ("host:port")."""

    SCRIPT = os.path.join(ROOT, "tests", "support", "openapi-validator", "validating_proxy.js")

    def __init__(self, documents, port, report, errors=True, listen=None):
        self.report = report
        args = ["node", self.SCRIPT, "--upstream", f"http://127.0.0.1:{port}", "--report", report]
        for document in documents:
            args += ["--document", document]
        if errors:
            args.append("--errors")
        if listen:
            args += ["--listen", listen]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        found = re.match(r"listening on http://127\.0\.0\.\d+:(\d+)", line)
        if not found:
            self.proc.kill()
            raise AssertionError(f"the validating proxy did not start: {line}{self.proc.stdout.read()}")
        self.port = int(found.group(1))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()

    def exchanges(self):
        with open(self.report) as f:
            return [json.loads(line) for line in f if line.strip()]
