"""The repaired wheel (make wheel), installed into a fresh virtualenv outside
the source tree, is self-contained: auditwheel gives it a manylinux tag,
every library the extension needs beyond that policy comes from the wheel
itself, and the modules work against the local services from there.

Runs with ORVIK_WHEEL naming the wheel (make test-wheel); skipped otherwise,
since building the wheel takes minutes."""
import json
import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

WHEEL = os.environ.get("ORVIK_WHEEL")
pytestmark = pytest.mark.skipif(not WHEEL, reason="needs ORVIK_WHEEL=<repaired wheel> (make test-wheel)")

_LOCAL = Path(__file__).resolve().parents[2] / "local"
if str(_LOCAL) not in sys.path:
    sys.path.insert(0, str(_LOCAL))

CLIENT = (Path(__file__).parent / "wheel_client.py").read_text()


class Venv:
    def __init__(self, root: Path):
        self.root = root
        self.python = root / "bin" / "python"
        self.workdir = root / "work"
        self.workdir.mkdir()

    def run(self, operation, env=None, **arguments):
        """Runs one operation of wheel_client.py in the virtualenv, with an
        environment that names nothing of the source tree or the dev venv."""
        clean = {k: v for k, v in os.environ.items()
                 if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "LD_LIBRARY_PATH", "LD_PRELOAD")}
        clean.update(env or {})
        done = subprocess.run([str(self.python), "-c", CLIENT, operation, json.dumps(arguments)],
                              cwd=self.workdir, env=clean, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, f"{operation} failed:\n{done.stderr}"
        return json.loads(done.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def wheel():
    path = Path(WHEEL)
    assert path.is_file(), f"no wheel at {path}"
    return path


@pytest.fixture(scope="module")
def venv(wheel, tmp_path_factory):
    root = tmp_path_factory.mktemp("wheel-venv")
    assert not root.resolve().is_relative_to(Path(__file__).resolve().parents[2])
    base = getattr(sys, "_base_executable", sys.executable)
    subprocess.run([base, "-m", "venv", str(root)], check=True, timeout=180)
    subprocess.run([str(root / "bin" / "python"), "-m", "pip", "install", "-q", "--no-index", "--no-deps",
                    "--disable-pip-version-check", str(wheel)], check=True, timeout=180)
    return Venv(root)


def wheel_platform_tag(wheel: Path) -> str:
    return wheel.stem.split("-")[-1]


def test_auditwheel_reports_the_manylinux_tag(wheel):
    tag = wheel_platform_tag(wheel)
    assert re.fullmatch(r"manylinux_2_\d+_x86_64", tag), tag
    shown = subprocess.run([sys.executable, "-m", "auditwheel", "show", str(wheel)],
                           capture_output=True, text=True, timeout=120, check=True).stdout
    found = re.search(r'consistent\s+with\s+the\s+following\s+platform\s+tag:\s+"([^"]+)"', shown)
    assert found, shown
    assert found.group(1) == tag
    # Never newer than the glibc it was built against.
    glibc = tuple(int(x) for x in os.confstr("CS_GNU_LIBC_VERSION").split()[1].split("."))
    assert tuple(int(x) for x in tag.split("_")[1:3]) <= glibc


def policy_libraries(tag: str) -> set[str]:
    """The libraries the manylinux policy lets a wheel take from the system."""
    import auditwheel

    policies = json.loads((Path(auditwheel.__file__).parent / "policy" / "manylinux-policy.json").read_text())
    name = tag.removesuffix("_x86_64")
    [policy] = [p for p in policies if p["name"] == name]
    return set(policy["lib_whitelist"])


def resolved_libraries(extension: str) -> dict[str, str]:
    """soname -> path, as the dynamic loader resolves the extension's libraries."""
    out = subprocess.run(["ldd", extension], capture_output=True, text=True, timeout=60, check=True).stdout
    resolved = {}
    for line in out.splitlines():
        # The vDSO and the program interpreter have no "=>": they belong to glibc.
        if "=>" not in line:
            continue
        name, target = (part.strip() for part in line.split("=>", 1))
        resolved[name] = target.split(" (")[0].strip()
    return resolved


def test_libraries_beyond_the_policy_come_from_the_wheel(wheel, venv):
    placed = venv.run("where")
    extension = Path(placed["extension"])
    libs = extension.parent.parent / "orvikcompute.libs"
    resolved = resolved_libraries(str(extension))
    assert "not found" not in resolved.values(), resolved
    allowed = policy_libraries(wheel_platform_tag(wheel))
    outside = {name: path for name, path in resolved.items() if name not in allowed}
    foreign = {name: path for name, path in outside.items() if Path(path).resolve().parent != libs.resolve()}
    assert foreign == {}, f"taken from the system: {foreign}"
    # Everything auditwheel bundled is what the loader uses, and it is stripped.
    bundled = {p.name for p in libs.iterdir()} if libs.is_dir() else set()
    assert bundled == {Path(path).name for path in outside.values()}
    for name in bundled:
        sections = subprocess.run(["readelf", "-S", str(libs / name)], capture_output=True, text=True,
                                  timeout=60, check=True).stdout
        assert ".debug_info" not in sections and ".symtab" not in sections, name
    with zipfile.ZipFile(wheel) as archive:
        members = [n for n in archive.namelist() if n.startswith("orvikcompute.libs/") and not n.endswith("/")]
    assert {Path(n).name for n in members} == bundled


def test_both_modules_import_from_the_virtualenv(venv):
    placed = venv.run("where")
    site = venv.root.resolve()
    for key in ("native", "volume_native", "extension"):
        assert Path(placed[key]).resolve().is_relative_to(site), placed
    assert placed["shared_classes"] is True
    source_tree = str(Path(__file__).resolve().parents[2])
    assert not [p for p in placed["sys_path"] if p.startswith(source_tree)]


def test_notebook_selection(venv):
    cells = ["import os", "a = 1", "b = os.sep", "print(a)"]
    assert venv.run("notebook", cells=cells) == {"selected": [1, 3]}


def test_remote_call(venv):
    from orvik_local.runtime_service import ipc_to_table, start_runtime_service, table_to_ipc
    import pyarrow as pa

    table = pa.table({"a": [1, 2, 3]})
    with start_runtime_service() as service:
        answer = venv.run("remote_call", endpoint=service.endpoint, function="add_one",
                          input=table_to_ipc(table).hex())
    [chunk] = answer["chunks"]
    assert ipc_to_table(bytes.fromhex(chunk)).column("a").to_pylist() == [2, 3, 4]


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for localhost and 127.0.0.1: (key, cert) paths."""
    if shutil.which("openssl") is None:
        pytest.skip("needs the openssl command")
    folder = tmp_path_factory.mktemp("tls")
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                    "-out", str(cert), "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    return key, cert


@pytest.fixture(scope="module")
def tls_server(certificate):
    """A gRPC server over TLS answering PurgeQueue; yields (port, path of the certificate)."""
    from concurrent import futures

    import grpc
    from orvik_local import protos

    key, cert = certificate
    runtime_pb2 = protos.load("orvik/runtime/v1/runtime_pb2")
    answer = runtime_pb2.PurgeQueueResponse(items_removed_by_function={"f": 3}).SerializeToString()

    class Handler(grpc.GenericRpcHandler):
        def service(self, details):
            return grpc.unary_unary_rpc_method_handler(lambda request, context: answer)

    server = grpc.server(futures.ThreadPoolExecutor(2), handlers=[Handler()])
    port = server.add_secure_port("127.0.0.1:0", grpc.ssl_server_credentials([(key.read_bytes(), cert.read_bytes())]))
    server.start()
    try:
        yield port, str(cert)
    finally:
        server.stop(0)


def test_remote_call_over_tls_with_the_linked_openssl(venv, tls_server, tmp_path):
    port, cert = tls_server
    endpoint = f"https://127.0.0.1:{port}"
    assert venv.run("purge_all", env={"SSL_CERT_FILE": cert}, endpoint=endpoint) == {"purged": {"f": 3}}
    # Without the certificate among the roots, the handshake must fail.
    empty = tmp_path / "no-roots.pem"
    empty.write_text("")
    with pytest.raises(AssertionError, match="RemoteCallTransportError"):
        venv.run("purge_all", env={"SSL_CERT_FILE": str(empty), "SSL_CERT_DIR": str(tmp_path)}, endpoint=endpoint)


@pytest.fixture(scope="module")
def https_server(certificate):
    """An HTTPS server answering every POST with an empty protobuf message
    (an empty volume listing); yields its base URL."""
    import http.server
    import ssl
    import threading

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("content-length", 0)))
            self.send_response(200)
            self.send_header("content-type", "application/proto")
            self.send_header("content-length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    key, cert = certificate
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"https://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()


def test_volume_call_over_https_with_the_bundled_curl(venv, https_server, certificate, tmp_path):
    _, cert = certificate
    # The bundled curl takes its roots where OpenSSL looks by default, so
    # SSL_CERT_FILE reaches it as it reaches the gRPC channel.
    answer = venv.run("list_volumes", env={"SSL_CERT_FILE": str(cert)}, base_url=https_server)
    assert answer == {"listed": {"volumes": [], "next_cursor": ""}}
    empty = tmp_path / "no-roots.pem"
    empty.write_text("")
    refused = venv.run("list_volumes", env={"SSL_CERT_FILE": str(empty), "SSL_CERT_DIR": str(tmp_path)},
                       base_url=https_server)
    assert refused["error"][0] == "transport", refused


def test_volume_upload_and_listing(venv):
    from orvik_local.volume_service import start_volume_platform

    with start_volume_platform() as platform:
        answer = venv.run("volume", base_url=platform.base_url, token=platform.token)
    assert answer == {"volumes": ["wheel"], "results": ["committed"],
                      "files": [["hello.txt", len(b"hello from the wheel")]]}
