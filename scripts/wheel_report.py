"""Prints a repaired wheel's size and its native libraries, largest first:
the extension module and every library auditwheel bundled beside it.

    python scripts/wheel_report.py build/dist/orvikcompute-*.whl
"""
import sys
import zipfile
from pathlib import Path


def native_members(wheel: Path):
    with zipfile.ZipFile(wheel) as archive:
        members = [info for info in archive.infolist() if ".so" in Path(info.filename).name]
    return sorted(members, key=lambda info: info.file_size, reverse=True)


def main(paths):
    if not paths:
        sys.exit("usage: wheel_report.py WHEEL...")
    for name in paths:
        wheel = Path(name)
        print(f"{wheel.name}: {wheel.stat().st_size / 2**20:.2f} MiB")
        for info in native_members(wheel):
            bundled = ".libs/" in info.filename
            print(f"  {info.file_size / 2**20:7.2f} MiB  {info.filename}{'  (bundled)' if bundled else ''}")


if __name__ == "__main__":
    main(sys.argv[1:])
