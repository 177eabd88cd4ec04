"""What the server's start-up and a project creation cost as the projects grow: catalogs of 1,000, 10,000 and 100,000
projects, each a copy of one created over HTTP (its project, groups, roles, permission rows and the creator's
memberships, under ids and names of their own), seeded by SQL, each served by the real qx-server started afresh. Per size it prints the seconds from the
server's start until it listens, its resident memory then (VmRSS) and its peak so far (VmHWM), the first authorized
request (which loads every user's grants), the memory and the peak after it, and the median of a few project creations over HTTP with the
authorized request after each (a creation purges the grant cache: the request after it rebuilds the grants), the
same for a few users' creations and deletions, project deletions, simple-mode grants and revokes, and (served in the
"rbac" mode) a permission's creation and deletion on a role the administrator holds (each purges the grant cache
too), then a
table of every figure per size with its ratio to the smallest size.

It runs its own PostgreSQL cluster (the scale bench's). From the build folder, with absolute paths:
  QX_SERVER_BIN=$PWD/bin/qx-server QX_DBMANAGER_BIN=$PWD/bin/qx_dbmanager \\
  PYTHONPATH=../tests/e2e:../bench:../tools python3 -m unittest -v projects_scale_bench
QX_BENCH_PROJECTS (comma-separated project counts) chooses the sizes; QX_BENCH_TIMES the creations per size (3);
QX_BENCH_ROUNDS the rounds per size (3), each figure being the median of its rounds.
QX_BENCH_BASELINE=path names another build's qx-server: each size is then measured with both on the same catalog,
alternated round by round (the other build first in the first round), and the table shows both, the other build's
figures under "base".
Fails on nothing but a refused creation."""
import json
import os
import statistics
import time
import unittest

import catalog_scale_bench as scale
import handlers_test
import server_test
from handlers_test import ADMIN, sql

SIZES = [int(s) for s in os.environ.get("QX_BENCH_PROJECTS", "1000,10000,100000").split(",") if s]
TIMES = int(os.environ.get("QX_BENCH_TIMES", "3"))
ROUNDS = int(os.environ.get("QX_BENCH_ROUNDS", "3"))
BASELINE = os.environ.get("QX_BENCH_BASELINE")
# The builds measured at each size, in order: (its name in the table, its server binary).
BUILDS = ([("base", BASELINE)] if BASELINE else []) + [("this", server_test.SERVER)]
TEMPLATE = "qxtemplate"  # the name of the project copied, which the names of its rows hold
# The rows of a project, as its creation leaves them: (table, the rows' condition on the template project).
PROJECT_ROWS = (("projects", "id = '{p}'"), ("groups", "project_id = '{p}'"), ("roles", "project_id = '{p}'"),
                ("permissions", "role_id IN (SELECT id FROM roles WHERE project_id = '{p}')"),
                ("users_roles", "role_id IN (SELECT id FROM roles WHERE project_id = '{p}')"))


def setUpModule():
    scale.setUpModule()


def tearDownModule():
    scale.tearDownModule()


def memory_kib(pid):
    """The process's resident memory and its peak, in KiB."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"]


class ProjectsBench(handlers_test.RouteCase):
    def timed_get(self, path):
        started = time.perf_counter()
        got, text = self.request("GET", path)
        if got != 200:
            raise AssertionError(f"GET {path}: {got} {text[:300]}")
        return (time.perf_counter() - started) * 1000

    def created(self, name):
        """A project created over HTTP; its milliseconds."""
        started = time.perf_counter()
        self.data("POST", "/projects", 201, json.dumps({"name": name, "description": ""}).encode(),
                  headers={"Content-Type": "application/json"})
        return (time.perf_counter() - started) * 1000

    def timed(self, method, path, status, body=None):
        """The answer's data and the request's milliseconds."""
        started = time.perf_counter()
        answer = self.data(method, path, status, None if body is None else json.dumps(body).encode(),
                           headers={"Content-Type": "application/json"})
        return answer, (time.perf_counter() - started) * 1000

    def copy_projects(self, template, first, last):
        """Copies first..last of the template project's rows: every id of the template's own rows (the project,
        its groups, roles, permissions and memberships) replaced by one of the copy's number, and the project's
        name and base path made its own. As the catalog's superuser, in one transaction."""
        own = []
        for table, condition in PROJECT_ROWS:
            own += [line for line in sql(f"SELECT id FROM {table} WHERE {condition.format(p=template)}").split()
                    if len(line) == 26]
        # An id of the copy: 'v', the own value's position, the copy's number, '0' (26 characters of the id's form).
        cases = " ".join(f"WHEN '{v}' THEN to_jsonb('v' || lpad('{k}', 3, '0') || lpad(i::text, 21, '0') || '0')"
                         for k, v in enumerate(own))
        schema = server_test.CATALOG.schema
        script = [f"SET search_path TO {schema};", "BEGIN;"]
        for table, condition in PROJECT_ROWS:
            # Names made of the project's (its own, its base path, its roles') take the copy's project name.
            script.append(
                f"INSERT INTO {table} SELECT (jsonb_populate_record(NULL::{table}, (SELECT jsonb_object_agg(e.key, "
                f"CASE WHEN jsonb_typeof(e.value) = 'string' THEN CASE e.value #>> '{{}}' {cases} ELSE "
                f"to_jsonb(replace(e.value #>> '{{}}', '{TEMPLATE}', 'bench' || i)) END ELSE e.value END) "
                f"FROM jsonb_each(to_jsonb(r)) AS e))).* FROM {table} AS r, "
                f"generate_series({first}, {last}) AS i WHERE r.{condition.format(p=template)} ORDER BY i;")
        script += ["COMMIT;", "ANALYZE;"]
        scale.superuser_sql(None, script="\n".join(script) + "\n")

    def measure(self, n, binary, build):
        """The figures of one build at one size; `build` names what it creates (each round's own)."""
        out = {}
        config = self.config(jwt={"secret": self.secret})
        self.server.kill()
        server_test.SERVER = binary
        started = time.perf_counter()
        self.server = self.start(config)
        self.server.wait_ready(timeout=600)
        out["start-up until listening (ms)"] = (time.perf_counter() - started) * 1000
        rss, peak = memory_kib(self.server.proc.pid)
        out["resident memory after start-up (MiB)"] = rss / 1024
        out["  its peak during start-up (MiB)"] = peak / 1024
        out["the first authorized request (ms)"] = self.timed_get("/projects?len=1")
        rss, peak = memory_kib(self.server.proc.pid)
        out["resident memory after it (MiB)"] = rss / 1024
        out["  its peak, start-up and the first request (MiB)"] = peak / 1024
        out["an authorized request, grants cached (ms)"] = statistics.median(
            self.timed_get("/projects?len=1") for _ in range(5))
        creations, after = [], []
        for i in range(TIMES):
            creations.append(self.created(f"late{n}_{build}_{i}"))
            after.append(self.timed_get("/projects?len=1"))
        out["a project creation over HTTP (ms)"] = statistics.median(creations)
        out["  the authorized request after it (ms)"] = statistics.median(after)
        # The changes of a user, of a project and of a user's grants that purge the grant cache too, each with
        # the request after it.
        changes = {"a user's creation": [], "a user's deletion": [], "a project's deletion": [], "a grant": [],
                   "a grant's revoke": []}
        after_changes = {label: [] for label in changes}

        def change(label, method, path, status, body=None):
            answer, ms = self.timed(method, path, status, body)
            changes[label].append(ms)
            after_changes[label].append(self.timed_get("/projects?len=1"))
            return answer

        grantee = f"grantee{n}_{build}"
        self.timed("POST", "/users", 201, {"name": grantee, "full_name": "Grantee", "password": "a grantee's password"})
        grant = {"user": grantee, "permission": "view_project", "project": TEMPLATE}
        for i in range(TIMES):
            change("a grant", "POST", "/permission-grants", 201, grant)
            change("a grant's revoke", "DELETE", "/permission-grants", 200, grant)
            user = change("a user's creation", "POST", "/users", 201,
                          {"name": f"late{n}_{build}_u{i}", "full_name": "Late", "password": "a late user's password"})
            change("a user's deletion", "DELETE", f"/users/~{user['id']}", 200)
            project, _ = self.timed("POST", "/projects", 201, {"name": f"gone{n}_{build}_{i}", "description": ""})
            self.timed_get("/projects?len=1")
            change("a project's deletion", "DELETE", f"/projects/~{project['id']}", 200)
        # A permission's creation and deletion, on a role the administrator holds, are routed in the "rbac" mode:
        # the same build serves the catalog in it, on a custom role deleted at the end (the "simple" mode refuses
        # to start on a catalog with one).
        self.server.kill()
        self.server = self.start(self.config(jwt={"secret": self.secret}, security_mode="rbac"))
        self.server.wait_ready(timeout=600)
        self.timed_get("/projects?len=1")
        role = f"keepers{n}_{build}"
        self.timed("POST", "/roles", 201, {"name": role, "description": ""})
        self.timed("POST", f"/roles/{role}/users", 201, {"user": "admin"})
        changes.update({"a permission's creation": [], "a permission's deletion": []})
        after_changes.update({label: [] for label in ("a permission's creation", "a permission's deletion")})
        for i in range(TIMES):
            self.timed_get("/projects?len=1")
            made = change("a permission's creation", "POST", f"/roles/{role}/permissions", 201,
                          {"permission_type": "view_project", "entity_name": TEMPLATE})
            change("a permission's deletion", "DELETE", f"/roles/{role}/permissions/{made['id']}", 200)
        self.timed("DELETE", f"/roles/{role}", 200)
        for label in changes:
            out[f"{label} over HTTP (ms)"] = statistics.median(changes[label])
            out[f"  the authorized request after {label} (ms)"] = statistics.median(after_changes[label])
        rss, peak = memory_kib(self.server.proc.pid)
        out["resident memory at the end (MiB)"] = rss / 1024
        counts = sql("SELECT (SELECT count(*) FROM projects), (SELECT count(*) FROM roles), "
                     "(SELECT count(*) FROM permissions), (SELECT count(*) FROM users_roles)").split()[-1]
        print(f"  (projects, roles, permission rows, memberships: {counts})")
        for label, value in out.items():
            print(f"  {label:<58} {value:10.1f}", flush=True)
        return out

    def test_bench(self):
        print(f"\nmachine load at the start: {scale.machine_load()}", flush=True)
        self.created(TEMPLATE)
        template = sql(f"SELECT id FROM projects WHERE name = '{TEMPLATE}'").split()[-1]
        have = int(sql("SELECT count(*) FROM projects").split()[-1])
        results = {}
        for n in SIZES:
            started = time.perf_counter()
            if n > have:
                self.copy_projects(template, have + 1, n)
                have = n
            print(f"\n== {n:,} projects (seeded in {time.perf_counter() - started:.1f} s; load {scale.machine_load()})",
                  flush=True)
            rounds = {}
            for round_ in range(ROUNDS):
                for build, binary in BUILDS if round_ % 2 == 0 else list(reversed(BUILDS)):
                    print(f"  -- {build} ({binary}), round {round_ + 1}", flush=True)
                    rounds.setdefault(build, []).append(self.measure(n, binary, f"{build}{round_}"))
            for build, measured in rounds.items():
                results[(build, n)] = {label: statistics.median(m[label] for m in measured) for label in measured[0]}
        labels = list(results[(BUILDS[0][0], SIZES[0])])
        for build, _ in BUILDS:
            print(f"\n{build:<58}" + "".join(f"{n:>12,}" for n in SIZES) + "   ratio to the smallest")
            for label in labels:
                cells = "".join(f"{results[(build, n)][label]:12.1f}" for n in SIZES)
                base = results[(build, SIZES[0])][label]
                ratios = " ".join(f"{results[(build, n)][label] / base:.2f}" for n in SIZES) if base else ""
                print(f"{label:<58}{cells}   {ratios}")
        print(f"machine load at the end: {scale.machine_load()}")


if __name__ == "__main__":
    unittest.main()
