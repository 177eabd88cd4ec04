"""Runs a registered function the way a platform worker does: from its bundle, on the data versions its message
names, storing what it returns. tools/worker.py calls `run` for every function message; the README's "The
function contract" says the same for users.

- The bundle (a zstd-compressed tar) is unpacked into the worker's work folder. Every member must stay below it:
  absolute names, names with "..", links whose target is absolute or holds "..", devices and pipes refuse the
  whole bundle before anything is written.
- The function is the top-level `def` of that name in one of the bundle's top-level modules (`<name>.py` or
  `<package>/__init__.py` at the archive's root); the same name in two modules is refused, naming both.
- It is called, with the unpacked bundle as its working folder, with one argument per input of the message, in
  dependency order: the rows of that input's data version as a list of dicts (the `$qx.` system columns left
  out), None when the input has no data, or, for a dependency on several versions, a list with one such value
  per version, oldest first. The message's system tables (the function's state) are neither passed nor written.
- It returns, for one output table, a list of dicts or None (no new data); for several, a tuple with one such
  value per table in the order they were registered. Without output tables (a subscriber) the value is ignored.
  Each list is written as Parquet where the message says (the rows handed to the table engine as its data chunks),
  its column types inferred from the values:
  bool -> BOOLEAN, int -> BIGINT, float (or float and int mixed) -> DOUBLE, str -> VARCHAR, None -> NULL (a
  column of only None is VARCHAR); any other type, a column mixing text, booleans and numbers, and an empty
  list (no columns to write) are refused.

Every failure the user can act on is a `RunError` whose text says what to change; it becomes the run's error
message. The function's own output goes where the worker's goes (its log files), and so does the traceback of
an exception it raises.
"""
import ast
import ctypes
import hashlib
import importlib
import inspect
import json
import os
import resource
import shutil
import struct
import subprocess
import sys
import tarfile
import traceback
import urllib.parse

SYSTEM_COLUMN_PREFIX = "$qx."
BIGINT_RANGE = (-(2 ** 63), 2 ** 63 - 1)
# Column types by Python value type; bool before int, since a bool is an int.
VALUE_TYPES = ((bool, "BOOLEAN"), (int, "BIGINT"), (float, "DOUBLE"), (str, "VARCHAR"))


class RunError(Exception):
    """A run that cannot succeed as its bundle, its function or the function's result stand; the text tells the
    user what to change."""


def quote(text):
    """A SQL string literal."""
    return "'" + text.replace("'", "''") + "'"


def local_path(location, what):
    """The local path of a message's location; a RunError for a location this worker cannot reach."""
    uri = (location or {}).get("uri") or ""
    if not uri:
        raise RunError(f"the message gives {what} no location")
    parsed = urllib.parse.urlparse(uri)
    if parsed.scheme != "file":
        raise RunError(f"{what} lies at {uri}; this worker reads and writes only file:// locations")
    return urllib.parse.unquote(parsed.path)


def held(logic_id):
    """A dated id (kind, date, counter) as error texts write it: its counter padded to ten digits."""
    head, dash, counter = str(logic_id).rpartition("-")
    return f"{head}-{int(counter):010d}" if dash and head[-8:].isdigit() and counter.isdigit() else str(logic_id)


def exception_text(error):
    """"Type: message", as the last line of a traceback shows an exception."""
    kind = type(error)
    name = kind.__qualname__ if kind.__module__ in ("builtins", "__main__") else f"{kind.__module__}.{kind.__qualname__}"
    text = str(error)
    return f"{name}: {text}" if text else name


def kind_of(value):
    """How a value is named in an error: "a str", "a tuple of 2 values", "None"."""
    if value is None:
        return "None"
    if isinstance(value, (tuple, list)):
        return f"a {type(value).__name__} of {len(value)} value{'' if len(value) == 1 else 's'}"
    return f"a {type(value).__name__}"


# --- the table engine --------------------------------------------------------------------------------------------


# The column types that go to and from the engine as its data chunks: its type id and the C type of a value (text
# is the engine's 16-byte string element). Other types travel as JSON.
CHUNK_TYPES = {"BOOLEAN": (1, ctypes.c_bool), "INTEGER": (4, ctypes.c_int32), "BIGINT": (5, ctypes.c_int64),
               "DOUBLE": (11, ctypes.c_double), "VARCHAR": (17, None)}
# A string element: its length, then 12 bytes: the text itself when it is that short, else a prefix and a pointer.
STRING_ELEMENT = struct.Struct("<I12s")
ALL_VALID = (1 << 64) - 1


def quote_name(name):
    return '"' + name.replace('"', '""') + '"'


# Settings the sandbox gives the engine (its threads and memory), applied to every engine opened.
ENGINE_SETTINGS = {}


class Result(ctypes.Structure):
    """The engine's `duckdb_result`, field for field as its header (duckdb.h) declares it."""
    _fields_ = [("deprecated_column_count", ctypes.c_uint64), ("deprecated_row_count", ctypes.c_uint64),
                ("deprecated_rows_changed", ctypes.c_uint64), ("deprecated_columns", ctypes.c_void_p),
                ("deprecated_error_message", ctypes.c_char_p), ("internal_data", ctypes.c_void_p)]


class Engine:
    """The table engine's C interface (the DuckDB library of QX_DUCKDB_LIB): Parquet in and out."""

    def __init__(self, library, scratch):
        self.lib = ctypes.CDLL(library)
        result = ctypes.POINTER(Result)
        self.lib.duckdb_query.argtypes = [ctypes.c_void_p, ctypes.c_char_p, result]
        self.lib.duckdb_result_error.argtypes = [result]
        self.lib.duckdb_result_error.restype = ctypes.c_char_p
        self.lib.duckdb_value_varchar.argtypes = [result, ctypes.c_uint64, ctypes.c_uint64]
        self.lib.duckdb_value_varchar.restype = ctypes.c_void_p
        self.lib.duckdb_row_count.argtypes = [result]
        self.lib.duckdb_row_count.restype = ctypes.c_uint64
        self.lib.duckdb_column_count.argtypes = [result]
        self.lib.duckdb_column_count.restype = ctypes.c_uint64
        self.lib.duckdb_destroy_result.argtypes = [result]
        self.lib.duckdb_free.argtypes = [ctypes.c_void_p]
        pointer, handle, count = ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_uint64
        for name, arguments, answer in (
                ("duckdb_fetch_chunk", [Result], pointer), ("duckdb_data_chunk_get_size", [pointer], count),
                ("duckdb_data_chunk_get_vector", [pointer, count], pointer),
                ("duckdb_vector_get_data", [pointer], pointer), ("duckdb_vector_get_validity", [pointer], pointer),
                ("duckdb_destroy_data_chunk", [handle], None), ("duckdb_create_logical_type", [ctypes.c_int], pointer),
                ("duckdb_destroy_logical_type", [handle], None),
                ("duckdb_create_data_chunk", [ctypes.POINTER(ctypes.c_void_p), count], pointer),
                ("duckdb_data_chunk_set_size", [pointer, count], None),
                ("duckdb_vector_ensure_validity_writable", [pointer], None),
                ("duckdb_validity_set_row_invalid", [pointer, count], None),
                ("duckdb_vector_assign_string_element_len", [pointer, count, ctypes.c_char_p, count], None),
                ("duckdb_vector_size", [], count),
                ("duckdb_appender_create", [pointer, ctypes.c_char_p, ctypes.c_char_p, handle], ctypes.c_int),
                ("duckdb_append_data_chunk", [pointer, pointer], ctypes.c_int),
                ("duckdb_appender_error", [pointer], ctypes.c_char_p),
                ("duckdb_appender_close", [pointer], ctypes.c_int),
                ("duckdb_appender_destroy", [handle], ctypes.c_int)):
            function = getattr(self.lib, name)
            function.argtypes, function.restype = arguments, answer
        self.scratch = scratch
        self.db, self.con = ctypes.c_void_p(), ctypes.c_void_p()
        if self.lib.duckdb_open(None, ctypes.byref(self.db)) != 0:
            raise RuntimeError("cannot open the table engine")
        if self.lib.duckdb_connect(self.db, ctypes.byref(self.con)) != 0:
            self.lib.duckdb_close(ctypes.byref(self.db))
            raise RuntimeError("cannot connect to the table engine")
        # What the engine spills stays in the work folder, whatever the working folder is.
        self.run(f"SET temp_directory = {quote(os.path.join(scratch, 'engine'))}")
        for name, value in ENGINE_SETTINGS.items():
            self.run(f"SET {name} = {quote(str(value))}")

    def query(self, statement, keep_rows):
        result = Result()
        failed = self.lib.duckdb_query(self.con, statement.encode(), ctypes.byref(result))
        try:
            if failed:
                raise RuntimeError(self.lib.duckdb_result_error(ctypes.byref(result)).decode())
            if not keep_rows:
                return None
            rows = []
            for row in range(self.lib.duckdb_row_count(ctypes.byref(result))):
                values = []
                for column in range(self.lib.duckdb_column_count(ctypes.byref(result))):
                    text = self.lib.duckdb_value_varchar(ctypes.byref(result), column, row)
                    values.append(ctypes.string_at(text).decode() if text else None)
                    self.lib.duckdb_free(text)
                rows.append(values)
            return rows
        finally:
            self.lib.duckdb_destroy_result(ctypes.byref(result))

    def run(self, statement):
        self.query(statement, False)

    def rows(self, statement):
        """The statement's rows, every value as text (None for NULL)."""
        return self.query(statement, True)

    def read(self, path):
        """The rows of a Parquet file as dicts, in file order, without the system columns."""
        source = f"read_parquet({quote(path)})"
        described = [(row[0], row[1]) for row in self.rows(f"DESCRIBE SELECT * FROM {source}")]
        kept = [(name, kind) for name, kind in described if not name.startswith(SYSTEM_COLUMN_PREFIX)]
        if not kept:
            [[count]] = self.rows(f"SELECT count(*) FROM {source}")
            return [{} for _ in range(int(count))]
        selected = ", ".join(quote_name(name) for name, _ in kept)
        if all(kind in CHUNK_TYPES for _, kind in kept):
            return self.read_chunks(f"SELECT {selected} FROM {source}", kept)
        # Other types (dates, decimals, lists) in their JSON form: one JSON array, parsed in one call.
        text = os.path.join(self.scratch, f"read-{os.getpid()}.json")
        try:
            self.run(f"COPY (SELECT {selected} FROM {source}) TO {quote(text)} (FORMAT json, ARRAY true)")
            with open(text, encoding="utf-8") as f:
                return json.load(f)
        finally:
            if os.path.exists(text):
                os.remove(text)

    def read_chunks(self, statement, columns):
        """The statement's rows as dicts, taken from the engine's data chunks column by column."""
        result = Result()
        if self.lib.duckdb_query(self.con, statement.encode(), ctypes.byref(result)):
            try:
                raise RuntimeError(self.lib.duckdb_result_error(ctypes.byref(result)).decode())
            finally:
                self.lib.duckdb_destroy_result(ctypes.byref(result))
        values = [[] for _ in columns]
        try:
            while True:
                chunk = ctypes.c_void_p(self.lib.duckdb_fetch_chunk(result))
                if not chunk.value:
                    break
                try:
                    size = self.lib.duckdb_data_chunk_get_size(chunk)
                    for i, (_, kind) in enumerate(columns):
                        values[i].extend(self.vector_values(self.lib.duckdb_data_chunk_get_vector(chunk, i), kind,
                                                            size))
                finally:
                    self.lib.duckdb_destroy_data_chunk(ctypes.byref(chunk))
        finally:
            self.lib.duckdb_destroy_result(ctypes.byref(result))
        names = [name for name, _ in columns]
        return [dict(zip(names, row)) for row in zip(*values)]

    def vector_values(self, vector, kind, size):
        """The values of one column of a data chunk, None where the row is NULL (whose slot holds nothing)."""
        data = self.lib.duckdb_vector_get_data(vector)
        validity = self.lib.duckdb_vector_get_validity(vector)
        nulls = set()
        if validity:
            for word_index, word in enumerate((ctypes.c_uint64 * ((size + 63) // 64)).from_address(validity)):
                if word != ALL_VALID:
                    nulls.update(row for row in range(word_index * 64, min(size, word_index * 64 + 64))
                                 if not word >> (row - word_index * 64) & 1)
        element = CHUNK_TYPES[kind][1]
        if element is not None:
            out = list((element * size).from_address(data))
            for row in nulls:
                out[row] = None
            return out
        # Text: 16 bytes a value, its length, then its bytes inline when short, else a prefix and a pointer.
        out = []
        for row, (length, inline) in enumerate(STRING_ELEMENT.iter_unpack(ctypes.string_at(data, 16 * size))):
            if row in nulls:
                out.append(None)
            elif length <= 12:
                out.append(inline[:length].decode())
            else:
                out.append(ctypes.string_at(int.from_bytes(inline[4:], "little"), length).decode())
        return out

    def write(self, path, columns, rows):
        """Writes the rows as a Parquet file with these (name, type) columns; its size in bytes. The file appears
        whole or not at all. The rows reach the engine as its data chunks, column by column."""
        part = f"{path}.part-{os.getpid()}"
        table = f"qx_written_{os.getpid()}"
        self.run(f"CREATE OR REPLACE TEMP TABLE {table} ("
                 + ", ".join(f"{quote_name(name)} {kind}" for name, kind in columns) + ")")
        try:
            self.append(table, columns, rows)
            self.run(f"COPY {table} TO {quote(part)} (FORMAT parquet)")
            os.replace(part, path)
            return os.path.getsize(path)
        finally:
            self.run(f"DROP TABLE IF EXISTS {table}")
            if os.path.exists(part):
                os.remove(part)

    def append(self, table, columns, rows):
        appender = ctypes.c_void_p()
        if self.lib.duckdb_appender_create(self.con, None, table.encode(), ctypes.byref(appender)):
            raise RuntimeError(f"cannot append to the table engine's {table}")
        types = (ctypes.c_void_p * len(columns))(*[self.lib.duckdb_create_logical_type(CHUNK_TYPES[kind][0])
                                                    for _, kind in columns])
        try:
            size = self.lib.duckdb_vector_size()
            for start in range(0, len(rows), size):
                some = rows[start:start + size]
                chunk = ctypes.c_void_p(self.lib.duckdb_create_data_chunk(types, len(columns)))
                try:
                    for i, (name, kind) in enumerate(columns):
                        self.fill(self.lib.duckdb_data_chunk_get_vector(chunk, i), name, kind,
                                  [row[name] for row in some], start)
                    self.lib.duckdb_data_chunk_set_size(chunk, len(some))
                    if self.lib.duckdb_append_data_chunk(appender, chunk):
                        raise RuntimeError((self.lib.duckdb_appender_error(appender) or b"").decode())
                finally:
                    self.lib.duckdb_destroy_data_chunk(ctypes.byref(chunk))
            if self.lib.duckdb_appender_close(appender):
                raise RuntimeError((self.lib.duckdb_appender_error(appender) or b"").decode())
        finally:
            self.lib.duckdb_appender_destroy(ctypes.byref(appender))
            for i in range(len(columns)):
                kind = ctypes.c_void_p(types[i])
                self.lib.duckdb_destroy_logical_type(ctypes.byref(kind))

    def fill(self, vector, name, kind, values, first):
        """Puts one column's values into a data chunk's vector (rows `first` on, for the errors' numbers)."""
        nulls = [i for i, value in enumerate(values) if value is None]
        element = CHUNK_TYPES[kind][1]
        if element is None:
            assign = self.lib.duckdb_vector_assign_string_element_len
            for i, value in enumerate(values):
                if value is not None:
                    try:
                        data = value.encode()
                    except UnicodeEncodeError:
                        raise RunError(f"column {name!r} holds text that is no valid Unicode (rows[{first + i}]): "
                                       "a lone surrogate cannot be stored") from None
                    assign(vector, i, data, len(data))
        else:
            if nulls:
                values = [0 if value is None else value for value in values]
            (element * len(values)).from_address(self.lib.duckdb_vector_get_data(vector))[:] = values
        if nulls:
            self.lib.duckdb_vector_ensure_validity_writable(vector)
            validity = self.lib.duckdb_vector_get_validity(vector)
            for i in nulls:
                self.lib.duckdb_validity_set_row_invalid(validity, i)

    def close(self):
        self.lib.duckdb_disconnect(ctypes.byref(self.con))
        self.lib.duckdb_close(ctypes.byref(self.db))


# --- the bundle ---------------------------------------------------------------------------------------------------


def member_path(name):
    """The relative path a member name stands for; a RunError for a name that leaves the folder."""
    if name.startswith("/"):
        raise RunError(f"member {name!r} has an absolute path")
    parts = [part for part in name.split("/") if part not in ("", ".")]
    if ".." in parts:
        raise RunError(f"member {name!r} climbs out of the bundle's folder with '..'")
    return os.path.join(*parts) if parts else ""


def checked_members(tar):
    """(member, relative path) of every member, after checking them all: nothing is written for a bundle with one
    member that would leave its folder."""
    plan = []
    files = set()
    for member in tar.getmembers():
        path = member_path(member.name)
        if member.issym():
            target = member.linkname
            if target.startswith("/") or ".." in target.split("/"):
                raise RunError(f"member {member.name!r} is a link to {target!r}, which leaves its folder "
                               "(links must point down, without '..')")
        elif member.islnk():
            target = member_path(member.linkname)
            if target not in files:
                raise RunError(f"member {member.name!r} is a hard link to {member.linkname!r}, which is no file "
                               "before it in the bundle")
        elif not (member.isfile() or member.isdir()):
            raise RunError(f"member {member.name!r} is a device or a pipe")
        if path:
            plan.append((member, path))
            if member.isfile() or member.islnk():
                files.add(path)
    return plan


def unpack(bundle, folder, scratch):
    """Unpacks the bundle (a zstd-compressed tar) into `folder`, never outside it."""
    if not os.path.isfile(bundle):
        raise RunError(f"the function's bundle is missing: there is no file {bundle}")
    archive = os.path.join(scratch, "bundle.tar")
    try:
        done = subprocess.run(["zstd", "-d", "-q", "-f", "-o", archive, "--", bundle], capture_output=True, text=True)
    except FileNotFoundError:
        raise RunError("unpacking a bundle needs the zstd program, which this machine lacks: install it") from None
    if done.returncode != 0:
        said = done.stderr.strip().splitlines()
        raise RunError("the bundle is not a zstd-compressed tar archive (zstd: "
                       f"{said[-1] if said else f'status {done.returncode}'}): "
                       "upload the output of `tar --zstd -cf <bundle>.tar.zst -C <folder> <files>`")
    root = os.path.realpath(folder)
    try:
        with tarfile.open(archive, "r:") as tar:
            try:
                plan = checked_members(tar)
            except RunError as e:
                raise RunError(f"the bundle cannot be unpacked: {e}; rebuild it with only files and folders "
                               "below its root") from None
            for member, path in plan:
                target = os.path.join(root, path)
                parent = os.path.dirname(target)
                os.makedirs(parent, exist_ok=True)
                if os.path.commonpath([root, os.path.realpath(parent)]) != root:
                    raise RunError(f"the bundle cannot be unpacked: member {member.name!r} would be written "
                                   "outside its folder")
                if member.isdir():
                    os.makedirs(target, exist_ok=True)
                    continue
                if os.path.islink(target) or os.path.isfile(target):
                    os.remove(target)  # a later member of the same name replaces the earlier
                if member.issym():
                    os.symlink(member.linkname, target)
                elif member.islnk():
                    shutil.copyfile(os.path.join(root, member_path(member.linkname)), target)
                else:
                    with tar.extractfile(member) as source, open(target, "wb") as out:
                        shutil.copyfileobj(source, out)
                    os.chmod(target, 0o755 if member.mode & 0o111 else 0o644)
    except tarfile.TarError as e:
        raise RunError(f"the bundle is no tar archive inside its zstd compression ({e}): upload the output of "
                       "`tar --zstd -cf <bundle>.tar.zst -C <folder> <files>`") from None
    except OSError as e:
        raise RunError(f"the bundle cannot be unpacked: {e}") from None
    finally:
        if os.path.exists(archive):
            os.remove(archive)


def top_level_modules(folder):
    """(module name, source file, name shown) of the bundle's importable top-level modules, by name."""
    found = []
    for entry in sorted(os.listdir(folder)):
        path = os.path.join(folder, entry)
        if entry.endswith(".py") and entry[:-3].isidentifier() and os.path.isfile(path):
            found.append((entry[:-3], path, entry))
        elif entry.isidentifier() and os.path.isfile(os.path.join(path, "__init__.py")):
            found.append((entry, os.path.join(path, "__init__.py"), f"{entry}/__init__.py"))
    return found


def defines(path, shown, name):
    """Whether the module's source defines the function at its top level."""
    with open(path, "rb") as f:
        source = f.read()
    try:
        tree = ast.parse(source, filename=shown)
    except (SyntaxError, ValueError) as e:
        where = f" (line {e.lineno})" if getattr(e, "lineno", None) else ""
        raise RunError(f"the bundle's module {shown} does not parse: {getattr(e, 'msg', e)}{where}") from None
    return any(isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and node.name == name for node in tree.body)


def load_function(folder, name):
    """The function of that name, imported from the one top-level module of the bundle that defines it."""
    modules = top_level_modules(folder)
    defining = [(module, shown) for module, path, shown in modules if defines(path, shown, name)]
    if len(defining) > 1:
        raise RunError(f"the function {name} is defined in more than one module of the bundle: "
                       f"{' and '.join(shown for _, shown in defining)}; keep it in one")
    if not defining:
        if modules:
            looked = ", ".join(shown for _, _, shown in modules)
            hint = f"(looked in {looked})"
        else:
            folders = sorted(e + "/" for e in os.listdir(folder) if os.path.isdir(os.path.join(folder, e)))
            hint = ("(its top level holds no modules" + (f", only {', '.join(folders)}: build the archive from "
                                                         "inside that folder" if folders else "") + ")")
        raise RunError(f"no top-level module of the bundle defines a function {name} {hint}: the function's "
                       "registered name must be that of a function defined with def at the top of one of them")
    module, shown = defining[0]
    if module in sys.modules:
        raise RunError(f"the bundle's module {shown} has the name of a module the worker itself uses: rename it")
    sys.path.insert(0, folder)
    importlib.invalidate_caches()
    try:
        loaded = importlib.import_module(module)
    except BaseException as e:  # its top-level code raised, or a module it imports is missing
        print_traceback(e, folder)
        raise RunError(f"importing {shown} from the bundle failed: {exception_text(e)}") from None
    function = getattr(loaded, name, None)
    if not callable(function):
        raise RunError(f"{shown} defines {name}, but after its import {name} is {kind_of(function)}, not a function")
    if inspect.iscoroutinefunction(function):
        raise RunError(f"{name} is an async function; the worker calls plain functions: define it with def")
    return function


def print_traceback(error, folder):
    """The exception's traceback on the worker's error output, from the first frame of the bundle's code on."""
    tb = error.__traceback__
    inside = os.path.realpath(folder) + os.sep
    while tb is not None and not os.path.realpath(tb.tb_frame.f_code.co_filename).startswith(inside):
        tb = tb.tb_next
    traceback.print_exception(type(error), error, tb or error.__traceback__, file=sys.stderr)
    sys.stderr.flush()


# --- inputs and outputs ---------------------------------------------------------------------------------------------


def position(entry):
    """The dependency or parameter position of an input or output of the message."""
    first = (entry.get("versions") or [{}])[0] if "versions" in entry else entry
    return first.get("table_pos") or 0


def input_versions(entry):
    """The versions of one input of the message, and whether the dependency names several (a list argument)."""
    if "versions" in entry:  # a list or range of versions
        return ([] if entry.get("is_empty") else list(entry.get("versions") or [])), True
    return [entry], False


def read_version(engine, version):
    """The rows of one input version, or None when it has no data."""
    if "partitions" in version:
        raise RunError(f"input {version.get('name')} is partitioned; this worker reads tables without partitions")
    if not version.get("location"):
        return None
    path = local_path(version["location"], f"the data of input {version.get('name')}")
    if not os.path.isfile(path):
        raise RunError(f"the data of input {version.get('name')} ({held(version.get('table_data_version_id'))}) "
                       f"is missing: there is no file {path}")
    return engine.read(path)


def column_types(function, table, rows):
    """The (name, type) columns of a list of rows, in the order of the first row's keys."""
    if not rows:
        raise RunError(f"{function} returned an empty list for table {table}: a table needs columns, which an empty "
                       "list does not show; return None when there is no new data")
    first = rows[0]
    if type(first) is not dict:
        raise RunError(f"{function} returned, for table {table}, a list whose rows[0] is {kind_of(first)}; "
                       "each row is a dict of column name to value")
    names = list(first)
    keys = first.keys()
    for i, row in enumerate(rows):
        if type(row) is not dict:
            raise RunError(f"{function} returned, for table {table}, a list whose rows[{i}] is {kind_of(row)}; "
                           "each row is a dict of column name to value")
        if row.keys() != keys:
            missing = [name for name in names if name not in row]
            extra = [name for name in row if name not in keys]
            said = "; ".join(part for part in (missing and f"no {', '.join(map(repr, missing))}",
                                               extra and f"also {', '.join(map(repr, extra))}") if part)
            raise RunError(f"rows[{i}] of table {table} has other keys than rows[0] ({said}): every row of a table "
                           "needs the same keys")
    seen = {}
    for name in names:
        if not isinstance(name, str) or not name:
            raise RunError(f"table {table} has a column named {name!r}: column names are non-empty text")
        if name.startswith(SYSTEM_COLUMN_PREFIX):
            raise RunError(f"table {table} has a column {name!r}: names beginning with {SYSTEM_COLUMN_PREFIX} are "
                           "the platform's")
        if name.lower() in seen:
            raise RunError(f"table {table} has columns {seen[name.lower()]!r} and {name!r}, which the table engine "
                           "does not tell apart: rename one")
        seen[name.lower()] = name
    return [(name, column_type(table, name, rows)) for name in names]


def column_type(table, name, rows):
    kinds = set()
    for value_type in {type(row[name]) for row in rows}:
        if value_type is type(None):
            continue
        kind = next((kind for python, kind in VALUE_TYPES if issubclass(value_type, python)), None)
        if kind is None:
            i = next(i for i, row in enumerate(rows) if type(row[name]) is value_type)
            raise RunError(f"column {name!r} of table {table} holds {kind_of(rows[i][name])} (rows[{i}]); the worker "
                           "stores bool, int, float, str and None: convert it, for example with str()")
        kinds.add(kind)
    if kinds == {"BIGINT", "DOUBLE"}:
        return "DOUBLE"
    if len(kinds) > 1:
        mixed = " and ".join(sorted(kind.lower() for kind in kinds))
        raise RunError(f"column {name!r} of table {table} mixes {mixed} values: a column holds one type (ints "
                       "and floats together are DOUBLE)")
    kind = kinds.pop() if kinds else "VARCHAR"
    if kind == "BIGINT":
        values = [row[name] for row in rows if row[name] is not None]
        low, high = min(values), max(values)
        if low < BIGINT_RANGE[0] or high > BIGINT_RANGE[1]:
            wide = low if low < BIGINT_RANGE[0] else high
            raise RunError(f"column {name!r} of table {table} holds {wide}, which does not fit a 64-bit integer: "
                           "store it as str or float")
    return kind


def schema_hash(columns):
    """A hash of the column names and types, in order: equal exactly when the columns are."""
    return hashlib.sha256(json.dumps([[name, kind] for name, kind in columns]).encode()).hexdigest()


def returned_tables(function, value, outputs):
    """One value per output table (a list of rows, or None), from what the function returned."""
    if not outputs:
        return []  # nothing to write: what it returns is not kept
    names = [entry.get("name") for entry in outputs]
    if len(outputs) == 1:
        values = [value]
        wanted = (f"it writes one table ({names[0]}), so it returns a list of dicts (the rows) or None for no new "
                  "data")
        if value is not None and not isinstance(value, list):
            raise RunError(f"{function} returned {kind_of(value)}; {wanted}")
    else:
        wanted = (f"it writes {len(outputs)} tables ({', '.join(names)}), so it returns a tuple of {len(outputs)} "
                  "values in that order, each a list of dicts or None")
        if not isinstance(value, tuple) or len(value) != len(outputs):
            raise RunError(f"{function} returned {kind_of(value)}; {wanted}")
        values = list(value)
        for name, one in zip(names, values):
            if one is not None and not isinstance(one, list):
                raise RunError(f"{function} returned {kind_of(one)} for table {name}; {wanted}")
    return values


def rows_of(value):
    """What a returned value holds, as a log names it: "3 rows", "a tuple of 2 values (3 rows, None)"."""
    if isinstance(value, list):
        return f"{len(value)} row{'' if len(value) == 1 else 's'}"
    if isinstance(value, tuple):
        return f"{kind_of(value)} ({', '.join(rows_of(one) if one is not None else 'None' for one in value)})"
    return kind_of(value)


def call_description(inputs):
    if not inputs:
        return "no table arguments (it has no dependencies)"
    names = ", ".join(entry.get("name") or (entry.get("versions") or [{}])[0].get("name", "?") for entry in inputs)
    return f"{len(inputs)} table argument{'' if len(inputs) == 1 else 's'} ({names})"


# --- one run ------------------------------------------------------------------------------------------------------


def run(context, work, say=print):
    """Runs the function of a function message's context in the work folder; the report's list of written
    tables. Raises RunError for what the user must change."""
    info = (context or {}).get("info") or {}
    name = info.get("function")
    if not name:
        raise RunError("the message names no function")
    bundle = local_path(info.get("function_bundle"), "the function's bundle")
    folder, scratch = os.path.join(work, "bundle"), os.path.join(work, "scratch")
    for made in (folder, scratch):
        shutil.rmtree(made, ignore_errors=True)
        os.makedirs(made)
    engine = None
    try:
        unpack(bundle, folder, scratch)
        function = load_function(folder, name)

        def table_engine():
            nonlocal engine
            if engine is None:
                if not os.environ.get("QX_DUCKDB_LIB"):
                    raise RunError("the worker reads and writes tables through the table engine's library, and "
                                   "QX_DUCKDB_LIB names none: start the supervisor with it set")
                engine = Engine(os.environ["QX_DUCKDB_LIB"], scratch)
            return engine

        inputs = sorted((context or {}).get("input") or [], key=position)
        arguments = []
        for entry in inputs:
            versions, several = input_versions(entry)
            read = [read_version(table_engine(), version) for version in versions]
            arguments.append(read if several else read[0])
        try:
            signature = inspect.signature(function)
        except (TypeError, ValueError):
            signature = None  # none to check: the call itself says what is wrong
        if signature is not None:
            try:
                signature.bind(*arguments)
            except TypeError:
                raise RunError(f"{name}{signature} cannot be called with {call_description(inputs)}: it takes one "
                               "parameter per dependency, in the order they are registered") from None

        say(f"calling {name} with {call_description(inputs)}")
        here = os.getcwd()
        os.chdir(folder)
        try:
            value = function(*arguments)
        except BaseException as e:
            print_traceback(e, folder)
            raise RunError(exception_text(e)) from None
        finally:
            os.chdir(here)
            sys.stdout.flush()
            sys.stderr.flush()

        outputs = sorted((context or {}).get("output") or [], key=position)
        if not outputs and value is not None:
            say(f"{name} returned {rows_of(value)}, but this version of {name} writes no table (a subscriber, or a "
                "function whose tables an update without tables froze): none of it is stored")
        values = returned_tables(name, value, outputs)
        planned = []
        for entry, rows in zip(outputs, values):
            if "location" not in entry:
                raise RunError(f"output {entry.get('name')} is partitioned; this worker writes tables without "
                               "partitions")
            path = local_path(entry["location"], f"output {entry.get('name')}")
            columns = None if rows is None else column_types(name, entry.get("name"), rows)
            planned.append((entry.get("name"), path, columns, rows))
        written = []
        for table, path, columns, rows in planned:
            if columns is None:
                say(f"{name} returned no new data for {table}")
                written.append({"NoData": {"table": table}})
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            size = table_engine().write(path, columns, rows)
            say(f"{name} wrote {len(rows)} rows of {len(columns)} columns to {table}")
            written.append({"Data": {"table": table, "info": {
                "column_count": len(columns), "row_count": len(rows), "schema_hash": schema_hash(columns),
                "data_bytes": size}}})
        return written
    finally:
        if engine is not None:
            engine.close()
        forget_modules(folder)
        for made in (folder, scratch):
            shutil.rmtree(made, ignore_errors=True)


def forget_modules(folder):
    """Drops the bundle's modules and its folder from the interpreter, as if they had never been imported."""
    inside = os.path.realpath(folder) + os.sep
    for name, module in list(sys.modules.items()):
        path = getattr(module, "__file__", None)
        if path and os.path.realpath(path).startswith(inside):
            del sys.modules[name]
    while folder in sys.path:
        sys.path.remove(folder)
    sys.path_importer_cache.pop(folder, None)


# --- in the sandbox -----------------------------------------------------------------------------------------------


def sandbox_main(argv):
    """The program of a run's sandbox (tools/worker.py starts it): runs the job the worker left in the sandbox's
    folder, `run` as above, and leaves its result there as JSON: {"written": [...]} (the report's tables), or
    {"error": text} for what the user must change, or {"fault": text} for a fault of the runner itself. Nothing
    the function leaves running outlives it: the sandbox ends with this process."""
    sys.stdout.reconfigure(line_buffering=True)
    sys.stderr.reconfigure(line_buffering=True)
    with open(argv[1], encoding="utf-8") as f:
        job = json.load(f)
    # Set here, inside the sandbox's own user namespace, the process count is the sandbox's alone.
    if job.get("processes"):
        resource.setrlimit(resource.RLIMIT_NPROC, (job["processes"], job["processes"]))
    ENGINE_SETTINGS.update(job.get("engine") or {})
    os.environ["QX_DUCKDB_LIB"] = job.get("duckdb") or ""

    def say(text):
        print(f"worker: {text}", flush=True)

    try:
        result = {"written": run(job["context"], job["work"], say)}
    except RunError as e:
        text = str(e)
        if text.startswith("MemoryError") and job.get("memory_limit"):
            text += f" (the function needed more memory than its limit of {job['memory_limit']})"
        result = {"error": text}
    except BaseException as e:  # the runner's own fault: its traceback to the log, its text to the worker
        traceback.print_exc()
        result = {"fault": exception_text(e)}
    path = job["result"]
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(result, f)
    os.replace(path + ".tmp", path)
    sys.stdout.flush()
    sys.stderr.flush()
    # Threads or exit handlers the function left do not run on.
    os._exit(0)


def table_facts(engine, path):
    """What a table file holds, read from the file itself: its column count, row count and schema hash (the
    report's info without its size), after the engine read every value of it; RuntimeError with the engine's reason
    when it cannot read it whole."""
    source = f"read_parquet({quote(path)})"
    columns = [(row[0], row[1]) for row in engine.rows(f"DESCRIBE SELECT * FROM {source}")]
    # Each row hashed whole: no value is left unread, as a count alone from the file's metadata would.
    [[count, _]] = engine.rows(f"SELECT count(*), sum(hash(t)) FROM {source} AS t")
    return {"column_count": len(columns), "row_count": int(count), "schema_hash": schema_hash(columns)}


def inspect_main(argv):
    """The program of the worker's check of the table files a run left (tools/worker.py starts it in a sandbox of
    its own, since the files are the run's code's): `--inspect <engine library> <engine memory> <descriptor>...`,
    each file open on a descriptor it inherits. Prints a JSON list: per file its facts, or {"error": the engine's
    reason}."""
    ENGINE_SETTINGS.update({"threads": 2, "memory_limit": argv[3]})
    descriptors = argv[4:]
    try:
        engine = Engine(argv[2], os.getcwd())
    except (OSError, RuntimeError) as e:
        print(json.dumps([{"error": f"the table engine does not start: {e}"}] * len(descriptors)))
        return
    out = []
    for descriptor in descriptors:
        try:
            out.append(table_facts(engine, f"/proc/self/fd/{int(descriptor)}"))
        except (RuntimeError, ValueError, UnicodeDecodeError) as e:
            out.append({"error": str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__})
    engine.close()
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--inspect"]:
        inspect_main(sys.argv)
    else:
        sandbox_main(sys.argv)
