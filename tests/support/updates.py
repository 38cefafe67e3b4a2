"""Update manifests over a signed standard manifest, embedded in a JPEG.

    from updates import standard_jpeg, update_manifest, embed

    std = standard_jpeg(pki)                 # a data-hashed standard manifest
    u = update_manifest(pki, std)
    asset = embed(std.base, [std.manifest, u.manifest])   # the store grows

The standard manifest's data hash excludes the APP11 segments of a store
holding it alone, so the asset with the larger store verifies only when the
exclusion is moved to the grown carrier.

``standard_jpeg(pki, jpeg=None, extra=(), before=(), claim_fields=None, then=None, **builder_options)``
takes (label, value) CBOR assertions, the manifests stored ahead of it, fields
to add to its claim (``redacted_assertions``, say), ``then(builder)`` to run
each time the data hash is placed (to add what names it: an identity, say) and
options for the ``ClaimBuilder``; ``legacy_link(parent)``
is the v1 link through the digest of a parent's claim bytes.

``update_manifest(pki, parent, link_hash=None, sign_hash=None, legacy=False,
extra=(), label=None, unslashed=False)`` gives a ``Manifest`` (label, manifest bytes, claim,
signature, builder) whose c2pa.ingredient.v3 ``parentOf`` links the parent
(a ``Manifest``) by manifest and claim-signature digests; ``link_hash`` /
``sign_hash`` replace the digests (to break the link); ``legacy`` links
through a c2pa.ingredient ``c2pa_manifest`` holding the digest of the
parent's claim bytes instead; ``extra`` adds (label, value) CBOR assertions;
``unslashed`` writes every absolute url without its leading slash.
"""

import hashlib
from dataclasses import dataclass

import claims
import containers
import cose
import jumbf
from claims import ClaimBuilder, ingredient


@dataclass
class Manifest:
    label: str
    manifest: bytes
    claim: bytes
    signature: bytes
    builder: object
    base: bytes = b""


def _sign(builder, pki, update=False, claim_fields=None):
    claim = builder.claim_cbor({**builder.claim_map(), **(claim_fields or {})})
    signature = cose.sign1(pki.alg, pki.leaf_key, claim, pki.chain_der)
    return Manifest(builder.label, builder.manifest(signature, claim_cbor=claim, update=update), claim, signature,
                    builder)


def standard_jpeg(pki, jpeg=None, extra=(), before=(), claim_fields=None, then=None, **builder_options):
    """A standard manifest whose data hash fits a store holding the manifests
    ``before`` (bytes) and then it; ``claim_fields`` are added to its claim."""
    base = jpeg or containers.make_jpeg(2, 2)
    start = containers.insertion_offset(base)
    digest = hashlib.sha256(base).digest()
    b = ClaimBuilder(**builder_options)
    b.add("c2pa.actions.v2", claims.created_actions())
    for a_label, value in extra:
        b.add(a_label, value)
    b.add("c2pa.hash.data", claims.data_hash(digest, [(start, 0)]))
    length = 0
    for _ in range(64):
        b.replace("c2pa.hash.data", claims.data_hash(digest, [(start, length)]))
        if then is not None:
            then(b)
        m = _sign(b, pki, claim_fields=claim_fields)
        store = jumbf.manifest_store([*before, m.manifest])
        needed = containers.app11_length(len(store), containers._box_header_len(store))
        if needed == length:
            m.base = base
            return m
        length = needed
    raise RuntimeError("store size did not settle")


def standard_svg(pki, exclude="content"):
    """A standard manifest in an SVG whose data hash excludes only the base64
    text of its manifest element (exclude="content"), as other writers lay it
    out, or the element (exclude="element"); ``embed_svg`` lays out a grown store."""
    b = ClaimBuilder()
    b.add("c2pa.actions.v2", claims.created_actions())
    b.add("c2pa.hash.data", claims.data_hash(b"\0" * 32, []))
    store = b"\0" * 8
    for _ in range(64):
        asset, exclusions = containers.svg_store_layout(store, exclude=exclude)
        b.replace("c2pa.hash.data", claims.data_hash(containers.hash_with_exclusions(asset, exclusions), exclusions))
        m = _sign(b, pki)
        store = jumbf.manifest_store([m.manifest])
        if containers.svg_store_layout(store, exclude=exclude)[1] == exclusions:
            return m
    raise RuntimeError("store size did not settle")


def embed_svg(manifests, exclude="content"):
    return containers.svg_store_layout(jumbf.manifest_store(list(manifests)), exclude=exclude)[0]


def _url(url, unslashed):
    return claims.unslashed(url) if unslashed else url


def links(parent_label, parent_manifest, parent_signature, unslashed=False):
    """The activeManifest and claimSignature hashed URIs of a parent."""
    return (
        {"url": _url(f"self#jumbf=/c2pa/{parent_label}", unslashed), "alg": "sha256",
         "hash": hashlib.sha256(jumbf.payload_of(parent_manifest)).digest()},
        {"url": _url(claims.signature_url(parent_label), unslashed), "alg": "sha256",
         "hash": hashlib.sha256(jumbf.payload_of(jumbf.signature(parent_signature))).digest()},
    )


def legacy_link(parent, unslashed=False):
    """A v1 ``c2pa_manifest`` link holding the digest of the parent's claim bytes."""
    return {"url": _url(f"self#jumbf=/c2pa/{parent.label}", unslashed), "alg": "sha256",
            "hash": hashlib.sha256(parent.claim).digest()}


def update_manifest(pki, parent, link_hash=None, sign_hash=None, legacy=False, extra=(), label=None,
                    unslashed=False):
    active, signature = links(parent.label, parent.manifest, parent.signature, unslashed)
    if link_hash is not None:
        active["hash"] = link_hash
    if sign_hash is not None:
        signature["hash"] = sign_hash
    b = ClaimBuilder(label=label, unslashed_urls=unslashed)
    if legacy:
        b.add("c2pa.ingredient", ingredient("parentOf", c2pa_manifest=legacy_link(parent, unslashed)))
    else:
        b.add("c2pa.ingredient.v3", ingredient("parentOf", activeManifest=active, claimSignature=signature))
    for a_label, value in extra:
        b.add(a_label, value)
    return _sign(b, pki, update=True)


def embed(base, manifests):
    return containers.embed_store(base, jumbf.manifest_store(list(manifests)))
