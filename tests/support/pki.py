"""A test PKI made on the fly with ``cryptography``.

    from pki import make_pki
    p = make_pki("ES256")              # root -> intermediate -> claim-signing leaf
    p.leaf_key, p.leaf_der, p.chain_der  # chain_der: [leaf, intermediate]
    p.trust_pem                        # the root as PEM, for the trust_pem option

Every certificate follows the C2PA certificate profile: X.509 v3, an allowed
signature algorithm, keyUsage, SKI on CAs, AKI below the root, and a leaf
with digitalSignature and the C2PA claim-signing extended key usage.

Variants of the leaf: ``leaf_variant="expired"``, ``"not_yet_valid"`` or
``"wrong_eku"``, or ``eku=[...]`` / ``not_before=`` / ``not_after=`` directly.
Keys are cached per process, so making many PKIs stays fast.

RSA certificate authorities (``ca_alg="PS256"`` ...) sign PKCS#1 v1.5 with
SHA-256; with ``ca_pss=True`` they sign RSASSA-PSS with the digest of
``ca_alg``, MGF1 over it and a salt of its length. Certificates in other
forms, for tampers: ``resign`` (another signature algorithm, signature or
public key), ``pss_resigned`` (chosen RSASSA-PSS parameters) and
``with_certs`` (a PKI with a certificate replaced).
"""

import dataclasses
import datetime
import functools
from dataclasses import dataclass, field

from asn1crypto import algos, keys as akeys, x509 as ax509
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID, ObjectIdentifier

# The seven claim-signature algorithms and their COSE identifiers.
ALGORITHMS = {
    "ES256": -7,
    "ES384": -35,
    "ES512": -36,
    "PS256": -37,
    "PS384": -38,
    "PS512": -39,
    "Ed25519": -8,
}

C2PA_CLAIM_SIGNING = ObjectIdentifier("1.3.6.1.4.1.62558.2.1")
EMAIL_PROTECTION = ExtendedKeyUsageOID.EMAIL_PROTECTION
SERVER_AUTH = ExtendedKeyUsageOID.SERVER_AUTH
TIME_STAMPING = ExtendedKeyUsageOID.TIME_STAMPING

_CURVES = {"ES256": ec.SECP256R1, "ES384": ec.SECP384R1, "ES512": ec.SECP521R1}
_HASHES = {"256": hashes.SHA256, "384": hashes.SHA384, "512": hashes.SHA512}


def hash_for(alg):
    """The digest of an ECDSA or RSASSA-PSS algorithm name (None for Ed25519)."""
    return None if alg == "Ed25519" else _HASHES[alg[2:]]()


@functools.lru_cache(maxsize=None)
def key_for(alg, slot=0, rsa_bits=2048):
    """A private key suited to `alg`; `slot` tells apart keys of one kind."""
    if alg in _CURVES:
        return ec.generate_private_key(_CURVES[alg]())
    if alg.startswith("PS") or alg == "RSA":
        return rsa.generate_private_key(public_exponent=65537, key_size=rsa_bits)
    if alg == "Ed25519":
        return ed25519.Ed25519PrivateKey.generate()
    if alg == "secp256k1":
        return ec.generate_private_key(ec.SECP256K1())
    raise ValueError(f"unknown algorithm {alg}")


def _sign_hash(issuer_key):
    """The hash an issuer signs certificates with (None for Ed25519)."""
    if isinstance(issuer_key, ed25519.Ed25519PrivateKey):
        return None
    if isinstance(issuer_key, ec.EllipticCurvePrivateKey):
        return {256: hashes.SHA256, 384: hashes.SHA384, 521: hashes.SHA512}[issuer_key.curve.key_size]()
    return hashes.SHA256()  # RSA: PKCS#1 v1.5 unless the caller asks for RSASSA-PSS


def _name(cn, org="Quillmar Test PKI"):
    return x509.Name([
        x509.NameAttribute(NameOID.COUNTRY_NAME, "US"),
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, org),
        x509.NameAttribute(NameOID.COMMON_NAME, cn),
    ])


NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def make_cert(subject, subject_key, issuer, issuer_key, *, ca, serial, not_before=None, not_after=None,
              eku=None, key_usage=None, path_len=None, issuer_public_key=None, extra=(), pss_hash=None):
    """One certificate. ``issuer`` is a Name (the subject's own for a root).
    ``pss_hash`` (an RSA issuer only): signed RSASSA-PSS with that digest,
    MGF1 over it and a salt of its length."""
    public = subject_key.public_key() if hasattr(subject_key, "public_key") else subject_key
    not_before = not_before or NOW - datetime.timedelta(days=1)
    not_after = not_after or NOW + datetime.timedelta(days=365)
    b = (x509.CertificateBuilder()
         .subject_name(subject).issuer_name(issuer).public_key(public)
         .serial_number(serial).not_valid_before(not_before).not_valid_after(not_after))
    b = b.add_extension(x509.BasicConstraints(ca=ca, path_length=path_len if ca else None), critical=True)
    if key_usage is None:
        key_usage = dict(key_cert_sign=True, crl_sign=True) if ca else dict(digital_signature=True)
    ku = dict(digital_signature=False, content_commitment=False, key_encipherment=False, data_encipherment=False,
              key_agreement=False, key_cert_sign=False, crl_sign=False, encipher_only=False, decipher_only=False)
    ku.update(key_usage)
    b = b.add_extension(x509.KeyUsage(**ku), critical=True)
    b = b.add_extension(x509.SubjectKeyIdentifier.from_public_key(public), critical=False)
    if issuer != subject or issuer_public_key is not None:
        b = b.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_public_key or issuer_key.public_key()),
            critical=False)
    if eku:
        b = b.add_extension(x509.ExtendedKeyUsage(list(eku)), critical=False)
    for ext, critical in extra:
        b = b.add_extension(ext, critical=critical)
    if pss_hash is not None:
        pss = padding.PSS(mgf=padding.MGF1(pss_hash), salt_length=pss_hash.digest_size)
        return b.sign(issuer_key, pss_hash, rsa_padding=pss)
    return b.sign(issuer_key, _sign_hash(issuer_key))


def der(cert):
    return cert.public_bytes(serialization.Encoding.DER)


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM).decode("ascii")


def resign(cert, algorithm, sign, spki=None):
    """`cert` with both its signature algorithm fields set to `algorithm` (an
    asn1crypto SignedDigestAlgorithm value or its native form), optionally a
    new SubjectPublicKeyInfo (DER), and the signature `sign(tbs_bytes)`."""
    c = ax509.Certificate.load(der(cert))
    tbs = c["tbs_certificate"]
    tbs["signature"] = algos.SignedDigestAlgorithm(algorithm)
    if spki is not None:
        tbs["subject_public_key_info"] = akeys.PublicKeyInfo.load(spki)
    c["signature_algorithm"] = algos.SignedDigestAlgorithm(algorithm)
    c["signature_value"] = sign(tbs.dump())
    return x509.load_der_x509_certificate(c.dump())


_HASH_NAMES = {"sha1": hashes.SHA1, "sha256": hashes.SHA256, "sha384": hashes.SHA384, "sha512": hashes.SHA512}


def pss_algorithm(hash_name="sha256", mgf_hash=None, salt=None):
    """RSASSA-PSS AlgorithmIdentifier parameters (asn1crypto native form)."""
    mgf_hash = mgf_hash or hash_name
    salt = _HASH_NAMES[hash_name]().digest_size if salt is None else salt
    return {"algorithm": "rsassa_pss", "parameters": {
        "hash_algorithm": {"algorithm": hash_name},
        "mask_gen_algorithm": {"algorithm": "mgf1", "parameters": {"algorithm": mgf_hash}},
        "salt_length": salt,
        "trailer_field": "trailer_field_bc",
    }}


def pss_resigned(cert, issuer_key, hash_name="sha256", *, mgf_hash=None, salt=None, spki=None):
    """`cert` signed again by the RSA `issuer_key` with RSASSA-PSS under the
    parameters given (MGF1 and salt default to the digest's)."""
    h = _HASH_NAMES[hash_name]()
    m = _HASH_NAMES[mgf_hash or hash_name]()
    salt_len = h.digest_size if salt is None else salt
    pss = padding.PSS(mgf=padding.MGF1(m), salt_length=salt_len)
    return resign(cert, pss_algorithm(hash_name, mgf_hash, salt_len), lambda tbs: issuer_key.sign(tbs, pss, h),
                  spki=spki)


def pss_spki(public_key, params=None):
    """The RSA key's SubjectPublicKeyInfo under id-RSASSA-PSS (DER), with
    RSASSA-PSS-params in asn1crypto native form or none."""
    bits = akeys.PublicKeyInfo.load(public_key.public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo))["public_key"]
    alg = {"algorithm": "rsassa_pss"}
    if params is not None:
        alg["parameters"] = params
    return akeys.PublicKeyInfo({"algorithm": alg, "public_key": bits.parsed}).dump()


@dataclass
class Pki:
    alg: str
    root_key: object
    root: x509.Certificate
    intermediate_key: object
    intermediate: x509.Certificate
    leaf_key: object
    leaf: x509.Certificate
    chain_der: list = field(default_factory=list)

    @property
    def leaf_der(self):
        return der(self.leaf)

    @property
    def root_der(self):
        return der(self.root)

    @property
    def trust_pem(self):
        return pem(self.root)


_VARIANTS = {
    "expired": dict(not_before=NOW - datetime.timedelta(days=30), not_after=NOW - datetime.timedelta(days=1)),
    "not_yet_valid": dict(not_before=NOW + datetime.timedelta(days=1), not_after=NOW + datetime.timedelta(days=30)),
    "wrong_eku": dict(eku=[SERVER_AUTH]),
}


def with_certs(p, *, intermediate=None, leaf=None):
    """The PKI with its intermediate and/or leaf replaced (keys unchanged)."""
    intermediate = intermediate or p.intermediate
    leaf = leaf or p.leaf
    return dataclasses.replace(p, intermediate=intermediate, leaf=leaf, chain_der=[der(leaf), der(intermediate)])


def make_pki(alg="ES256", *, leaf_variant=None, eku=None, not_before=None, not_after=None, ca_alg="ES256",
             leaf_key=None, slot=0, ca_pss=False):
    """Root, intermediate and claim-signing leaf for `alg`. The CA keys are of
    `ca_alg` (P-256 by default; "Ed25519", "ES384"/"ES512" and "PS256"/
    "PS384"/"PS512" work too). `ca_pss`: RSA CAs sign RSASSA-PSS."""
    if alg not in ALGORITHMS:
        raise ValueError(f"unknown algorithm {alg}")
    opts = dict(_VARIANTS.get(leaf_variant, {})) if leaf_variant else {}
    if leaf_variant and leaf_variant not in _VARIANTS:
        raise ValueError(f"unknown leaf variant {leaf_variant}")
    if eku is not None:
        opts["eku"] = eku
    if not_before is not None:
        opts["not_before"] = not_before
    if not_after is not None:
        opts["not_after"] = not_after

    root_key = key_for(ca_alg, slot=100 + slot)
    int_key = key_for(ca_alg, slot=200 + slot)
    leaf_key = leaf_key or key_for(alg, slot=slot)
    root_name = _name("Quillmar Test Root CA")
    int_name = _name("Quillmar Test Intermediate CA")
    leaf_name = _name("Quillmar Test Signer", org="Quillmar Test Signers")

    pss_hash = hash_for(ca_alg) if ca_pss else None
    root = make_cert(root_name, root_key, root_name, root_key, ca=True, serial=1000 + slot,
                     not_before=NOW - datetime.timedelta(days=3650), not_after=NOW + datetime.timedelta(days=3650),
                     pss_hash=pss_hash)
    inter = make_cert(int_name, int_key, root_name, root_key, ca=True, serial=2000 + slot, path_len=0,
                      not_before=NOW - datetime.timedelta(days=365), not_after=NOW + datetime.timedelta(days=1825),
                      pss_hash=pss_hash)
    leaf = make_cert(leaf_name, leaf_key, int_name, int_key, ca=False, serial=3000 + slot,
                     not_before=opts.get("not_before"), not_after=opts.get("not_after"),
                     eku=opts.get("eku", [C2PA_CLAIM_SIGNING, EMAIL_PROTECTION]), pss_hash=pss_hash)
    p = Pki(alg, root_key, root, int_key, inter, leaf_key, leaf)
    p.chain_der = [der(leaf), der(inter)]
    return p
