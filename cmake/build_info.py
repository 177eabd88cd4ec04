#!/usr/bin/env python3
"""Writes the build information compiled into qx-common.

Run on every build; the output file is rewritten only when something other than the build time
changed, so an unchanged tree rebuilds nothing. Usage: build_info.py OUT SOURCE_DIR VERSION CXX
BUILD_TYPE.
"""
import datetime
import getpass
import os
import platform
import re
import socket
import subprocess
import sys

out, source_dir, version, cxx, build_type = sys.argv[1:6]

# The repositories a product build is made of, in their fixed order; only those checked out here
# exist for this build.
REPOSITORIES = [
    ("server", "Quorilex API Server", source_dir),
    ("sdk", "Quorilex SDK", None),
    ("ui", "Quorilex Web UI", None),
    ("worker", "Quorilex Worker", None),
    ("agent", "Quorilex Agent", None),
    ("ops", "Quorilex Operations", None),
]
REPO_FIELDS = ["NAME", "DISPLAY_NAME", "EXISTS", "BRANCH", "TAG", "SHORT_HASH", "HASH", "COMMIT_DATE",
               "COMMIT_TIMESTAMP", "AUTHOR_NAME", "AUTHOR_EMAIL", "COMMIT_MESSAGE", "COMMIT_COUNT",
               "DESCRIBE", "DIRTY"]


def run(*cmd, cwd=None, env=None):
    try:
        return subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def repository(short, display, path):
    git = ["git", "-C", path] if path else None
    if not git or run(*git, "rev-parse", "--git-dir") is None or run(*git, "rev-parse", "HEAD") is None:
        return [short, display, "false"] + ["-"] * 12
    utc = dict(os.environ, TZ="UTC")
    log = run(*git, "log", "-1", "--date=format-local:%Y-%m-%dT%H:%M:%S.000000000Z",
              "--format=%H%n%h%n%cd%n%an%n%ae%n%s", env=utc).split("\n")
    full, short_hash, stamp, author, email, subject = (log + [""] * 6)[:6]
    tag = run(*git, "describe", "--tags", "--exact-match") or "-"
    describe = run(*git, "describe", "--tags") or version
    dirty = "true" if run(*git, "status", "--porcelain", "--untracked-files=no") else "false"
    return [short, display, "true", "HEAD", tag, short_hash, full, stamp[:10], stamp, author, email, subject,
            run(*git, "rev-list", "--count", "HEAD") or "0", describe, dirty]


def cpu():
    info = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                info.setdefault(key.strip(), value.strip())
    except OSError:
        pass
    brand = info.get("model name", platform.processor() or "-")
    mhz = info.get("cpu MHz", "0").split(".")[0]
    return info.get("vendor_id", "-"), brand, brand.split(" @ ")[0], str(os.cpu_count() or 0), mhz


def memory_gib():
    try:
        with open("/proc/meminfo") as f:
            kib = int(re.search(r"MemTotal:\s+(\d+)", f.read()).group(1))
        return f"{round(kib / 1024 / 1024)} GiB"
    except (OSError, AttributeError):
        return "0 GiB"


def first_version(text):
    m = re.search(r"\d+\.\d+(\.\d+)?", text or "")
    return m.group(0) if m else "-"


def os_version():
    try:
        with open("/etc/os-release") as f:
            m = re.search(r'^PRETTY_NAME="?([^"\n]*)', f.read(), re.M)
            if m:
                return m.group(1)
    except OSError:
        pass
    return platform.release()


def entries(timestamp):
    target = run(cxx, "-dumpmachine") or "x86_64-linux-gnu"
    compiler = first_version(run(cxx, "-dumpfullversion"))
    debug = build_type in ("Debug", "")
    opt = {"Debug": "0", "Release": "3", "RelWithDebInfo": "2", "MinSizeRel": "s"}.get(build_type, "0")
    vendor, brand, name, cores, mhz = cpu()
    try:
        user = getpass.getuser()
    except (KeyError, OSError):
        user = "-"
    rows = [("QXB_BUILD_KIND", "cpp"), ("QX_VERSION", version),
            ("QXB_BUILD_DATE", timestamp[:10]), ("QXB_BUILD_TIMESTAMP", timestamp),
            ("QXB_BUILD_TZ_NAME", "Etc/UTC"), ("QXB_BUILD_TZ_OFFSET", "+00:00")]
    for short, display, path in REPOSITORIES:
        rows += [(f"QXB_{short.upper()}_{field}", value)
                 for field, value in zip(REPO_FIELDS, repository(short, display, path))]
    rows += [("QXB_TOOLCHAIN_COMPILER_VERSION", compiler), ("QXB_TOOLCHAIN_CHANNEL", "stable"),
             ("QXB_TOOLCHAIN_HOST_TARGET", target), ("QXB_TOOLCHAIN_COMMIT_HASH", "-"),
             ("QXB_TOOLCHAIN_COMMIT_DATE", "-"), ("QXB_TOOLCHAIN_CODEGEN_VERSION", compiler),
             ("QXB_SETTINGS_TARGET", target), ("QXB_SETTINGS_FEATURES", ""),
             ("QXB_SETTINGS_DEBUG", "true" if debug else "false"), ("QXB_SETTINGS_OPT_LEVEL", opt),
             ("QXB_TOOLS_PYTHON_VERSION", platform.python_version()),
             ("QXB_TOOLS_PYTHON_IMPLEMENTATION", platform.python_implementation()),
             ("QXB_TOOLS_NODE_VERSION", first_version(run("node", "--version"))),
             ("QXB_MACHINE_HOSTNAME", socket.gethostname()), ("QXB_MACHINE_USER", user),
             ("QXB_MACHINE_OS_NAME", "Linux"), ("QXB_MACHINE_OS_VERSION", os_version()),
             ("QXB_MACHINE_CPU_VENDOR", vendor), ("QXB_MACHINE_CPU_BRAND", brand),
             ("QXB_MACHINE_CPU_NAME", name), ("QXB_MACHINE_CPU_CORES", cores),
             ("QXB_MACHINE_CPU_FREQUENCY", mhz), ("QXB_MACHINE_MEMORY", memory_gib())]
    assert len(rows) == 119, len(rows)
    return rows


def cpp_string(value):
    def escape(c):
        if c in '"\\':
            return "\\" + c
        if ord(c) < 32 or ord(c) == 127:
            return f'\\x{ord(c):02x}""'  # the empty literal ends the hex escape
        return c
    return '"' + "".join(escape(c) for c in value) + '"'


def render(rows):
    lines = ["// Generated by cmake/build_info.py on every build; do not edit.",
             '#include "qx/common/about.hpp"', "", "namespace qx::common {", "",
             "const std::array<BuildInfoVariable, 119> build_info{{"]
    lines += [f"    {{{cpp_string(k)}, {cpp_string(v)}}}," for k, v in rows]
    lines += ["}};", "", "} // namespace qx::common", ""]
    return "\n".join(lines)


now = datetime.datetime.now(datetime.timezone.utc)
stamp = now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond:06d}Z"
fresh = render(entries(stamp))
try:
    with open(out) as f:
        old = f.read()
    old_stamp = re.search(r'"QXB_BUILD_TIMESTAMP", "([^"]*)"', old).group(1)
    if render(entries(old_stamp)) == old:
        sys.exit(0)  # nothing but the time changed
except (OSError, AttributeError):
    pass
with open(out + ".tmp", "w") as f:
    f.write(fresh)
os.replace(out + ".tmp", out)
