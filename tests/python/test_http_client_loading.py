"""The HTTP client (libcurl) is a library of its own beside the module, loaded only when a call goes
online: import and offline calls never map it, and a client that cannot be loaded fails the request
in the report rather than passing it by. Every server here listens on 127.0.0.1."""
import json
import os
import shutil
import subprocess
import sys

import pytest

import quillmar_c2pa._native as native
from test_online import Server, linked_jpeg

PACKAGE = os.path.dirname(os.path.abspath(native.__file__))
CLIENT = "libquillmar_http.so"

# Run in a fresh interpreter: which libraries are mapped after import, after an offline call and
# after an online one, and the online report's network member.
PROBE = r"""
import json, sys
def mapped():
    with open("/proc/self/maps") as f:
        return sorted({l.split()[-1] for l in f if "libcurl" in l or "libquillmar_http" in l})
import quillmar_c2pa._native as n
seen = {"import": mapped()}
asset = open(sys.argv[1], "rb").read()
n.verify_bytes(asset, "image/jpeg", "{}")
seen["offline"] = mapped()
options = {"online": True, "online_allow_private_networks": True}
report = json.loads(n.verify_bytes(asset, "image/jpeg", json.dumps(options)))
seen["online"] = mapped()
seen["network"] = report["network"]
seen["state"] = report["validation_state"]
seen["module"] = n.__file__
print(json.dumps(seen))
"""


def probe(tmp_path, package_root, url, cwd=None, env_extra=None):
    asset = tmp_path / "linked.jpg"
    asset.write_bytes(linked_jpeg(url))
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLMAR_C2PA_")}
    env.update(PYTHONPATH=package_root, QUILLMAR_C2PA_TELEMETRY="off", **(env_extra or {}))
    out = subprocess.run([sys.executable, "-c", PROBE, str(asset)], capture_output=True, text=True, env=env,
                         cwd=cwd or tmp_path, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.fixture
def server():
    s = Server({})
    yield s
    s.close()


def test_the_client_is_loaded_at_the_first_request_and_works(tmp_path, server):
    seen = probe(tmp_path, os.path.dirname(PACKAGE), server.url("/store.c2pa"))
    assert seen["import"] == [] and seen["offline"] == []
    assert os.path.join(PACKAGE, CLIENT) in seen["online"]
    assert any("libcurl" in path for path in seen["online"])
    # The request reached the server through the loaded client.
    assert [r[:2] for r in server.seen] == [("GET", "/store.c2pa")]
    (request,) = seen["network"]["requests"]
    assert (request["outcome"], request["detail"]) == ("failed", "the server answered HTTP 404")


def test_a_missing_client_fails_the_request_and_none_from_elsewhere_is_taken(tmp_path, server):
    # The package without its client library, and a working copy of it planted where a search
    # would look: the working directory and LD_LIBRARY_PATH.
    bare = tmp_path / "bare"
    shutil.copytree(PACKAGE, bare / "quillmar_c2pa", ignore=shutil.ignore_patterns(CLIENT, "__pycache__"))
    planted = tmp_path / "planted"
    planted.mkdir()
    shutil.copy(os.path.join(PACKAGE, CLIENT), planted / CLIENT)
    seen = probe(tmp_path, str(bare), server.url("/store.c2pa"), cwd=planted,
                 env_extra={"LD_LIBRARY_PATH": str(planted)})
    assert seen["module"].startswith(str(bare))
    assert seen["online"] == []
    assert server.seen == []
    (request,) = seen["network"]["requests"]
    assert request["outcome"] == "failed"
    assert request["detail"].startswith("the HTTP client could not be loaded: ")
    assert str(bare / "quillmar_c2pa" / CLIENT) in request["detail"]
    assert seen["network"]["enabled"] is True
    # The remote store was not had: nothing about the asset is settled as valid.
    assert seen["state"] not in ("Valid", "Trusted")
