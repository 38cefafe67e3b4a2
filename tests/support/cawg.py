"""CAWG identity assertions for tests: X.509 identity credentials and their
COSE signatures over a signer payload, identity claims aggregation (ICA)
credentials issued by did:jwk or did:web DIDs, and W3C Bitstring Status
Lists.

The usual road (a detached store over an asset with a plain data hash)::

    import cawg
    b = claims.ClaimBuilder()
    asset = cawg.ASSET
    b.add("c2pa.hash.data", claims.data_hash(hashlib.sha256(asset).digest()))
    ident = cawg.identity_pki("document_signing")
    b.add("cawg.identity", cawg.x509_identity(b, ident))
    store, _, _ = signer.sign_builder(b, make_pki("ES256"))
    verify_detached_bytes(asset, store, "image/jpeg", json.dumps({"cawg_trust_pem": ident.trust_pem}))

``x509_identity(builder, pki, referenced=None, sig_type="cawg.x509.cose",
payload=None, order=None, ...)`` signs ``payload`` (a dict, by default
{"referenced_assertions": [...], "sig_type": ...}) over its canonical CBOR
(``legacy=True``: over the dict's own key order). ``identity_value(...)``
gives the assertion map without signing, for shape defects.

ICA: ``Issuer.jwk(alg)`` (a did:jwk issuer) or ``Issuer.web(did, alg)`` (a
did:web issuer with ``.document``); ``ica_identity(builder, issuer,
credential=None, **kw)`` builds the assertion whose signature is the
credential's COSE_Sign1. ``credential(issuer, signer_payload, ...)`` gives
the VC dict to tweak.

Status lists: ``status_list(revoked_indexes, size=16384)`` gives the
GZIP-compressed, base64url "u"-prefixed bitstring (bits most significant
first) as a W3C list credential encodes it.
"""

import base64
import datetime
import gzip
import json

import cbor2
from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.x509.oid import ObjectIdentifier

import cose
from pki import ALGORITHMS, NOW, _name, der, key_for, make_cert, pem

ASSET = b"quillmar cawg test asset " * 8

DOCUMENT_SIGNING = ObjectIdentifier("1.3.6.1.5.5.7.3.36")
EMAIL_PROTECTION = ObjectIdentifier("1.3.6.1.5.5.7.3.4")
SMIME_POLICY = "2.23.140.1.5.2.2"

VC2_CONTEXT = "https://www.w3.org/ns/credentials/v2"
VC1_CONTEXT = "https://www.w3.org/2018/credentials/v1"
ICA_CONTEXT = "https://cawg.io/identity/1.1/ica/context/"


class IdentityPki:
    def __init__(self, alg, root_key, root, leaf_key, leaf, chain_der):
        self.alg = alg
        self.root_key = root_key
        self.root = root
        self.leaf_key = leaf_key
        self.leaf = leaf
        self.chain_der = chain_der

    @property
    def trust_pem(self):
        return pem(self.root)

    @property
    def leaf_pem(self):
        return pem(self.leaf)


def identity_pki(kind="document_signing", alg="ES256", *, policies=(SMIME_POLICY,), not_before=None, not_after=None,
                 eku=None, slot=40):
    """Root -> identity leaf. ``kind`` "document_signing", "smime" (e-mail
    protection with the given certificate policies) or "both"."""
    root_key = key_for("ES256", slot=100 + slot)
    leaf_key = key_for(alg, slot=slot)
    root_name = _name("Quillmar CAWG Identity Root")
    root = make_cert(root_name, root_key, root_name, root_key, ca=True, serial=5000 + slot,
                     not_before=NOW - datetime.timedelta(days=3650), not_after=NOW + datetime.timedelta(days=3650))
    if eku is None:
        eku = {"document_signing": [DOCUMENT_SIGNING], "smime": [EMAIL_PROTECTION],
               "both": [EMAIL_PROTECTION, DOCUMENT_SIGNING]}[kind]
    extra = []
    if policies and kind != "document_signing":
        extra.append((x509.CertificatePolicies([x509.PolicyInformation(ObjectIdentifier(p), None)
                                                for p in policies]), False))
    leaf = make_cert(_name("Quillmar Identity Holder", org="Quillmar Identities"), leaf_key, root_name, root_key,
                     ca=False, serial=6000 + slot, not_before=not_before, not_after=not_after, eku=eku, extra=extra)
    return IdentityPki(alg, root_key, root, leaf_key, leaf, [der(leaf)])


def hard_binding_refs(builder, labels=("c2pa.hash.data",)):
    return [builder.hashed_uri(label) for label in labels]


def signer_payload(builder, referenced=None, sig_type="cawg.x509.cose", **extra):
    out = {"referenced_assertions": referenced if referenced is not None else hard_binding_refs(builder),
           "sig_type": sig_type}
    out.update(extra)
    return out


def identity_value(payload, signature, pad1=b"\0" * 8, pad2=None):
    out = {"signer_payload": payload, "signature": signature}
    if pad1 is not None:
        out["pad1"] = pad1
    if pad2 is not None:
        out["pad2"] = pad2
    return out


def x509_signature(pki, payload, *, legacy=False, sign_bytes=None, cose_options=None):
    data = sign_bytes if sign_bytes is not None else cbor2.dumps(payload, canonical=not legacy)
    return cose.sign1(pki.alg, pki.leaf_key, data, pki.chain_der, **(cose_options or {}))


def x509_identity(builder, pki, referenced=None, sig_type="cawg.x509.cose", payload=None, legacy=False,
                  sign_bytes=None, cose_options=None, pad1=b"\0" * 8, pad2=None):
    payload = payload if payload is not None else signer_payload(builder, referenced, sig_type)
    sig = x509_signature(pki, payload, legacy=legacy, sign_bytes=sign_bytes, cose_options=cose_options)
    return identity_value(payload, sig, pad1, pad2)


# ---- DIDs, credentials and ICA ----

def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def _int_bytes(n: int) -> bytes:
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def public_jwk(key) -> dict:
    pub = key.public_key()
    if isinstance(key, ed25519.Ed25519PrivateKey):
        from cryptography.hazmat.primitives import serialization
        raw = pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        return {"kty": "OKP", "crv": "Ed25519", "x": b64url(raw)}
    if isinstance(key, ec.EllipticCurvePrivateKey):
        nums = pub.public_numbers()
        size = (key.curve.key_size + 7) // 8
        crv = {256: "P-256", 384: "P-384", 521: "P-521"}[key.curve.key_size]
        return {"kty": "EC", "crv": crv, "x": b64url(nums.x.to_bytes(size, "big")),
                "y": b64url(nums.y.to_bytes(size, "big"))}
    assert isinstance(key, rsa.RSAPrivateKey)
    nums = pub.public_numbers()
    return {"kty": "RSA", "n": b64url(_int_bytes(nums.n)), "e": b64url(_int_bytes(nums.e))}


class Issuer:
    def __init__(self, did, alg, key, document=None):
        self.did = did
        self.alg = alg
        self.key = key
        self.document = document

    @staticmethod
    def jwk(alg="ES256", slot=60):
        key = key_for(alg, slot=slot)
        did = "did:jwk:" + b64url(json.dumps(public_jwk(key), separators=(",", ":")).encode())
        return Issuer(did, alg, key)

    @staticmethod
    def web(did="did:web:issuer.example", alg="ES256", slot=61, controller=None):
        key = key_for(alg, slot=slot)
        method = {"id": did + "#key-1", "type": "JsonWebKey2020", "controller": did, "publicKeyJwk": public_jwk(key)}
        doc = {"id": did, "verificationMethod": [method], "assertionMethod": [did + "#key-1"]}
        if controller is not None:
            doc["controller"] = controller
        return Issuer(did, alg, key, doc)


def verified_identity(**extra):
    out = {"type": "cawg.social_media", "username": "quillmar", "uri": "https://social.example/quillmar",
           "verifiedAt": "2025-01-01T00:00:00Z", "provider": {"id": "https://social.example", "name": "Social"}}
    out.update(extra)
    return out


def jsonable(value):
    """The JSON form of a CBOR value as the verifier writes it (bytes in base64)."""
    if isinstance(value, bytes):
        return base64.b64encode(value).decode("ascii")
    if isinstance(value, dict):
        return {k: jsonable(v) for k, v in value.items()}
    if isinstance(value, list):
        return [jsonable(v) for v in value]
    return value


def credential(issuer, payload, *, version="2.0", identities=None, valid_from="2024-01-01T00:00:00Z",
               valid_until=None, status=None, **extra):
    ctx = [VC2_CONTEXT if version == "2.0" else VC1_CONTEXT, ICA_CONTEXT]
    vc = {"@context": ctx, "type": ["VerifiableCredential", "IdentityClaimsAggregationCredential"],
          "issuer": issuer.did}
    start, end = ("validFrom", "validUntil") if version == "2.0" else ("issuanceDate", "expirationDate")
    if valid_from is not None:
        vc[start] = valid_from
    if valid_until is not None:
        vc[end] = valid_until
    vc["credentialSubject"] = {
        "verifiedIdentities": identities if identities is not None else [verified_identity()],
        "c2paAsset": jsonable(payload),
    }
    if status is not None:
        vc["credentialStatus"] = status
    vc.update(extra)
    return vc


def ica_cose(issuer, vc, *, content_type="application/vc", alg=None, protected_override=None, unprotected=None,
             tag=18):
    payload = vc if isinstance(vc, bytes) else json.dumps(vc).encode()
    prot = {1: ALGORITHMS[issuer.alg] if alg is None else alg}
    if content_type is not None:
        prot[3] = content_type
    prot_bytes = cbor2.dumps(prot) if protected_override is None else protected_override
    sig = cose.raw_signature(issuer.alg, issuer.key, cose.sig_structure(prot_bytes, payload))
    return cbor2.dumps(cbor2.CBORTag(tag, [prot_bytes, unprotected or {}, payload, sig]))


def ica_identity(builder, issuer, vc=None, payload=None, cose_bytes=None, **credential_kw):
    payload = payload if payload is not None else signer_payload(builder,
                                                                 sig_type="cawg.identity_claims_aggregation")
    vc = vc if vc is not None else credential(issuer, payload, **credential_kw)
    return identity_value(payload, cose_bytes if cose_bytes is not None else ica_cose(issuer, vc))


def status_list(revoked, size=16384, compress=True):
    """The bitstring with the given indexes set, bit 0 the most significant
    of byte 0; GZIP-compressed and multibase base64url ("u") by default."""
    bits = bytearray(size // 8)
    for i in revoked:
        bits[i // 8] |= 0x80 >> (i % 8)
    if not compress:
        return base64.b64encode(bytes(bits)).decode("ascii")
    return "u" + b64url(gzip.compress(bytes(bits)))


def status_entry(list_url, index, purpose="revocation"):
    return {"id": f"{list_url}#{index}", "type": "BitstringStatusListEntry", "statusPurpose": purpose,
            "statusListIndex": str(index), "statusListCredential": list_url}
