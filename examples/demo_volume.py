"""Volumes: create a volume on the local volume service, list volumes and
refs, fork a ref, and show the engine's own log records through Python's
logging."""

import logging
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "local"))

from _volume_native import VolumeNativeClient, VolumeRpcError, configure_volume_client_logging  # noqa: E402
from orvik_local.volume_service import start_volume_service  # noqa: E402


def main() -> None:
    logging.basicConfig(level=logging.DEBUG, format="  [%(name)s %(levelname)s] %(message)s", stream=sys.stdout)
    installed = configure_volume_client_logging("debug")
    print(f"engine logging bridge installed: {installed}")

    with start_volume_service() as service:
        client = VolumeNativeClient(service.base_url, service.token, env_id="demo-env")

        volume = client.create_volume("demo-volume", volume_type="source_code")["volume"]
        print(f"created volume {volume['name']!r} id={volume['volume_id']} default ref={volume['ref']!r}")

        tip = client.get_volume("demo-volume")["version"]
        print(f"tip version {tip['version_id']} (sequence {tip['sequence_number']})")

        client.create_ref("demo-volume", "experiment", tip["version_id"])
        print("volumes:", [v["name"] for v in client.list_volumes()["volumes"]])
        for ref in client.list_refs("demo-volume"):
            print(f"ref {ref['name']!r} -> version {ref['version_id']} parent={ref['parent_version_id']}")

        # A service that is briefly unavailable: the client retries by itself
        # and the retry shows up as a warning record.
        service.fail_next("ListVolumes", 1, code="unavailable", message="warming up")
        print("after one unavailable answer:", len(client.list_volumes()["volumes"]), "volume(s)")

        try:
            client.create_volume("demo-volume")
        except VolumeRpcError as error:
            code, message = error.args
            print(f"creating it again fails: code={code!r} message={message!r}")

        client.delete_ref("demo-volume", "experiment")
        client.delete_volume("demo-volume")
        print("volumes after delete:", client.list_volumes()["volumes"])
    configure_volume_client_logging("off")


if __name__ == "__main__":
    main()
