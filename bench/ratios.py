#!/usr/bin/env python3
"""Prints each database benchmark beside its reference measured in the same run.

  ratios.py RESULTS.json

Uses the median of repetitions where there are several, else the single run.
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
    ("1,000-row list read and decode", "BM_DbListReadDecode", "BM_DbListReadLibpq", "time", 1.5),
    ("1,000-row list read row by row vs as one whole result", "BM_DbListReadDecode", "BM_DbListReadWhole", "time",
     None),
    ("envelope round trip", "BM_DbEnvelopeRead", "BM_DbEnvelopeDirect", "time", 1.2),
]


def rates(path):
    with open(path) as f:
        benchmarks = json.load(f)["benchmarks"]
    plain, median = {}, {}
    for b in benchmarks:
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"]).removesuffix("/real_time")
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                median[name] = b["items_per_second"]
        else:
            plain.setdefault(name, []).append(b["items_per_second"])
    out = {name: sorted(v)[len(v) // 2] for name, v in plain.items()}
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
        if kind == "throughput":
            ratio = r[ours] / r[ref]
            verdict = "meets" if ratio >= aim else "misses"
            print(f"  {what}: {r[ours]:,.0f}/s vs {r[ref]:,.0f}/s, ratio {ratio:.2f} ({verdict} the aim of {aim:.2f} or more)")
        else:
            ratio = r[ref] / r[ours]  # time ours / time reference
            line = f"  {what}: {1e6 / r[ours]:,.2f} us vs {1e6 / r[ref]:,.2f} us per item, ratio {ratio:.2f}"
            if aim is None:
                print(line)
            else:
                verdict = "meets" if ratio <= aim else "misses"
                print(f"{line} ({verdict} the aim of {aim:.2f} or less)")


if __name__ == "__main__":
    main()
