#!/usr/bin/env python3
"""Writes the C++ source of the web UI asset table: one entry per file, sorted by path in byte order, with
its bytes, their SHA-256 and the file's times. Usage: asset_table.py OUTPUT ASSET_PATH=FILE..."""
import hashlib
import os
import sys


def literal(data):
    """The bytes as adjacent string literals of printable text and octal escapes."""
    lines, line = [], []
    width = 0
    for b in data:
        if 32 <= b < 127 and b not in (34, 92, 63):
            piece = chr(b)
        else:
            piece = f"\\{b:03o}"
        line.append(piece)
        width += len(piece)
        if width >= 96:
            lines.append('"' + "".join(line) + '"')
            line, width = [], 0
    if line or not lines:
        lines.append('"' + "".join(line) + '"')
    return "\n    ".join(lines)


def main():
    output, pairs = sys.argv[1], sys.argv[2:]
    assets = []
    for pair in pairs:
        name, source = pair.split("=", 1)
        with open(source, "rb") as f:
            data = f.read()
        st = os.stat(source)
        created = int(getattr(st, "st_birthtime", st.st_mtime))
        assets.append((name.encode(), data, created, int(st.st_mtime)))
    assets.sort(key=lambda a: a[0])
    out = ["// Generated at build time from the web UI's files; do not edit.",
           '#include "qx/apiserver/web_assets.hpp"', "", "namespace qx::apiserver {", "", "namespace {", ""]
    for i, (_, data, _, _) in enumerate(assets):
        out.append(f"const char asset_{i}[] =\n    {literal(data)};")
    out += ["", "const WebUiAsset table[] = {"]
    for i, (name, data, created, modified) in enumerate(assets):
        digest = ", ".join(f"0x{b:02x}" for b in hashlib.sha256(data).digest())
        out.append(f'    {{"{name.decode()}", {created}u, {modified}u, {{{digest}}}, {{asset_{i}, {len(data)}}}}},')
    out += ["};", "", "} // namespace", "",
            "std::span<const WebUiAsset> web_ui_assets() { return table; }", "", "} // namespace qx::apiserver", ""]
    text = "\n".join(out)
    # Left alone when unchanged, so that nothing is rebuilt.
    if os.path.exists(output):
        with open(output) as f:
            if f.read() == text:
                return
    with open(output, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
