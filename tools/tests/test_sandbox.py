"""What the worker takes from a sandbox's folder and how it counts what a sandbox holds: a file is taken only as a
plain file of the run's own, reached without following a link or waiting on a pipe; the memory of memory files and
socket buffers counts where no cgroup does; what a run has on disk counts each file once and at least a block; and a
run's memory cgroup, where the machine offers one, ends what passes its limit."""
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, HERE)
import sandbox  # noqa: E402
import worker  # noqa: E402

MIB = 1 << 20
# What a holding child keeps until it is killed.
KEPT = []


def holding(setup):
    """A child process that runs `setup` (which keeps what it makes), says so, and waits to be killed; its pid."""
    ready_read, ready_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            KEPT.append(setup())
            os.write(ready_write, b"1")
            time.sleep(60)
        finally:
            os._exit(0)
    os.close(ready_write)
    os.read(ready_read, 1)
    os.close(ready_read)
    return pid


class Folder(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qx-sandbox-test-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, relative, body=b"{}"):
        os.makedirs(os.path.dirname(self.path(relative)), exist_ok=True)
        with open(self.path(relative), "wb") as f:
            f.write(body)


class Taking(Folder):
    def take(self, relative, most_bytes=1 << 20):
        descriptor = os.open(self.root, os.O_RDONLY | os.O_DIRECTORY)
        try:
            taken = worker.SandboxFile(descriptor, relative, os.geteuid(), most_bytes, "the file")
        finally:
            os.close(descriptor)
        try:
            return taken.read(most_bytes)
        finally:
            taken.close()

    def test_only_a_plain_file_of_the_runs_own_is_taken_and_nothing_else_is_read(self):
        outside = tempfile.mkdtemp(prefix="qx-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        with open(os.path.join(outside, "0.t"), "wb") as f:
            f.write(b"secret")
        self.write("out/0.t", b"mine")
        self.assertEqual(self.take("out/0.t"), b"mine")
        os.symlink(outside, self.path("linked"))
        os.symlink(os.path.join(outside, "0.t"), self.path("link.json"))
        os.mkfifo(self.path("pipe.json"))
        self.write("twice.json")
        os.link(self.path("twice.json"), self.path("again.json"))
        self.write("big.json", b"x" * 2048)
        os.mkdir(self.path("folder.json"))
        cases = [
            ("linked/0.t", "the worker refused the file linked/0.t: linked is a symbolic link, not a folder of the "
                           "run's own"),
            ("link.json", "the worker refused the file link.json: it is a symbolic link"),
            # A pipe is seen for what it is, without waiting for a writer.
            ("pipe.json", "the worker refused the file pipe.json: it is a named pipe"),
            ("twice.json", "the worker refused the file twice.json: it has 2 links"),
            ("big.json", "the worker refused the file big.json: it holds 2048 bytes, more than the 1024 the worker "
                         "takes"),
            ("folder.json", "the worker refused the file folder.json: it is a folder"),
        ]
        if os.geteuid() == 0:
            self.write("theirs.json")
            os.chown(self.path("theirs.json"), 65534, 65534)
            cases.append(("theirs.json", "the worker refused the file theirs.json: it belongs to another account"))
        for relative, said in cases:
            with self.subTest(relative):
                with self.assertRaises(worker.Refused) as refused:
                    self.take(relative, 1024)
                self.assertEqual(str(refused.exception), said)
        with self.assertRaises(FileNotFoundError):
            self.take("missing.json")


class Counting(Folder):
    def test_memory_files_and_socket_buffers_count_as_held_memory(self):
        def memory_files():
            kept = []
            for _ in range(3):
                descriptor = os.memfd_create("held")
                os.write(descriptor, b"x" * (20 * MIB))
                kept.append(descriptor)
            return kept

        def socket_buffers():
            kept = []
            for _ in range(100):
                a, b = socket.socketpair()
                a.setblocking(False)
                try:
                    while True:
                        a.send(b"x" * 65536)
                except BlockingIOError:
                    kept.append((a, b))
            return kept

        for name, setup, least in (("memory files", memory_files, 60 * MIB), ("socket buffers", socket_buffers,
                                                                             10 * MIB)):
            with self.subTest(name):
                pid = holding(setup)
                try:
                    resident = sandbox.resident_bytes([pid])
                    self.assertGreater(sandbox.held_memory([pid]) - resident, least)
                finally:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)

    def test_what_a_run_has_on_disk_counts_each_file_once_and_at_least_a_block(self):
        self.write("data/a", os.urandom(MIB))
        os.link(self.path("data/a"), self.path("data/b"))
        for i in range(10):
            self.write(f"empty/{i}", b"")
        outside = tempfile.mkdtemp(prefix="qx-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        with open(os.path.join(outside, "big"), "wb") as f:
            f.write(os.urandom(4 * MIB))
        os.symlink(outside, self.path("linked"))
        used = sandbox.written_bytes(self.root)
        # The file with two links once, each of the ten empty files and the three folders a block, the link a block;
        # nothing of what the link points to.
        entries = sandbox.ENTRY_BYTES * (10 + 3 + 1)
        self.assertGreaterEqual(used, MIB + entries)
        self.assertLess(used, 2 * MIB + entries)


class MemoryGroups(unittest.TestCase):
    def test_a_runs_memory_group_ends_what_holds_memory_files_past_its_limit(self):
        group = sandbox.MemoryGroup.make(f"qx-sandbox-test-{os.getpid()}", 64 * MIB)
        if group is None:
            self.skipTest("this machine offers no memory cgroup to this account")
        try:
            pid = os.fork()
            if pid == 0:
                try:
                    group.join()
                    kept = []
                    for _ in range(8):
                        descriptor = os.memfd_create("held")
                        os.write(descriptor, b"x" * (16 * MIB))
                        kept.append(descriptor)
                finally:
                    os._exit(0)
            _, status = os.waitpid(pid, 0)
            self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == 9, status)
            self.assertEqual(group.oom_kills(), 1)
        finally:
            group.remove()
        self.assertFalse(os.path.exists(group.path))


if __name__ == "__main__":
    unittest.main()
