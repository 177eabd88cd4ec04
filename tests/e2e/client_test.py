"""The README's example as a TypeScript client generated from the public API document, run against the real
server: openapi-typescript turns the "public.json" that qx-api-documents writes for the server's security mode
into types, tsc compiles server/binaries/qx-server/tests/api_client_example.ts with them, and Node runs it with
the bundle of examples/orders, through the validating proxy, against the server and the stand-in supervisor.
It prints what the README's lines print, and every call and answer matches the documents."""
import json
import os
import subprocess

import road_test
import scheduler_test
import server_test
from server_test import ServerCase
from validating import ROOT, ValidatingProxy

CLIENT = os.path.join(ROOT, "server", "binaries", "qx-server", "tests", "api_client_run.js")


def setUpModule():
    server_test.setUpModule()


class GeneratedClient(ServerCase):
    supervise = scheduler_test.Scheduling.supervise

    def test_the_readmes_example_runs_as_a_generated_client(self):
        # The mode scripts/run starts the README's instance in.
        server = self.started(self.config(security_mode="rbac"))
        self.supervise()
        documents = os.path.join(self.folder, "api")
        subprocess.run([os.environ["QX_API_DOCUMENTS_BIN"], documents, "rbac"], check=True, timeout=120)
        proxy = ValidatingProxy([os.path.join(documents, f"{name}.json") for name in ("public", "agent")],
                                server.port, os.path.join(self.folder, "exchanges.jsonl"))
        self.addCleanup(proxy.stop)
        # The bundle as the README makes it.
        bundle = os.path.join(self.folder, "orders.tar.zst")
        subprocess.run(["tar", "--zstd", "-cf", bundle, "-C", "examples/orders", "publisher.py", "transformer.py"],
                       cwd=ROOT, check=True, timeout=60)

        run = subprocess.run(["node", CLIENT, os.path.join(documents, "public.json"), os.path.join(self.folder, "client"),
                              f"http://127.0.0.1:{proxy.port}", server_test.CATALOG.admin_password, bundle],
                             capture_output=True, text=True, timeout=180)
        self.assertEqual(run.returncode, 0, f"{run.stdout}{run.stderr}\n{server.log()[-4000:]}")
        printed = json.loads(run.stdout)

        # The execution's line names the one execution the server holds, committed; the README's output follows.
        _, output = road_test.readme_example()
        api = road_test.Api(server.port)
        _, _, tokens = api.call("POST", "/auth/login", {"name": "admin", "password": server_test.CATALOG.admin_password})
        _, _, listed = api.call("GET", "/executions", token=json.loads(tokens)["access_token"])
        [execution] = [e["id"] for e in json.loads(listed)["data"]["data"]]
        self.assertEqual(printed, f"execution {execution}: C\n{output}")

        # Every call went through the proxy: the nine of the example and at least one wait for the commit.
        exchanges = proxy.exchanges()
        self.assertGreaterEqual(len(exchanges), 10)
        self.assertEqual([e for e in exchanges if e["request"] or e["answer"]], [])
