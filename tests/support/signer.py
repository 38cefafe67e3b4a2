"""The signing toolkit: a claim and its assertions, signed as COSE_Sign1 with
an x5chain, wrapped as a JUMBF manifest store and embedded in a JPEG.

    from signer import sign_jpeg
    signed = sign_jpeg("ES256")
    signed.asset        # the JPEG with the store in APP11 segments
    signed.trust_pem    # the test root, for the trust_pem option
    signed.claim, signed.signature, signed.store, signed.label, signed.pki

Knobs: ``pki=`` (a pki.Pki, e.g. an expired leaf), ``jpeg=`` (the base
image), ``assertions=`` (more (label, kind, payload) tuples to add),
``claim_fields=`` (merged into the claim map), ``claim_transform=`` (a
function from claim bytes to the claim bytes stored in the manifest, applied
after signing: flip a byte there to break the signature), ``cose_options=``
(passed to cose.sign1), ``sign_claim=`` (bytes to sign instead of the claim).

Build pieces yourself with ``build_claim``, ``hashed_uri`` and
``sign_store`` when a test needs another container or no binding.

With a ``claims.ClaimBuilder`` (v1 claims, ingredients, gathered
assertions...): ``sign_builder(builder, pki)`` gives (store, claim,
signature) for a detached store, and ``sign_builder_jpeg(builder, pki)``
adds the data hash and embeds the store in a JPEG.
"""

import hashlib
import uuid
from dataclasses import dataclass

import containers
import cose
import jumbf
import rawcbor
from pki import make_pki

CLAIM_GENERATOR_INFO = {"name": "quillmar-c2pa tests", "version": "1.0"}


def manifest_label():
    return f"urn:c2pa:{uuid.uuid4()}"


def assertion_uri(label, assertion_label):
    return f"self#jumbf=/c2pa/{label}/c2pa.assertions/{assertion_label}"


def hashed_uri(manifest, assertion_label, assertion_box, alg="sha256"):
    """A claim's reference to an assertion: its URI and the digest of the
    assertion superbox without its own header."""
    return {"url": assertion_uri(manifest, assertion_label),
            "hash": hashlib.new(alg, jumbf.payload_of(assertion_box)).digest()}


def actions_assertion():
    return ("c2pa.actions.v2", "cbor", {"actions": [{
        "action": "c2pa.created",
        "digitalSourceType": "http://cv.iptc.org/newscodes/digitalsourcetype/digitalCapture",
    }]})


def data_hash_assertion(start, length, digest, alg="sha256"):
    return ("c2pa.hash.data", "cbor", {
        "exclusions": [{"start": start, "length": length}],
        "name": "jumbf manifest",
        "alg": alg,
        "hash": digest,
        "pad": b"",
    })


def build_claim(label, assertion_boxes, extra_fields=None, alg="sha256"):
    """A version 2 claim referencing every (assertion label, superbox) pair."""
    claim = {
        "instanceID": f"xmp:iid:{uuid.uuid5(uuid.NAMESPACE_URL, label)}",
        "claim_generator_info": dict(CLAIM_GENERATOR_INFO),
        "signature": f"self#jumbf=/c2pa/{label}/c2pa.signature",
        "created_assertions": [hashed_uri(label, a_label, a_box, alg) for a_label, a_box in assertion_boxes],
        "gathered_assertions": [],
        "alg": alg,
    }
    claim.update(extra_fields or {})
    return claim


def sign_store(pki, label, assertion_tuples, claim_fields=None, cose_options=None, claim_transform=None,
               sign_claim=None):
    """(store bytes, claim bytes as stored, COSE_Sign1 bytes) for one manifest."""
    boxes = [(t[0], jumbf.assertion(*t)) for t in assertion_tuples]
    claim_bytes = rawcbor.dumps(build_claim(label, boxes, claim_fields))
    signature = cose.sign1(pki.alg, pki.leaf_key, claim_bytes if sign_claim is None else sign_claim,
                           pki.chain_der, **(cose_options or {}))
    stored_claim = claim_transform(claim_bytes) if claim_transform else claim_bytes
    m = jumbf.manifest(label, stored_claim, signature, assertions=[b for _, b in boxes])
    return jumbf.manifest_store([m]), stored_claim, signature


@dataclass
class SignedAsset:
    asset: bytes
    store: bytes
    claim: bytes
    signature: bytes
    label: str
    pki: object

    @property
    def trust_pem(self):
        return self.pki.trust_pem


def sign_jpeg(alg="ES256", *, pki=None, jpeg=None, assertions=(), claim_fields=None, claim_transform=None,
              cose_options=None, sign_claim=None, label=None):
    """A JPEG carrying one signed manifest with a data-hash binding over it."""
    pki = pki or make_pki(alg)
    base = jpeg or containers.make_jpeg(2, 2)
    label = label or manifest_label()
    start = containers.insertion_offset(base)
    # The digest covers the base image: the exclusion is exactly the inserted
    # APP11 segments. Their length depends on the store size, which depends on
    # the exclusion length written into the store: iterate to the fixed point.
    # (A DER ECDSA signature varies in length from one signing to the next, so
    # that case may need a few more rounds.)
    digest = hashlib.sha256(base).digest()
    length = 0
    for _ in range(64):
        tuples = [data_hash_assertion(start, length, digest), actions_assertion(), *assertions]
        store, claim, signature = sign_store(pki, label, tuples, claim_fields, cose_options, claim_transform,
                                             sign_claim)
        needed = containers.app11_length(len(store), containers._box_header_len(store))
        if needed == length:
            asset = containers.embed_store(base, store)
            return SignedAsset(asset, store, claim, signature, label, pki)
        length = needed
    raise RuntimeError("store size did not settle")


def flip_claim_byte(offset=None):
    """A claim_transform that changes one byte of the stored claim (by default
    one inside the instanceID text, so the claim still decodes)."""
    def transform(claim_bytes):
        at = claim_bytes.index(b"xmp:iid:") + 8 if offset is None else offset
        out = bytearray(claim_bytes)
        out[at] = ord("0") if out[at] != ord("0") else ord("1")
        return bytes(out)
    return transform


def sign_builder(builder, pki, cose_options=None, claim_transform=None, sign_claim=None, update=False):
    """(store bytes, claim bytes as stored, COSE_Sign1 bytes) for the manifest
    a claims.ClaimBuilder describes."""
    claim_bytes = builder.claim_cbor()
    signature = cose.sign1(pki.alg, pki.leaf_key, claim_bytes if sign_claim is None else sign_claim,
                           pki.chain_der, **(cose_options or {}))
    stored_claim = claim_transform(claim_bytes) if claim_transform else claim_bytes
    m = builder.manifest(signature, claim_cbor=stored_claim, update=update)
    return jumbf.manifest_store([m]), stored_claim, signature


def sign_builder_jpeg(builder, pki=None, *, jpeg=None, cose_options=None, claim_transform=None, sign_claim=None,
                      binding_label="c2pa.hash.data", binding=None):
    """A JPEG carrying the builder's manifest, signed, with a data-hash
    assertion labelled ``binding_label`` (added to the builder, or replaced
    when it has one) covering the image outside the store; ``binding``, when
    given, turns the data-hash map into the value written (a rawcbor.Entries
    that repeats a key, say)."""
    import claims

    pki = pki or make_pki("ES256")
    base = jpeg or containers.make_jpeg(2, 2)
    start = containers.insertion_offset(base)
    digest = hashlib.sha256(base).digest()
    written = binding or (lambda value: value)
    try:
        builder.replace(binding_label, written(claims.data_hash(digest, [(start, 0)])))
    except KeyError:
        builder.add(binding_label, written(claims.data_hash(digest, [(start, 0)])))
    length = 0
    for _ in range(64):
        builder.replace(binding_label, written(claims.data_hash(digest, [(start, length)])))
        store, claim, signature = sign_builder(builder, pki, cose_options, claim_transform, sign_claim)
        needed = containers.app11_length(len(store), containers._box_header_len(store))
        if needed == length:
            return SignedAsset(containers.embed_store(base, store), store, claim, signature, builder.label, pki)
        length = needed
    raise RuntimeError("store size did not settle")
