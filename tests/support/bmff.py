"""ISO BMFF assets for the tests: MP4 files (ftyp, C2PA uuid box, moov with two
trak, mdat), fragmented MP4 (an init segment and moof/mdat fragments with
their merkle boxes, apart or in one file), HEIF stills (ftyp heic, meta), and
their signing with c2pa.hash.bmff.v2 / v3 assertions (version "v1": the
first, unversioned c2pa.hash.bmff, over the kept bytes without box offsets).

    from bmff import sign_mp4, sign_fragmented, sign_heif
    signed = sign_mp4("v2")
    signed.asset, signed.trust_pem, signed.sample_offset, signed.moov_offset
    frag = sign_fragmented(3)
    frag.init, frag.fragments, frag.flat

The digests are computed here independently of the verifier: top-level
exclusions only (a box type, "/uuid" for the C2PA uuid boxes, optionally a
subset), which is what the fixtures need.
"""

import hashlib
import struct
from dataclasses import dataclass, field

import cbor2

import jumbf
from pki import make_pki
from signer import actions_assertion, manifest_label, sign_store

C2PA_UUID = bytes.fromhex("d8fec3d61b0e483c92975828877ec481")
STANDARD_EXCLUSIONS = [{"xpath": "/uuid"}, {"xpath": "/ftyp"}, {"xpath": "/mfra"}]


def box(box_type, payload=b"", large=False):
    return jumbf.box(box_type, payload, large=large)


def full_box(box_type, version, flags, payload=b""):
    return box(box_type, bytes([version]) + flags.to_bytes(3, "big") + payload)


STORE_PURPOSES = ("manifest", "original", "update")


def c2pa_box(purpose, content, version=0, flags=0, merkle_offset=0):
    """A C2PA uuid box: extended type, version, flags, purpose text; for a box
    that carries a store, the 64-bit file offset of the first merkle box (0 when
    there is none); then the content (a store, or merkle CBOR).
    merkle_offset=None writes the older form without the offset field."""
    head = C2PA_UUID + bytes([version]) + flags.to_bytes(3, "big") + purpose.encode() + b"\0"
    if purpose in STORE_PURPOSES and merkle_offset is not None:
        head += struct.pack(">Q", merkle_offset)
    return box("uuid", head + content)


def ftyp(major=b"isom", compatible=(b"isom", b"mp41")):
    return box("ftyp", major + b"\0\0\0\0" + b"".join(compatible))


def trak(track_id, handler, chunk_offset, sample_sizes):
    tkhd = full_box("tkhd", 0, 3, bytes(8) + struct.pack(">I", track_id) + bytes(68))
    hdlr = full_box("hdlr", 0, 0, bytes(4) + handler + bytes(12) + b"track\0")
    stbl = box("stbl", b"".join([
        full_box("stsd", 0, 0, struct.pack(">I", 0)),
        full_box("stts", 0, 0, struct.pack(">III", 1, len(sample_sizes), 1000)),
        full_box("stsc", 0, 0, struct.pack(">IIII", 1, 1, len(sample_sizes), 1)),
        full_box("stsz", 0, 0, struct.pack(">II", 0, len(sample_sizes))
                 + b"".join(struct.pack(">I", s) for s in sample_sizes)),
        full_box("stco", 0, 0, struct.pack(">II", 1, chunk_offset)),
    ]))
    minf = box("minf", full_box("vmhd", 0, 1, bytes(8)) + box("dinf", full_box("dref", 0, 0, bytes(4))) + stbl)
    mdia = box("mdia", full_box("mdhd", 0, 0, bytes(20)) + hdlr + minf)
    return box("trak", tkhd + mdia)


def moov(chunk_offset=0, samples=(64, 64)):
    mvhd = full_box("mvhd", 0, 0, bytes(96))
    return box("moov", mvhd + trak(1, b"vide", chunk_offset, list(samples))
               + trak(2, b"soun", chunk_offset + sum(samples), list(samples)))


def media(n=256, seed=1):
    return bytes((i * 37 + seed * 11) & 0xFF for i in range(n))


# ---- the verifier-independent digests ----

def top_level_boxes(data):
    """(start, end, type, payload start) of every top-level box."""
    out, pos = [], 0
    while len(data) - pos >= 8:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        header = 8
        if size == 1:
            (size,) = struct.unpack(">Q", data[pos + 8:pos + 16])
            header = 16
        elif size == 0:
            size = len(data) - pos
        out.append((pos, pos + size, kind, pos + header))
        pos += size
    return out


def is_c2pa_box(data, start, payload, kind):
    return kind == b"uuid" and data[payload:payload + 16] == C2PA_UUID


def excluded_ranges(data, exclusions):
    ranges = []
    for start, end, kind, payload in top_level_boxes(data):
        for ex in exclusions:
            want = ex["xpath"].lstrip("/").encode()
            if kind != want or (kind == b"uuid" and not is_c2pa_box(data, start, payload, kind)):
                continue
            subsets = ex.get("subset")
            if not subsets:
                ranges.append((start, end))
                continue
            for s in subsets:
                a = start + s["offset"]
                b = end if s["length"] == 0 else min(a + s["length"], end)
                if a < end and b > a:
                    ranges.append((a, b))
    return sorted(ranges)


def hash_asset(data, exclusions=STANDARD_EXCLUSIONS, alg="sha256"):
    """The top-level BMFF hash: each top-level box that keeps a byte gives its
    offset (8 bytes, big-endian) and its kept bytes."""
    h = hashlib.new(alg)
    ranges = excluded_ranges(data, exclusions)
    for start, end, _, _ in top_level_boxes(data):
        pieces, pos = [], start
        for a, b in ranges:
            if b <= pos or a >= end:
                continue
            if a > pos:
                pieces.append((pos, a))
            pos = max(pos, b)
        if pos < end:
            pieces.append((pos, end))
        if pieces:
            h.update(struct.pack(">Q", start))
            for a, b in pieces:
                h.update(data[a:b])
    return h.digest()


def hash_flat(data, exclusions=STANDARD_EXCLUSIONS, alg="sha256"):
    h, pos = hashlib.new(alg), 0
    for a, b in excluded_ranges(data, exclusions):
        if a > pos:
            h.update(data[pos:a])
        pos = max(pos, b)
    h.update(data[pos:])
    return h.digest()


# ---- Merkle trees ----

def digest(data, alg="sha256"):
    return hashlib.new(alg, data).digest()


def tree_rows(leaves, alg="sha256"):
    """Every row from the leaves up to the root; an odd node is carried up."""
    rows = [list(leaves)]
    while len(rows[-1]) > 1:
        row = rows[-1]
        rows.append([digest(row[i] + row[i + 1], alg) if i + 1 < len(row) else row[i]
                     for i in range(0, len(row), 2)])
    return rows


def proof(rows, index, target_row):
    """The sibling digests of leaf `index` from the leaves up to `target_row`."""
    out = []
    for row in rows[:target_row]:
        if index ^ 1 < len(row):
            out.append(row[index ^ 1])
        index //= 2
    return out


def merkle_box(unique_id, local_id, location, hashes, padding=0):
    content = cbor2.dumps({"uniqueId": unique_id, "localId": local_id, "location": location, "hashes": hashes})
    return c2pa_box("merkle", content + bytes(padding))


def chunks_of(payload, fixed=None, sizes=None):
    if sizes is not None:
        out, pos = [], 0
        for n in sizes:
            out.append(payload[pos:pos + n])
            pos += n
        return out
    if fixed is None:
        return [payload]
    return [payload[i:i + fixed] for i in range(0, len(payload), fixed)] or []


# ---- signing ----

@dataclass
class SignedBmff:
    asset: bytes
    store: bytes
    label: str
    pki: object
    boxes: list = field(default_factory=list)  # (start, end, type) of the top-level boxes
    mime: str = "video/mp4"

    @property
    def trust_pem(self):
        return self.pki.trust_pem

    def box_range(self, kind):
        for start, end, k in self.boxes:
            if k == kind:
                return start, end
        raise KeyError(kind)

    @property
    def sample_offset(self):
        """An offset inside the first mdat payload."""
        start, _ = self.box_range(b"mdat")
        return start + 8 + 3

    @property
    def moov_offset(self):
        """An offset inside the movie box's mvhd."""
        start, _ = self.box_range(b"moov")
        return start + 8 + 20


def sign_bmff(layout, *, version="v2", pki=None, alg="sha256", exclusions=None, merkle_for=None,
              with_hash=True, mime="video/mp4", assertions=(), label=None):
    """Signs an asset made by layout(store) -> list of top-level boxes.
    merkle_for(asset) -> the "merkle" array, computed over the final asset."""
    pki = pki or make_pki("ES256")
    label = label or manifest_label()
    exclusions = STANDARD_EXCLUSIONS if exclusions is None else exclusions
    state = {"hash": bytes(hashlib.new(alg).digest_size), "merkle": None}

    def store_for():
        binding = {"exclusions": exclusions, "alg": alg, "name": "bmff hash"}
        if with_hash:
            binding["hash"] = state["hash"]
        if state["merkle"] is not None:
            binding["merkle"] = state["merkle"]
        bmff_label = "c2pa.hash.bmff" if version == "v1" else f"c2pa.hash.bmff.{version}"
        tuples = [(bmff_label, "cbor", binding), actions_assertion(), *assertions]
        return sign_store(pki, label, tuples)[0]

    if merkle_for is not None:
        state["merkle"] = merkle_for(b"".join(layout(store_for())))
    for _ in range(16):
        store = store_for()
        asset = b"".join(layout(store))
        new_hash = (hash_flat if version == "v1" else hash_asset)(asset, exclusions, alg)
        new_merkle = merkle_for(asset) if merkle_for is not None else None
        if new_hash == state["hash"] and new_merkle == state["merkle"]:
            boxes = [(s, e, k) for s, e, k, _ in top_level_boxes(asset)]
            return SignedBmff(asset, store, label, pki, boxes, mime)
        state["hash"], state["merkle"] = new_hash, new_merkle
    raise RuntimeError("store size did not settle")


def mp4_layout(samples=(64, 64), extra_before_moov=(), trailing=(), merkle_offset=0):
    """ftyp, the C2PA uuid box, moov with two trak pointing into mdat, mdat."""
    payload = media(sum(samples) * 2)

    def layout(store):
        head = [ftyp(), c2pa_box("manifest", store, merkle_offset=merkle_offset), *extra_before_moov]
        # The chunk offsets point into mdat, so moov depends on where mdat lands.
        guess = moov(0, samples)
        at = sum(len(b) for b in head) + len(guess) + 8
        return [*head, moov(at, samples), box("mdat", payload), *trailing]

    return layout


def sign_mp4(version="v2", **options):
    return sign_bmff(mp4_layout(), version=version, **options)


def heif_layout():
    """ftyp heic, meta (hdlr pict, pitm, iloc, iinf), the C2PA uuid box, mdat."""
    payload = media(200, seed=7)
    hdlr = full_box("hdlr", 0, 0, bytes(4) + b"pict" + bytes(12) + b"\0")
    pitm = full_box("pitm", 0, 0, struct.pack(">H", 1))
    iinf = full_box("iinf", 0, 0, struct.pack(">H", 1) + full_box("infe", 2, 0, struct.pack(">HH", 1, 0)
                                                                       + b"hvc1" + b"\0"))

    def layout(store):
        def meta(offset):
            iloc = full_box("iloc", 0, 0, bytes([0x44, 0x00]) + struct.pack(">HHHHII", 1, 1, 0, 1, offset,
                                                                           len(payload)))
            return full_box("meta", 0, 0, hdlr + pitm + iloc + iinf)
        head = [ftyp(b"heic", (b"mif1", b"heic")), meta(0), c2pa_box("manifest", store)]
        at = sum(len(b) for b in head) + 8
        head[1] = meta(at)
        return [*head, box("mdat", payload)]

    return layout


def sign_heif(version="v2", **options):
    return sign_bmff(heif_layout(), version=version, mime="image/heic", **options)


# ---- monolithic Merkle trees ----

def monolithic_entry(payload, local_id, *, fixed=None, sizes=None, unique_id=1, stored_row=0, alg="sha256"):
    """A merkle entry over one mdat payload; stored_row > 0 stores a higher row
    (the proofs then live in merkle boxes, see monolithic_proofs)."""
    leaves = [digest(c, alg) for c in chunks_of(payload, fixed, sizes)]
    rows = tree_rows(leaves, alg)
    entry = {"uniqueId": unique_id, "localId": local_id, "count": len(leaves), "hashes": rows[stored_row]}
    if fixed is not None:
        entry["fixedBlockSize"] = fixed
    if sizes is not None:
        entry["variableBlockSizes"] = list(sizes)
    return entry, rows


def sign_monolithic(payloads, layouts, *, stored_row=0, with_hash=True, alg="sha256", version="v2",
                    proofs_in_asset=True, mdat_subset=None, leaves_from=None, large_mdat=False,
                    duplicate_proofs=None):
    """An MP4 with one mdat per payload, each bound by a monolithic tree whose
    chunking is layouts[i] ({"fixed": n} or {"sizes": [...]} or {}). With
    stored_row > 0 the proofs go into merkle boxes at the end of the file.

    The mdat boxes are excluded whole, or with mdat_subset=n from their n-th
    byte on (the subset {n, 0}: the top-level hash covers the bytes before it).
    The leaves start at box offset leaves_from: by default where the exclusion
    begins, at the payload when the box is excluded whole. large_mdat gives the
    mdat boxes a 64-bit size (a 16-byte header).

    duplicate_proofs writes the proof boxes a second time, as a file signed
    again keeps its old ones beside the new: "identical" copies them byte for
    byte, "padded" gives the old copy of the first box one more zero byte (the
    same proof, other bytes), "other" gives it a different proof."""
    header = 16 if large_mdat else 8
    boxes = [box("mdat", p, large=large_mdat) for p in payloads]
    if leaves_from is None:
        leaves_from = header if mdat_subset is None or mdat_subset < header else mdat_subset
    covered = [b[leaves_from:] for b in boxes]
    trees = [monolithic_entry(c, i, stored_row=stored_row, alg=alg, **lay) for i, (c, lay) in
             enumerate(zip(covered, layouts))]
    proof_boxes = []
    if stored_row > 0 and proofs_in_asset:
        for entry, rows in trees:
            for i in range(entry["count"]):
                proof_boxes.append(merkle_box(entry["uniqueId"], entry["localId"], i, proof(rows, i, stored_row)))
    if duplicate_proofs is not None:
        old = list(proof_boxes)
        first, rows = trees[0]
        if duplicate_proofs == "padded":
            old[0] = merkle_box(first["uniqueId"], first["localId"], 0, proof(rows, 0, stored_row), padding=1)
        elif duplicate_proofs == "other":
            old[0] = merkle_box(first["uniqueId"], first["localId"], 0,
                                [bytes(len(h)) for h in proof(rows, 0, stored_row)])
        proof_boxes = old + proof_boxes
    mdat_exclusion = {"xpath": "/mdat"}
    if mdat_subset is not None:
        mdat_exclusion["subset"] = [{"offset": mdat_subset, "length": 0}]
    exclusions = STANDARD_EXCLUSIONS + [mdat_exclusion]

    def layout(store):
        head = [ftyp(), c2pa_box("manifest", store), moov(0)] + boxes
        if proof_boxes:  # the carrier points at the first merkle box, which follows the mdat boxes
            head[1] = c2pa_box("manifest", store, merkle_offset=sum(len(b) for b in head))
        return head + proof_boxes

    merkle = [entry for entry, _ in trees]
    return sign_bmff(layout, version=version, exclusions=exclusions, merkle_for=lambda asset: merkle,
                     with_hash=with_hash, alg=alg)


# ---- fragmented MP4 ----

@dataclass
class SignedFragmented:
    init: bytes
    fragments: list
    store: bytes
    label: str
    pki: object

    @property
    def trust_pem(self):
        return self.pki.trust_pem

    @property
    def flat(self):
        """The one-file form: the init segment, then the fragments as they are."""
        return self.init + b"".join(self.fragments)


def fragment_body(sequence, payload):
    mfhd = full_box("mfhd", 0, 0, struct.pack(">I", sequence))
    traf = box("traf", full_box("tfhd", 0, 0x020000, struct.pack(">I", 1))
               + full_box("tfdt", 1, 0, struct.pack(">Q", sequence * 1000))
               + full_box("trun", 0, 0x000201, struct.pack(">IiI", 1, 0, len(payload))))
    return box("moof", mfhd + traf) + box("mdat", payload)


def styp(major=b"msdh", compatible=(b"msdh", b"msix", b"iso6")):
    return box("styp", major + b"\0\0\0\0" + b"".join(compatible))


def _track_fragments(n, *, unique_id, local_id, locations, stored_row, alg, exclusions, leaf_form, lead,
                     duplicate_proofs=None, pairs=1, seed=3):
    """n fragments of one track, each led by its merkle box with its proof:
    (fragments, their first mdat payloads, the stored row)."""
    payloads = [media(96, seed=seed + i) for i in range(n)]
    bodies = [b"".join(fragment_body(i * pairs + k + 1, p if k == 0 else media(64, seed=100 + i * pairs + k))
                       for k in range(pairs)) for i, p in enumerate(payloads)]
    locations = list(range(n)) if locations is None else locations

    def proof_boxes(i, rows, target):
        current = merkle_box(unique_id, local_id, locations[i], proof(rows, i, target))
        if duplicate_proofs is None:
            return current
        padding = 1 if duplicate_proofs == "padded" else 0
        return merkle_box(unique_id, local_id, locations[i], proof(rows, i, target), padding=padding) + current

    # The merkle boxes are C2PA uuid boxes, excluded whole; their size (and so
    # the offsets of the boxes after them) does not depend on the digests.
    leaf_hash = hash_flat if leaf_form == "flat" else hash_asset
    placeholder = tree_rows([bytes(hashlib.new(alg).digest_size)] * n, alg)
    target = len(placeholder) - 1 if stored_row == "root" else 0
    leaves = [leaf_hash(lead + proof_boxes(i, placeholder, target) + bodies[i], exclusions, alg) for i in range(n)]
    rows = tree_rows(leaves, alg)
    fragments = [lead + proof_boxes(i, rows, target) + bodies[i] for i in range(n)]
    assert [leaf_hash(f, exclusions, alg) for f in fragments] == leaves
    return fragments, payloads, rows[target]


MVEX = box("mvex", full_box("trex", 0, 0, struct.pack(">IIIII", 1, 1, 0, 0, 0)))


def sign_fragmented(n=3, *, stored_row="root", locations=None, pki=None, alg="sha256", version="v2",
                    unique_id=1, local_id=1, duplicate_proofs=None, leaf_form=None, lead_styp=False,
                    extra_exclusions=(), flat=False, monolithic_over=(), pairs=1):
    """An init segment (ftyp, C2PA uuid box, moov with mvex) and n fragments,
    each led by a merkle box with its proof. stored_row "root" stores only the
    root (proofs in the fragments); "leaves" stores the leaf row.
    duplicate_proofs leads each fragment with its merkle box twice: "identical"
    byte for byte, "padded" with one more zero byte in the first copy.

    A fragment's leaf is its own top-level hash: each kept box as its offset in
    the fragment, then its kept bytes. Version "v1" (c2pa.hash.bmff) hashes
    the kept bytes alone; leaf_form "flat" writes that form under any version,
    "offsets" the other. lead_styp puts a styp box before the merkle box, as a
    DASH packager writes its media segments. flat writes the init segment to
    lead the one-file form (SignedFragmented.flat): its carrier points at the
    first merkle box, in the first fragment after it. monolithic_over names
    fragments whose mdat payload a monolithic tree (uniqueId 2, localId the
    index of that mdat in the one-file form) covers as well. pairs writes each
    fragment as that many moof/mdat pairs under its one merkle box, as a
    packager writes a segment of several movie fragments."""
    pki = pki or make_pki("ES256")
    label = manifest_label()
    exclusions = list(STANDARD_EXCLUSIONS) + list(extra_exclusions)
    leaf_form = leaf_form or ("flat" if version == "v1" else "offsets")
    lead = styp() if lead_styp else b""
    assert pairs == 1 or not monolithic_over
    fragments, payloads, row = _track_fragments(
        n, unique_id=unique_id, local_id=local_id, locations=locations, stored_row=stored_row, alg=alg,
        exclusions=exclusions, leaf_form=leaf_form, lead=lead, duplicate_proofs=duplicate_proofs, pairs=pairs)

    def init_for(store):
        parts = [ftyp(b"iso6", (b"iso6", b"dash")), c2pa_box("manifest", store),
                 box("moov", full_box("mvhd", 0, 0, bytes(96)) + MVEX)]
        if flat:
            parts[1] = c2pa_box("manifest", store, merkle_offset=sum(len(p) for p in parts) + len(lead))
        return b"".join(parts)

    # The leaves start where the exclusion of the mdat begins, at its payload when it is excluded whole.
    starts = [s["offset"] for ex in extra_exclusions if ex["xpath"] == "/mdat" for s in ex.get("subset") or []]
    leaves_from = max(8, min(starts)) if starts else 8
    monolithic = [monolithic_entry(box("mdat", payloads[i])[leaves_from:], i, unique_id=2, alg=alg)[0]
                  for i in monolithic_over]
    init_hash = bytes(hashlib.new(alg).digest_size)
    for _ in range(16):
        entry = {"uniqueId": unique_id, "localId": local_id, "count": n, "hashes": row, "initHash": init_hash}
        binding = {"exclusions": exclusions, "alg": alg, "merkle": [entry, *monolithic], "name": "fragmented"}
        bmff_label = "c2pa.hash.bmff" if version == "v1" else f"c2pa.hash.bmff.{version}"
        store = sign_store(pki, label, [(bmff_label, "cbor", binding), actions_assertion()])[0]
        init = init_for(store)
        new_hash = hash_asset(init, exclusions, alg)
        if new_hash == init_hash:
            return SignedFragmented(init, fragments, store, label, pki)
        init_hash = new_hash
    raise RuntimeError("store size did not settle")


@dataclass
class SignedTracks:
    inits: list  # each track's init segment, every one carrying the one store
    fragments: list  # each track's fragments
    pki: object

    @property
    def trust_pem(self):
        return self.pki.trust_pem

    def flat(self, track):
        """One track's one-file form: its init segment, then its fragments."""
        return self.inits[track] + b"".join(self.fragments[track])


def sign_tracks(counts=(3, 2), *, shared_init=False, pki=None, alg="sha256"):
    """One manifest over the tracks of a DASH packager's renditions, each given
    as its own init segment and fragments (styp, merkle box, moof, mdat): a
    fragment merkle entry a track (uniqueId 1, 2, ...; localId 1), each with
    its own init segment's initHash and its own tree. shared_init gives every
    track the one init segment, so the entries share their initHash. Each
    init's carrier points at the first merkle box of its one-file form."""
    pki = pki or make_pki("ES256")
    label = manifest_label()
    exclusions = list(STANDARD_EXCLUSIONS)
    tracks = [_track_fragments(n, unique_id=t + 1, local_id=1, locations=None, stored_row="root", alg=alg,
                               exclusions=exclusions, leaf_form="offsets", lead=styp(), seed=3 + 20 * t)
              for t, n in enumerate(counts)]

    def init_for(store, track):
        mvhd = full_box("mvhd", 0, 0, bytes(95) + bytes([0 if shared_init else track + 1]))
        parts = [ftyp(b"iso6", (b"iso6", b"dash")), c2pa_box("manifest", store), box("moov", mvhd + MVEX)]
        parts[1] = c2pa_box("manifest", store, merkle_offset=sum(len(p) for p in parts) + len(styp()))
        return b"".join(parts)

    init_hashes = [bytes(hashlib.new(alg).digest_size)] * len(counts)
    for _ in range(16):
        entries = [{"uniqueId": t + 1, "localId": 1, "count": n, "hashes": row, "initHash": h}
                   for t, (n, (_, _, row), h) in enumerate(zip(counts, tracks, init_hashes))]
        binding = {"exclusions": exclusions, "alg": alg, "merkle": entries, "name": "renditions"}
        store = sign_store(pki, label, [("c2pa.hash.bmff.v2", "cbor", binding), actions_assertion()])[0]
        inits = [init_for(store, t) for t in range(len(counts))]
        new_hashes = [hash_asset(init, exclusions, alg) for init in inits]
        if new_hashes == init_hashes:
            return SignedTracks(inits, [fragments for fragments, _, _ in tracks], pki)
        init_hashes = new_hashes
    raise RuntimeError("store size did not settle")


def flip(data, offset):
    b = bytearray(data)
    b[offset] ^= 0x01
    return bytes(b)
