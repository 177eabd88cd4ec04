"""The mixed workload of bench/soak.sh: client threads on keep-alive connections, each call drawn from every
route family (system, sessions, users, roles, projects, groups, collections, functions, tables, runs,
workers, permissions), reads mostly and writes that are undone again. Prints per family the calls, the
unexpected answers (connection failures, 5xx, and 4xx where none is expected) and the 99th percentile.
    python3 soak_load.py PORT TOKEN PROJECT SECONDS CLIENTS"""
import collections
import http.client
import json
import random
import secrets
import sys
import threading
import time

port, token, project, seconds, clients = sys.argv[1:6]
seconds, clients = float(seconds), int(clients)
P = f"/projects/~{project}"


def name(prefix):
    return f"{prefix}_{secrets.token_hex(5)}"


# family -> list of steps; a step is a function(call) doing one or more calls.
def reads(*paths):
    return [lambda call, p=p: call("GET", p) for p in paths]


def user_cycle(call):
    made = call("POST", "/users", {"name": name("soak"), "full_name": "Soak", "password": "soak password"}, 201)
    if made:
        call("GET", f"/users/~{made['id']}")
        call("DELETE", f"/users/~{made['id']}")


def role_cycle(call):
    made = call("POST", "/roles", {"name": name("soak"), "description": "d"}, 201)
    if made:
        call("DELETE", f"/roles/~{made['id']}")


def group_cycle(call):
    made = call("POST", f"{P}/groups", {"name": name("soak"), "description": "d"}, 201)
    if made:
        call("DELETE", f"{P}/groups/~{made['id']}")


def project_cycle(call):
    made = call("POST", "/projects", {"name": name("soak"), "description": "d"}, 201)
    if made:
        call("GET", f"/projects/~{made['id']}")
        call("DELETE", f"/projects/~{made['id']}")


def login(call):
    call("POST", "/auth/login", {"name": LOGIN, "password": "second password"}, 200, token_=False)


def setup():
    """A user of the soak's own whose password is set, for the logins."""
    conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=60)
    for method, path, body, headers in (
            ("POST", "/users", {"name": LOGIN, "full_name": "Soak", "password": "first password"},
             {"Authorization": f"Bearer {token}"}),
            ("POST", "/auth/password_change", {"name": LOGIN, "old_password": "first password",
                                               "new_password": "second password"}, {})):
        conn.request(method, f"/api/v1{path}", json.dumps(body), {"Content-Type": "application/json", **headers})
        r = conn.getresponse()
        r.read()
        if r.status not in (200, 201):
            sys.exit(f"soak set-up: {method} {path} answered {r.status}")


LOGIN = name("soak_login")


FAMILIES = {
    "system": reads("/ping", "/status", "/runtime-info"),
    "sessions": reads("/auth/info") + [login],
    "users": reads("/users?len=20", "/users?filter=name:lk:soak*&order_by=name-") + [user_cycle],
    "roles": reads("/roles", "/roles/sys_admin") + [role_cycle],
    "projects": reads("/projects?len=20", f"/projects/~{project}") + [project_cycle],
    "groups": reads(f"{P}/groups") + [group_cycle],
    "collections": reads("/collections?len=20", f"{P}/collections/soak_a"),
    "functions": reads(f"{P}/functions", f"{P}/collections/soak_a/functions"),
    "tables": reads(f"{P}/tables", f"{P}/collections/soak_a/tables"),
    "runs": reads("/executions?len=20", "/transactions?len=20", "/function-runs?len=20"),
    "workers": reads("/workers?len=20"),
    # The grants of the "rbac" security mode the soak's server runs in (the flat permission grants are
    # the other mode's).
    "permissions": reads("/roles/sys_admin/permissions", "/roles/sys_admin/users",
                         "/roles/sys_admin/permissions?len=5"),
}

lock = threading.Lock()
timings = collections.defaultdict(list)
unexpected = collections.defaultdict(list)
stop_at = time.monotonic() + seconds


def client():
    conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=60)
    rng = random.Random()
    while time.monotonic() < stop_at:
        family = rng.choice(list(FAMILIES))
        step = rng.choice(FAMILIES[family])

        def call(method, path, body=None, expect=None, token_=True):
            nonlocal conn
            headers = {"Content-Type": "application/json"}
            if token_:
                headers["Authorization"] = f"Bearer {token}"
            started = time.monotonic()
            try:
                conn.request(method, f"/api/v1{path}", None if body is None else json.dumps(body), headers)
                r = conn.getresponse()
                status, text = r.status, r.read()
            except (OSError, http.client.HTTPException) as e:
                status, text = None, str(e).encode()
                conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=60)
            took = time.monotonic() - started
            ok = status is not None and status < 500 and (status < 400 if expect is None else status == expect)
            with lock:
                timings[family].append(took)
                if not ok:
                    unexpected[family].append(f"{method} {path}: {status} {text[:160]!r}")
            if ok and status in (200, 201) and text:
                try:
                    return json.loads(text).get("data")
                except (ValueError, AttributeError):
                    return None
            return None

        step(call)


setup()
stop_at = time.monotonic() + seconds
threads = [threading.Thread(target=client, daemon=True) for _ in range(clients)]
for t in threads:
    t.start()
for t in threads:
    t.join()

print(f"{'family':<12} {'calls':>8} {'unexpected':>10} {'p99 ms':>8}")
total = errors = 0
for family in FAMILIES:
    times = sorted(timings[family])
    p99 = times[max(0, int(len(times) * 0.99) - 1)] * 1000 if times else 0
    total += len(times)
    errors += len(unexpected[family])
    print(f"{family:<12} {len(times):>8} {len(unexpected[family]):>10} {p99:>8.1f}")
print(f"{'all':<12} {total:>8} {errors:>10}")
for family in FAMILIES:
    for line in unexpected[family][:3]:
        print(f"  {family}: {line}", file=sys.stderr)
