"""`qx-server about` against the real binaries: search path, exported variables, failures."""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

SERVER = os.environ["QX_SERVER_BIN"]
ABOUT = os.environ["QX_ABOUT_BIN"]


class About(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def fake_about(self, body):
        """A qx_about of the test's own in a folder of its own; returns the folder."""
        folder = tempfile.mkdtemp(dir=self.tmp)
        path = os.path.join(folder, "qx_about")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, stat.S_IRWXU)
        return folder

    def run_server(self, *args, path, before="", after="", extra_env=None):
        env = {"PATH": path, "QX_BEFORE_PATH": before, "QX_AFTER_PATH": after, "HOME": self.tmp}
        env.update(extra_env or {})
        return subprocess.run([SERVER, *args], env=env, capture_output=True, text=True, timeout=60)

    def test_about_anywhere_on_the_command_line_runs_the_companion(self):
        folder = os.path.dirname(ABOUT)
        for args in (["about"], ["--config-file", "x.yaml", "about"]):
            r = self.run_server(*args, path=folder + ":/usr/bin:/bin")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("Quorilex API server 2.0.2", r.stdout)
            self.assertIn("Build machine", r.stdout)
            self.assertEqual(r.stderr, "")

    def test_only_the_exact_word_counts(self):
        folder = self.fake_about("echo called; exit 0")
        for word in ("About", "--about", "about=1"):
            r = self.run_server(word, path=folder)
            self.assertNotIn("called", r.stdout, word)
            self.assertNotEqual(r.returncode, 0, word)

    def test_companion_sees_the_build_variables_and_the_unchanged_environment(self):
        dump = os.path.join(self.tmp, "env")
        folder = self.fake_about(f"env > {dump}")
        r = self.run_server("about", path=folder + ":/usr/bin:/bin", extra_env={"KEEP_ME": "yes"})
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(dump) as f:
            env = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        build = {k: v for k, v in env.items() if k.startswith("QXB_") or k == "QX_VERSION"}
        self.assertEqual(len(build), 119)
        self.assertEqual(env["QX_VERSION"], "2.0.2")
        self.assertEqual(env["KEEP_ME"], "yes")
        self.assertEqual(env["QXB_MACHINE_OS_NAME"], "Linux")
        self.assertRegex(env["QXB_BUILD_TIMESTAMP"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z$")
        self.assertRegex(env["QXB_SERVER_HASH"], r"^([0-9a-f]{40}|-)$")
        self.assertIn(env["QXB_SERVER_EXISTS"], ("true", "false"))

    def test_search_path_is_rebuilt_before_the_companion_is_found(self):
        dump = os.path.join(self.tmp, "path")
        folder = self.fake_about(f"printf %s \"$PATH\" > {dump}")
        r = self.run_server("about", path="/b:/c:/b", before=folder + "::/a:/b", after="/d:" + folder)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(dump) as f:
            self.assertEqual(f.read(), f"{folder}:/a:/b:/c:/d")

    def test_search_path_is_left_alone_without_extra_entries(self):
        dump = os.path.join(self.tmp, "path")
        folder = self.fake_about(f"printf %s \"$PATH\" > {dump}")
        for extra in ("", ":::"):
            r = self.run_server("about", path=f"{folder}::{folder}", before=extra, after=extra)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(dump) as f:
                self.assertEqual(f.read(), f"{folder}::{folder}")

    def test_failing_companion_gives_status_one(self):
        folder = self.fake_about("exit 3")
        r = self.run_server("about", path=folder)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "Executing qxabout failed with status: exit code: 3\n")

    def test_missing_companion_is_a_fatal_error(self):
        r = self.run_server("about", path=self.tmp)
        self.assertLess(r.returncode, 0)  # ended abnormally
        self.assertIn("Failed to execute qxabout", r.stderr)


if __name__ == "__main__":
    unittest.main()
