"""Runs inside the wheel's fresh virtualenv (as `python -c`, from a folder
outside the source tree): one operation named by argv[1], its arguments as
JSON in argv[2]; prints its answer as one JSON line."""
import json
import sys


def where(_):
    import importlib.util

    import _volume_native
    import orvikcompute._native as native

    return {
        "native": native.__file__,
        "volume_native": _volume_native.__file__,
        "extension": importlib.util.find_spec("orvikcompute._native").origin,
        "shared_classes": _volume_native.VolumeNativeClient is native.VolumeNativeClient,
        "sys_path": sys.path,
    }


def remote_call(args):
    # Python's own ssl module first: its OpenSSL and the extension's must not meet.
    import ssl  # noqa: F401

    from orvikcompute._native import RemoteCallClient

    client = RemoteCallClient(args["endpoint"])
    chunks = client.call_ipc(args["function"], bytes.fromhex(args["input"]))
    return {"chunks": [c.hex() for c in chunks]}


def purge_all(args):
    import ssl  # noqa: F401

    from orvikcompute._native import RemoteCallClient

    return {"purged": RemoteCallClient(args["endpoint"]).purge_all()}


def volume(args):
    from _volume_native import VolumeNativeClient

    client = VolumeNativeClient(args["base_url"], args["token"])
    client.create_volume("wheel")
    statuses = client.upload("wheel", [("hello.txt", b"hello from the wheel")], config={})
    files = client.list_files("wheel")["files"]
    return {
        "volumes": [v["name"] for v in client.list_volumes()["volumes"]],
        "results": [s["result"] for s in statuses],
        "files": sorted((f["path"], f["size"]) for f in files),
    }


def list_volumes(args):
    import ssl  # noqa: F401

    from _volume_native import VolumeNativeClient, VolumeRpcError

    try:
        return {"listed": VolumeNativeClient(args["base_url"], "token").list_volumes()}
    except VolumeRpcError as error:
        return {"error": list(error.args)}


def notebook(args):
    from orvikcompute._native import notebook_source_dependencies

    return {"selected": notebook_source_dependencies(args["cells"])}


if __name__ == "__main__":
    operation, arguments = sys.argv[1], json.loads(sys.argv[2])
    print(json.dumps(globals()[operation](arguments)))
