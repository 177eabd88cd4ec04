#!/usr/bin/env bash
# Object-store transfers through the storage's own client against the emulators of the tests (s3rver
# for S3, azurite for Azure Blob Storage) on loopback: an object of N MiB (default 100) put and got,
# each as a throughput ratio to curl moving the same file to and from the same emulator in the same run
# (aim >= 0.8), with the peak resident memory of both. Each transfer runs R times (default 3), in
# turns; the medians count.
#   bash bench/objstore_bench.sh [MiB] [R]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
mib="${1:-100}"
runs="${2:-3}"

configure_and_build --target qx-objstore-transfer >&2

work="$(mktemp -d)"
info="$work/objstore.info"
cleanup() {
  python3 "$root/tests/support/objstore-fixture" stop "$info" || true
  rm -rf "$work"
}
trap cleanup EXIT
python3 "$root/tests/support/objstore-fixture" start "$info"
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/object.bin"

python3 - "$build/bin/qx-objstore-transfer" "$info" "$work" "$mib" "$runs" <<'PY'
import base64, hashlib, hmac, os, statistics, subprocess, sys, time, urllib.parse

transfer, info_path, work, mib, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
info = dict(line.rstrip("\n").split("=", 1) for line in open(info_path) if "=" in line)
source = os.path.join(work, "object.bin")


def rss_of(cmd):
    """Runs the command and gives its wall seconds, its peak resident MiB and its output. The peak is the
    process's own high-water mark, read while it runs (what a parent reaps includes the parent's own size
    from before the program started)."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peak = 0
    while proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass
        time.sleep(0.005)
    seconds = time.monotonic() - start
    out, err = proc.communicate()
    if proc.returncode != 0:
        raise RuntimeError(f"{os.path.basename(cmd[0])} failed: {err.decode()}{out.decode()}")
    return seconds, peak / 1024, out.decode()


def same_file(path):
    with open(path, "rb") as a, open(source, "rb") as b:
        while True:
            x, y = a.read(1 << 20), b.read(1 << 20)
            if x != y:
                raise RuntimeError(f"{path} differs from the object put")
            if not x:
                return


def account_sas():
    account, key = info["az_account"], info["az_key"]
    expiry = "2099-01-01T00:00:00Z"
    to_sign = f"{account}\nrwdlac\nb\nsco\n\n{expiry}\n\nhttps,http\n2019-12-12\n"
    sig = base64.b64encode(hmac.new(base64.b64decode(key), to_sign.encode(), hashlib.sha256).digest()).decode()
    return urllib.parse.urlencode({"sv": "2019-12-12", "ss": "b", "srt": "sco", "sp": "rwdlac", "se": expiry,
                                   "spr": "https,http", "sig": sig})


s3_endpoint = f"http://127.0.0.1:{info['s3_port']}"
az_endpoint = f"http://127.0.0.1:{info['az_port']}/{info['az_account']}"
stores = {
    "s3 (s3rver)": {
        "uri": f"s3://{info['bucket']}/bench/",
        "options": [f"endpoint={s3_endpoint}", f"key_id={info['s3_key']}", f"secret={info['s3_secret']}"],
        "url": f"{s3_endpoint}/{info['bucket']}/bench/curl-object",
        "curl": ["--aws-sigv4", "aws:amz:us-east-1:s3", "--user", f"{info['s3_key']}:{info['s3_secret']}",
                 "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"],
        "put": [],
    },
    "az (azurite)": {
        "uri": f"az://{info['bucket']}/bench/",
        "options": [f"endpoint={az_endpoint}", f"account_name={info['az_account']}", f"account_key={info['az_key']}"],
        "url": f"{az_endpoint}/{info['bucket']}/bench/curl-object?{account_sas()}",
        "curl": ["-H", "x-ms-version: 2021-08-06"],
        "put": ["-H", "x-ms-blob-type: BlockBlob"],
    },
}

print(f"\nObject of {mib} MiB, {runs} runs each, medians. Ratio: curl's seconds over ours (throughput, aim >= 0.8).")
print(f"{'store':14} {'transfer':8} {'ours s':>8} {'curl s':>8} {'ratio':>6} {'ours MiB':>9} {'curl MiB':>9}"
      f" {'commit s':>9}")
for name, store in stores.items():
    results = {"put": [], "get": []}
    for run in range(runs):
        got = os.path.join(work, "got.bin")
        # Ours and curl take turns, so that a busy moment of the machine falls on both alike.
        for first in (("ours", "curl") if run % 2 == 0 else ("curl", "ours")):
            if first == "ours":
                put_s, put_rss, out = rss_of([transfer, "put", store["uri"], "object", source, *store["options"]])
                commit = float(out.split()[3])
                get_s, get_rss, _ = rss_of([transfer, "get", store["uri"], "object", got, *store["options"]])
                same_file(got)
                results["put"].append(("ours", put_s, put_rss, commit))
                results["get"].append(("ours", get_s, get_rss, 0.0))
            else:
                put_s, put_rss, _ = rss_of(["curl", "-s", "-S", "--fail", "-o", "/dev/null", *store["curl"],
                                            *store["put"], "-T", source, store["url"]])
                get_s, get_rss, _ = rss_of(["curl", "-s", "-S", "--fail", "-o", got, *store["curl"], store["url"]])
                same_file(got)
                results["put"].append(("curl", put_s, put_rss, 0.0))
                results["get"].append(("curl", get_s, get_rss, 0.0))
    for kind in ("put", "get"):
        ours = [r for r in results[kind] if r[0] == "ours"]
        curl = [r for r in results[kind] if r[0] == "curl"]
        ours_s = statistics.median(r[1] for r in ours)
        curl_s = statistics.median(r[1] for r in curl)
        commit = f"{statistics.median(r[3] for r in ours):9.2f}" if kind == "put" else f"{'':9}"
        print(f"{name:14} {kind:8} {ours_s:8.2f} {curl_s:8.2f} {curl_s / ours_s:6.2f}"
              f" {max(r[2] for r in ours):9.1f} {max(r[2] for r in curl):9.1f} {commit}")
PY
