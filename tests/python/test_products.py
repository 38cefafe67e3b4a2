"""A newer Conforming Products List given in place of the built-in one: as a path or bytes to `verify`, as
the option `products`, and as `--products FILE` to the command; a list that does not read or does not match
the list's schema is a clear error, never a list quietly set aside."""

import json
import os
import subprocess
import sys

import pytest

import quillmar_c2pa
import quillmar_c2pa._native as native
from conftest import SHARED
from signer import sign_jpeg

LIST = os.path.join(SHARED, "conformance", "conforming-products-list.json")
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(native.__file__)))


def _record_text():
    with open(LIST, encoding="utf-8") as f:
        return json.load(f)[0]


def _with(change):
    record = _record_text()
    change(record)
    return json.dumps([record]).encode()


BAD_LISTS = [
    ("not-json", b"[{", "products list: not JSON"),
    ("an-object", b"{}", "products list: not an array of records"),
    ("status-outside-the-enum", _with(lambda r: r.update(status="fine")), "does not match its schema"),
    ("record-id-not-a-uuid", _with(lambda r: r.update(recordId="42")), "does not match its schema"),
    ("unknown-member", _with(lambda r: r.update(surprise=True)), "does not match its schema"),
    ("no-dn", _with(lambda r: r["product"].pop("DN")), "does not match its schema"),
    ("not-utf8", b"[\xff]", "a products list is JSON text in UTF-8"),
]


@pytest.fixture(scope="module")
def asset():
    return sign_jpeg("ES256").asset


@pytest.fixture(scope="module")
def lists(tmp_path_factory):
    d = tmp_path_factory.mktemp("products")
    for name, data, _ in BAD_LISTS:
        (d / (name + ".json")).write_bytes(data)
    return d


def test_a_newer_list_is_read_from_a_path_bytes_or_the_options(asset):
    with open(LIST, "rb") as f:
        data = f.read()
    plain = quillmar_c2pa.verify(asset, "image/jpeg").raw
    for given in ({"products": LIST}, {"products": data}, {"options": {"products": data.decode()}}):
        report = quillmar_c2pa.verify(asset, "image/jpeg", **given)
        assert report.raw["validation_state"] == plain["validation_state"], given.keys()


@pytest.mark.parametrize("name,data,message", BAD_LISTS, ids=[b[0] for b in BAD_LISTS])
def test_a_bad_list_is_invalid_trust_material(asset, lists, name, data, message):
    for given in (str(lists / (name + ".json")), data):
        with pytest.raises(quillmar_c2pa.InvalidTrustMaterial) as e:
            quillmar_c2pa.verify(asset, "image/jpeg", products=given)
        assert message in str(e.value)


def test_a_bad_list_in_the_options_is_refused_by_the_module(asset):
    # The module judges the text itself, whoever read it.
    with pytest.raises(quillmar_c2pa.InvalidTrustMaterial, match="products list: not an array"):
        native.verify_bytes(asset, "image/jpeg", json.dumps({"products": "{}"}))


def test_a_list_is_named_once(asset, tmp_path):
    with pytest.raises(quillmar_c2pa.InvalidArgument, match="products is given both"):
        quillmar_c2pa.verify(asset, "image/jpeg", products=LIST, options={"products": "[]"})
    with pytest.raises(quillmar_c2pa.InvalidTrustMaterial, match="cannot read products list"):
        quillmar_c2pa.verify(asset, "image/jpeg", products=str(tmp_path / "gone.json"))
    with pytest.raises(quillmar_c2pa.InvalidTrustMaterial, match="takes a file path or bytes"):
        quillmar_c2pa.verify(asset, "image/jpeg", products="[]")
    with pytest.raises(TypeError):
        quillmar_c2pa.verify(asset, "image/jpeg", products=42)


def _command(tmp_path, *args):
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT, QUILLMAR_C2PA_CONFIG_DIR=str(tmp_path / "config"))
    env.pop("QUILLMAR_C2PA_TELEMETRY", None)
    return subprocess.run([sys.executable, "-m", "quillmar_c2pa", *args], capture_output=True, text=True, env=env,
                          stdin=subprocess.DEVNULL, timeout=120)


def test_the_command_takes_a_list_and_exits_2_on_a_bad_one(asset, lists, tmp_path):
    path = tmp_path / "signed.jpg"
    path.write_bytes(asset)
    plain = _command(tmp_path, "verify", str(path), "-q")
    given = _command(tmp_path, "verify", str(path), "--products", LIST, "-q")
    assert (given.returncode, given.stderr) == (plain.returncode, plain.stderr)
    bad = _command(tmp_path, "verify", str(path), "--products", str(lists / "status-outside-the-enum.json"))
    assert (bad.returncode, bad.stdout) == (2, "")
    assert "does not match its schema" in bad.stderr
    gone = _command(tmp_path, "verify", str(path), "--products", str(tmp_path / "gone.json"))
    assert gone.returncode == 2 and "cannot read products list" in gone.stderr
    twice = _command(tmp_path, "verify", str(path), "--products", LIST, "--options", '{"products": "[]"}')
    assert twice.returncode == 2 and "--products and the options' \"products\" cannot both be given" in twice.stderr
