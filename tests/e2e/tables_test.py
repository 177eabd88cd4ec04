"""The table routes of the real qx-server over HTTP: table lists, data versions, samples in each format with and
without a query, hostile queries refused. The tables are written the way runs leave them: catalog rows, and
Parquet files (written with the table engine) in the local storage folder."""
import concurrent.futures
import csv
import ctypes
import hashlib
import hmac
import io
import json
import os
import secrets
import socket
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import handlers_test
import server_test
from handlers_test import ADMIN, access_token, new_id, sql
from hostile_clients_test import rss_kib
from server_test import Catalog, ServerCase


def setUpModule():
    server_test.CATALOG = Catalog()


class Engine:
    """The table engine through its C interface: only what writing a Parquet file needs."""

    def __init__(self):
        self.lib = ctypes.CDLL(os.environ["QX_DUCKDB_LIB"])
        self.lib.duckdb_result_error.restype = ctypes.c_char_p
        self.lib.duckdb_value_varchar.restype = ctypes.c_void_p
        self.lib.duckdb_row_count.restype = ctypes.c_uint64
        self.db, self.con = ctypes.c_void_p(), ctypes.c_void_p()
        assert self.lib.duckdb_open(None, ctypes.byref(self.db)) == 0
        assert self.lib.duckdb_connect(self.db, ctypes.byref(self.con)) == 0

    def run(self, statement):
        self.value(statement)

    def value(self, statement):
        """The first value of the statement's answer as text (None for NULL, or for no row)."""
        result = ctypes.create_string_buffer(128)
        failed = self.lib.duckdb_query(self.con, statement.encode(), result)
        error = self.lib.duckdb_result_error(result) if failed else None
        text = None
        if not failed and self.lib.duckdb_row_count(result) > 0:
            pointer = self.lib.duckdb_value_varchar(result, ctypes.c_uint64(0), ctypes.c_uint64(0))
            if pointer:
                text = ctypes.string_at(pointer).decode()
                self.lib.duckdb_free(ctypes.c_void_p(pointer))
        self.lib.duckdb_destroy_result(result)
        if failed:
            raise RuntimeError(error.decode())
        return text

    def close(self):
        self.lib.duckdb_disconnect(ctypes.byref(self.con))
        self.lib.duckdb_close(ctypes.byref(self.db))


class Fixture:
    """One project with two collections and their tables, written once for the module: "t1" with two data
    versions (the newer one of a run not committed yet), "frozen", "gone" (deleted), a system table, a table of
    the second collection, and a table of another project."""

    def __init__(self):
        self.project, self.other_project = new_id(), new_id()
        self.group, self.other_group = new_id(), new_id()
        self.sales, self.other, self.foreign = new_id(), new_id(), new_id()
        self.function, self.version = new_id(), new_id()
        self.ids = {name: new_id() for name in ("t1", "frozen", "gone", "state", "o1", "f1")}
        self.table_versions = {name: new_id() for name in self.ids}
        self.executions, self.transactions = [new_id(), new_id()], [new_id(), new_id()]
        self.runs = {"C": new_id(), "R": new_id()}
        self.physical_run = new_id()
        # Logical and physical data versions of t1: committed on day 2, of a running run on day 4.
        self.logical = [new_id(), new_id()]
        self.physical = [new_id(), new_id()]
        self.day = ["2026-01-02T00:00:00Z", "2026-01-04T00:00:00Z"]
        # The state table's one data version, written by the run not committed yet.
        self.state_logical, self.state_physical = new_id(), new_id()
        self.write_catalog()

    def table(self, version, project, collection, table, name, status, pos=0, day="2026-01-01T00:00:00Z",
              function=None, function_version=None):
        function, function_version = function or self.function, function_version or self.version
        return (f"INSERT INTO tables (id, project_id, collection_id, table_id, name, function_id, function_version_id, "
                f"function_param_pos, private, partitioned, defined_on, defined_by_id, status, table_type) VALUES "
                f"('{version}', '{project}', '{collection}', '{table}', '{name}', '{function}', '{function_version}', "
                f"{pos}, false, false, '{day}', '{ADMIN}', '{status}', 'R');")

    def write_catalog(self):
        p, g, c = self.project, self.group, self.sales
        statements = f"""
            INSERT INTO projects VALUES ('{p}', 'p_{p[:8]}', '', '/p', now(), '{ADMIN}', now(), '{ADMIN}', NULL),
                                        ('{self.other_project}', 'p_{self.other_project[:8]}', '', '/q', now(),
                                         '{ADMIN}', now(), '{ADMIN}', NULL);
            INSERT INTO groups VALUES ('{g}', '{p}', 'g', '', now(), '{ADMIN}', now(), '{ADMIN}', false),
                                      ('{self.other_group}', '{self.other_project}', 'g', '', now(), '{ADMIN}', now(),
                                       '{ADMIN}', false);
            INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on,
                                     modified_by_id, group_id, collection_type)
              VALUES ('{c}', '{p}', 'sales', '', now(), '{ADMIN}', now(), '{ADMIN}', '{g}', 'F'),
                     ('{self.other}', '{p}', 'other', '', now(), '{ADMIN}', now(), '{ADMIN}', '{g}', 'F'),
                     ('{self.foreign}', '{self.other_project}', 'sales', '', now(), '{ADMIN}', now(), '{ADMIN}',
                      '{self.other_group}', 'F');
            INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values,
                                   function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet,
                                   defined_on, defined_by_id, status, enabled)
              VALUES ('{self.version}', '{p}', '{c}', 'load', 'd', 'T', '{{}}', '{self.function}', '{new_id()}', '/',
                      'V1', '{new_id()}', 'x', '2026-01-01T00:00:00Z', '{ADMIN}', 'A', true);
        """
        ids, versions = self.ids, self.table_versions
        statements += self.table(versions["t1"], p, c, ids["t1"], "t1", "A")
        statements += self.table(versions["frozen"], p, c, ids["frozen"], "frozen", "F")
        statements += self.table(new_id(), p, c, ids["gone"], "gone", "A")
        statements += self.table(versions["gone"], p, c, ids["gone"], "gone", "D", day="2026-01-05T00:00:00Z")
        statements += self.table(versions["state"], p, c, ids["state"], "qx.fn_state", "A", pos=-1)
        statements += self.table(versions["o1"], p, self.other, ids["o1"], "o1", "A")
        statements += self.table(versions["f1"], self.other_project, self.foreign, ids["f1"], "f1", "A")
        # One execution per run: the committed one, and one still running.
        for i, (status, run) in enumerate(self.runs.items()):
            e, t = self.executions[i], self.transactions[i]
            statements += f"""
                INSERT INTO executions (id, project_id, collection_id, function_version_id, function_id,
                                        triggered_on, triggered_by_id)
                  VALUES ('{e}', '{p}', '{c}', '{self.version}', '{self.function}', now(), '{ADMIN}');
                INSERT INTO transactions VALUES ('{t}', '{p}', '{c}', '{e}', 'F', 'k', now(), '{ADMIN}', '{g}');
                INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id,
                                                   function_id, function_version_id, trigger, triggered_on,
                                                   triggered_by_id, status, group_id)
                  VALUES ('{run}', '{p}', '{c}', '{e}', '{t}', '{self.function}', '{self.version}', 'M', now(),
                          '{ADMIN}', '{status}', '{g}');"""
        statements += f"""
            INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id,
                                                transaction_id, triggered_on, triggered_by_id, trigger, function_id,
                                                status, started_on, ended_on, ended_on_hour_ms, metric_rows)
              VALUES ('{self.physical_run}', '{p}', '{c}', '{self.version}', '{self.executions[0]}',
                      '{self.transactions[0]}', now(), '{ADMIN}', 'M', '{self.function}', 'D', now(), now(), 3600000,
                      10);
        """
        for i, run in enumerate((self.runs["C"], self.runs["R"])):
            statements += f"""
                INSERT INTO physical_table_data_versions (id, project_id, collection_id, table_id, name,
                                                          table_version_id, function_version_id, execution_id,
                                                          transaction_id, physical_function_run_id, function_param_pos,
                                                          triggered_on, base_path, has_data)
                  VALUES ('{self.physical[i]}', '{p}', '{c}', '{ids["t1"]}', 't1', '{versions["t1"]}',
                          '{self.version}', '{self.executions[i]}', '{self.transactions[i]}', '{self.physical_run}', 0,
                          '{self.day[i]}', '/', true);
                INSERT INTO logical_table_data_versions VALUES ('{self.logical[i]}', '{p}', '{c}', '{self.executions[i]}',
                  '{self.transactions[i]}', '{ids["t1"]}', '{run}', 0, false, '{self.day[i]}', '{ADMIN}', '{g}');
                INSERT INTO logical_table_data_version_pointers VALUES ('{new_id()}', '{p}', '{self.logical[i]}', 'B',
                  '{self.physical[i]}', '{self.day[i]}', '{ADMIN}', 'IM');"""
        statements += f"""
            INSERT INTO physical_table_data_versions (id, project_id, collection_id, table_id, name, table_version_id,
                                                      function_version_id, execution_id, transaction_id,
                                                      physical_function_run_id, function_param_pos, triggered_on,
                                                      base_path, has_data)
              VALUES ('{self.state_physical}', '{p}', '{c}', '{ids["state"]}', 'qx.fn_state', '{versions["state"]}',
                      '{self.version}', '{self.executions[1]}', '{self.transactions[1]}', '{self.physical_run}', -1,
                      '{self.day[1]}', '/', true);
            INSERT INTO logical_table_data_versions VALUES ('{self.state_logical}', '{p}', '{c}', '{self.executions[1]}',
              '{self.transactions[1]}', '{ids["state"]}', '{self.runs["R"]}', -1, false, '{self.day[1]}', '{ADMIN}',
              '{g}');
            INSERT INTO logical_table_data_version_pointers VALUES ('{new_id()}', '{p}', '{self.state_logical}', 'B',
              '{self.state_physical}', '{self.day[1]}', '{ADMIN}', 'IM');"""
        sql(statements)

    def state_file(self, root):
        return os.path.join(root, "c", self.sales, "d", self.state_physical, "t", self.ids["state"],
                            self.table_versions["state"] + ".t")

    def data_file(self, root, i):
        """Where the data of physical version i of t1 lies under the storage root."""
        return os.path.join(root, "c", self.sales, "d", self.physical[i], "t", self.ids["t1"],
                            self.table_versions["t1"] + ".t")


FIXTURE = None


def compact_value(data, at, kind):
    """One value of the Thrift compact encoding that a Parquet footer is written in, and where it ends."""
    if kind in (1, 2):
        return kind == 1, at
    if kind == 3:
        return data[at], at + 1
    if kind in (4, 5, 6, 8):
        number, shift = 0, 0
        while True:
            byte, at = data[at], at + 1
            number |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                break
        if kind == 8:
            return bytes(data[at:at + number]), at + number
        return (number >> 1) ^ -(number & 1), at
    if kind == 9:
        size, element = data[at] >> 4, data[at] & 0x0F
        assert size < 15, "a long list"
        items, at = [], at + 1
        for _ in range(size):
            item, at = compact_value(data, at, element)
            items.append(item)
        return items, at
    if kind == 12:
        fields, last = {}, 0
        while data[at] != 0:
            delta, field_kind = data[at] >> 4, data[at] & 0x0F
            assert delta, "a long field header"
            last += delta
            fields[last], at = compact_value(data, at + 1, field_kind)
        return fields, at + 1
    raise AssertionError(f"no value of kind {kind} in a footer")


def parquet_footer(body):
    """The file metadata of a Parquet file, by field number, after checking the file's frame."""
    assert body[:4] == b"PAR1" and body[-4:] == b"PAR1", body[:16]
    length = int.from_bytes(body[-8:-4], "little")
    start = len(body) - 8 - length
    assert start >= 4, length
    meta, end = compact_value(body, start, 12)
    assert end == len(body) - 8, (end, len(body))
    return meta


class Tables(ServerCase):
    def setUp(self):
        global FIXTURE
        super().setUp()
        if FIXTURE is None:
            FIXTURE = Fixture()
        self.f = FIXTURE
        # Committed data: 20 rows, x = 0..19, a label, and a system column; the running run's data: 3 rows.
        engine = Engine()
        try:
            for i, select in enumerate(("SELECT range::INTEGER AS x, 'r' || range AS label, range * 10 AS \"$qx.id\" "
                                        "FROM range(20)", "SELECT 1.5::DOUBLE AS y FROM range(3)")):
                path = self.f.data_file(self.storage, i)
                os.makedirs(os.path.dirname(path))
                engine.run(f"COPY ({select}) TO '{path}' (FORMAT parquet)")
            path = self.f.state_file(self.storage)
            os.makedirs(os.path.dirname(path))
            engine.run(f"COPY (SELECT 'k' AS key, 7 AS value) TO '{path}' (FORMAT parquet)")
        finally:
            engine.close()
        self.secret = secrets.token_hex(16)
        token_id = new_id()
        sql(f"INSERT INTO sessions VALUES ('{token_id}', '{new_id()}', '{ADMIN}', now(), now() + interval '1 hour', "
            f"now(), 'a');")
        self.token = access_token(self.secret, token_id)
        self.server = self.started(self.config(jwt={"secret": self.secret}))
        self.base = f"/projects/~{self.f.project}"

    def get(self, path, **query):
        url = f"http://127.0.0.1:{self.server.port}/api/v1{path}"
        if query:
            url += "?" + urllib.parse.urlencode(query, doseq=True)
        req = urllib.request.Request(url, headers={"Authorization": f"Bearer {self.token}"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def data(self, path, **query):
        status, _, body = self.get(path, **query)
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        self.assertEqual(list(answer), ["version", "context", "data"])
        return answer["data"]

    def names(self, page):
        return [t["name"] for t in page["data"]]

    def test_table_lists(self):
        # The project list: every table's newest definition, of every collection of the project only.
        page = self.data(f"{self.base}/tables", order_by="name")
        self.assertEqual(self.names(page), ["frozen", "gone", "o1", "qx.fn_state", "t1"])
        first = page["data"][-1]
        self.assertEqual(list(first), ["id", "collection_id", "table_id", "name", "function_id",
                                       "function_version_id", "function_param_pos", "private", "partitioned",
                                       "defined_on", "defined_by_id", "status", "table_type", "system", "defined_by",
                                       "collection", "function"])
        self.assertEqual((first["id"], first["table_id"], first["status"], first["collection"], first["function"]),
                         (self.f.table_versions["t1"], self.f.ids["t1"], "A", "sales", "load"))
        # A collection's list: active and frozen user tables only.
        for ref in ("sales", f"~{self.f.sales}"):
            page = self.data(f"{self.base}/collections/{ref}/tables", order_by="name")
            self.assertEqual(self.names(page), ["frozen", "t1"])
        self.assertEqual(self.names(self.data(f"{self.base}/collections/other/tables")), ["o1"])
        # Filters and paging.
        page = self.data(f"{self.base}/tables", filter="name:lk:t*")
        self.assertEqual(self.names(page), ["t1"])
        page = self.data(f"{self.base}/tables", order_by="name-", len=2)
        self.assertEqual(self.names(page), ["t1", "qx.fn_state"])
        self.assertIsNone(page["previous"])
        following = self.data(f"{self.base}/tables", order_by="name-", len=2, next=page["next"],
                              pagination_id=page["next_pagination_id"])
        self.assertEqual(self.names(following), ["o1", "gone"])
        back = self.data(f"{self.base}/tables", order_by="name-", len=2, previous=following["previous"],
                         pagination_id=following["previous_pagination_id"])
        self.assertEqual(self.names(back), ["t1", "qx.fn_state"])
        # Refusals: an unknown field, an unknown order, both cursors, a collection that does not exist.
        for query in ({"filter": "status:eq:A"}, {"order_by": "defined_on"},
                      {"next": "a", "previous": "b", "pagination_id": self.f.ids["t1"]}):
            status, _, body = self.get(f"{self.base}/tables", **query)
            self.assertEqual(status, 400, (query, body))
        status, _, _ = self.get(f"{self.base}/collections/nothing/tables")
        self.assertEqual(status, 404)

    def test_data_versions(self):
        path = f"{self.base}/collections/sales/tables/t1/data-versions"
        page = self.data(path, order_by="created_at-")
        self.assertEqual([v["id"] for v in page["data"]], list(reversed(self.f.logical)))
        newest = page["data"][0]
        self.assertEqual(len(newest), 31)
        self.assertEqual(list(newest)[:3], ["id", "collection_id", "table_id"])
        self.assertEqual(list(newest)[-1], "storage_version")
        self.assertEqual((newest["physical_table_data_version_id"], newest["status"], newest["data_changed"]),
                         (self.f.physical[1], "R", True))
        # At a time: only the versions triggered then or before (the bound is included).
        jan_2 = 1767312000000
        self.assertEqual([v["id"] for v in self.data(path, at=jan_2)["data"]], [self.f.logical[0]])
        self.assertEqual(self.data(path, at=jan_2 - 1)["data"], [])
        by_id = self.data(f"{self.base}/collections/~{self.f.sales}/tables/~{self.f.ids['t1']}/data-versions")
        self.assertEqual(len(by_id["data"]), 2)
        self.assertEqual(self.data(f"{self.base}/collections/sales/tables/frozen/data-versions")["data"], [])
        # A deleted table is not found; a like filter on table_id and an order on schema_hash are refused.
        self.assertEqual(self.get(f"{self.base}/collections/sales/tables/gone/data-versions")[0], 404)
        self.assertEqual(self.get(path, filter=f"table_id:lk:{self.f.ids['t1'][:5]}*")[0], 400)
        self.assertEqual(self.get(path, order_by="schema_hash")[0], 400)

    def sample(self, table="t1", **query):
        return self.get(f"{self.base}/collections/sales/tables/{table}/sample", **query)

    def sample_rows(self, **query):
        status, headers, body = self.sample(format="csv", **query)
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["Content-Type"], "text/csv")
        return list(csv.reader(io.StringIO(body.decode())))

    def read_parquet(self, body):
        """The columns (joined by commas) and the row count of a Parquet sample, read by the table engine."""
        path = os.path.join(self.folder, f"sample-{secrets.token_hex(4)}.parquet")
        with open(path, "wb") as f:
            f.write(body)
        engine = Engine()
        try:
            columns = engine.value(f"SELECT string_agg(column_name, ',') FROM (DESCRIBE SELECT * FROM "
                                   f"read_parquet('{path}'))")
            return columns, int(engine.value(f"SELECT count(*) FROM read_parquet('{path}')"))
        finally:
            engine.close()

    def assert_no_column_parquet(self, body):
        # A Parquet file of nothing: its schema is its root alone, without children, and it has no row.
        meta = parquet_footer(body)
        self.assertEqual((meta[3], meta[4]), (0, []))
        self.assertEqual(len(meta[2]), 1)
        self.assertEqual(meta[2][0].get(5, 0), 0)
        # The table engine parses it whole and stops only at what it does not read: a file without columns.
        with self.assertRaisesRegex(RuntimeError, "at least one non-root column"):
            self.read_parquet(body)

    def test_sample_formats_and_windows(self):
        # Without a query key: the Parquet bytes of the first 100 committed rows, labelled as Parquet.
        status, headers, body = self.sample()
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["Content-Type"], "application/vnd.apache.parquet")
        self.assertEqual(self.read_parquet(body), ("x,label", 20))
        self.assertEqual(self.read_parquet(self.sample(len=0)[2]), ("x,label", 0))
        # CSV: the header, then the window; the system column never shows.
        rows = self.sample_rows(offset=3, len=2)
        self.assertEqual(rows, [["x", "label"], ["3", "r3"], ["4", "r4"]])
        self.assertEqual(self.sample_rows(len=0), [["x", "label"]])
        self.assertEqual(self.sample_rows(offset=50), [["x", "label"]])
        # JSON: newline-delimited, one object per row; no row, no line.
        for spelling in ("json", "Json"):
            status, headers, body = self.sample(format=spelling, len=2)
            self.assertEqual((status, headers["Content-Type"]), (200, "application/x-ndjson"), body)
            self.assertEqual(body, b'{"x":0,"label":"r0"}\n{"x":1,"label":"r1"}\n')
        self.assertEqual(self.sample(format="json", len=0)[:3:2], (200, b""))
        # Uncommitted data when asked for.
        status, _, body = self.sample(format="csv", uncommitted="true")
        self.assertEqual(body.decode().splitlines(), ["y", "1.5", "1.5", "1.5"])
        # The query's refusals of the window and the format.
        for query in ({"len": 1001}, {"len": -1}, {"offset": -1}, {"format": "JSON"}, {"at": "soon"}):
            status, _, body = self.sample(**query)
            self.assertEqual(status, 400, (query, body))
            self.assertTrue(body.startswith(b"Failed to deserialize query string"), body)
        self.assertEqual(self.sample(len=1000)[0], 200)
        self.assertEqual(self.sample("nothing")[0], 404)

    def test_sample_files_are_written_in_their_forms_of_times_nested_values_and_compression(self):
        engine = Engine()
        try:
            engine.run(f"COPY (SELECT TIME '12:34:56.5' AS t, TIMESTAMP '2026-01-02 03:04:05.123456' AS ts, "
                       f"'2026-01-02 03:04:05.123'::TIMESTAMP_MS AS ms, "
                       f"'2026-01-02 03:04:05.123456789'::TIMESTAMP_NS AS ns, "
                       f"TIMESTAMPTZ '2026-01-02 03:04:05.5+02' AS tz, [1, 2] AS l, {{'a': 1, 'b': 'x'}} AS s, "
                       f"MAP {{'k': [1]}} AS m, NULL::TIME AS n) TO '{self.f.data_file(self.storage, 0)}' "
                       f"(FORMAT parquet)")
        finally:
            engine.close()
        # CSV: a time with nine digits of its second's fraction, a datetime with as many as its unit holds (the
        # milliseconds stored stay milliseconds), one with a zone in UTC and its offset; nested values as their
        # display text; a null as an empty field.
        status, _, body = self.sample(format="csv")
        self.assertEqual((status, body.decode().splitlines()), (200, [
            "t,ts,ms,ns,tz,l,s,m,n",
            "12:34:56.500000000,2026-01-02T03:04:05.123456,2026-01-02T03:04:05.123,2026-01-02T03:04:05.123456789,"
            "2026-01-02T01:04:05.500000+0000,\"[1, 2]\",\"{'a': 1, 'b': x}\",{k=[1]},"]), body)
        self.assertEqual(self.sample_rows(sql="SELECT ms, t FROM t1"),
                         [["ms", "t"], ["2026-01-02T03:04:05.123", "12:34:56.500000000"]])
        # Parquet: every column chunk compressed with Zstandard, those of the flat columns with their minimum,
        # maximum and null count; the milliseconds stored are milliseconds there too.
        status, _, body = self.sample()
        self.assertEqual(status, 200, body)
        path = os.path.join(self.folder, "sample.parquet")
        with open(path, "wb") as f:
            f.write(body)
        engine = Engine()
        try:
            chunks = (f"SELECT string_agg(DISTINCT compression, ','), count(*) FILTER (WHERE path_in_schema IN ('t', "
                      f"'ts', 'ms', 'ns', 'tz') AND stats_null_count = 0 AND stats_min_value IS NOT NULL AND "
                      f"stats_max_value IS NOT NULL) FROM parquet_metadata('{path}')")
            self.assertEqual(engine.value(f"SELECT concat_ws(' ', *COLUMNS(*)) FROM ({chunks})"), "ZSTD 5")
            self.assertEqual(engine.value(f"SELECT converted_type FROM parquet_schema('{path}') WHERE name = 'ms'"),
                             "TIMESTAMP_MILLIS")
        finally:
            engine.close()

    def test_sample_of_no_column_is_a_parquet_file_of_none_and_empty_otherwise(self):
        # No data to read (a table without data, or a time before its first data), and data of nothing but
        # system columns: the Parquet file of no column and no row, and empty CSV and JSON bodies.
        def every_format(table, **query):
            for spelling, media_type in (("parquet", "application/vnd.apache.parquet"), ("csv", "text/csv"),
                                         ("json", "application/x-ndjson")):
                status, headers, body = self.sample(table, format=spelling, **query)
                self.assertEqual((status, headers["Content-Type"]), (200, media_type), (table, query, body))
                if spelling == "parquet":
                    self.assert_no_column_parquet(body)
                else:
                    self.assertEqual(body, b"", (table, query, spelling))
            # Without a format: Parquet.
            self.assert_no_column_parquet(self.sample(table, **query)[2])

        every_format("frozen")
        every_format("t1", at=1767312000000 - 1)
        engine = Engine()
        try:
            path = self.f.data_file(self.storage, 0)
            os.remove(path)
            engine.run(f"COPY (SELECT range AS \"$qx.id\" FROM range(3)) TO '{path}' (FORMAT parquet)")
        finally:
            engine.close()
        every_format("t1")

    def test_sample_keeps_the_stored_order_across_row_groups(self):
        # A table of many row groups, which the engine scans on several threads: with or without a query,
        # the rows come in the order they are stored, and the offset skips the first stored rows.
        engine = Engine()
        try:
            engine.run(f"COPY (SELECT range::INTEGER AS x, 'r' || range AS label FROM range(200000)) "
                       f"TO '{self.f.data_file(self.storage, 0)}' (FORMAT parquet, ROW_GROUP_SIZE 2048)")
        finally:
            engine.close()
        rows = self.sample_rows(len=1000, sql="SELECT x FROM t1 WHERE x % 1000 = 7")
        self.assertEqual(rows, [["x"]] + [[str(x)] for x in range(7, 200000, 1000)])
        self.assertEqual(self.sample_rows(offset=150000, len=3, sql="SELECT x FROM t1"),
                         [["x"], ["150000"], ["150001"], ["150002"]])
        self.assertEqual(self.sample_rows(offset=199998), [["x", "label"], ["199998", "r199998"], ["199999", "r199999"]])
        self.assertEqual(self.sample_rows(len=1000, sql="SELECT count(*) AS n, sum(x) AS total FROM t1"),
                         [["n", "total"], ["200000", str(sum(range(200000)))]])

    def test_sample_query(self):
        # The offset skips stored rows before the query; len limits the query's answer.
        rows = self.sample_rows(offset=10, len=3, sql="SELECT x * 2 AS twice FROM t1 WHERE x % 2 = 1")
        self.assertEqual(rows, [["twice"], ["22"], ["26"], ["30"]])
        rows = self.sample_rows(sql="SELECT count(*) AS n FROM t1 -- trailing comment")
        self.assertEqual(rows, [["n"], ["20"]])
        # Addressed by id, the table is still known to the query by its name.
        status, _, body = self.get(f"{self.base}/collections/sales/tables/~{self.f.ids['t1']}/sample", format="csv",
                                   sql="SELECT max(x) AS m FROM t1")
        self.assertEqual((status, body.decode().split()), (200, ["m", "19"]))
        # Hostile or broken queries: refused as the caller's error, before anything is read or written.
        outside = os.path.join(self.folder, "written.csv")
        hostile = [
            "SELECT \"$qx.id\" FROM t1",
            "SELECT * FROM read_csv('/etc/passwd')",
            "SELECT * FROM read_text('/etc/hostname')",
            "SELECT * FROM glob('/*')",
            f"COPY t1 TO '{outside}'",
            "SELECT 1; SELECT 2",
            f"ATTACH '{os.path.join(self.folder, 'x.db')}' AS x",
            "INSTALL httpfs",
            "LOAD httpfs",
            "CREATE TABLE t2 AS SELECT * FROM t1",
            "DROP VIEW t1",
            "SET enable_external_access = true",
            "SELECT * FROM other",
            "SELECT * FROM t1) TO 'x.csv' (FORMAT csv) --",
        ]
        # The sampled table's own file, which the engine reads: through it the system columns would show.
        own = self.f.data_file(self.storage, 0)
        hostile += [
            f"SELECT * FROM read_parquet('{own}')",
            f"SELECT \"$qx.id\" FROM '{own}'",
            f"SELECT content FROM read_blob('{own}')",
            f"SELECT * FROM parquet_metadata('{own}')",
            f"SELECT * FROM query('SELECT * FROM read_parquet(''{own}'')')",
            f"SELECT x FROM t1 WHERE x IN (SELECT \"$qx.id\" FROM read_parquet('{own}'))",
            f"WITH t AS (SELECT * FROM t1) SELECT * FROM t, read_parquet('{own}')",
        ]
        for query in hostile:
            status, _, body = self.sample(format="csv", sql=query)
            self.assertEqual(status, 400, (query, body))
            error = json.loads(body)
            self.assertEqual(error["code"], "SampleError::0000", (query, error))
            self.assertTrue(error["error_description"].startswith("SQL Error: "), error)
        self.assertFalse(os.path.exists(outside))
        # A query that fails while it runs is the caller's too, with the engine's words for why.
        for query, why in (("SELECT CAST(label AS INTEGER) AS n FROM t1", "SQL Error: Conversion Error: "),
                           ("SELECT x FROM t1 WHERE error('no ' || x) IS NULL", "SQL Error: Invalid Input Error: no 0")):
            status, _, body = self.sample(format="csv", sql=query)
            error = json.loads(body)
            self.assertEqual((status, error["code"]), (400, "SampleError::0000"), (query, body))
            self.assertTrue(error["error_description"].startswith(why), error)

    def test_a_stored_file_that_cannot_be_read_is_the_servers_failure_with_or_without_a_query(self):
        path = self.f.data_file(self.storage, 0)
        with open(path, "rb") as f:
            stored = f.read()
        # The footer, which names the columns, stays readable; the pages before it are not.
        pages = bytearray(stored)
        pages[4:len(stored) - 8 - int.from_bytes(stored[-8:-4], "little")] = \
            b"\xff" * (len(stored) - 12 - int.from_bytes(stored[-8:-4], "little"))
        for name, content in (("no Parquet file", b"not a table"), ("unreadable pages", bytes(pages)),
                              ("no file", None)):
            if content is None:
                os.remove(path)
            else:
                with open(path, "wb") as f:
                    f.write(content)
            for query in ({}, {"sql": "SELECT x FROM t1"}):
                with self.subTest(name, **query):
                    status, _, body = self.sample(format="csv", **query)
                    self.assertEqual((status, json.loads(body)), (500, {
                        "code": "SampleError::5000", "error": "internal_error",
                        "error_description": "An internal error occurred"}), body)

    def test_an_internal_error_of_the_engine_is_the_servers_failure_logged_once(self):
        status, _, body = self.sample(format="csv", sql="SELECT * FROM information_schema.tables")
        error = json.loads(body)
        self.assertEqual((status, error), (500, {"code": "SampleError::5000", "error": "internal_error",
                                                 "error_description": "An internal error occurred"}), body)
        # The engine's trace, with its files and addresses, is in the log once; never in an answer.
        log = self.server.log()
        self.assertEqual(log.count("Stack Trace:"), 1, log[-2000:])
        self.assertIn("tables.sample: the engine failed on its own error=\"INTERNAL Error: ", log)
        # The sample engine serves the next sample.
        self.assertEqual(self.sample_rows(len=2, sql="SELECT x FROM t1"), [["x"], ["0"], ["1"]])

    def test_samples_over_their_bounds_are_stopped_and_hold_nothing_else(self):
        # A request time-out of 10 seconds gives samples a time limit of 5.
        self.server.stop()
        self.server = self.started(self.config(jwt={"secret": self.secret}), args=("--request-timeout", "10"))
        limit = "SQL Error: the sample ran longer than its time limit of 5 seconds and was stopped"
        # The new server's caches of sessions and grants are filled first: filling them takes a second catalog
        # connection while the request holds one, which a burst of requests can wait on past the pool's time-out.
        self.assertEqual(self.sample_rows(len=1), [["x", "label"], ["0", "r0"]])
        runaway = "SELECT count(*) AS n FROM range(9223372036854775807)"
        answers, lock = [], threading.Lock()

        def sample_forever():
            answer = self.sample(format="csv", sql=runaway)
            with lock:
                answers.append(answer)

        # More of them than the server has cores: the threads of file and catalog work stay free.
        runaways = [threading.Thread(target=sample_forever) for _ in range((os.cpu_count() or 2) + 1)]
        for thread in runaways:
            thread.start()
        time.sleep(0.5)
        for route in ("schema", "download", "data-versions"):
            status, _, body = self.get(f"{self.base}/collections/sales/tables/t1/{route}")
            self.assertEqual(status, 200, (route, body))
        # ... and answered while every runaway sample still runs or waits for its turn.
        with lock:
            self.assertEqual(answers, [])
        for thread in runaways:
            thread.join()
        # Each answers the caller's error within the request's time-out (no 408).
        for status, _, body in answers:
            self.assertEqual(status, 400, body)
            self.assertEqual(json.loads(body)["code"], "SampleError::0000", body)
            self.assertEqual(json.loads(body)["error_description"], limit, body)
        status, _, body = self.sample(format="csv", sql="SELECT length(string_agg(repeat('x', 1000000), '')) AS n "
                                                        "FROM range(100000000)")
        self.assertEqual(status, 400, body)
        # The memory bound stops it within a few rows; on a machine loaded by other work the time bound may
        # come first, and either way the sample is stopped with the caller's error.
        self.assertIn(json.loads(body)["error_description"],
                      ("SQL Error: the sample needs more memory than its limit of 1GiB", limit), body)
        # Stopped samples leave the sample engine free for the next one.
        self.assertEqual(self.sample_rows(len=2, sql="SELECT x FROM t1"), [["x"], ["0"], ["1"]])

    def test_values_built_inside_the_query_are_bounded_per_sample_and_the_server_lives_on(self):
        # The engine's own memory limit does not cover the values a query makes: each sample's engine runs
        # under a limit of its own, so that three at once cost at most three times it, outside the server.
        huge = "SELECT length(repeat('x', 1000000000)) AS n"
        self.assertEqual(self.sample_rows(len=1), [["x", "label"], ["0", "r0"]])
        base = rss_kib(self.server.proc.pid)
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            answers = list(pool.map(lambda _: self.sample(format="csv", sql=huge), range(3)))
        for status, _, body in answers:
            self.assertEqual((status, json.loads(body)), (400, {
                "code": "SampleError::0000", "error": "invalid_request",
                "error_description": "SQL Error: the sample needs more memory than its limit of 1GiB"}), body)
        self.assertIsNone(self.server.proc.poll(), self.server.log()[-2000:])
        self.assertLess(rss_kib(self.server.proc.pid) - base, 256 * 1024)
        # The sample processes are gone with their samples, and the next sample is answered.
        self.assertEqual(self.sample_rows(len=2, sql="SELECT x FROM t1"), [["x"], ["0"], ["1"]])
        self.assertEqual(self.sample_rows(len=1, sql="SELECT length(repeat('x', 1000)) AS n"), [["n"], ["1000"]])
        # Whatever its size, a value within the limit is answered and one past it refused with the limit named:
        # copies of a few hundred megabytes, for which the process could not find memory, ended it by a signal.
        memory = "SQL Error: the sample needs more memory than its limit of 1GiB"
        for megabytes, fits in ((200, True), (300, True), (350, True), (400, None), (450, None), (700, False),
                                (1000, False)):
            size = megabytes * 1000 * 1000
            status, _, body = self.sample(format="csv", sql=f"SELECT length(repeat('x', {size})) AS n")
            answer = (status, body.decode() if status == 200 else json.loads(body)["error_description"])
            expected = [(200, f"n\n{size}\n"), (400, memory)]
            self.assertIn(answer, expected if fits is None else expected[:1] if fits else expected[1:], megabytes)

    def test_a_sample_writes_temporary_files_within_its_bound_in_its_own_folder_only(self):
        # A query that holds more than the engine's memory spills to temporary files: at most
        # sample_max_temp_bytes of them, in the sample's folder under the server's temporary folder, gone with
        # the sample; nothing in the folder the server runs in.
        limit = 64 * 1024 * 1024
        temporary = os.path.join(self.folder, "tmp")
        os.makedirs(temporary)
        self.server.stop()
        self.server = self.started(self.config(jwt={"secret": self.secret}, sample_max_temp_bytes=limit),
                                   env={"PATH": "/usr/bin:/bin", "HOME": self.folder, "TMPDIR": temporary})
        peak, done = [0], threading.Event()

        def watch():
            while not done.is_set():
                held = 0
                for folder, _, files in os.walk(temporary):
                    for name in files:
                        try:
                            held += os.lstat(os.path.join(folder, name)).st_size
                        except OSError:
                            pass
                peak[0] = max(peak[0], held)
                time.sleep(0.01)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            status, _, body = self.sample(format="csv", sql="SELECT count(*) AS n FROM (SELECT range % 300000000 AS k, "
                                                            "count(*) FROM range(600000000) GROUP BY k)")
        finally:
            done.set()
            watcher.join()
        self.assertEqual((status, json.loads(body)["error_description"]), (400, (
            f"SQL Error: the sample needs more than its limit of {limit} bytes of temporary files (the setting "
            f"sample_max_temp_bytes); ask for a query that holds less at once")), body)
        self.assertTrue(0 < peak[0] <= limit, peak[0])
        self.assertEqual(os.listdir(temporary), [])
        self.assertFalse(os.path.exists(os.path.join(self.folder, ".tmp")))
        self.assertEqual(self.sample_rows(len=2, sql="SELECT x FROM t1"), [["x"], ["0"], ["1"]])

    def sample_error(self, **query):
        status, _, body = self.sample(format="csv", **query)
        error = json.loads(body)
        self.assertEqual((status, error["code"]), (400, "SampleError::0000"), body)
        return error["error_description"]

    def test_sample_files_are_bounded_in_bytes_by_the_setting(self):
        def too_large(limit):
            return (f"SQL Error: the sample is larger than its limit of {limit} bytes (the setting sample_max_bytes); "
                    f"ask for fewer rows or columns")

        # By default 64 MiB. A value of 1 GB is refused by the engine's memory limit before it is made; 100 MB
        # in one value fits that limit and is refused for its size, and so are 1,000 rows that share one value of
        # 1 MB (a gigabyte of text, taking a megabyte until it is written).
        memory = "SQL Error: the sample needs more memory than its limit of 1GiB"
        for sql, why in (("SELECT repeat('x', 1000000000) AS s", memory),
                         ("SELECT repeat('x', 100000000) AS s", too_large(64 * 1024 * 1024)),
                         ("SELECT repeat('x', 1000000) AS s FROM range(1000)", too_large(64 * 1024 * 1024))):
            self.assertEqual(self.sample_error(len=1000, sql=sql), why, sql)
        # A bound of its own: a file of exactly that many bytes is answered, one row more is refused, in every
        # format and with or without a query.
        self.server.stop()
        four_rows = b"x,label\n0,r0\n1,r1\n2,r2\n3,r3\n"
        self.server = self.started(self.config(jwt={"secret": self.secret}, sample_max_bytes=len(four_rows)))
        status, headers, body = self.sample(format="csv", len=4)
        self.assertEqual((status, headers["Content-Length"], body), (200, str(len(four_rows)), four_rows))
        self.assertEqual(self.sample_error(len=5), too_large(len(four_rows)))
        self.assertEqual(self.sample_error(len=5, sql="SELECT x, label FROM t1"), too_large(len(four_rows)))
        for spelling in ("parquet", "json"):
            status, _, body = self.sample(format=spelling)
            self.assertEqual((status, json.loads(body)["error_description"]), (400, too_large(len(four_rows))))

    def sample_files_open(self):
        """The sample files the server holds open: by then each has lost its name."""
        names = []
        for fd in os.listdir(f"/proc/{self.server.proc.pid}/fd"):
            try:
                target = os.readlink(f"/proc/{self.server.proc.pid}/fd/{fd}")
            except OSError:
                continue
            if "qx-sample-" in target:
                names.append(target)
        return names

    def sample_files_open_after_a_while(self):
        """The sample files still open once the server had up to 20 s to close them."""
        deadline = time.monotonic() + 20
        while self.sample_files_open() and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.sample_files_open()

    def test_a_sample_is_sent_from_its_file_whose_name_is_gone_and_freed_when_its_client_leaves(self):
        size = 40 * 1000 * 1000
        query = urllib.parse.urlencode({"format": "csv", "sql": f"SELECT repeat('x', {size}) AS s"})
        request = (f"GET /api/v1{self.base}/collections/sales/tables/t1/sample?{query} HTTP/1.1\r\n"
                   f"Host: 127.0.0.1\r\nAuthorization: Bearer {self.token}\r\n\r\n").encode()
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=60)
        try:
            s.sendall(request)
            got = b""
            while len(got) < 1 << 20:
                chunk = s.recv(1 << 16)
                self.assertTrue(chunk, got[:300])
                got += chunk
            self.assertTrue(got.startswith(b"HTTP/1.1 200 "), got[:300])
            self.assertIn(f"\r\ncontent-length: {size + 3}\r\n".encode(), got.lower())
            # Part-way through: the file is sent from a descriptor, its folder already removed.
            opened = self.sample_files_open()
            self.assertEqual(len(opened), 1, opened)
            self.assertTrue(opened[0].endswith(" (deleted)"), opened)
        finally:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
        self.assertEqual(self.sample_files_open_after_a_while(), [], "after its client left")
        # Read whole, it is the engine's file. The server lets go of it once its last byte is sent,
        # which the client may see first.
        status, _, body = self.sample(format="csv", sql=f"SELECT repeat('x', {size}) AS s")
        self.assertEqual((status, len(body), body[:3], body[-2:]), (200, size + 3, b"s\nx", b"x\n"))
        self.assertEqual(self.sample_files_open_after_a_while(), [], "after it was read whole")

    def test_download(self):
        path = f"{self.base}/collections/sales/tables/t1/download"
        for query, i in (({}, 0), ({"uncommitted": "true"}, 1), ({"at": 1767312000000}, 0)):
            status, headers, body = self.get(path, **query)
            self.assertEqual(status, 200, body)
            self.assertEqual(headers["Content-Type"], "application/vnd.apache.parquet")
            self.assertNotIn("Content-Disposition", headers)
            with open(self.f.data_file(self.storage, i), "rb") as stored:
                self.assertEqual(body, stored.read(), query)
        # Before any data: an empty body; a table without data likewise.
        for table, query in (("t1", {"at": 1767312000000 - 1}), ("frozen", {})):
            status, _, body = self.get(f"{self.base}/collections/sales/tables/{table}/download", **query)
            self.assertEqual((status, body), (200, b""))
        # A data version whose file is gone: storage's not-found, before any byte.
        os.remove(self.f.data_file(self.storage, 0))
        status, _, body = self.get(path)
        error = json.loads(body)
        self.assertEqual((status, error["code"]), (400, "StorageError::0009"), body)
        self.assertTrue(error["error_description"].startswith("Not found /c/"), body)
        self.assertEqual(self.get(f"{self.base}/collections/sales/tables/gone/download")[0], 404)

    def delete(self, path):
        url = f"http://127.0.0.1:{self.server.port}/api/v1{path}"
        req = urllib.request.Request(url, method="DELETE", headers={"Authorization": f"Bearer {self.token}"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def function_sql(self, project, collection, function, status, version=None):
        return (f"INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, "
                f"function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, "
                f"defined_by_id, status, enabled) VALUES ('{version or new_id()}', '{project}', '{collection}', "
                f"'f_{function[:6]}', "
                f"'d', 'T', '{{}}', '{function}', '{new_id()}', '/', 'V1', '{new_id()}', 'x', '2026-01-01T00:00:00Z', "
                f"'{ADMIN}', '{status}', true);")

    def dependency_sql(self, project, collection, function, writer, table, status):
        return (f"INSERT INTO dependencies VALUES ('{new_id()}', '{project}', '{collection}', '{new_id()}', "
                f"'{function}', '{collection}', '{writer}', '{table}', 'HEAD', 0, '{status}', '2026-01-01T00:00:00Z', "
                f"'{ADMIN}', false);")

    def current(self, relation, key, value, column="status"):
        return sql(f"SELECT {column} FROM {relation} WHERE {key} = '{value}';").strip().splitlines()[-1]

    def test_delete(self):
        # An active table is refused, and nothing is written.
        status, error = self.delete(f"{self.base}/collections/sales/tables/t1")
        self.assertEqual(status, 400, error)
        self.assertEqual(error["code"], "DeleteTableError::0000")
        self.assertEqual(error["error_description"],
                         "Table 't1' exists in collection 'sales' but it is not in frozen state: A")
        self.assertEqual(self.current("tables_current", "table_id", self.f.ids["t1"]), "A")
        # In a project of its own: a frozen table read by a live function and by a function through a deleted
        # dependency, firing one trigger.
        p, g, c, writer, writer_version = new_id(), new_id(), new_id(), new_id(), new_id()
        table, reader, former, trigger = new_id(), new_id(), new_id(), new_id()
        base = f"/projects/~{p}/collections/store/tables"
        sql(self.project_sql(p, g, c, "store") + self.function_sql(p, c, writer, "A", writer_version) + self.function_sql(p, c, reader, "A")
            + self.function_sql(p, c, former, "A")
            + self.f.table(new_id(), p, c, table, "old", "F", function=writer, function_version=writer_version)
            + self.dependency_sql(p, c, reader, writer, table, "A")
            + self.dependency_sql(p, c, former, writer, table, "D")
            + f"INSERT INTO triggers VALUES ('{new_id()}', '{p}', '{c}', '{trigger}', '{reader}', '{c}', '{writer}', "
              f"'{table}', 'A', '2026-01-01T00:00:00Z', '{ADMIN}', false);")
        self.assertEqual(self.names(self.data(f"{base}")), ["old"])
        status, answer = self.delete(f"{base}/~{table}")
        self.assertEqual(status, 200, answer)
        self.assertEqual((list(answer), answer["data"]), (["version", "context", "data"], None))
        # The table is deleted, its trigger too, its live reader frozen; the other function is untouched.
        self.assertEqual(self.current("tables_current", "table_id", table), "D")
        self.assertEqual(self.current("tables", "table_id", table, "count(*)"), "2")
        self.assertEqual(self.current("triggers_current", "trigger_id", trigger), "D")
        self.assertEqual(self.current("functions_current", "function_id", reader), "F")
        self.assertEqual(self.current("functions_current", "function_id", former), "A")
        self.assertEqual(self.data(base)["data"], [])
        self.assertEqual(self.delete(f"{base}/~{table}")[0], 404)
        self.assertEqual(self.get(f"{base}/old/data-versions")[0], 404)

    def test_concurrent_deletes_of_one_table_delete_it_once(self):
        # In a project of its own, so that the module's lists stay as they are.
        p, g, c, table, writer, version = new_id(), new_id(), new_id(), new_id(), new_id(), new_id()
        sql(self.project_sql(p, g, c, "store") + self.function_sql(p, c, writer, "A", version)
            + self.f.table(new_id(), p, c, table, "racy", "F", function=writer, function_version=version))
        path = f"/projects/~{p}/collections/store/tables/racy"
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            answers = sorted(status for status, _ in pool.map(lambda _: self.delete(path), range(8)))
        self.assertEqual(answers, [200] + [404] * 7)
        self.assertEqual(self.current("tables", "table_id", table, "count(*)"), "2")
        self.assertEqual(self.current("tables_current", "table_id", table), "D")

    def internal_get(self, version, **query):
        route = "/api/v1/internal/function-versions/{function_version_id}/download-state"
        head = handlers_test.b64url(json.dumps({"typ": "JWT", "alg": "HS256"}).encode())
        claims = handlers_test.b64url(json.dumps({"jti": new_id(), "kind": "internal", "method": "GET",
                                                  "scope": route,
                                                  "bindings": {"function_version_id": version}}).encode())
        signature = hmac.new(self.secret.encode(), f"{head}.{claims}".encode(), hashlib.sha256).digest()
        token = f"{head}.{claims}.{handlers_test.b64url(signature)}"
        url = (f"http://127.0.0.1:{self.server.internal_port}"
               f"{route.replace('{function_version_id}', version)}")
        if query:
            url += "?" + urllib.parse.urlencode(query)
        req = urllib.request.Request(url, headers={"Authorization": f"Bearer {token}"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def test_function_state_download(self):
        # The state table's data, written by a run not committed yet, as stored.
        for query in ({}, {"at": 1767484800000}):
            status, headers, body = self.internal_get(self.f.version, **query)
            self.assertEqual(status, 200, body)
            self.assertEqual(headers["Content-Type"], "application/vnd.apache.parquet")
            with open(self.f.state_file(self.storage), "rb") as stored:
                self.assertEqual(body, stored.read())
        # Before the version was defined it is not found; before the state had data, the body is empty.
        self.assertEqual(self.internal_get(self.f.version, at=1767225600000 - 1)[0], 404)
        self.assertEqual(self.internal_get(self.f.version, at=1767225600000)[:3:2], (200, b""))
        # A version without a state table is the server's fault.
        other = new_id()
        sql(f"INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, "
            f"function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id, "
            f"status, enabled) VALUES ('{other}', '{self.f.project}', '{self.f.other}', 'lone', 'd', 'T', '{{}}', "
            f"'{new_id()}', '{new_id()}', '/', 'V1', '{new_id()}', 'x', '2026-01-01T00:00:00Z', '{ADMIN}', 'A', true);")
        status, _, body = self.internal_get(other)
        error = json.loads(body)
        self.assertEqual((status, error["code"]), (500, "qx_services::table::layers::download_state::24"), body)
        # The public API has no such route, and the internal one wants its own token.
        self.assertEqual(self.get(f"/internal/function-versions/{self.f.version}/download-state")[0], 404)

    def test_function_state_download_reads_the_state_in_the_functions_project_only(self):
        # Once the version and its collection are found, the reads see their project's rows alone: a state table
        # recorded under another project is none of the function's.
        function, version = new_id(), new_id()
        sql(self.function_sql(self.f.project, self.f.other, function, "A", version)
            + self.f.table(new_id(), self.f.other_project, self.f.other, new_id(), "qx.fn_state", "A", pos=-1,
                           function=function, function_version=version))
        status, _, body = self.internal_get(version)
        self.assertEqual((status, json.loads(body)["code"]), (500, "qx_services::table::layers::download_state::24"),
                         body)
        self.assertIn("Found '0' qx.fn_state tables, expected 1", self.server.log())

    def project_sql(self, p, g, c, collection):
        """A project with a group and a collection of that name."""
        return f"""
            INSERT INTO projects VALUES ('{p}', 'p_{p[:8]}', '', '/{p[:4]}', now(), '{ADMIN}', now(), '{ADMIN}', NULL);
            INSERT INTO groups VALUES ('{g}', '{p}', 'g', '', now(), '{ADMIN}', now(), '{ADMIN}', false);
            INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on,
                                     modified_by_id, group_id, collection_type)
              VALUES ('{c}', '{p}', '{collection}', '', now(), '{ADMIN}', now(), '{ADMIN}', '{g}', 'F');
        """

    def committed_run_sql(self, p, g, c, w, wv, e, t, r, attempt, time_text):
        """An execution of the function version with its transaction, its committed run and that run's attempt."""
        return f"""
            INSERT INTO executions (id, project_id, collection_id, function_version_id, function_id, triggered_on,
                                    triggered_by_id)
              VALUES ('{e}', '{p}', '{c}', '{wv}', '{w}', '{time_text}', '{ADMIN}');
            INSERT INTO transactions VALUES ('{t}', '{p}', '{c}', '{e}', 'C', '{c}', '{time_text}', '{ADMIN}', '{g}');
            INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id,
                                               function_id, function_version_id, trigger, triggered_on,
                                               triggered_by_id, status, group_id)
              VALUES ('{r}', '{p}', '{c}', '{e}', '{t}', '{w}', '{wv}', 'M', '{time_text}', '{ADMIN}', 'C', '{g}');
            INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id,
                                                transaction_id, triggered_on, triggered_by_id, trigger, function_id,
                                                status, started_on, ended_on, ended_on_hour_ms, metric_rows)
              VALUES ('{attempt}', '{p}', '{c}', '{wv}', '{e}', '{t}', '{time_text}', '{ADMIN}', 'M', '{w}', 'D',
                      '{time_text}', '{time_text}', 3600000, 1);
        """

    def data_version_sql(self, run, table, table_version, name, pos, logical, physical, time_text):
        """A data version of the table written by the run (the arguments of committed_run_sql) at the time, bound
        to its physical version."""
        p, g, c, _, wv, e, t, r, attempt = run
        return f"""
            INSERT INTO physical_table_data_versions (id, project_id, collection_id, table_id, name, table_version_id,
                                                      function_version_id, execution_id, transaction_id,
                                                      physical_function_run_id, function_param_pos, triggered_on,
                                                      base_path, has_data)
              VALUES ('{physical}', '{p}', '{c}', '{table}', '{name}', '{table_version}', '{wv}', '{e}', '{t}',
                      '{attempt}', {pos}, '{time_text}', '/', true);
            INSERT INTO logical_table_data_versions VALUES ('{logical}', '{p}', '{c}', '{e}', '{t}', '{table}', '{r}',
              {pos}, false, '{time_text}', '{ADMIN}', '{g}');
            INSERT INTO logical_table_data_version_pointers VALUES ('{new_id()}', '{p}', '{logical}', 'B',
              '{physical}', '{time_text}', '{ADMIN}', 'IM');"""

    def project_of_one_table(self, times):
        """A project of its own with one table, "kept", in a collection "own", and a committed data version of it
        triggered at each time (text with microseconds) whose data is one row: its index as "version". The base
        path of the table's routes."""
        run = p, g, c, w, wv, _, _, _, _ = tuple(new_id() for _ in range(9))
        table, table_version = new_id(), new_id()
        statements = (self.project_sql(p, g, c, "own") + self.function_sql(p, c, w, "A", wv)
                      + self.f.table(table_version, p, c, table, "kept", "A", function=w, function_version=wv)
                      + self.committed_run_sql(*run, times[0]))
        engine = Engine()
        try:
            for i, time_text in enumerate(times):
                logical, physical = new_id(), new_id()
                statements += self.data_version_sql(run, table, table_version, "kept", 0, logical, physical, time_text)
                path = os.path.join(self.storage, "c", c, "d", physical, "t", table, table_version + ".t")
                os.makedirs(os.path.dirname(path))
                engine.run(f"COPY (SELECT {i} AS version) TO '{path}' (FORMAT parquet)")
        finally:
            engine.close()
        sql(statements)
        return f"/projects/~{p}/collections/own/tables/kept"

    def test_a_data_version_is_read_at_the_time_it_is_shown_with(self):
        # Times are kept to the microsecond and shown in milliseconds: a data version is read at the time it is
        # shown with, and the one before it a millisecond earlier.
        base = self.project_of_one_table(["2026-01-03T10:00:00.000000Z", "2026-01-03T10:00:05.123456Z"])
        versions = self.data(f"{base}/data-versions", order_by="created_at-")["data"]
        shown = versions[0]["created_at"]
        self.assertEqual(shown, 1767434405123)
        for at, version in ((shown, "1"), (shown + 1, "1"), (shown - 1, "0"), (shown - 5123, "0")):
            status, _, body = self.get(f"{base}/sample", format="csv", at=at)
            self.assertEqual((status, body.decode().split()), (200, ["version", version]), at)

    def test_tables_written_under_dated_ids(self):
        # In a project of its own, as registration and runs leave them: dated ids (held padded in the catalog,
        # answered without the padding), the data where the worker's message says (the padded physical data
        # version id in the path), and the state table named "qx.fn_state__<function id>".
        p, g, c, w = new_id(), new_id(), new_id(), new_id()
        counter = secrets.randbelow(10 ** 8) + 1
        wv, e, t, r, attempt = (f"{kind}20260103-{counter:010d}" for kind in ("fv", "ep", "tx", "fr", "pfr"))
        logical = {name: f"dv20260103-{counter + i:010d}" for i, name in enumerate(("daily", "state"))}
        physical = {name: f"pdv20260103-{counter + i:010d}" for i, name in enumerate(("daily", "state"))}
        tables = {name: new_id() for name in ("daily", "state")}
        tv = {name: new_id() for name in ("daily", "state")}
        names = {"daily": "daily", "state": f"qx.fn_state__{w}"}
        run = (p, g, c, w, wv, e, t, r, attempt)
        statements = self.project_sql(p, g, c, "dated") + self.function_sql(p, c, w, "A", wv)
        statements += self.committed_run_sql(*run, "2026-01-03T00:00:00Z")
        for pos, name in ((0, "daily"), (-1, "state")):
            statements += self.f.table(tv[name], p, c, tables[name], names[name], "A", pos=pos, function=w,
                                       function_version=wv)
            statements += self.data_version_sql(run, tables[name], tv[name], names[name], pos, logical[name],
                                                physical[name], "2026-01-03T00:00:00Z")
        sql(statements)
        files = {name: os.path.join(self.storage, "c", c, "d", physical[name], "t", tables[name], tv[name] + ".t")
                 for name in tables}
        engine = Engine()
        try:
            for name, select in (("daily", "SELECT range::INTEGER AS day FROM range(3)"),
                                 ("state", "SELECT 'cursor' AS key, 42 AS value")):
                os.makedirs(os.path.dirname(files[name]))
                engine.run(f"COPY ({select}) TO '{files[name]}' (FORMAT parquet)")
        finally:
            engine.close()
        base = f"/projects/~{p}/collections/dated/tables/daily"
        versions = self.data(f"{base}/data-versions")["data"]
        self.assertEqual([(v["id"], v["physical_table_data_version_id"]) for v in versions],
                         [(f"dv20260103-{counter}", f"pdv20260103-{counter}")])
        self.assertEqual(self.data(f"{base}/schema")["fields"][0]["name"], "day")
        status, _, body = self.get(f"{base}/sample", format="csv")
        self.assertEqual((status, body), (200, b"day\n0\n1\n2\n"))
        status, _, body = self.get(f"{base}/download")
        with open(files["daily"], "rb") as stored:
            self.assertEqual((status, body), (200, stored.read()))
        # The state download finds the state table by its name's prefix, and reads either form of the version id.
        with open(files["state"], "rb") as stored:
            state = stored.read()
        for version in (wv, f"fv20260103-{counter}"):
            status, headers, body = self.internal_get(version)
            self.assertEqual((status, headers["Content-Type"], body), (200, "application/vnd.apache.parquet", state),
                             body[:300])

    def test_flow(self):
        # In a project of its own: W writes "raw" and its state table; R reads "raw", is triggered by it and writes
        # "report".
        p, g, c = new_id(), new_id(), new_id()
        w, wv, r, rv = new_id(), new_id(), new_id(), new_id()
        raw, state, report = new_id(), new_id(), new_id()
        tv = {name: new_id() for name in ("raw", "state", "report")}
        sql(self.project_sql(p, g, c, "flow") + self.function_sql(p, c, w, "A", wv) + self.function_sql(p, c, r, "A", rv)
            + self.f.table(tv["raw"], p, c, raw, "raw", "A", function=w, function_version=wv)
            + self.f.table(tv["state"], p, c, state, "qx.fn_state", "A", pos=-1, function=w, function_version=wv)
            + self.f.table(tv["report"], p, c, report, "report", "A", function=r, function_version=rv)
            + self.dependency_sql(p, c, r, w, raw, "A")
            + f"INSERT INTO triggers VALUES ('{new_id()}', '{p}', '{c}', '{new_id()}', '{r}', '{c}', '{w}', '{raw}', "
              f"'A', '2026-01-01T00:00:00Z', '{ADMIN}', false);")
        base = f"/projects/~{p}/collections/flow/tables"
        graph = self.data(f"{base}/raw/flow")
        self.assertEqual(list(graph), ["table", "all_functions", "all_tables", "system_tables", "user_tables",
                                       "relations"])
        self.assertEqual(graph["table"], tv["raw"])
        self.assertEqual(sorted(graph["all_functions"]), sorted([wv, rv]))
        self.assertEqual(graph["all_functions"][rv]["name"], f"f_{r[:6]}")
        self.assertEqual(sorted(graph["all_tables"]), sorted(tv.values()))
        self.assertEqual(graph["system_tables"], [tv["state"]])
        self.assertEqual(sorted(graph["user_tables"]), sorted([tv["raw"], tv["report"]]))
        output = lambda pos: {"Output": {"versions": "", "output": {"output_pos": pos}}}
        by_writer = sorted([[wv, tv["raw"], output(0)], [wv, tv["state"], output(-1)]], key=lambda x: x[1])
        by_reader = sorted([[rv, tv["raw"], {"Trigger": {"versions": ""}}],
                            [rv, tv["raw"], {"Dependency": {"versions": "HEAD",
                                                            "dependency": {"dep_pos": 0, "self_dependency": False}}}],
                            [rv, tv["report"], output(0)]], key=lambda x: x[1])
        expected = by_writer + by_reader if wv < rv else by_reader + by_writer
        self.assertEqual(graph["relations"], expected)
        # Both ways: the report's flow reaches back to W through R's dependency, and by id it is the same graph.
        upstream = self.data(f"{base}/~{report}/flow")
        self.assertEqual(upstream["table"], tv["report"])
        self.assertEqual(sorted(upstream["all_functions"]), sorted([wv, rv]))
        self.assertEqual(upstream["relations"], expected)
        self.assertEqual(self.get(f"{base}/nothing/flow")[0], 404)


if __name__ == "__main__":
    unittest.main()
