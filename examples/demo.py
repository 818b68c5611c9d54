"""Runs every demonstration under examples/ in order against the local services.

Each entry is a script that starts the services it needs, drives one
capability end to end and prints what happened.
"""

import runpy
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "local"))

DEMOS: list[str] = [
    # Each capability adds its script here.
    "demo_remote_call.py",
    "demo_remote_call_auth.py",
    "demo_notebook.py",
    "demo_volume.py",
    "demo_volume_upload.py",
    "demo_volume_download.py",
    "demo_volume_cli.py",
]

if __name__ == "__main__":
    for name in DEMOS:
        print(f"==> {name}", flush=True)
        runpy.run_path(str(HERE / name), run_name="__main__")
