"""Builder of C2PA claims (v1 and v2) and their assertions as CBOR, with real
digests of the assertion superbox payloads, wrapped by ``jumbf.py``.

The usual road::

    from claims import ClaimBuilder, created_actions, data_hash

    b = ClaimBuilder()                      # v2 claim, label "urn:c2pa:<uuid4>"
    b.add("c2pa.actions.v2", created_actions())
    b.add("c2pa.hash.data", data_hash(b"\\0" * 32))
    claim_cbor = b.claim_cbor()             # bytes to sign (detached payload)
    m = b.manifest(signature_cbor)          # manifest superbox bytes
    store = jumbf.manifest_store([m])

A builder keeps its assertions in order; ``claim_cbor()`` hashes their
current boxes, so ``b.replace(label, value)`` (for example a data hash
computed after embedding) followed by ``claim_cbor()`` gives fresh digests.

``ClaimBuilder(label=None, version=2, alg="sha256", ref_alg=False,
relative_urls=False, title=None, generator=None, unslashed_urls=False,
signature_ref=None)``:

- ``version``: 2 lists the references under ``created_assertions`` (and
  ``gathered_assertions`` for ``add(..., gathered=True)``) with the claim
  label "c2pa.claim.v2"; 1 lists them under ``assertions`` with the v1
  fields (``claim_generator``, ``dc:format``) and the claim label
  "c2pa.claim".
- ``alg``: the claim's ``alg`` and the digest of every reference; ``None``
  leaves ``alg`` out of the claim.
- ``ref_alg``: also write ``alg`` into every hashed-URI reference.
- ``relative_urls``: write "self#jumbf=c2pa.assertions/<label>" instead of
  the absolute "self#jumbf=/c2pa/<manifest>/c2pa.assertions/<label>".
- ``unslashed_urls``: write the absolute form without its leading slash,
  "self#jumbf=c2pa/<manifest>/c2pa.assertions/<label>", as some signers do,
  and the signature reference "self#jumbf=c2pa/<manifest>/c2pa.signature".
- ``signature_ref``: the claim's "signature" text; by default
  "self#jumbf=c2pa.signature" (but see ``unslashed_urls``).

Methods:

- ``add(label, value, kind="cbor", gathered=False, declare=True,
  payload=None)``: one assertion; ``value`` is a Python value (encoded with
  cbor2, or json for ``kind="json"``) or ``payload`` gives the raw content
  bytes; ``declare=False`` keeps it in the store but out of the claim.
  Returns the builder.
- ``replace(label, value, kind=None, payload=None)``: new content for an
  assertion already added.
- ``box(label)``: the assertion superbox bytes (with header);
  ``box_payload(label)``: what hashed URIs cover.
- ``uri(label)``: the reference url; ``hashed_uri(label, alg=None)``: the
  reference map {"url", "hash"[, "alg"]}.
- ``claim_map()``: the claim as a dict (tweak it for defects), and
  ``claim_cbor(claim=None)``: its encoding (of ``claim`` when given); the
  (key, value) pairs of the attribute ``repeat`` (empty at first) are
  written after the claim's members, so that a key may come twice.
- ``references()``: the reference maps of the declared assertions, in order.
- ``manifest(signature_cbor=b"", claim_cbor=None, update=False, extra=())``:
  the manifest superbox (``None`` signature leaves the signature box out).

Assertion value helpers: ``created_actions(dst=...)``, ``action(name, **kw)``,
``actions(list_of_actions, v2=True)``, ``data_hash(hash_bytes,
exclusions=(), alg="sha256")``, ``ingredient(relationship, **kw)``.
Digests: ``digest(alg, data)``. URIs: ``assertion_url(manifest, label)``,
``signature_url(manifest)``, and ``unslashed(url)`` for the form of an
absolute url without its leading slash.
"""

import hashlib
import uuid as _uuid

import jumbf
import rawcbor

IPTC_DST = "http://cv.iptc.org/newscodes/digitalsourcetype/"
DST_DIGITAL_CAPTURE = IPTC_DST + "digitalCapture"
SIGNATURE_REF = "self#jumbf=c2pa.signature"


def digest(alg: str, data: bytes) -> bytes:
    return hashlib.new(alg, data).digest()


def assertion_url(manifest_label: str, label: str) -> str:
    return f"self#jumbf=/c2pa/{manifest_label}/c2pa.assertions/{label}"


def signature_url(manifest_label: str) -> str:
    return f"self#jumbf=/c2pa/{manifest_label}/c2pa.signature"


def unslashed(url: str) -> str:
    """An absolute "self#jumbf=/c2pa/..." url written without its leading slash."""
    prefix = "self#jumbf=/c2pa/"
    assert url.startswith(prefix), url
    return "self#jumbf=c2pa/" + url[len(prefix):]


def action(name: str, **fields) -> dict:
    out = {"action": name}
    out.update(fields)
    return out


def actions(items, v2=True) -> dict:
    return {"actions": list(items)}


def created_actions(dst: str = DST_DIGITAL_CAPTURE) -> dict:
    fields = {} if dst is None else {"digitalSourceType": dst}
    return actions([action("c2pa.created", **fields)])


def data_hash(hash_bytes: bytes, exclusions=(), alg="sha256") -> dict:
    return {
        "exclusions": [{"start": s, "length": n} for s, n in exclusions],
        "name": "jumbf manifest",
        "alg": alg,
        "hash": hash_bytes,
        "pad": b"",
    }


def ingredient(relationship: str = "componentOf", **fields) -> dict:
    out = {"dc:title": "ingredient", "dc:format": "image/jpeg", "relationship": relationship}
    out.update(fields)
    return out


class _Assertion:
    def __init__(self, label, kind, payload, gathered, declare):
        self.label = label
        self.kind = kind
        self.payload = payload
        self.gathered = gathered
        self.declare = declare

    def box(self) -> bytes:
        return jumbf.assertion(self.label, self.kind, self.payload)


def _encode(kind, value):
    if kind == "cbor":
        return rawcbor.dumps(value)
    import json

    return json.dumps(value).encode("utf-8")


class ClaimBuilder:
    def __init__(self, label=None, version=2, alg="sha256", ref_alg=False, relative_urls=False, title=None,
                 generator=None, unslashed_urls=False, signature_ref=None):
        self.label = label or f"urn:c2pa:{_uuid.uuid4()}"
        self.version = version
        self.alg = alg
        self.ref_alg = ref_alg
        self.relative_urls = relative_urls
        self.unslashed_urls = unslashed_urls
        if signature_ref is None:
            signature_ref = unslashed(signature_url(self.label)) if unslashed_urls else SIGNATURE_REF
        self.signature_ref = signature_ref
        self.title = title
        self.generator = generator or {"name": "quillmar tests", "version": "1.0"}
        self.instance_id = f"xmp:iid:{_uuid.uuid4()}"
        self.repeat = []
        self._assertions = []

    # ---- assertions ----

    def add(self, label, value=None, kind="cbor", gathered=False, declare=True, payload=None):
        raw = payload if payload is not None else _encode(kind, value)
        self._assertions.append(_Assertion(label, kind, raw, gathered, declare))
        return self

    def replace(self, label, value=None, kind=None, payload=None):
        a = self._find(label)
        if kind is not None:
            a.kind = kind
        a.payload = payload if payload is not None else _encode(a.kind, value)
        return self

    def _find(self, label):
        for a in self._assertions:
            if a.label == label:
                return a
        raise KeyError(label)

    def box(self, label) -> bytes:
        return self._find(label).box()

    def box_payload(self, label) -> bytes:
        return jumbf.payload_of(self.box(label))

    def uri(self, label) -> str:
        if self.relative_urls:
            return f"self#jumbf=c2pa.assertions/{label}"
        if self.unslashed_urls:
            return unslashed(assertion_url(self.label, label))
        return assertion_url(self.label, label)

    def hashed_uri(self, label, alg=None) -> dict:
        alg = alg or self.alg or "sha256"
        ref = {"url": self.uri(label), "hash": digest(alg, self.box_payload(label))}
        if self.ref_alg:
            ref["alg"] = alg
        return ref

    def references(self, gathered=False):
        return [self.hashed_uri(a.label) for a in self._assertions if a.declare and a.gathered == gathered]

    # ---- the claim ----

    def claim_map(self) -> dict:
        if self.version == 1:
            claim = {
                "claim_generator": f"{self.generator['name']}/{self.generator.get('version', '')}",
                "claim_generator_info": [dict(self.generator)],
                "instanceID": self.instance_id,
                "dc:format": "image/jpeg",
                "signature": self.signature_ref,
                "assertions": self.references() + self.references(gathered=True),
            }
        else:
            claim = {
                "instanceID": self.instance_id,
                "claim_generator_info": dict(self.generator),
                "signature": self.signature_ref,
                "created_assertions": self.references(),
            }
            gathered = self.references(gathered=True)
            if gathered:
                claim["gathered_assertions"] = gathered
        if self.title is not None:
            claim["dc:title"] = self.title
        if self.alg is not None:
            claim["alg"] = self.alg
        return claim

    def claim_cbor(self, claim=None) -> bytes:
        if claim is None:
            claim = self.claim_map()
            if self.repeat:
                claim = rawcbor.with_entries(claim, self.repeat)
        return rawcbor.dumps(claim)

    @property
    def claim_label(self) -> str:
        return "c2pa.claim" if self.version == 1 else "c2pa.claim.v2"

    def manifest(self, signature_cbor=b"", claim_cbor=None, update=False, extra=()) -> bytes:
        boxes = [a.box() for a in self._assertions]
        return jumbf.manifest(self.label, claim_cbor if claim_cbor is not None else self.claim_cbor(),
                              signature_cbor, assertions=boxes, claim_label=self.claim_label, update=update,
                              extra=extra)
