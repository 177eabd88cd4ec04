#!/usr/bin/env python3
"""The statements a server really sent, read from PostgreSQL's statement log, turned into pgbench scripts that
replay them: the anchors of the benchmarks that compare a route with the database doing the same work.

The log is written with log_min_duration_statement = 0 and log_line_prefix = '%m [%p] %u: ' (capture_on in
bench/server-with-token.sh); an entry starts at its time stamp, the statements of one backend are kept in order,
and those of the superuser (who turns the log on and off) are left out.

  statement_log.py show LOG OFFSET
      every backend's statements after byte OFFSET, one line each (what a route sent, for reading)
  statement_log.py script LOG OFFSET REQUESTS SCRIPT
      writes to SCRIPT, as a pgbench script in the simple protocol (parameters written in), what one of REQUESTS
      alike requests sent outside transactions in a steady stream (the loops' transactions that ran meanwhile
      left out): the statements per request, rounded, taken from the end of the busiest backend's, so that the
      liveness tests of connections that had idled do not count; an empty statement as ";", which pgbench
      sends as the same empty query. Prints the statements.
  statement_log.py replay LOG OFFSET MATCH IDS TABLE SCRIPT
      writes to SCRIPT a pgbench script that replays the transaction (BEGIN to COMMIT on one backend) whose
      statements or parameters hold the text MATCH, each statement with its own parameters, as the server sent
      it. IDS is a file of whitespace-separated columns, a header line of column names, then one line per
      replay; its first line is the one that was captured. Wherever a parameter holds one of the first line's
      values, each replay takes its own line's value instead (read with one lookup from TABLE, by the counter
      :n, before the transaction), so that every replay does the work of a fresh callback rather than finding
      its rows already changed. Prints the statement count and how many parameters vary per replay.
"""
import re
import sys

ENTRY = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+ \w+) \[(\d+)\] (\S*): ")
SUPERUSER = "postgres"
STATEMENT = re.compile(r"LOG:  duration: [0-9.]+ ms  (?:statement|execute [^:]+): (.*)$", re.S)
PARAMETERS = re.compile(r"DETAIL:  parameters: (.*)$", re.S)
PARAMETER = re.compile(r"\$(\d+) = (NULL|'(?:[^']|'')*')", re.S)
BEGINS = ("BEGIN", "START TRANSACTION")
ENDS = ("COMMIT", "END", "ROLLBACK")


def entries(path, offset):
    """(pid, text) of each log entry after the byte offset, continuation lines joined."""
    with open(path, "rb") as f:
        f.seek(offset)
        data = f.read().decode("utf-8", "replace")
    current = None
    for line in data.splitlines():
        found = ENTRY.match(line)
        if found:
            if current:
                yield current
            current = [found.group(2), line[found.end():]] if found.group(3) != SUPERUSER else None
        elif current:
            current[1] += "\n" + line
    if current:
        yield current


def statements(path, offset):
    """Per backend, its statements in order, each [sql, {number: value or None}]."""
    out, last = {}, {}
    for pid, text in entries(path, offset):
        s = STATEMENT.search(text)
        p = PARAMETERS.search(text)
        if s:
            out.setdefault(pid, []).append([s.group(1).strip(), {}])
        elif p and last.get(pid):
            # The parameters of the execution just logged (a parse's or a bind's entry has its own).
            out[pid][-1][1] = {int(n): None if v == "NULL" else v[1:-1].replace("''", "'")
                               for n, v in PARAMETER.findall(p.group(1))}
        last[pid] = bool(s)
    return out


def transactions(backend):
    """The BEGIN..COMMIT blocks of one backend's statements."""
    block = None
    for sql, params in backend:
        word = sql.rstrip(";").strip().upper()
        if word.startswith(BEGINS):
            block = [(sql, params)]
        elif block is not None:
            block.append((sql, params))
            if word in ENDS:
                yield block
                block = None


def outside_transactions(backend):
    """The statements of one backend sent outside any BEGIN..COMMIT block."""
    inside = False
    for sql, params in backend:
        word = sql.rstrip(";").strip().upper()
        if word.startswith(BEGINS):
            inside = True
        elif inside:
            inside = word not in ENDS
        else:
            yield sql, params


def quote(value):
    return "'" + value.replace("'", "''") + "'"


def one_line(sql):
    return " ".join(sql.split())


def replay(log, offset, match, ids_path, table, script_path):
    with open(ids_path) as f:
        columns = f.readline().split()
        first = dict(zip(columns, f.readline().split()))
    found = [block for backend in statements(log, offset).values() for block in transactions(backend)
             if any(match in sql or match in "".join(v or "" for v in params.values()) for sql, params in block)]
    if not found:
        sys.exit(f"no transaction in {log} after byte {offset} mentions {match}")
    block = found[0]
    lookups, lines, varying = [], [], 0
    for i, (sql, params) in enumerate(block):
        def parameter(m):
            nonlocal varying
            value = params.get(int(m.group(1)))
            if value is None:
                return "NULL"
            name = f"p{i}_{m.group(1)}"
            expression = quote(value)
            for column, text in first.items():
                if text and text in value:
                    expression = f"replace({expression}, {quote(text)}, {column})"
            varying += expression.startswith("replace(")
            lookups.append(f"{expression} AS {name}")
            return f":{name}"

        lines.append(re.sub(r"\$(\d+)\b", parameter, one_line(sql)).rstrip(";") + ";")
    with open(script_path, "w") as f:
        f.write("\\set n :n + 1\n")
        if lookups:
            f.write(f"SELECT {', '.join(lookups)} FROM {table} WHERE n = :n\n\\gset\n")
        f.write("\n".join(lines) + "\n")
    print(f"{len(block)} statements, {len(lookups)} parameters, {varying} of them per replay")


def script(log, offset, requests, script_path):
    backends = [list(outside_transactions(backend)) for backend in statements(log, offset).values()]
    total = sum(len(b) for b in backends)
    each = round(total / requests) if requests else 0
    if each == 0:
        sys.exit(f"{total} statements outside transactions for {requests} requests")
    lines = []
    for sql, params in max(backends, key=len)[-each:]:
        text = re.sub(r"\$(\d+)\b", lambda m: "NULL" if params.get(int(m.group(1))) is None
                      else quote(params[int(m.group(1))]), one_line(sql))
        lines.append(text.rstrip(";") + ";")
    with open(script_path, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(" ".join(lines))


def show(log, offset):
    for pid, backend in statements(log, offset).items():
        for sql, params in backend:
            print(f"[{pid}] {one_line(sql)[:160]}  {params if params else ''}"[:400])


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "show":
        show(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 6 and sys.argv[1] == "script":
        script(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    elif len(sys.argv) == 8 and sys.argv[1] == "replay":
        replay(sys.argv[2], int(sys.argv[3]), *sys.argv[4:8])
    else:
        sys.exit(__doc__)
