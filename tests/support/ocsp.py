"""OCSP responses made with ``cryptography``'s OCSP builder, and a test PKI
whose signer names an OCSP responder.

    from ocsp import make_ocsp_pki, response, supplied
    p = make_ocsp_pki()                       # pki.Pki plus p.responder / p.responder_no_eku
    der = response(p, status="revoked", reason="key_compromise")
    options = {"ocsp_responses": supplied(p, der)}   # keyed by the leaf's fingerprint

``response`` knobs: ``status`` ("good", "revoked", "unknown"), ``reason``
(a ``x509.ReasonFlags`` member name), ``revoked_at``, ``this_update``,
``next_update`` (``None`` leaves it out; the default is an hour ahead),
``cert_id_hash`` ("sha1" or "sha256"), ``by`` ("issuer", "delegate",
"delegate_no_eku"), ``responder_id`` ("name" or "key"), ``subject``/``issuer``
(certificates, default the leaf and the intermediate).
"""

import base64
import datetime
import hashlib

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509 import ocsp
from cryptography.x509.oid import AuthorityInformationAccessOID, ExtendedKeyUsageOID

import pki as pki_mod

OCSP_URL = "http://ocsp.quillmar.test/"

_HASHES = {"sha1": hashes.SHA1, "sha256": hashes.SHA256}
_STATUS = {"good": ocsp.OCSPCertStatus.GOOD, "revoked": ocsp.OCSPCertStatus.REVOKED,
           "unknown": ocsp.OCSPCertStatus.UNKNOWN}


def _aia(url):
    return x509.AuthorityInformationAccess([
        x509.AccessDescription(AuthorityInformationAccessOID.OCSP, x509.UniformResourceIdentifier(url))])


def make_ocsp_pki(alg="ES256", url=OCSP_URL, slot=7):
    """A pki.Pki whose leaf carries authorityInfoAccess with `url`, plus two
    responders issued by the intermediate: `responder` (OCSP-signing EKU) and
    `responder_no_eku` (another purpose only)."""
    p = pki_mod.make_pki(alg, slot=slot)
    now = pki_mod.NOW
    leaf = pki_mod.make_cert(p.leaf.subject, p.leaf_key, p.intermediate.subject, p.intermediate_key, ca=False,
                             serial=p.leaf.serial_number, eku=[pki_mod.C2PA_CLAIM_SIGNING, pki_mod.EMAIL_PROTECTION],
                             extra=[(_aia(url), False)] if url else ())
    p.leaf = leaf
    p.chain_der = [pki_mod.der(leaf), pki_mod.der(p.intermediate)]
    p.responder_key = pki_mod.key_for("ES256", slot=300 + slot)
    p.responder = pki_mod.make_cert(
        pki_mod._name("Quillmar Test OCSP Responder"), p.responder_key, p.intermediate.subject,
        p.intermediate_key, ca=False, serial=4000 + slot, eku=[ExtendedKeyUsageOID.OCSP_SIGNING],
        not_before=now - datetime.timedelta(days=1), not_after=now + datetime.timedelta(days=30))
    p.responder_no_eku = pki_mod.make_cert(
        pki_mod._name("Quillmar Test Responder Without EKU"), p.responder_key, p.intermediate.subject,
        p.intermediate_key, ca=False, serial=4100 + slot, eku=[ExtendedKeyUsageOID.EMAIL_PROTECTION],
        not_before=now - datetime.timedelta(days=1), not_after=now + datetime.timedelta(days=30))
    return p


def _sign_hash(key):
    return pki_mod._sign_hash(key)


def response(p, *, status="good", reason=None, revoked_at=None, this_update=None, next_update="default",
             cert_id_hash="sha1", by="issuer", responder_id="name", subject=None, issuer=None):
    """DER bytes of a successful basic OCSP response about one certificate."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    subject = subject or p.leaf
    issuer = issuer or p.intermediate
    this_update = this_update or now - datetime.timedelta(minutes=10)
    if next_update == "default":
        next_update = this_update + datetime.timedelta(hours=1)
    revocation_time = None
    revocation_reason = None
    if status == "revoked":
        revocation_time = revoked_at or now - datetime.timedelta(days=1)
        revocation_reason = getattr(x509.ReasonFlags, reason) if reason else None
    b = ocsp.OCSPResponseBuilder().add_response(
        cert=subject, issuer=issuer, algorithm=_HASHES[cert_id_hash](), cert_status=_STATUS[status],
        this_update=this_update, next_update=next_update, revocation_time=revocation_time,
        revocation_reason=revocation_reason)
    if by == "issuer":
        responder, key = issuer, (p.intermediate_key if issuer is p.intermediate else p.root_key)
    else:
        responder = p.responder if by == "delegate" else p.responder_no_eku
        key = p.responder_key
        b = b.certificates([responder])
    encoding = ocsp.OCSPResponderEncoding.HASH if responder_id == "key" else ocsp.OCSPResponderEncoding.NAME
    b = b.responder_id(encoding, responder)
    return b.sign(key, _sign_hash(key)).public_bytes(serialization.Encoding.DER)


def fingerprint(cert):
    return hashlib.sha256(pki_mod.der(cert)).hexdigest()


def supplied(p, der, cert=None):
    """The ocsp_responses option: base64 of `der` keyed by the certificate's fingerprint."""
    return {fingerprint(cert or p.leaf): base64.b64encode(der).decode("ascii")}


def stapled(*responses):
    """cose_options for the signing toolkit that staple `responses` in rVals."""
    return {"unprotected": {"rVals": {"ocspVals": list(responses)}}}
