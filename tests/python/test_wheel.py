"""The wheel handed to another machine (scripts/wheel.sh): manylinux by auditwheel's own account,
carrying every shared library it needs outside the policy (libcurl's included, for the HTTP client
loaded at the first request), and working from a fresh virtual environment in a folder that cannot
see the build tree. The wheel is named by QUILLMAR_WHEEL; scripts/test.sh --full builds and names it."""
import json
import os
import re
import shutil
import subprocess
import sys
import zipfile

import pytest

from conftest import SAMPLES
from test_online import Server, linked_jpeg

WHEEL = os.environ.get("QUILLMAR_WHEEL", "")
pytestmark = pytest.mark.skipif(not WHEEL, reason="no wheel named by QUILLMAR_WHEEL: scripts/wheel.sh builds one, "
                                                  "and scripts/test.sh --full builds and tests it")
AUDITWHEEL = os.path.join(os.path.dirname(sys.executable), "auditwheel")
CLEAN_ENV_DROPS = ("PYTHONPATH", "PYTHONHOME", "LD_LIBRARY_PATH", "LD_PRELOAD", "VIRTUAL_ENV")


def test_auditwheel_finds_it_consistent_with_a_manylinux_tag():
    name = os.path.basename(WHEEL)
    assert re.fullmatch(r"quillmar_c2pa-[^-]+-cp39-abi3-manylinux_2_\d+_x86_64(\.manylinux\S+)?\.whl", name), name
    out = subprocess.run([AUDITWHEEL, "show", WHEEL], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    text = " ".join(out.stdout.split())
    tag = re.search(r'is consistent with the following platform tag: "(manylinux_2_\d+_x86_64)"', text)
    assert tag, text
    assert tag.group(1) in name


def test_it_carries_the_http_client_and_the_libraries_it_needs():
    with zipfile.ZipFile(WHEEL) as z:
        names = z.namelist()
    assert "quillmar_c2pa/libquillmar_http.so" in names
    grafted = [os.path.basename(n) for n in names if n.startswith("quillmar_c2pa.libs/")]
    # auditwheel grafted libcurl for the client library, and OpenSSL, which module and client share.
    for lib in ("libcurl", "libssl", "libcrypto", "libbrotlidec", "libutf8proc"):
        assert any(g.startswith(lib + "-") for g in grafted), (lib, grafted)
    assert len([g for g in grafted if g.startswith("libcrypto-")]) == 1, grafted


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The wheel in a fresh virtual environment, with a clean folder to run in."""
    root = tmp_path_factory.mktemp("wheel")
    venv = root / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
    out = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "-q", "--disable-pip-version-check",
                          "--no-index", WHEEL], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    clean = root / "clean"
    clean.mkdir()
    for name in ("signed.jpg", "sample-root.pem"):
        shutil.copy(os.path.join(SAMPLES, name), clean / name)
    env = {k: v for k, v in os.environ.items() if k not in CLEAN_ENV_DROPS and not k.startswith("QUILLMAR_C2PA_")}
    env.update(QUILLMAR_C2PA_TELEMETRY="off", QUILLMAR_C2PA_CONFIG_DIR=str(root / "config"))
    return venv, clean, env


def run(installed, *args):
    venv, clean, env = installed
    out = subprocess.run(args, capture_output=True, text=True, cwd=clean, env=env, timeout=300)
    return out


def test_from_a_clean_folder_it_imports_and_verifies_the_sample(installed):
    venv, clean, _ = installed
    out = run(installed, str(venv / "bin" / "python"), "-I", "-c",
              "import quillmar_c2pa, json; print(json.dumps([quillmar_c2pa.__file__, quillmar_c2pa.__version__]))")
    assert out.returncode == 0, out.stderr
    path, _version = json.loads(out.stdout)
    assert path.startswith(str(venv))
    out = run(installed, str(venv / "bin" / "quillmar-c2pa"), "verify", "signed.jpg", "--trust", "sample-root.pem",
              "--json")
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout)["validation_state"] == "Trusted"


def policy_libraries(wheel):
    """What the wheel's manylinux tag lets it take from the system, as auditwheel's own policy lists it."""
    import auditwheel
    tag = re.search(r"(manylinux_2_\d+)_x86_64", os.path.basename(wheel)).group(1)
    with open(os.path.join(os.path.dirname(auditwheel.__file__), "policy", "manylinux-policy.json")) as f:
        (policy,) = [p for p in json.load(f) if p["name"] == tag]
    return set(policy["lib_whitelist"])


def test_every_library_it_loads_is_its_own_or_one_the_policy_allows(installed):
    venv, _, _ = installed
    allowed = policy_libraries(WHEEL)
    assert "libcurl.so.4" not in allowed and "libcrypto.so.3" not in allowed
    (package,) = venv.glob("lib/python*/site-packages/quillmar_c2pa")
    grafted = package.parent / "quillmar_c2pa.libs"
    objects = sorted(package.glob("*.so")) + sorted(grafted.glob("*.so*"))
    assert {p.name for p in objects} >= {"libquillmar_http.so"}
    for obj in objects:
        out = run(installed, "ldd", str(obj))
        assert out.returncode == 0, (obj, out.stderr)
        for line in out.stdout.splitlines():
            m = re.match(r"\s*(\S+)(?: => (\S+))?", line)
            name, where = m.group(1), m.group(2)
            if name.startswith(("linux-vdso", "/lib64/ld-linux")) or "ld-linux" in name:
                continue
            assert where and where != "not", (obj.name, line)
            own = os.path.realpath(where).startswith(os.path.realpath(grafted) + os.sep)
            assert own or name in allowed, (obj.name, line)


def test_the_installed_http_client_loads_and_reaches_a_server(installed):
    venv, clean, _ = installed
    server = Server({})
    try:
        (clean / "linked.jpg").write_bytes(linked_jpeg(server.url("/store.c2pa")))
        script = ("import json, quillmar_c2pa._native as n; "
                  "print(n.verify_bytes(open('linked.jpg', 'rb').read(), 'image/jpeg', "
                  "json.dumps({'online': True, 'online_allow_private_networks': True})))")
        out = run(installed, str(venv / "bin" / "python"), "-I", "-c", script)
    finally:
        server.close()
    assert out.returncode == 0, out.stderr
    (request,) = json.loads(out.stdout)["network"]["requests"]
    assert (request["outcome"], request["detail"]) == ("failed", "the server answered HTTP 404")
    assert [r[:2] for r in server.seen] == [("GET", "/store.c2pa")]
