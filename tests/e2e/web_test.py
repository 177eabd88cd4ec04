"""What a browser and an API client find outside the API's routes on the real qx-server: the files of the
configured resources folder, the web page's assets with their headers, and the fallbacks."""
import email.utils
import hashlib
import http.client
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import server_test
from handlers_test import RouteCase
from server_test import Catalog

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WEB_UI = os.path.join(ROOT, "server", "libraries", "qx-apiserver", "web-ui")
FONTS = os.path.join(os.environ.get("QX_DEPS_DIR", os.path.join(ROOT, ".deps")), "web-fonts", "node_modules",
                     "@expo-google-fonts", "ibm-plex-sans")

# Every asset of the table: its source and its content type.
ASSETS = {
    "index.html": (os.path.join(WEB_UI, "index.html"), "text/html"),
    "assets/index-BBLNXSD-.js": (os.path.join(WEB_UI, "assets", "index-BBLNXSD-.js"), "text/javascript"),
    "assets/index-Bkq-jfiB.css": (os.path.join(WEB_UI, "assets", "index-Bkq-jfiB.css"), "text/css"),
    "fonts/IBMPlexSans.ttf": (os.path.join(FONTS, "400Regular", "IBMPlexSans_400Regular.ttf"), "font/ttf"),
    "fonts/IBMPlexSans-Italic.ttf": (os.path.join(FONTS, "400Regular_Italic", "IBMPlexSans_400Regular_Italic.ttf"),
                                     "font/ttf"),
    "images/favicon/apple-touch-quorilex-icon.png": (
        os.path.join(WEB_UI, "images", "favicon", "apple-touch-quorilex-icon.png"), "image/png"),
    "images/favicon/quorilex-favicon.ico": (os.path.join(WEB_UI, "images", "favicon", "quorilex-favicon.ico"),
                                            "image/vnd.microsoft.icon"),
    "images/favicon/quorilex-favicon.svg": (os.path.join(WEB_UI, "images", "favicon", "quorilex-favicon.svg"),
                                            "image/svg+xml"),
}


def setUpModule():
    server_test.CATALOG = Catalog()


def read(path):
    with open(path, "rb") as f:
        return f.read()


class WebCase(RouteCase):
    """The route fixture, its server serving a resources folder with a file, a subfolder and links."""
    resources_configured = True

    def setUp(self):
        self.resources = tempfile.mkdtemp(prefix="qx-resources-")
        self.addCleanup(shutil.rmtree, self.resources, True)
        os.makedirs(os.path.join(self.resources, "conns"))
        with open(os.path.join(self.resources, "conns", "foo.svg"), "wb") as f:
            f.write(b"<svg xmlns='http://www.w3.org/2000/svg'>\x00\xff</svg>")
        self.outside = tempfile.mkdtemp(prefix="qx-outside-")
        self.addCleanup(shutil.rmtree, self.outside, True)
        with open(os.path.join(self.outside, "secret.txt"), "w") as f:
            f.write("secret")
        os.symlink(os.path.join(self.outside, "secret.txt"), os.path.join(self.resources, "out.txt"))
        os.symlink(os.path.join(self.resources, "conns", "foo.svg"), os.path.join(self.resources, "in.svg"))
        super().setUp()

    def config(self, **overrides):
        if self.resources_configured:
            overrides.setdefault("resources_folder", self.resources)
        return super().config(**overrides)

    def raw(self, method, target, headers=None, token=False):
        """A request whose target is sent exactly as written (no client normalisation)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        all_headers = dict(headers or {})
        if token:
            all_headers["Authorization"] = f"Bearer {self.token}"
        conn.request(method, target, headers=all_headers)
        r = conn.getresponse()
        body = r.read()
        conn.close()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, body

    def assert_resource_not_found(self, target):
        status, headers, body = self.raw("GET", target, token=True)
        self.assertEqual(status, 404, target)
        answer = json.loads(body)
        self.assertEqual(answer, {"code": "qx_apiserver::router::resources::routes::68", "error": "not_found",
                                  "error_description": "resource not found"}, target)


class Resources(WebCase):
    def test_a_file_of_the_folder_is_answered_whole_as_octet_stream(self):
        expected = read(os.path.join(self.resources, "conns", "foo.svg"))
        for target in ("/api/v1/resources/conns/foo.svg", "/api/v1/resources/conns//foo.svg/",
                       "/api/v1/resources/conns/./foo.svg", "/api/v1/resources/conns%2Ffoo.svg",
                       "/api/v1/resources/in.svg"):
            status, headers, body = self.raw("GET", target, token=True)
            self.assertEqual(status, 200, target)
            self.assertEqual(body, expected, target)
            self.assertEqual(headers["content-type"], "application/octet-stream", target)
            for name in ("cache-control", "etag", "last-modified", "content-disposition"):
                self.assertNotIn(name, headers, target)
        # Changes on disk are seen at once.
        with open(os.path.join(self.resources, "conns", "foo.svg"), "wb") as f:
            f.write(b"new")
        self.assertEqual(self.raw("GET", "/api/v1/resources/conns/foo.svg", token=True)[2], b"new")

    def test_paths_that_leave_the_folder_or_name_no_file_are_not_found(self):
        for target in ("/api/v1/resources/conns/missing.svg",
                       "/api/v1/resources/conns",
                       "/api/v1/resources/conns/",
                       "/api/v1/resources/out.txt",
                       "/api/v1/resources/../../../../etc/passwd",
                       "/api/v1/resources/conns/../conns/foo.svg",
                       "/api/v1/resources/%2e%2e/secret.txt",
                       "/api/v1/resources/conns/%2E%2E/%2e%2E/etc/passwd",
                       "/api/v1/resources/conns%2F..%2F..%2Fsecret.txt",
                       "/api/v1/resources/%2Fetc%2Fpasswd",
                       "/api/v1/resources/.%2Fconns/foo.svg",
                       "/api/v1/resources/./conns/foo.svg"):
            self.assert_resource_not_found(target)

    def test_the_route_needs_a_bearer_token(self):
        status, _, _ = self.raw("GET", "/api/v1/resources/conns/foo.svg")
        self.assertEqual(status, 401)


class NoResourcesFolder(WebCase):
    resources_configured = False

    def test_every_resource_is_not_found(self):
        for target in ("/api/v1/resources/conns/foo.svg", "/api/v1/resources/x"):
            self.assert_resource_not_found(target)


class WebAssets(WebCase):
    def test_every_asset_with_its_headers(self):
        self.assertEqual(len(ASSETS), 8)
        for name, (source, content_type) in ASSETS.items():
            data = read(source)
            status, headers, body = self.raw("GET", "/" + name)
            self.assertEqual(status, 200, name)
            self.assertEqual(body, data, name)
            self.assertEqual(headers["content-type"], content_type, name)
            self.assertEqual(headers["etag"], f'"{hashlib.sha256(data).hexdigest()}"', name)
            self.assertIsNotNone(email.utils.parsedate_to_datetime(headers["last-modified"]), name)
            self.assertTrue(headers["last-modified"].endswith(" GMT"), name)
            self.assertNotIn("content-encoding", headers, name)
            # The tag, quoted or not, answers 304 without a body.
            for tag in (headers["etag"], headers["etag"].strip('"')):
                status, again, body = self.raw("GET", "/" + name, {"If-None-Match": tag})
                self.assertEqual((status, body), (304, b""), name)
                self.assertEqual(again["etag"], headers["etag"], name)
            status, _, body = self.raw("GET", "/" + name, {"If-None-Match": '"other"'})
            self.assertEqual((status, body), (200, data), name)
            status, head, body = self.raw("HEAD", "/" + name)
            self.assertEqual((status, body, head["content-type"]), (200, b"", content_type), name)

    def test_the_page_answers_every_path_outside_the_api(self):
        page = read(ASSETS["index.html"][0])
        for target in ("/", "/collections", "/projects/p/collections", "/index.html", "/fonts/",
                       "/Index.html", "/assets/missing.js", "/%69ndex.html", "/v1/ping"):
            status, headers, body = self.raw("GET", target)
            self.assertEqual((status, body), (200, page), target)
            self.assertEqual(headers["content-type"], "text/html", target)
        # Codings are tried in the client's order, weights unread; the table holds no variant.
        status, headers, body = self.raw("GET", "/assets/index-Bkq-jfiB.css",
                                         {"Accept-Encoding": "gzip;q=0, br", "If-None-Match": "x"})
        self.assertEqual(status, 200)
        self.assertEqual(headers["etag"], f'"{hashlib.sha256(read(ASSETS["assets/index-Bkq-jfiB.css"][0])).hexdigest()}"')

    def test_the_page_is_protected_from_sniffing_and_framing_and_other_assets_are_unchanged(self):
        protections = {"x-content-type-options": "nosniff", "x-frame-options": "DENY",
                       "content-security-policy": "frame-ancestors 'none'"}
        page_tag = f'"{hashlib.sha256(read(ASSETS["index.html"][0])).hexdigest()}"'
        cases = [("GET", "/", {}, 200), ("GET", "/index.html", {}, 200), ("GET", "/collections/sales", {}, 200),
                 ("HEAD", "/", {}, 200), ("GET", "/", {"If-None-Match": page_tag}, 304)]
        for method, target, headers, status in cases:
            got, answer, _ = self.raw(method, target, headers)
            self.assertEqual(got, status, target)
            self.assertEqual({name: answer.get(name) for name in protections}, protections, (method, target))
        for name in ASSETS:
            if name == "index.html":
                continue
            got, answer, _ = self.raw("GET", "/" + name)
            self.assertEqual(got, 200, name)
            for header in protections:
                self.assertNotIn(header, answer, name)

    def test_only_get_and_head_are_served(self):
        for method in ("POST", "PUT", "DELETE", "PATCH"):
            status, headers, body = self.raw(method, "/")
            self.assertEqual((status, body), (405, b"Method not allowed"), method)
            self.assertTrue(headers["content-type"].startswith("text/plain"), method)

    def test_paths_under_the_api_prefix_get_the_api_not_found_answer(self):
        for target in ("/api", "/api/", "/api/nothing", "/api/v1/nothing-here", "/api/v2/ping", "/api/v1"):
            for method in ("GET", "POST"):
                status, headers, body = self.raw(method, target)
                self.assertEqual(status, 404, target)
                answer = json.loads(body)
                self.assertEqual((answer["error"], answer["error_description"]), ("not_found",
                                                                                  "API endpoint not found"), target)


class WebPage(WebCase):
    def test_the_page_logs_in_and_shows_the_status_and_the_collections(self):
        deps = os.environ.get("QX_DEPS_DIR", os.path.join(ROOT, ".deps"))
        env = dict(os.environ, NODE_PATH=os.path.join(deps, "browser", "node_modules"), HOME=self.folder)
        r = subprocess.run(["node", os.path.join(os.path.dirname(__file__), "web_page.js"),
                            f"http://127.0.0.1:{self.server.port}", "admin", server_test.CATALOG.admin_password],
                           capture_output=True, text=True, timeout=180, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        shown = json.loads(r.stdout.strip().splitlines()[-1])
        self.assertEqual(shown["title"], "Quorilex")
        self.assertTrue(shown["refusal"], shown)
        self.assertEqual(shown["status"], "OK")
        self.assertIn("sales", [row[1] for row in shown["collections"]], shown)
        self.assertTrue(shown["font"], shown)
        # The wrong password's 401 is the only refusal the page met.
        self.assertEqual([f for f in shown["failed"] if "/auth/login" not in f], [], shown)


if __name__ == "__main__":
    unittest.main()
