"""Live streams for tests: ISO BMFF initialisation and media segments, signed
per segment (each segment with its own manifest, chained to its predecessor)
or with session keys (verifiable-segment-info: the init manifest delivers
COSE_Keys and every media segment carries signed segment information in an
``emsg`` box).

    import stream
    s = stream.per_segment_stream(3)
    native.verify_stream_bytes(s.init, s.segments, "video/mp4", "fMP4", "per-segment", s.options())

    v = stream.session_key_stream(3)
    native.verify_stream_bytes(v.init, v.segments, "video/mp4", "fMP4", "verifiable-segment-info", v.options())

Per-segment: ``per_segment_stream(n, seqs=None, stream_id="stream-1",
encapsulation="fMP4", pki=None, lead=b"ftyp")`` signs the init segment and
``n`` media segments. Each manifest carries ``com.quillmar.livevideo.segment``
(sequence number, stream id, manifest-ID continuity) and, from the first
media segment on, a ``c2pa.ingredient.v3`` parentOf ingredient whose
activeManifest is the preceding segment's manifest, carried as the first
manifest of the segment's store. ``seqs`` overrides the declared sequence
numbers (init first). The segments are bound by a data hash that leaves out
the C2PA uuid box. Build single pieces with ``PerSegmentSigner``.

Session keys: ``session_key_stream(n, seqs=None, min_sequence=0,
validity=3600, created_at=None)`` gives an init segment whose manifest
delivers one session key and ``n`` media segments signed with it;
``SessionKeyStream.media_segment(seq, key=None, iat=None)`` makes more
(another key, a signing time). ``session_key(alg, kid)`` makes a key.

Boxes: ``box(type, payload)``, ``ftyp(major, compatible)``,
``c2pa_uuid_box(store)``, ``emsg(message, scheme, value, version)``,
``media_boxes(fill)``; ``segment_digest(segment, exclusions)`` is the
live-segment BMFF hash (each kept top-level box as its 8-byte offset then
its bytes).
"""

import datetime
import hashlib
import json
import struct
from dataclasses import dataclass, field

import cbor2
from cryptography.hazmat.primitives.asymmetric import ec, ed25519

import cose
import jumbf
from claims import ClaimBuilder, created_actions, data_hash
from pki import ALGORITHMS, make_pki

C2PA_UUID = bytes.fromhex("d8fec3d61b0e483c92975828877ec481")
SEGMENT_INFO_SCHEME = "urn:c2pa:verifiable-segment-info"
IDENTITY_LABEL = "com.quillmar.livevideo.segment"


# ---- boxes ----

def box(box_type: bytes, payload: bytes) -> bytes:
    return struct.pack(">I", 8 + len(payload)) + box_type + payload


def ftyp(major=b"iso6", compatible=(b"iso6", b"cmfc", b"dash"), box_type=b"ftyp") -> bytes:
    return box(box_type, major + b"\0\0\0\0" + b"".join(compatible))


def styp(major=b"msdh", compatible=(b"msdh", b"msix", b"cmfs")) -> bytes:
    return ftyp(major, compatible, box_type=b"styp")


def c2pa_uuid_box(store: bytes, purpose=b"manifest") -> bytes:
    """The C2PA uuid box: extended type, version and flags, purpose, an
    8-byte offset (zero), then the manifest store."""
    return box(b"uuid", C2PA_UUID + b"\0\0\0\0" + purpose + b"\0" + b"\0" * 8 + store)


def emsg(message: bytes, scheme=SEGMENT_INFO_SCHEME, value="c2pa", version=0) -> bytes:
    head = bytes([version, 0, 0, 0])
    strings = scheme.encode() + b"\0" + value.encode() + b"\0"
    if version == 0:
        payload = head + strings + b"\0" * 16 + message
    else:
        payload = head + b"\0" * 20 + strings + message
    return box(b"emsg", payload)


def media_boxes(fill: int, size=64) -> bytes:
    return box(b"moof", bytes([fill]) * 24) + box(b"mdat", bytes([fill]) * size)


def init_boxes() -> bytes:
    return box(b"moov", box(b"mvhd", b"\0" * 100))


def top_level_boxes(segment: bytes):
    """(start, end, type) of each top-level box (plain 32-bit sizes)."""
    out, at = [], 0
    while at < len(segment):
        size, kind = struct.unpack(">I4s", segment[at:at + 8])
        out.append((at, at + size, kind))
        at += size
    return out


def segment_digest(segment: bytes, exclusions=("/emsg",), alg="sha256") -> bytes:
    h = hashlib.new(alg)
    for start, end, kind in top_level_boxes(segment):
        if "/" + kind.decode("latin-1") in exclusions:
            if kind != b"uuid" or segment[start + 8:start + 24] == C2PA_UUID:
                continue
        h.update(struct.pack(">Q", start))
        h.update(segment[start:end])
    return h.digest()


# ---- per-segment streams ----

@dataclass
class SignedSegment:
    data: bytes
    label: str
    manifest: bytes  # the manifest superbox, header included


def _sign_embedded(builder, pki, lead, rest, prior_manifests=()):
    """Embeds the builder's manifest (after `prior_manifests`) in a C2PA uuid
    box right after `lead`, with a data hash over everything else."""
    digest = hashlib.sha256(lead + rest).digest()
    length = 0
    for _ in range(16):
        try:
            builder.replace("c2pa.hash.data", data_hash(digest, [(len(lead), length)]))
        except KeyError:
            builder.add("c2pa.hash.data", data_hash(digest, [(len(lead), length)]))
        claim = builder.claim_cbor()
        signature = cose.sign1(pki.alg, pki.leaf_key, claim, pki.chain_der)
        manifest = builder.manifest(signature, claim_cbor=claim)
        carrier = c2pa_uuid_box(jumbf.manifest_store(list(prior_manifests) + [manifest]))
        if len(carrier) == length:
            return SignedSegment(lead + carrier + rest, builder.label, manifest)
        length = len(carrier)
    raise RuntimeError("segment size did not settle")


class PerSegmentSigner:
    def __init__(self, pki=None, stream_id="stream-1", encapsulation="fMP4"):
        self.pki = pki or make_pki("ES256")
        self.stream_id = stream_id
        self.encapsulation = encapsulation

    def identity(self, seq, previous=None, **overrides):
        value = {"sequenceNumber": seq, "streamId": self.stream_id, "continuityMethod": "c2pa.manifestId",
                 "encapsulation": self.encapsulation, "method": "per-segment"}
        if previous is not None:
            value["previousManifestId"] = previous.label
        value.update(overrides)
        return {k: v for k, v in value.items() if v is not None}

    def sign(self, seq, previous=None, *, lead=None, rest=None, identity=None, parent_hash=None):
        """One segment; `previous` is the preceding SignedSegment (None for
        the first). `parent_hash` replaces the parentOf ingredient's hash."""
        b = ClaimBuilder()
        b.add("c2pa.actions.v2", created_actions())
        b.add(IDENTITY_LABEL, identity if identity is not None else self.identity(seq, previous))
        prior = ()
        if previous is not None:
            link = {"url": f"self#jumbf=/c2pa/{previous.label}",
                    "hash": parent_hash or hashlib.sha256(jumbf.payload_of(previous.manifest)).digest()}
            b.add("c2pa.ingredient.v3", {
                "dc:title": "preceding segment", "relationship": "parentOf", "activeManifest": link,
                "validationResults": {"activeManifest": {"success": [], "informational": [], "failure": []}}})
            prior = (previous.manifest,)
        if lead is None:
            lead = ftyp() if previous is None else ftyp(b"msdh", (b"msdh", b"msix", b"cmfs", b"iso6"))
        if rest is None:
            rest = init_boxes() if previous is None else media_boxes(seq & 0xFF)
        return _sign_embedded(b, self.pki, lead, rest, prior)


@dataclass
class Stream:
    init: bytes
    segments: list
    pki: object
    signed: list = field(default_factory=list)
    seek_positions: list = field(default_factory=list)

    def options(self, **extra):
        opts = {"trust_pem": self.pki.trust_pem, "no_default_trust": True}
        if self.seek_positions:
            opts["expected_seek_positions"] = self.seek_positions
        opts.update(extra)
        return json.dumps(opts)


def per_segment_stream(n=3, seqs=None, **signer_options) -> Stream:
    signer = PerSegmentSigner(**signer_options)
    seqs = list(range(n + 1)) if seqs is None else seqs
    signed, previous = [], None
    for seq in seqs:
        previous = signer.sign(seq, previous)
        signed.append(previous)
    return Stream(signed[0].data, [s.data for s in signed[1:]], signer.pki, signed)


# ---- session keys ----

@dataclass
class SessionKey:
    alg: str
    key: object
    kid: bytes

    def cose_key(self):
        pub = self.key.public_key()
        if isinstance(self.key, ed25519.Ed25519PrivateKey):
            from cryptography.hazmat.primitives import serialization
            x = pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
            return {1: 1, 2: self.kid, 3: ALGORITHMS[self.alg], -1: 6, -2: x}
        if isinstance(self.key, ec.EllipticCurvePrivateKey):
            n = (self.key.curve.key_size + 7) // 8
            nums = pub.public_numbers()
            crv = {"ES256": 1, "ES384": 2, "ES512": 3}[self.alg]
            return {1: 2, 2: self.kid, 3: ALGORITHMS[self.alg], -1: crv, -2: nums.x.to_bytes(n, "big"),
                    -3: nums.y.to_bytes(n, "big")}
        nums = pub.public_numbers()
        return {1: 3, 2: self.kid, 3: ALGORITHMS[self.alg], -1: nums.n.to_bytes((nums.n.bit_length() + 7) // 8, "big"),
                -2: nums.e.to_bytes(3, "big")}

    def sign(self, payload: bytes, protected_extra=None, unprotected_kid=True) -> bytes:
        """A tagged COSE_Sign1 with the payload attached, kid unprotected."""
        prot = cbor2.dumps({1: ALGORITHMS[self.alg], **(protected_extra or {})})
        sig = cose.raw_signature(self.alg, self.key, cose.sig_structure(prot, payload))
        unprot = {4: self.kid} if unprotected_kid else {}
        return cbor2.dumps(cbor2.CBORTag(18, [prot, unprot, payload, sig]))


def session_key(alg="ES256", kid=b"session-1"):
    from pki import key_for
    # hash() of bytes changes from process to process; two kids could then share a key.
    slot = int.from_bytes(hashlib.sha256(kid).digest()[:4], "big") % 1000 + 500
    return SessionKey(alg, key_for(alg, slot=slot), kid)


def rfc3339(t: datetime.datetime) -> str:
    return t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def key_entry(key, leaf_der, created_at, validity=3600, min_sequence=0):
    binding = cbor2.loads(key.sign(leaf_der))
    return {"key": key.cose_key(), "minSequenceNumber": min_sequence,
            "createdAt": cbor2.CBORTag(0, rfc3339(created_at)), "validityPeriod": validity,
            "signerBinding": binding}


@dataclass
class SegmentInfoStream:
    init: bytes
    segments: list
    pki: object
    key: SessionKey
    label: str
    created_at: datetime.datetime
    seek_positions: list = field(default_factory=list)

    options = Stream.options

    def media_segment(self, seq, key=None, iat=None, manifest_id=None, fill=None, extra_emsg=()):
        """A media segment: styp, the signed emsg, moof and mdat; the hash
        leaves out the emsg (whose size is known before signing)."""
        key = key or self.key
        body = media_boxes((seq if fill is None else fill) & 0xFF)
        prot = {6: iat} if iat is not None else None

        def message(digest):
            info = {"sequenceNumber": seq, "manifestId": manifest_id or self.label,
                    "bmffHash": {"alg": "sha256", "hash": digest, "exclusions": [{"xpath": "/emsg"}]}}
            return key.sign(cbor2.dumps(info), protected_extra=prot)

        lead = styp()
        placeholder = emsg(message(b"\0" * 32))
        digest = segment_digest(lead + placeholder + b"".join(extra_emsg) + body)
        signed = emsg(message(digest))
        assert len(signed) == len(placeholder)
        return lead + signed + b"".join(extra_emsg) + body


def session_key_stream(n=3, seqs=None, *, min_sequence=0, validity=3600, created_at=None, key=None, pki=None,
                       declare_keys=True):
    pki = pki or make_pki("ES256")
    key = key or session_key()
    created_at = created_at or datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=60)
    b = ClaimBuilder()
    b.add("c2pa.actions.v2", created_actions())
    delivery = {"keys": [key_entry(key, pki.leaf_der, created_at, validity, min_sequence)]}
    b.add("c2pa.session-keys", delivery, declare=declare_keys)
    init = _sign_embedded(b, pki, ftyp(), init_boxes())
    s = SegmentInfoStream(init.data, [], pki, key, init.label, created_at)
    seqs = list(range(1, n + 1)) if seqs is None else seqs
    s.segments = [s.media_segment(q) for q in seqs]
    return s
