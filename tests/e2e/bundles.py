"""Function bundles for the tests: zstd-compressed tar archives, made as a user makes them."""
import io
import subprocess
import tarfile
import textwrap


def bundle(files, members=()):
    """The bundle of these files (name -> source text), then of the extra tarfile members given as
    (TarInfo, bytes or None)."""
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w") as tar:
        for name, text in files.items():
            body = textwrap.dedent(text).encode()
            info = tarfile.TarInfo(name)
            info.size = len(body)
            tar.addfile(info, io.BytesIO(body))
        for info, body in members:
            tar.addfile(info, io.BytesIO(body) if body is not None else None)
    return subprocess.run(["zstd", "-q", "-c"], input=data.getvalue(), capture_output=True, check=True).stdout


def two_rows(*names, outputs=1):
    """A bundle whose functions of these names each take any tables and write, to each of their `outputs` tables,
    the two rows id 0 and 1 with labels "row 0" and "row 1"."""
    rows = '[{"id": 0, "label": "row 0"}, {"id": 1, "label": "row 1"}]'
    value = rows if outputs <= 1 else "(" + ", ".join([rows] * outputs) + ")"
    source = "".join(f"def {name}(*tables):\n    return {value}\n\n\n" for name in names)
    return bundle({"functions.py": source})
