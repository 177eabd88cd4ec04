"""A table's download over plain HTTP/1.1 from the real qx-server, with a data file many times larger than the
socket buffers: the answer comes whole and byte-equal, its head alone for HEAD, more than one on a kept connection,
and a client that leaves part-way through leaves a server that serves on and holds nothing of it."""
import hashlib
import http.client
import os
import socket
import time
import unittest

import server_test
import tables_test
from server_test import Catalog

SIZE = 48 * 1024 * 1024 + 12345  # not a round number of any buffer


def setUpModule():
    server_test.CATALOG = Catalog()


class TableDownload(tables_test.Tables):
    def setUp(self):
        super().setUp()
        # The committed data file of t1, replaced by random bytes: the download sends the stored object as it is.
        path = self.f.data_file(self.storage, 0)
        data = os.urandom(SIZE)
        with open(path, "wb") as f:
            f.write(data)
        self.digest = hashlib.sha256(data).hexdigest()
        self.target = f"/api/v1{self.base}/collections/sales/tables/t1/download"
        self.headers = {"Authorization": f"Bearer {self.token}"}

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60)

    def open_descriptors(self):
        return len(os.listdir(f"/proc/{self.server.proc.pid}/fd"))

    def test_the_file_comes_whole_and_its_head_alone_on_one_kept_connection(self):
        conn = self.connection()
        try:
            for method in ("GET", "HEAD", "GET"):
                conn.request(method, self.target, headers=self.headers)
                r = conn.getresponse()
                body = r.read()
                self.assertEqual(r.status, 200, body[:200])
                self.assertEqual(r.getheader("Content-Type"), "application/vnd.apache.parquet")
                self.assertEqual(r.getheader("Content-Length"), str(SIZE))
                self.assertIsNone(r.getheader("Transfer-Encoding"))
                if method == "HEAD":
                    self.assertEqual(body, b"")
                else:
                    self.assertEqual(len(body), SIZE)
                    self.assertEqual(hashlib.sha256(body).hexdigest(), self.digest)
                self.assertFalse(r.will_close)
        finally:
            conn.close()

    def test_a_client_that_leaves_part_way_leaves_the_server_serving(self):
        request = (f"GET {self.target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   f"Authorization: Bearer {self.token}\r\n\r\n").encode()
        before = self.open_descriptors()
        for taken in (0, 1, 1 << 20, 16 << 20):
            s = socket.create_connection(("127.0.0.1", self.server.port), timeout=60)
            try:
                s.sendall(request)
                got = 0
                while got <= taken:
                    chunk = s.recv(1 << 16)
                    self.assertTrue(chunk, "the server ended the answer early")
                    got += len(chunk)
            finally:
                # A reset rather than an orderly close: what the client had not read is thrown away.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                s.close()
        conn = self.connection()
        try:
            conn.request("GET", self.target, headers=self.headers)
            r = conn.getresponse()
            body = r.read()
            self.assertEqual((r.status, hashlib.sha256(body).hexdigest()), (200, self.digest))
        finally:
            conn.close()
        # The connections that were left are gone: their sockets and whatever the transfers held.
        deadline = time.monotonic() + 20
        while self.open_descriptors() > before + 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertLessEqual(self.open_descriptors(), before + 2)
        self.assertNotIn("Request handler failed", self.server.log())
        self.assertIsNone(self.server.proc.poll())


def load_tests(loader, tests, pattern):
    """Only this module's cases: not those of the fixture it borrows."""
    return loader.loadTestsFromNames(
        [f"{__name__}.TableDownload.{name}" for name in vars(TableDownload) if name.startswith("test_")])


if __name__ == "__main__":
    unittest.main()
