import sys
from pathlib import Path

# The local stand-in services live beside the tests, not in the installed package.
_LOCAL = Path(__file__).resolve().parent.parent / "local"
if str(_LOCAL) not in sys.path:
    sys.path.insert(0, str(_LOCAL))
