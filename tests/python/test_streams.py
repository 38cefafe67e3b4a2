import json

import pytest

import bmff
import quillmar_c2pa._native as native
import stream

MIME = "video/mp4"


def per_segment(s, encapsulation="fMP4", **options):
    return json.loads(native.verify_stream_bytes(s.init, s.segments, MIME, encapsulation, "per-segment",
                                                 s.options(**options)))


def segment_info(s, **options):
    return json.loads(native.verify_stream_bytes(s.init, s.segments, MIME, "fMP4", "verifiable-segment-info",
                                                 s.options(**options)))


def failures(report):
    return [(e["code"], e.get("url"), e["explanation"]) for e in report["validation_results"]["failure"]]


@pytest.fixture(scope="module")
def chain():
    return stream.per_segment_stream(3)


def test_signed_per_segment_stream_is_a_valid_chain(chain):
    report = per_segment(chain)
    assert report["chain_failures"] == []
    assert report["chain_valid"] is True
    assert report["integrity"] == "valid"
    assert report["stream"] is None
    assert [r["sequence_number"] for r in report["segments"]] == [0, 1, 2, 3]
    labels = [s.label for s in chain.signed]
    assert [r["manifest_label"] for r in report["segments"]] == labels
    assert [r["previous_manifest_label"] for r in report["segments"]] == [None] + labels[:-1]
    assert all(r["report"]["integrity"] == "valid" for r in report["segments"])
    # A segment's store holds only its predecessor: the older manifests the predecessor links are absent by right.
    assert not any("ingredient_failure" in r["report"]["manifest_report"]["provenance_verdict"]
                   for r in report["segments"])


def test_tampered_segment_breaks_its_own_binding(chain):
    data = bytearray(chain.segments[1])
    data[-1] ^= 1  # an mdat byte
    s = stream.Stream(chain.init, [chain.segments[0], bytes(data), chain.segments[2]], chain.pki)
    report = per_segment(s)
    assert report["chain_valid"] is False
    assert "segment 2: standalone validation state is Invalid" in report["chain_failures"]
    assert report["segments"][2]["report"]["integrity"] == "invalid"
    assert report["integrity"] == "invalid"


def test_segments_read_in_place_or_copied_give_one_report(chain):
    def report(init, segments):
        text = native.verify_stream_bytes(init, segments, MIME, "fMP4", "per-segment", chain.options())
        return json.loads(text.replace(json.loads(text)["segments"][0]["report"]["trust"]["validation_time"], "T"))

    as_bytes = report(chain.init, chain.segments)
    mixed = [bytearray(chain.segments[0]), memoryview(chain.segments[1]), chain.segments[2]]
    assert report(bytearray(chain.init), tuple(mixed)) == as_bytes
    assert as_bytes["chain_valid"] is True


@pytest.mark.parametrize("name, pick, declared", [("gap", 2, 3), ("repeat", 0, 1)])
def test_gap_and_repeat_are_chain_failures(chain, name, pick, declared):
    s = stream.Stream(chain.init, [chain.segments[0], chain.segments[pick]], chain.pki)
    report = per_segment(s)
    previous = chain.signed[pick].label
    assert report["chain_failures"] == [
        f"segment 2: unexpected sequence discontinuity, declares sequenceNumber {declared}, expected 2",
        "segment 2: declared live-video sequence or stream does not follow the preceding segment",
        f'segment 2: previousManifestId "{previous}" does not name the preceding manifest '
        f'"{chain.signed[1].label}"',
        "segment 2: ingredient activeManifest hash does not match the preceding segment's manifest"]
    assert report["chain_valid"] is False
    # The findings of the continuity check land in that segment's own report too.
    assert report["segments"][2]["report"]["integrity"] == "invalid"
    assert report["integrity"] == "invalid"


def test_seek_restarts_the_count_but_needs_a_link():
    signer = stream.PerSegmentSigner()
    init = signer.sign(0)
    first = signer.sign(1, init)
    # After a seek the player joins at sequence 40, whose predecessor it never saw.
    unseen = signer.sign(39, first)
    joined = signer.sign(40, unseen)
    after = signer.sign(41, joined)
    s = stream.Stream(init.data, [first.data, joined.data, after.data], signer.pki, seek_positions=[1])
    report = per_segment(s)
    # The sequence restarts freely; the manifest-ID continuity and the
    # ingredient hash are not compared across the seek.
    assert report["chain_failures"] == []
    assert report["integrity"] == "valid"
    # The same segments without the seek are broken.
    s.seek_positions = []
    assert per_segment(s)["chain_valid"] is False


def test_init_segment_alone_proves_nothing(chain):
    report = per_segment(stream.Stream(chain.init, [], chain.pki))
    assert report["chain_failures"] == ["stream carries no media segments"]
    assert report["chain_valid"] is False
    assert report["integrity"] == "invalid"


def test_declared_encapsulation_must_match(chain):
    # The segments carry CMAF brands too, but their identities declare fMP4.
    report = per_segment(chain, encapsulation="CMAF")
    assert report["encapsulation"] == "CMAF"
    assert [f for f in report["chain_failures"] if "encapsulation" in f] == [
        f'segment {i}: declares encapsulation "fMP4", verified as CMAF' for i in range(4)]


def test_segment_without_the_encapsulation_brand_fails_the_call(chain):
    bare = stream.styp(b"isom", (b"isom",)) + chain.segments[0][len(stream.ftyp(b"msdh", (b"msdh", b"msix", b"cmfs", b"iso6"))):]
    with pytest.raises(ValueError) as err:
        per_segment(stream.Stream(chain.init, [chain.segments[0], bare], chain.pki))
    assert str(err.value) == ("verification_error: verification failed: stream verification failed: fMP4 segment 1: "
                              "unsupported Bmff variant: stream media segment declares no fragmented-MP4 brand")


# ---- verifiable-segment-info ----

@pytest.fixture(scope="module")
def live():
    return stream.session_key_stream(3)


def test_session_key_stream_verifies(live):
    report = segment_info(live)
    assert report["segments"] == [] and report["chain_failures"] == [] and report["chain_valid"] is None
    assert failures(report["stream"]) == []
    assert report["integrity"] == report["stream"]["integrity"] == "valid"


def test_segment_signed_outside_the_session_keys(live):
    stranger = stream.session_key(kid=live.key.kid)  # same kid, another key
    stranger.key = stream.session_key("ES256", b"elsewhere").key
    s = stream.SegmentInfoStream(live.init, [live.segments[0], live.media_segment(2, key=stranger)], live.pki,
                                 live.key, live.label, live.created_at)
    assert failures(segment_info(s)["stream"]) == [
        ("livevideo.segment.invalid", "self#segment=2", "no emsg box carried valid signed segment information")]


def test_segment_outside_the_keys_window(live):
    early = int(live.created_at.timestamp()) - 10
    late = int(live.created_at.timestamp()) + 3600 + 10
    s = stream.SegmentInfoStream(live.init, [live.media_segment(1, iat=early), live.media_segment(2, iat=late)],
                                 live.pki, live.key, live.label, live.created_at)
    assert [f[1:] for f in failures(segment_info(s)["stream"])] == [
        ("self#segment=1", "no emsg box carried valid signed segment information"),
        ("self#segment=2", "no emsg box carried valid signed segment information")]


def test_segment_below_the_lowest_sequence_number():
    s = stream.session_key_stream(1, seqs=[4], min_sequence=5)
    s.seek_positions = [0]
    got = failures(segment_info(s)["stream"])
    assert got == [("livevideo.segment.invalid", "self#segment=1",
                    "no emsg box carried valid signed segment information")]


def test_signed_sequence_gap_and_tampered_segment(live):
    tampered = bytearray(live.segments[2])
    tampered[-1] ^= 1
    s = stream.SegmentInfoStream(live.init, [live.segments[0], live.media_segment(3), bytes(tampered)], live.pki,
                                 live.key, live.label, live.created_at)
    assert [f[1:] for f in failures(segment_info(s)["stream"])] == [
        ("self#segment=2", "unexpected sequence discontinuity: signed sequenceNumber 3 does not follow 2"),
        ("self#segment=3", "no emsg box carried valid signed segment information")]


def test_undeclared_session_keys_fall_back_to_fragments():
    s = stream.session_key_stream(2, declare_keys=False)
    report = segment_info(s)
    assert report["stream"] is not None
    assert report["integrity"] == "invalid"
    assert any(f[0] == "livevideo.segment.invalid" and "were not bound" in f[2] for f in failures(report["stream"]))


def test_dash_segments_bound_by_fragment_trees():
    # No session keys: the media segments are the init segment's fragments,
    # led by styp as a packager writes them, each leaf with its boxes' offsets.
    signed = bmff.sign_fragmented(3, lead_styp=True)

    def run(segments):
        return json.loads(native.verify_stream_bytes(signed.init, segments, MIME, "fMP4", "verifiable-segment-info",
                                                     json.dumps({"trust_pem": signed.trust_pem})))

    report = run(signed.fragments)
    assert ("assertion.bmffHash.match", "merkle initHash and 3 fragment merkle leaf hash(es) valid") in [
        (e["code"], e["explanation"]) for e in report["stream"]["validation_results"]["success"]]
    assert failures(report["stream"]) == []
    assert report["integrity"] == "valid"
    tampered = list(signed.fragments)
    tampered[2] = tampered[2][:-1] + bytes([tampered[2][-1] ^ 1])
    report = run(tampered)
    assert [f[2] for f in failures(report["stream"])] == ["fragment 2: merkle leaf does not derive the stored row hash"]
    assert report["integrity"] == "invalid"


def test_init_manifest_that_fails_validation(live):
    # The init segment's own binding breaks: its keys may still be read, but the stream says why it is not valid.
    init = bytearray(live.init)
    init[-1] ^= 1
    s = stream.SegmentInfoStream(bytes(init), live.segments, live.pki, live.key, live.label, live.created_at)
    report = segment_info(s)
    assert ("livevideo.manifest.invalid", f"self#jumbf=/c2pa/{live.label}",
            "segment manifest failed C2PA validation") in failures(report["stream"])
    assert report["integrity"] == "invalid"
