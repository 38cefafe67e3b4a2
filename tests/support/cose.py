"""COSE_Sign1 (RFC 9052) with a detached payload and an x5chain header, built
with cbor2, for claim signatures in tests.

    from cose import sign1
    sig = sign1("ES256", key, claim_bytes, [leaf_der, intermediate_der])

Knobs for malformed signatures: ``x5chain_bucket`` ("protected" or
"unprotected"), ``x5chain_label`` (33 or "x5chain"), ``protected_extra`` and
``unprotected`` (more header entries), ``repeat_protected`` and
``repeat_unprotected`` ((label, value) pairs written after a header's
entries, so that a label may come twice), ``ecdsa_encoding`` ("raw" r||s or
"der"), ``protected_override`` (raw protected-header bytes), ``tag``.
"""

import cbor2
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

import rawcbor
from pki import ALGORITHMS, hash_for


def sig_structure(protected: bytes, payload: bytes, context="Signature1") -> bytes:
    """The to-be-signed structure [context, protected, h'', payload]."""
    return cbor2.dumps([context, protected, b"", payload])


def countersignature_structure(protected: bytes, signature: bytes) -> bytes:
    """What a sigTst2 token imprints: the countersignature structure over the
    CBOR encoding of the signature byte string."""
    return sig_structure(protected, cbor2.dumps(signature), context="CounterSignature")


def raw_signature(alg, key, tbs: bytes, ecdsa_encoding="raw") -> bytes:
    """The signature value of `tbs` as the COSE algorithm `alg` defines it."""
    if alg == "Ed25519":
        assert isinstance(key, ed25519.Ed25519PrivateKey)
        return key.sign(tbs)
    h = hash_for(alg)
    if alg.startswith("ES"):
        assert isinstance(key, ec.EllipticCurvePrivateKey)
        der_sig = key.sign(tbs, ec.ECDSA(h))
        if ecdsa_encoding == "der":
            return der_sig
        r, s = decode_dss_signature(der_sig)
        n = (key.curve.key_size + 7) // 8
        return r.to_bytes(n, "big") + s.to_bytes(n, "big")
    assert isinstance(key, rsa.RSAPrivateKey)
    return key.sign(tbs, padding.PSS(mgf=padding.MGF1(h), salt_length=h.digest_size), h)


def sign1(alg, key, payload: bytes, chain_der, *, x5chain_bucket="protected", x5chain_label=33,
          protected_extra=None, unprotected=None, ecdsa_encoding="raw", protected_override=None, tag=18,
          cose_alg=None, repeat_protected=(), repeat_unprotected=()) -> bytes:
    """A tagged COSE_Sign1 whose payload slot is nil and whose signature covers
    `payload` (the claim bytes)."""
    chain = chain_der[0] if len(chain_der) == 1 else list(chain_der)
    prot = {1: ALGORITHMS[alg] if cose_alg is None else cose_alg}
    unprot = {}
    if chain_der:
        (prot if x5chain_bucket == "protected" else unprot)[x5chain_label] = chain
    prot.update(protected_extra or {})
    unprot.update(unprotected or {})
    if repeat_protected:
        prot = rawcbor.with_entries(prot, repeat_protected)
    if repeat_unprotected:
        unprot = rawcbor.with_entries(unprot, repeat_unprotected)
    prot_bytes = rawcbor.dumps(prot) if protected_override is None else protected_override
    sig = raw_signature(alg, key, sig_structure(prot_bytes, payload), ecdsa_encoding)
    return rawcbor.dumps(cbor2.CBORTag(tag, [prot_bytes, unprot, None, sig]))


def decode(sign1_bytes: bytes):
    """(protected map, unprotected map, payload, signature) of a tagged COSE_Sign1."""
    item = cbor2.loads(sign1_bytes)
    prot, unprot, payload, sig = item.value
    return cbor2.loads(prot) if prot else {}, unprot, payload, sig
