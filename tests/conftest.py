import sys
from pathlib import Path

# Load the native library before anything that bundles its own protobuf
# runtime (grpc_tools): under the sanitizers the other order aborts at start-up.
import orvikcompute._native  # noqa: F401

# The local stand-in services live beside the tests, not in the installed package.
_LOCAL = Path(__file__).resolve().parent.parent / "local"
if str(_LOCAL) not in sys.path:
    sys.path.insert(0, str(_LOCAL))
