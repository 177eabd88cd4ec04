"""The function runner on real bundles (zstd-compressed tars made here) and real Parquet files written and read
with the table engine (QX_DUCKDB_LIB)."""
import contextlib
import io
import math
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import function_runner  # noqa: E402
from function_runner import RunError  # noqa: E402


def member(name, kind=tarfile.REGTYPE, text="", target=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    body = textwrap.dedent(text).encode()
    info.size = len(body) if kind == tarfile.REGTYPE else 0
    return info, body if kind == tarfile.REGTYPE else None


def compressed(members):
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w") as tar:
        for info, body in members:
            tar.addfile(info, io.BytesIO(body) if body is not None else None)
    return subprocess.run(["zstd", "-q", "-c"], input=data.getvalue(), capture_output=True, check=True).stdout


class Folder(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qx-runner-test-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.work = os.path.join(self.root, "work")

    def bundle(self, files=None, members=()):
        path = os.path.join(self.root, f"bundle-{len(os.listdir(self.root))}.tar.zst")
        with open(path, "wb") as f:
            f.write(compressed([member(name, text=text) for name, text in (files or {}).items()] + list(members)))
        return path

    def everything(self):
        """Every path below the test's folder."""
        found = set()
        for folder, dirs, files in os.walk(self.root):
            found.update(os.path.relpath(os.path.join(folder, name), self.root) for name in dirs + files)
        return found

    def engine(self):
        scratch = os.path.join(self.root, "engine")
        os.makedirs(scratch, exist_ok=True)
        engine = function_runner.Engine(os.environ["QX_DUCKDB_LIB"], scratch)
        self.addCleanup(engine.close)
        return engine


def uri(path):
    return f"file://{path}"


class Unpacking(Folder):
    def unpack(self, path):
        folder, scratch = os.path.join(self.root, "out"), os.path.join(self.root, "scratch")
        os.makedirs(folder)
        os.makedirs(scratch)
        function_runner.unpack(path, folder, scratch)
        return folder

    def test_members_that_would_leave_the_folder_refuse_the_whole_bundle(self):
        first = member("ok.py", text="x = 1\n")
        cases = [
            ("a parent folder", [member("../escape.py", text="x = 1\n")], "'../escape.py' climbs out"),
            ("a parent folder further in", [member("pkg/../../escape.py", text="")], "climbs out"),
            ("an absolute path", [member("/tmp/escape.py", text="")], "'/tmp/escape.py' has an absolute path"),
            ("a link to an absolute path", [member("link", tarfile.SYMTYPE, target="/etc")], "is a link to '/etc'"),
            ("a link that climbs", [member("link", tarfile.SYMTYPE, target="sub/../../x")], "leaves its folder"),
            ("a hard link to a file outside", [member("hard", tarfile.LNKTYPE, target="../x")], "climbs out"),
            ("a hard link to no earlier file", [member("hard", tarfile.LNKTYPE, target="later.py"),
                                                member("later.py", text="")], "no file before it"),
            ("a device", [member("dev", tarfile.CHRTYPE)], "is a device or a pipe"),
            ("a pipe", [member("fifo", tarfile.FIFOTYPE)], "is a device or a pipe"),
        ]
        for name, members, said in cases:
            with self.subTest(name):
                before = self.everything()
                path = self.bundle(members=[first, *members])
                folder = os.path.join(self.root, "out")
                with self.assertRaises(RunError) as caught:
                    self.unpack(path)
                self.assertIn("the bundle cannot be unpacked: member", str(caught.exception))
                self.assertIn(said, str(caught.exception))
                # Nothing was written, not even the good member before the bad one.
                self.assertEqual(os.listdir(folder), [])
                self.assertEqual(self.everything() - before, {"out", "scratch", os.path.basename(path)})
                shutil.rmtree(folder)
                shutil.rmtree(os.path.join(self.root, "scratch"))

    def test_files_folders_and_links_that_stay_inside_are_unpacked(self):
        path = self.bundle(members=[
            member("./top.py", text="x = 1\n"),
            member("pkg", tarfile.DIRTYPE),
            member("pkg/__init__.py", text="y = 2\n"),
            member("pkg/data/rows.txt", text="first\n"),
            member("rows", tarfile.SYMTYPE, target="pkg/data/rows.txt"),
            member("copy.txt", tarfile.LNKTYPE, target="pkg/data/rows.txt"),
            member("top.py", text="x = 3\n"),  # a later member of the same name replaces the earlier
        ])
        folder = self.unpack(path)
        with open(os.path.join(folder, "rows")) as f:
            self.assertEqual(f.read(), "first\n")
        with open(os.path.join(folder, "copy.txt")) as f:
            self.assertEqual(f.read(), "first\n")
        with open(os.path.join(folder, "top.py")) as f:
            self.assertEqual(f.read(), "x = 3\n")
        self.assertEqual(sorted(os.listdir(folder)), ["copy.txt", "pkg", "rows", "top.py"])

    def test_what_is_no_zstd_tar_is_refused_with_how_to_make_one(self):
        plain = os.path.join(self.root, "plain.tar.zst")
        with open(plain, "wb") as f:
            f.write(b"bundle bytes")
        not_tar = os.path.join(self.root, "not-tar.tar.zst")
        with open(not_tar, "wb") as f:
            f.write(subprocess.run(["zstd", "-q", "-c"], input=b"x" * 1000, capture_output=True).stdout)
        for path, said in ((plain, "the bundle is not a zstd-compressed tar archive (zstd: "),
                           (not_tar, "the bundle is no tar archive inside its zstd compression"),
                           (os.path.join(self.root, "none.tar.zst"), "the function's bundle is missing")):
            with self.subTest(path):
                with self.assertRaises(RunError) as caught:
                    self.unpack(path)
                self.assertIn(said, str(caught.exception))
                shutil.rmtree(os.path.join(self.root, "out"))
                shutil.rmtree(os.path.join(self.root, "scratch"))


class Runs(Folder):
    """Whole runs: a bundle, the message's inputs and outputs, what the function returned as Parquet."""

    def output(self, name, position=0):
        return {"name": name, "location": {"uri": uri(os.path.join(self.root, "data", f"{name}.t")),
                                           "env_prefix": None}, "table_pos": position}

    def write_input(self, name, select):
        """A data version of table `name` written by the engine itself; its message entry."""
        path = os.path.join(self.root, "data", f"{name}.t")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.engine().run(f"COPY ({select}) TO '{path}' (FORMAT parquet)")
        return {"name": name, "table_data_version_id": f"pdv-{name}", "location": {"uri": uri(path)}}

    def run_function(self, source, function, inputs=(), outputs=(), files=None):
        context = {"info": {"function": function, "function_bundle": {"uri": uri(self.bundle(
            {"functions.py": source, **(files or {})}))}}, "input": list(inputs), "output": list(outputs)}
        said = []
        written = function_runner.run(context, self.work, said.append)
        return written, said

    def rows(self, name):
        return self.engine().read(os.path.join(self.root, "data", f"{name}.t"))

    def failure(self, source, function, inputs=(), outputs=(), files=None):
        err = io.StringIO()
        with self.assertRaises(RunError) as caught, contextlib.redirect_stderr(err):
            self.run_function(source, function, inputs, outputs, files)
        return str(caught.exception), err.getvalue()

    def test_a_publisher_and_a_transformer_compute_the_example(self):
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "examples", "orders", "publisher.py")) as f:
            publisher = f.read()
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "examples", "orders", "transformer.py")) as f:
            transformer = f.read()
        files = {"publisher.py": publisher, "transformer.py": transformer}
        context = {"info": {"function": "orders", "function_bundle": {"uri": uri(self.bundle(files))}},
                   "input": [], "output": [self.output("orders")]}
        [written] = function_runner.run(context, self.work, lambda _: None)
        self.assertEqual(written["Data"]["table"], "orders")
        self.assertEqual({k: v for k, v in written["Data"]["info"].items() if k != "schema_hash"},
                         {"column_count": 3, "row_count": 3,
                          "data_bytes": os.path.getsize(os.path.join(self.root, "data", "orders.t"))})
        orders = {"name": "orders", "location": self.output("orders")["location"], "table_pos": 0, "version_pos": -1}
        context = {"info": {"function": "totals", "function_bundle": {"uri": uri(self.bundle(files))}},
                   "input": [orders], "output": [self.output("totals")]}
        function_runner.run(context, self.work, lambda _: None)
        self.assertEqual(self.rows("totals"), [{"customer": "ada", "amount": 15.5}, {"customer": "bob", "amount": 7.25}])
        # The work folder is left as it was found.
        self.assertEqual(os.listdir(self.work), [])

    def test_inputs_arrive_as_rows_none_or_one_value_per_version_oldest_first(self):
        old = self.write_input("old", "SELECT 1 AS v, 'x' AS \"$qx.row\"")
        new = self.write_input("new", "SELECT 2 AS v UNION ALL SELECT 3")
        none = {"name": "empty", "location": None}
        inputs = [
            {**self.write_input("one", "SELECT 'a' AS s, true AS b, NULL::DOUBLE AS d"), "table_pos": 0,
             "version_pos": -1},
            {**none, "table_pos": 1, "version_pos": -1},
            {"is_empty": False, "versions": [{**old, "table_pos": 2, "version_pos": 0},
                                             {**none, "table_pos": 2, "version_pos": 1},
                                             {**new, "table_pos": 2, "version_pos": 2}]},
            {"is_empty": True, "versions": [{**none, "table_pos": 3, "version_pos": -2}]},
        ]
        source = """
            def seen(one, empty, history, nothing):
                return [{"what": repr(value)} for value in (one, empty, history, nothing)]
        """
        # The message's order is not trusted: the arguments follow the dependency positions.
        self.run_function(source, "seen", [inputs[2], inputs[0], inputs[3], inputs[1]], [self.output("out")])
        self.assertEqual([row["what"] for row in self.rows("out")], [
            "[{'s': 'a', 'b': True, 'd': None}]", "None", "[[{'v': 1}], None, [{'v': 2}, {'v': 3}]]", "[]"])

    def test_values_go_through_the_engines_chunks_and_back_unchanged(self):
        # More rows than one chunk holds, NULLs at the edges of its validity words, text short and long.
        rows = [{"i": None if n % 64 in (0, 63) else n * 7 - 2 ** 40, "f": None if n % 5 == 0 else n / 3,
                 "b": None if n % 7 == 0 else n % 2 == 0,
                 "s": None if n % 11 == 0 else ("é" * (n % 20)) + f"-{n}" + ("🙂" if n % 3 else "")}
                for n in range(5000)]
        path = os.path.join(self.root, "data", "chunks.t")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        engine = self.engine()
        engine.write(path, [("i", "BIGINT"), ("f", "DOUBLE"), ("b", "BOOLEAN"), ("s", "VARCHAR")], rows)
        self.assertEqual(engine.read(path), rows)
        # What the engine wrote itself reads the same, and types it does not hand over in chunks come as JSON.
        self.assertEqual(engine.rows(f"SELECT count(*), sum(i), count(s) FROM read_parquet('{path}')"),
                         [[str(len(rows)), str(sum(r["i"] for r in rows if r["i"] is not None)),
                           str(sum(r["s"] is not None for r in rows))]])
        dated = self.write_input("dated", "SELECT DATE '2026-12-18' AS day, 3::INTEGER AS n")
        self.assertEqual(engine.read(dated["location"]["uri"][len("file://"):]), [{"day": "2026-12-18", "n": 3}])

    def test_what_it_returns_is_written_to_each_table_or_reported_as_no_data(self):
        source = """
            def split():
                return [{"n": 1}], None, [{"n": 2.5, "s": "é"}]
            def listen(rows):
                return "ignored"
        """
        written, said = self.run_function(source, "split", outputs=[self.output("c", 2), self.output("a", 0),
                                                           self.output("b", 1)])
        # Reported in the order of the tables' positions, which the tuple follows.
        self.assertEqual([list(w.values())[0]["table"] for w in written], ["a", "b", "c"])
        self.assertEqual(written[1], {"NoData": {"table": "b"}})
        self.assertEqual(self.rows("a"), [{"n": 1}])
        self.assertEqual(self.rows("c"), [{"n": 2.5, "s": "é"}])
        self.assertFalse(os.path.exists(os.path.join(self.root, "data", "b.t")))
        self.assertIn("split returned no new data for b", said)
        # A subscriber writes nothing, whatever it returns.
        rows = {**self.write_input("in", "SELECT 1 AS x"), "table_pos": 0, "version_pos": -1}
        self.assertEqual(self.run_function(source, "listen", [rows])[0], [])

    def test_values_keep_their_types_and_values_through_parquet(self):
        source = """
            def mixed():
                return [
                    {"i": 1, "f": 1, "b": True, "s": "plain", "n": None, "big": 2 ** 63 - 1},
                    {"i": None, "f": 2.5, "b": False, "s": "ünïcode\\nline 'quoted'", "n": None, "big": -2 ** 63},
                    {"i": 3, "f": float("nan"), "b": None, "s": "", "n": None, "big": 0},
                ]
        """
        [written], _ = self.run_function(source, "mixed", outputs=[self.output("t")])
        engine = self.engine()
        path = os.path.join(self.root, "data", "t.t")
        self.assertEqual([(name, kind) for name, kind, *_ in engine.rows(f"DESCRIBE SELECT * FROM read_parquet('{path}')")],
                         [("i", "BIGINT"), ("f", "DOUBLE"), ("b", "BOOLEAN"), ("s", "VARCHAR"), ("n", "VARCHAR"),
                          ("big", "BIGINT")])
        rows = self.rows("t")
        self.assertTrue(math.isnan(rows[2].pop("f")))
        self.assertEqual(rows, [
            {"i": 1, "f": 1.0, "b": True, "s": "plain", "n": None, "big": 2 ** 63 - 1},
            {"i": None, "f": 2.5, "b": False, "s": "ünïcode\nline 'quoted'", "n": None, "big": -2 ** 63},
            {"i": 3, "b": None, "s": "", "n": None, "big": 0}])
        self.assertEqual(written["Data"]["info"]["column_count"], 6)

    def test_the_schema_hash_follows_the_columns_and_only_them(self):
        def hashed(rows):
            source = f"def f():\n    return {rows!r}\n"
            [written], _ = self.run_function(source, "f", outputs=[self.output("h")])
            return written["Data"]["info"]["schema_hash"]

        base = hashed([{"a": 1, "b": "x"}])
        self.assertEqual(hashed([{"a": 7, "b": "other"}, {"a": None, "b": None}]), base)
        for changed in ([{"a": 1.5, "b": "x"}], [{"a": 1, "c": "x"}], [{"b": "x", "a": 1}], [{"a": 1}],
                        [{"a": 1, "b": "x", "c": True}]):
            with self.subTest(changed):
                self.assertNotEqual(hashed(changed), base)

    def test_the_facts_read_from_a_written_file_are_those_the_runner_reported(self):
        source = ("def f():\n    return [{'a': 1, 'b': 'x', 'c': 1.5, 'd': True, 'e': None},\n"
                  "            {'a': 2, 'b': None, 'c': 2, 'd': False, 'e': None}]\n")
        [written], _ = self.run_function(source, "f", outputs=[self.output("t")])
        info = written["Data"]["info"]
        facts = function_runner.table_facts(self.engine(), os.path.join(self.root, "data", "t.t"))
        self.assertEqual(facts, {key: info[key] for key in ("column_count", "row_count", "schema_hash")})
        # A file that is no Parquet, or one cut short, is refused with the engine's reason.
        with open(os.path.join(self.root, "data", "t.t"), "rb") as f:
            whole = f.read()
        for name, body in (("text", b"not parquet\n" * 20), ("cut", whole[:-40])):
            with self.subTest(name):
                path = os.path.join(self.root, "data", f"{name}.t")
                with open(path, "wb") as f:
                    f.write(body)
                with self.assertRaises(RuntimeError):
                    function_runner.table_facts(self.engine(), path)

    def test_values_that_are_not_rows_fail_with_what_to_return(self):
        one, two = [self.output("t")], [self.output("t"), self.output("u", 1)]
        cases = [
            ("a string", "'text'", one, "f returned a str; it writes one table (t), so it returns a list of dicts"),
            ("a tuple for one table", "([{'a': 1}],)", one, "f returned a tuple of 1 value; it writes one table"),
            ("a list for two tables", "[[{'a': 1}], None]", two,
             "f returned a list of 2 values; it writes 2 tables (t, u), so it returns a tuple of 2 values"),
            ("a tuple too short", "([{'a': 1}],)", two, "f returned a tuple of 1 value; it writes 2 tables"),
            ("a dict for one of two", "([{'a': 1}], {'a': 1})", two, "f returned a dict for table u"),
            ("a generator", "(row for row in [{'a': 1}])", one, "f returned a generator"),
            ("rows that are not dicts", "[{'a': 1}, ['a', 1]]", one, "a list whose rows[1] is a list of 2 values"),
            ("rows with other keys", "[{'a': 1, 'b': 2}, {'a': 1, 'c': 3}]", one,
             "rows[1] of table t has other keys than rows[0] (no 'b'; also 'c'): every row of a table needs the "
             "same keys"),
            ("an empty list", "[]", one, "f returned an empty list for table t: a table needs columns"),
            ("a date", "[{'a': 1}, {'a': __import__('datetime').date(2024, 1, 2)}]", one,
             "column 'a' of table t holds a date (rows[1]); the worker stores bool, int, float, str and None"),
            ("text and numbers", "[{'a': 1}, {'a': 'x'}]", one, "column 'a' of table t mixes bigint and varchar"),
            ("booleans and numbers", "[{'a': 1.5}, {'a': True}]", one, "mixes boolean and double values"),
            ("a too large integer", "[{'a': 2 ** 63}]", one, "holds 9223372036854775808, which does not fit a 64-bit"),
            ("a name of the platform", "[{'$qx.id': 1}]", one, "names beginning with $qx. are the platform's"),
            ("names equal but for case", "[{'Amount': 1, 'amount': 2}]", one,
             "table t has columns 'Amount' and 'amount', which the table engine does not tell apart"),
            ("a name that is no text", "[{1: 'a'}]", one, "table t has a column named 1: column names are non-empty"),
        ]
        for name, value, outputs, said in cases:
            with self.subTest(name):
                text, _ = self.failure(f"def f():\n    return {value}\n", "f", outputs=outputs)
                self.assertIn(said, text)
                # Nothing was written for a value refused, not even its other tables.
                self.assertFalse(os.path.exists(os.path.join(self.root, "data")))

    def test_finding_the_function_and_calling_it_fail_with_what_to_change(self):
        rows = {**self.write_input("in", "SELECT 1 AS x"), "table_pos": 0, "version_pos": -1}
        cases = [
            ("defined twice", {"other.py": "def f():\n    pass\n"}, "f", [],
             "the function f is defined in more than one module of the bundle: functions.py and other.py"),
            ("not defined", {}, "g", [],
             "no top-level module of the bundle defines a function g (looked in functions.py)"),
            ("only a nested definition", {}, "inner", [], "defines a function inner"),
            ("a module that does not parse", {"broken.py": "def (:\n"}, "f", [],
             "the bundle's module broken.py does not parse: invalid syntax (line 1)"),
            ("a module named as one of the worker's", {"json.py": "def j():\n    pass\n"}, "j", [],
             "the bundle's module json.py has the name of a module the worker itself uses: rename it"),
            ("a module whose import fails", {"needs.py": "import no_such_package\ndef n():\n    pass\n"}, "n", [],
             "importing needs.py from the bundle failed: ModuleNotFoundError: No module named 'no_such_package'"),
            ("too few parameters", {}, "f", [rows],
             "f() cannot be called with 1 table argument (in): it takes one parameter per dependency"),
            ("too many parameters", {}, "two", [],
             "two(a, b) cannot be called with no table arguments (it has no dependencies)"),
            ("an async function", {"later.py": "async def later():\n    pass\n"}, "later", [],
             "later is an async function"),
        ]
        source = "def f():\n    def inner():\n        pass\n    return None\n\n\ndef two(a, b):\n    return None\n"
        for name, files, function, inputs, said in cases:
            with self.subTest(name):
                text, _ = self.failure(source, function, inputs, [self.output("t")], files)
                self.assertIn(said, text)

    def test_rows_returned_for_no_table_are_named_in_the_log(self):
        source = "def frozen():\n    return [{'a': 1}, {'a': 2}]\n\ndef pair():\n    return ([{'a': 1}], None)\n\n" \
                 "def quiet():\n    return None\n"
        for function, said in (("frozen", "frozen returned 2 rows, but this version of frozen writes no table"),
                               ("pair", "pair returned a tuple of 2 values (1 row, None), but this version of pair "
                                        "writes no table"),
                               ("quiet", None)):
            with self.subTest(function):
                written, lines = self.run_function(source, function)
                self.assertEqual(written, [])
                noted = [line for line in lines if "writes no table" in line]
                self.assertEqual([line.split(" (a subscriber")[0] for line in noted], [said] if said else [])

    def test_a_package_at_the_top_holds_the_function(self):
        written, _ = self.run_function("", "f", outputs=[self.output("t")], files={
            "pkg/__init__.py": "from .rows import ROWS\n\ndef f():\n    return ROWS\n",
            "pkg/rows.py": "ROWS = [{'a': 1}]\n"})
        self.assertEqual(self.rows("t"), [{"a": 1}])

    def test_a_bundle_archived_with_its_folder_says_how_to_archive_it(self):
        path = self.bundle({"orders/publisher.py": "def orders():\n    return None\n"})
        context = {"info": {"function": "orders", "function_bundle": {"uri": uri(path)}}, "input": [], "output": []}
        with self.assertRaises(RunError) as caught:
            function_runner.run(context, self.work, lambda _: None)
        self.assertIn("(its top level holds no modules, only orders/: build the archive from inside that folder)",
                      str(caught.exception))

    def test_an_exception_fails_the_run_with_its_type_and_message_and_its_traceback_in_the_log(self):
        source = """
            import sys

            class Broken(Exception):
                pass

            def helper(n):
                return 10 / n

            def boom():
                print("about to divide")
                print("a warning", file=sys.stderr)
                return [{"a": helper(0)}]

            def custom():
                raise Broken("the source is down")

            def leave():
                sys.exit(3)
        """
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            text, err = self.failure(source, "boom", outputs=[self.output("t")])
        self.assertEqual(text, "ZeroDivisionError: division by zero")
        self.assertIn("about to divide", out.getvalue())
        self.assertIn("a warning", err)
        self.assertTrue(err.strip().endswith("ZeroDivisionError: division by zero"), err)
        self.assertIn('functions.py", line 13, in boom', err)
        self.assertIn('functions.py", line 8, in helper', err)
        # The worker's own frames are left out: the traceback starts in the bundle.
        self.assertNotIn("function_runner.py", err)
        for function, said in (("custom", "functions.Broken: the source is down"), ("leave", "SystemExit: 3")):
            with self.subTest(function):
                self.assertEqual(self.failure(source, function, outputs=[self.output("t")])[0], said)

    def test_the_function_runs_in_its_unpacked_bundle(self):
        source = """
            import os

            def here():
                with open("rows.txt") as f:
                    return [{"line": line.strip(), "cwd": os.getcwd()} for line in f]
        """
        before = os.getcwd()
        self.run_function(source, "here", outputs=[self.output("t")], files={"rows.txt": "one\ntwo\n"})
        self.assertEqual(os.getcwd(), before)
        rows = self.rows("t")
        self.assertEqual([row["line"] for row in rows], ["one", "two"])
        self.assertEqual(rows[0]["cwd"], os.path.join(os.path.realpath(self.work), "bundle"))

    def test_an_input_whose_data_is_gone_is_named_by_its_held_id(self):
        gone = {"name": "orders", "table_data_version_id": "pdv20260101-7", "table_pos": 0, "version_pos": -1,
                "location": {"uri": uri(os.path.join(self.root, "gone.t"))}}
        text, _ = self.failure("def f(orders):\n    return None\n", "f", [gone], [self.output("t")])
        self.assertEqual(text, f"the data of input orders (pdv20260101-0000000007) is missing: there is no file "
                               f"{os.path.join(self.root, 'gone.t')}")

    def test_locations_this_worker_cannot_reach_are_named(self):
        for location, said in (({"uri": "s3://bucket/bundle.tar.zst"},
                                "the function's bundle lies at s3://bucket/bundle.tar.zst; this worker reads and "
                                "writes only file:// locations"),
                               (None, "the message gives the function's bundle no location")):
            with self.subTest(said):
                context = {"info": {"function": "f", "function_bundle": location}, "input": [], "output": []}
                with self.assertRaises(RunError) as caught:
                    function_runner.run(context, self.work, lambda _: None)
                self.assertEqual(str(caught.exception), said)


if __name__ == "__main__":
    unittest.main()
