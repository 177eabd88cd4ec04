#!/usr/bin/env python3
"""Prints benchmarks beside their references measured in the same run: the database benchmarks against
plain libpq, and dated id generation on 8 threads against one thread.

  ratios.py RESULTS.json

Uses the median of repetitions where there are several, else the single run. Benchmarks without a
pair here (and pairs whose benchmarks did not run) are left out.
"""
import json
import sys

# (what, ours, reference, how the ratio reads, aim)
PAIRS = [
    ("key read, 1 connection", "BM_DbKeyReadPool/conns:1/tested:1", "BM_DbKeyReadLibpq/conns:1", "throughput", 0.8),
    ("key read, 32 connections", "BM_DbKeyReadPool/conns:32/tested:1", "BM_DbKeyReadLibpq/conns:32", "throughput",
     0.8),
    ("key read, 1 connection, no liveness test", "BM_DbKeyReadPool/conns:1/tested:0", "BM_DbKeyReadLibpq/conns:1",
     "throughput", 0.8),
    ("key read, 32 connections, no liveness test", "BM_DbKeyReadPool/conns:32/tested:0",
     "BM_DbKeyReadLibpq/conns:32", "throughput", 0.8),
    # The stack's own floor: libpq without blocking under Asio, nothing else, against the poll loop; and the
    # pool against that floor.
    ("key read, 32 connections, libpq under Asio alone", "BM_DbKeyReadAsioLibpq/conns:32", "BM_DbKeyReadLibpq/conns:32",
     "throughput", None),
    ("key read, 32 connections, vs libpq under Asio alone", "BM_DbKeyReadPool/conns:32/tested:1",
     "BM_DbKeyReadAsioLibpq/conns:32", "throughput", None),
    ("key read, 32 connections on 32 threads", "BM_DbKeyReadPoolThreads/conns:32", "BM_DbKeyReadLibpqThreads/conns:32",
     "throughput", 0.9),
    ("1,000-row list read and decode", "BM_DbListReadDecode", "BM_DbListReadLibpq", "time", 1.5),
    ("1,000-row list read row by row vs as one whole result", "BM_DbListReadDecode", "BM_DbListReadWhole", "time",
     None),
    ("envelope round trip", "BM_DbEnvelopeRead", "BM_DbEnvelopeDirect", "time", 1.2),
    ("dated id, 8 threads vs 1 thread", "BM_LogicIdNew/threads:8", "BM_LogicIdNew", "time per item", 3.0),
    ("password hash at the default cost, 1 thread, vs raw Argon2", "BM_PasswordHashServer/real_time/threads:1",
     "BM_PasswordHashRaw/real_time/threads:1", "throughput", 0.8),
    ("password hash at the default cost, 8 threads, vs raw Argon2", "BM_PasswordHashServer/real_time/threads:8",
     "BM_PasswordHashRaw/real_time/threads:8", "throughput", 0.8),
]

TO_NANOS = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}


def figures(b):
    """Items per second where the benchmark counts items, and the time of one iteration in nanoseconds."""
    nanos = b["real_time"] * TO_NANOS.get(b.get("time_unit", "ns"), 1)
    return b.get("items_per_second"), nanos


def rates(path):
    with open(path) as f:
        benchmarks = json.load(f)["benchmarks"]
    plain, median = {}, {}
    for b in benchmarks:
        if b.get("error_occurred") or "real_time" not in b:
            continue
        name = b.get("run_name", b["name"]).removesuffix("/real_time")
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                median[name] = figures(b)
        else:
            plain.setdefault(name, []).append(figures(b))
    out = {name: sorted(v, key=lambda f: f[1])[len(v) // 2] for name, v in plain.items()}
    out.update(median)
    return out


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    r = rates(sys.argv[1])
    print("\nratios to the reference (same run):")
    for what, ours, ref, kind, aim in PAIRS:
        if ours not in r or ref not in r:
            continue
        (our_rate, our_nanos), (ref_rate, ref_nanos) = r[ours], r[ref]
        if kind == "throughput" and our_rate and ref_rate:
            ratio = our_rate / ref_rate
            line = f"  {what}: {our_rate:,.0f}/s vs {ref_rate:,.0f}/s, ratio {ratio:.2f}"
            if aim is None:
                print(line)
            else:
                verdict = "meets" if ratio >= aim else "misses"
                print(f"{line} ({verdict} the aim of {aim:.2f} or more)")
        elif kind == "time" and our_rate and ref_rate:
            ratio = ref_rate / our_rate  # time ours / time reference
            line = f"  {what}: {1e6 / our_rate:,.2f} us vs {1e6 / ref_rate:,.2f} us per item, ratio {ratio:.2f}"
            if aim is None:
                print(line)
            else:
                verdict = "meets" if ratio <= aim else "misses"
                print(f"{line} ({verdict} the aim of {aim:.2f} or less)")
        elif kind == "time per item" and ref_nanos > 0:
            ratio = our_nanos / ref_nanos
            verdict = "meets" if ratio <= aim else "misses"
            print(f"  {what}: {our_nanos:,.1f} ns vs {ref_nanos:,.1f} ns per item, ratio {ratio:.2f} "
                  f"({verdict} the aim of {aim:.2f} or less)")


if __name__ == "__main__":
    main()
