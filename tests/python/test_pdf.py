"""PDF documents signed by the test toolkit, through the module: the store as an
associated file, incremental updates and the history of their revisions."""

import json

import quillmar_c2pa._native as native
from pdf import base_pdf, embed_store, sign_pdf

MIME = "application/pdf"
MATCH = ["assertion.dataHash.match", "asset hash valid"]
MISMATCH = ["assertion.dataHash.mismatch", "asset hash mismatch"]


def verify(asset, signed=None):
    options = {"trust_pem": signed.trust_pem} if signed else {}
    return json.loads(native.verify_bytes(asset, MIME, json.dumps(options)))


def entries(report, which):
    active = report["manifest_report"]["validation_results"]["activeManifest"]
    return [[e["code"], e["explanation"]] for e in active[which]]


def history(report):
    return report["manifest_report"]["pdf_incremental_history"]


def without_history(manifest_report):
    """The manifest report as an earlier revision's entry gives it: no history, and no assessment, which runs
    for the whole file only."""
    out = {k: v for k, v in manifest_report.items() if k != "pdf_incremental_history"}
    out["manifests"] = {label: {k: v for k, v in m.items() if k not in ("signals", "conforming_product")}
                        for label, m in out["manifests"].items()}
    return out


def test_one_revision_verifies_and_its_history_is_the_report():
    signed = sign_pdf()
    report = verify(signed.asset, signed)
    assert report["present"] is True
    assert report["validation_state"] == "Trusted"
    assert report["hard_binding"] == "match"
    assert MATCH in entries(report, "success")
    assert report["manifest_report"]["active_manifest"] == signed.label
    [entry] = history(report)
    assert list(entry) == ["section_index", "section_end", "validation_state", "report"]
    assert entry["section_index"] == 0 and entry["section_end"] == len(signed.asset)
    assert entry["validation_state"] == "Trusted"
    assert entry["report"] == without_history(report["manifest_report"])


def test_changed_body_byte_breaks_the_binding():
    signed = sign_pdf()
    asset = bytearray(signed.asset)
    at = asset.index(b"(Hello)") + 1
    asset[at] ^= 0x20
    report = verify(bytes(asset), signed)
    assert MISMATCH in entries(report, "failure")
    assert report["hard_binding"] == "mismatch"
    assert report["integrity"] == "invalid"


def test_two_revisions_each_with_a_store():
    first = sign_pdf()
    update = first.writer.copy()
    update.stream(4, b"", b"BT /F1 12 Tf 10 50 Td (Hello again) Tj ET\n")
    second = sign_pdf(update, keep=[first.filespec], pki=first.pki, carry=first.store)
    assert second.asset.startswith(first.asset)
    report = verify(second.asset, second)
    assert report["validation_state"] == "Trusted"
    assert MATCH in entries(report, "success")
    assert report["manifest_report"]["active_manifest"] == second.label

    old, new = history(report)
    assert (old["section_index"], old["section_end"]) == (0, len(first.asset))
    assert (new["section_index"], new["section_end"]) == (1, len(second.asset))
    # The older entry is a validation of the file cut at its end: only its own store is there.
    assert old["validation_state"] == "Trusted"
    assert old["report"]["active_manifest"] == first.label
    assert "pdf_incremental_history" not in old["report"]
    assert old["report"] == without_history(verify(first.asset, first)["manifest_report"])
    assert new["report"] == without_history(report["manifest_report"])


def test_update_without_a_store_keeps_the_signed_revision():
    first = sign_pdf()
    update = first.writer.copy()
    update.stream(4, b"", b"BT (edited) Tj ET\n")
    update.catalog([first.filespec])
    update.close()
    report = verify(update.bytes, first)
    # The first store is still the active one, and the edit is outside its binding.
    assert report["manifest_report"]["active_manifest"] == first.label
    assert MISMATCH in entries(report, "failure")
    [entry] = history(report)
    assert entry["section_end"] == len(first.asset)
    assert entry["validation_state"] == "Trusted"


def test_problem_of_an_older_revision_is_a_finding_of_its_entry():
    # The first revision declares a compressed store, which is not read; the
    # update signs a store of its own and its catalog still lists the old one.
    w = base_pdf()
    fs, _ = embed_store(w, b"\x78\x9c" + b"\0" * 40, entries=b"/Type /EmbeddedFile /Filter /FlateDecode")
    end0 = len(w.out)
    second = sign_pdf(w, keep=[fs])
    report = verify(second.asset, second)
    assert report["validation_state"] == "Trusted"
    assert MATCH in entries(report, "success")
    old, new = history(report)
    assert old == {
        "section_index": 0,
        "section_end": end0,
        "validation_state": "Invalid",
        "validation_status": [{
            "code": "manifest.inaccessible",
            "url": "self#jumbf",
            "explanation": "compressed (filtered) C2PA manifest stream is not supported",
        }],
    }
    assert new["section_index"] == 1
    failures = report["manifest_report"]["validation_results"]["activeManifest"]["failure"]
    assert all(e["code"] != "manifest.inaccessible" for e in failures)


def test_pdf_without_credentials_is_not_present():
    w = base_pdf()
    w.close()
    report = verify(w.bytes)
    assert report["present"] is False
    assert report["manifest_report"]["validation_status"] == []
    assert "pdf_incremental_history" not in report["manifest_report"]


def test_hostile_documents_give_reports():
    signed = sign_pdf()
    at, length = signed.store_range
    cases = {
        # The store stream's /Length runs past the end of the file.
        "long stream": signed.asset.replace(b"/Length %d >>" % length, b"/Length %d >>" % (length + 10**9), 1),
        # The file cut inside the store.
        "cut": signed.asset[:at + 100],
        # A /Prev that names its own table.
        "prev loop": signed.asset.replace(b"/Root 1 0 R >>", b"/Prev %d >>" % signed.writer.prev),
        # The catalog names an object far beyond the file.
        "far object": signed.asset.replace(b"/AF [%d 0 R]" % signed.filespec, b"/AF [99999999999 0 R]"),
    }
    for name, asset in cases.items():
        report = verify(asset, signed)
        assert report["integrity"] == "invalid" or report["present"] is False, name
        assert report["validation_state"] != "Trusted", name
