"""RFC 3161 time-stamp tokens made in the tests with ``asn1crypto`` and
``cryptography``, and claim signatures that carry them.

    from tsa import make_tsa, make_token, sign_jpeg_timestamped
    t = make_tsa("ES256")                  # root -> TSA leaf (critical id-kp-timeStamping)
    token = make_token(t, b"covered bytes")  # ContentInfo DER
    signed = sign_jpeg_timestamped(t)      # a JPEG whose claim signature has a sigTst2 token
    t.trust_pem                            # the TSA root, for tsa_trust_pem

``make_token`` knobs break one thing each (see its docstring), so a table of
tokens can walk the checks in order. ``make_response`` wraps a token in a
TimeStampResp (the sigTst form).
"""

import datetime
import hashlib
from dataclasses import dataclass

import cbor2
from asn1crypto import algos, cms, core, tsp, x509 as ax509
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.x509.oid import NameOID

import containers
import cose
import jumbf
import signer
from pki import NOW, TIME_STAMPING, der, key_for, make_cert, make_pki, pem

_HASH_NAMES = {"sha1": hashes.SHA1, "sha256": hashes.SHA256, "sha384": hashes.SHA384, "sha512": hashes.SHA512}


def _name(cn):
    attrs = [x509.NameAttribute(NameOID.COUNTRY_NAME, "US"),
             x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Quillmar Test TSA")]
    if cn is not None:
        attrs.append(x509.NameAttribute(NameOID.COMMON_NAME, cn))
    return x509.Name(attrs)


@dataclass
class Tsa:
    alg: str
    root_key: object
    root: x509.Certificate
    leaf_key: object
    leaf: x509.Certificate

    @property
    def leaf_der(self):
        return der(self.leaf)

    @property
    def root_der(self):
        return der(self.root)

    @property
    def trust_pem(self):
        return pem(self.root)


def make_tsa(alg="ES256", *, eku_critical=True, eku=(TIME_STAMPING,), not_before=None, not_after=None,
             cn="Quillmar Test TSA", key_usage=None, slot=0):
    """A TSA root (P-256) and a TSA leaf whose key is of `alg` (ES256,
    ES384, ES512, PS256, PS384, PS512 or Ed25519)."""
    root_key = key_for("ES256", slot=300 + slot)
    leaf_key = key_for(alg, slot=400 + slot)
    root_name = _name("Quillmar Test TSA Root")
    root = make_cert(root_name, root_key, root_name, root_key, ca=True, serial=5000 + slot,
                     not_before=NOW - datetime.timedelta(days=3650), not_after=NOW + datetime.timedelta(days=3650))
    extra = [(x509.ExtendedKeyUsage(list(eku)), eku_critical)] if eku else []
    leaf = make_cert(_name(cn), leaf_key, root_name, root_key, ca=False, serial=6000 + slot,
                     not_before=not_before, not_after=not_after, key_usage=key_usage, extra=extra)
    return Tsa(alg, root_key, root, leaf_key, leaf)


def _digest(name, data):
    return hashlib.new(name, data).digest()


def _sign(key, alg, data, signer_digest, rsa_pkcs1=None):
    """(signatureAlgorithm, signature) of the TSA key over `data`. For an RSA
    key, `rsa_pkcs1` names a PKCS#1 v1.5 signatureAlgorithm ("rsassa_pkcs1v15"
    for rsaEncryption, "sha384_rsa", ...) in place of RSASSA-PSS."""
    h = _HASH_NAMES[signer_digest]()
    if rsa_pkcs1 is not None:
        return {"algorithm": rsa_pkcs1}, key.sign(data, padding.PKCS1v15(), h)
    if isinstance(key, ed25519.Ed25519PrivateKey):
        return {"algorithm": "ed25519"}, key.sign(data)
    if isinstance(key, ec.EllipticCurvePrivateKey):
        return {"algorithm": f"{signer_digest}_ecdsa"}, key.sign(data, ec.ECDSA(h))
    assert isinstance(key, rsa.RSAPrivateKey)
    if alg.startswith("PS"):
        params = algos.RSASSAPSSParams({
            "hash_algorithm": {"algorithm": signer_digest},
            "mask_gen_algorithm": {"algorithm": "mgf1", "parameters": {"algorithm": signer_digest}},
            "salt_length": h.digest_size,
            "trailer_field": "trailer_field_bc",
        })
        sig = key.sign(data, padding.PSS(mgf=padding.MGF1(h), salt_length=h.digest_size), h)
        return {"algorithm": "rsassa_pss", "parameters": params}, sig
    return {"algorithm": f"{signer_digest}_rsa"}, key.sign(data, padding.PKCS1v15(), h)


def generalized_time(when):
    return when.astimezone(datetime.timezone.utc).strftime("%Y%m%d%H%M%SZ").encode()


def make_token(tsa, covered, *, gen_time=None, gen_time_text=None, imprint_alg="sha256", signer_digest="sha256",
               imprint=None, tst_version=1, content_type_oid=None, e_content_type=None, omit_e_content=False,
               e_content=None, omit_content_type_attr=False, content_type_attr_oid=None,
               omit_message_digest_attr=False, message_digest=None, signer_digest_oid=None,
               no_signed_attrs=False, omit_certificates=False, extra_certificates=(), break_signature=False,
               two_signers=False, reverse_attrs=False, sign_as_written=False, use_key_id=False, rsa_pkcs1=None, leaf=None,
               extra_attrs=(), trailing=b""):
    """A ContentInfo (DER) whose TSTInfo imprints `covered`.

    Knobs, each breaking one check: ``gen_time`` (datetime) or
    ``gen_time_text`` (raw GeneralizedTime), ``imprint_alg`` (e.g. "sha1"),
    ``imprint`` (raw hashedMessage), ``tst_version``, ``content_type_oid``
    (outer contentType, dotted, as long as id-signedData),
    ``e_content_type``, ``omit_e_content``, ``e_content`` (raw eContent
    octets), ``omit_content_type_attr``, ``content_type_attr_oid`` (a name,
    or a list for several values), ``omit_message_digest_attr``,
    ``message_digest`` (raw attribute value), ``extra_attrs`` (more signed
    attributes), ``signer_digest_oid`` (the SignerInfo digestAlgorithm OID,
    signing unchanged), ``no_signed_attrs``, ``omit_certificates``,
    ``extra_certificates`` (DER), ``break_signature``, ``two_signers``,
    ``reverse_attrs`` (signed attributes written out of DER order, signed in
    DER order; with ``sign_as_written`` signed as written), ``use_key_id`` (subjectKeyIdentifier sid), ``rsa_pkcs1``
    (see ``_sign``), ``leaf`` ((certificate, key) signing in place of the
    TSA's leaf), ``trailing`` (bytes after the ContentInfo).
    """
    gen = gen_time or NOW
    tst = tsp.TSTInfo({
        "version": tst_version,
        "policy": "1.3.6.1.4.1.62558.99.1",
        "message_imprint": {
            "hash_algorithm": {"algorithm": imprint_alg},
            "hashed_message": imprint if imprint is not None else _digest(imprint_alg, covered),
        },
        "serial_number": 424242,
        "gen_time": gen,
        "nonce": 77,
    })
    tst_der = tst.dump()
    if gen_time_text is not None:
        old = generalized_time(gen)
        assert old in tst_der
        tst_der = _retime(tst_der, old, gen_time_text)
    if e_content is not None:
        tst_der = e_content

    attrs = []
    if not omit_content_type_attr:
        values = content_type_attr_oid if isinstance(content_type_attr_oid, list) else [
            content_type_attr_oid or "tst_info"]
        attrs.append({"type": "content_type", "values": values})
    if not omit_message_digest_attr:
        md = message_digest if message_digest is not None else _digest(signer_digest, tst_der)
        attrs.append({"type": "message_digest", "values": [md]})
    attrs.extend(extra_attrs)
    signed_attrs = cms.CMSAttributes(attrs)
    # The signature covers the DER form: the SET OF sorted.
    to_sign = _der_set_of([core.load(a.dump()) for a in signed_attrs], sort=True)
    if sign_as_written:
        to_sign = _tlv(0x31, b"".join(reversed(sorted(a.dump() for a in signed_attrs))))

    leaf_cert, leaf_key = leaf if leaf is not None else (tsa.leaf, tsa.leaf_key)
    leaf_ac = ax509.Certificate.load(der(leaf_cert))
    if use_key_id:
        sid = cms.SignerIdentifier({"subject_key_identifier": leaf_ac.key_identifier})
    else:
        sid = cms.SignerIdentifier({"issuer_and_serial_number": {
            "issuer": leaf_ac.issuer, "serial_number": leaf_ac.serial_number}})

    def signer_info():
        message = to_sign if not no_signed_attrs else tst_der
        sig_alg, sig = _sign(leaf_key, tsa.alg, message, signer_digest, rsa_pkcs1)
        if break_signature:
            sig = bytes([sig[0] ^ 0x01]) + sig[1:] if tsa.alg == "Ed25519" else sig[:-1] + bytes([sig[-1] ^ 0x01])
        info = {
            "version": "v3" if use_key_id else "v1",
            "sid": sid,
            "digest_algorithm": {"algorithm": signer_digest_oid or signer_digest},
            "signature_algorithm": sig_alg,
            "signature": sig,
        }
        if not no_signed_attrs:
            info["signed_attrs"] = signed_attrs
        return cms.SignerInfo(info)

    encap = {"content_type": e_content_type or "tst_info"}
    if not omit_e_content:
        encap["content"] = core.ParsableOctetString(tst_der)
    sd = {
        "version": "v3",
        "digest_algorithms": [{"algorithm": signer_digest}],
        "encap_content_info": encap,
        "signer_infos": [signer_info()] + ([signer_info()] if two_signers else []),
    }
    if not omit_certificates:
        sd["certificates"] = [leaf_ac] + [
            ax509.Certificate.load(c) for c in extra_certificates]
    signed_data = cms.SignedData(sd)
    out = cms.ContentInfo({"content_type": "signed_data", "content": signed_data}).dump()
    if content_type_oid is not None:
        # Only the outer OID changes; asn1crypto would insist on the matching content type.
        signed_data_oid = core.ObjectIdentifier("1.2.840.113549.1.7.2").dump()
        replacement = core.ObjectIdentifier(content_type_oid).dump()
        assert len(replacement) == len(signed_data_oid)
        out = out.replace(signed_data_oid, replacement, 1)
    if reverse_attrs:
        out = _unsort_signed_attrs(out, signed_attrs)
    return out + trailing


def _der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def _tlv(tag, content):
    return bytes([tag]) + _der_len(len(content)) + content


def _der_set_of(items, sort):
    enc = [i.dump() for i in items]
    if sort:
        enc.sort()
    return _tlv(0x31, b"".join(enc))


def _retime(der_bytes, old, new):
    """Replaces a GeneralizedTime and fixes every enclosing length (the
    TSTInfo SEQUENCE only, since the time sits directly inside it)."""
    old_tlv = b"\x18" + _der_len(len(old)) + old
    new_tlv = b"\x18" + _der_len(len(new)) + new
    seq = core.load(der_bytes)
    content = seq.contents.replace(old_tlv, new_tlv, 1)
    return _tlv(0x30, content)


def _unsort_signed_attrs(token, signed_attrs):
    """The token with its [0] signed attributes written in reverse DER order
    (same lengths, so no enclosing length changes)."""
    items = sorted(a.dump() for a in signed_attrs)
    sorted_body = b"".join(items)
    reversed_body = b"".join(reversed(items))
    head = b"\xa0" + _der_len(len(sorted_body))
    assert token.count(head + sorted_body) == 1
    return token.replace(head + sorted_body, head + reversed_body)


def make_response(token, status=0):
    """A TimeStampResp holding the token."""
    return _tlv(0x30, _tlv(0x30, _tlv(0x02, bytes([status]))) + token)


def openssl_reply_text(response_der, tmp_path):
    """`openssl ts -reply -text` of a TimeStampResp: OpenSSL's reading of it."""
    import subprocess
    path = tmp_path / "resp.tsr"
    path.write_bytes(response_der)
    return subprocess.run(["openssl", "ts", "-reply", "-in", str(path), "-text"], check=True,
                          capture_output=True, text=True).stdout


def _with_header(signature, name, value):
    item = cbor2.loads(signature)
    prot, unprot, payload, sig = item.value
    unprot = dict(unprot)
    unprot[name] = value
    return cbor2.dumps(cbor2.CBORTag(18, [prot, unprot, payload, sig])), prot, sig


def timestamp_signature(signature, claim, token_for, header="sigTst2"):
    """The COSE_Sign1 with a time-stamp header. `token_for(covered)` makes the
    token bytes for what the header's imprint must cover; for "sigTst" the
    token is wrapped in a granted TimeStampResp."""
    item = cbor2.loads(signature)
    prot, _, _, sig = item.value
    if header == "sigTst2":
        covered = cose.countersignature_structure(prot, sig)
        value = token_for(covered)
    else:
        covered = cose.sig_structure(prot, claim, context="CounterSignature")
        value = make_response(token_for(covered))
    out, _, _ = _with_header(signature, header, {"tstTokens": [{"val": value}]})
    return out


def sign_jpeg_timestamped(tsa=None, alg="ES256", *, token_for=None, header="sigTst2", pki=None, label=None,
                          cose_options=None, raw_header=None):
    """A JPEG with one signed manifest whose claim signature carries a
    time-stamp header. `token_for(covered)` defaults to a good token of
    `tsa`; `raw_header` replaces the whole unprotected-header additions
    (a dict) for malformed-header cases."""
    tsa = tsa or make_tsa()
    pki = pki or make_pki(alg)
    token_for = token_for or (lambda covered: make_token(tsa, covered))
    base = containers.make_jpeg(2, 2)
    label = label or signer.manifest_label()
    start = containers.insertion_offset(base)
    digest = hashlib.sha256(base).digest()
    length = 0
    for _ in range(64):
        tuples = [signer.data_hash_assertion(start, length, digest), signer.actions_assertion()]
        boxes = [(t[0], jumbf.assertion(*t)) for t in tuples]
        claim = cbor2.dumps(signer.build_claim(label, boxes))
        sig = cose.sign1(pki.alg, pki.leaf_key, claim, pki.chain_der, **(cose_options or {}))
        if raw_header is not None:
            item = cbor2.loads(sig)
            unprot = dict(item.value[1])
            unprot.update(raw_header)
            sig = cbor2.dumps(cbor2.CBORTag(18, [item.value[0], unprot, None, item.value[3]]))
        else:
            sig = timestamp_signature(sig, claim, token_for, header)
        store = jumbf.manifest_store([jumbf.manifest(label, claim, sig, assertions=[b for _, b in boxes])])
        needed = containers.app11_length(len(store), containers._box_header_len(store))
        if needed == length:
            return signer.SignedAsset(containers.embed_store(base, store), store, claim, sig, label, pki)
        length = needed
    raise RuntimeError("store size did not settle")


FIXTURE_COVERED = b"quillmar time-stamp fixture: covered bytes"


def write_fixtures(folder):
    """The token files the C++ tests read (tests/cpp/timestamp_data). Every
    window holds the tokens' genTime, so they stay verifiable at that time."""
    import os
    os.makedirs(folder, exist_ok=True)
    t = make_tsa("ES256", slot=90)
    no_cn = make_cert(_name(None), key_for("ES256", slot=491), t.root.subject, t.root_key, ca=False, serial=6091,
                      extra=[(x509.ExtendedKeyUsage([TIME_STAMPING]), True)])
    files = {
        "covered.bin": FIXTURE_COVERED,
        "tsa_root.der": t.root_der,
        "tsa_leaf.der": t.leaf_der,
        "token.der": make_token(t, FIXTURE_COVERED),
        "response.der": make_response(make_token(t, FIXTURE_COVERED)),
        "token_no_cn.der": make_token(t, FIXTURE_COVERED, leaf=(no_cn, key_for("ES256", slot=491))),
        "token_two_signers.der": make_token(t, FIXTURE_COVERED, two_signers=True),
    }
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    import sys
    write_fixtures(sys.argv[1])


def sign_jpeg_with_timestamp_assertion(tsa=None, *, entries_for=None, alg="ES256", pki=None):
    """A JPEG whose store holds two manifests: first a holder manifest with a
    c2pa.time-stamp assertion, then the active manifest. `entries_for(label,
    signature)` gives the assertion's map from the active manifest's label
    and claim-signature bytes (default: one good token over the signature)."""
    tsa = tsa or make_tsa()
    pki = pki or make_pki(alg)
    entries_for = entries_for or (lambda label, sig: {label: make_token(tsa, sig)})
    base = containers.make_jpeg(2, 2)
    holder, label = signer.manifest_label(), signer.manifest_label()
    start = containers.insertion_offset(base)
    digest = hashlib.sha256(base).digest()
    length = 0
    for _ in range(64):
        tuples = [signer.data_hash_assertion(start, length, digest), signer.actions_assertion()]
        boxes = [(t[0], jumbf.assertion(*t)) for t in tuples]
        claim = cbor2.dumps(signer.build_claim(label, boxes))
        sig = cose.sign1(pki.alg, pki.leaf_key, claim, pki.chain_der)
        active = jumbf.manifest(label, claim, sig, assertions=[b for _, b in boxes])
        ts_box = ("c2pa.time-stamp", jumbf.assertion("c2pa.time-stamp", "cbor", entries_for(label, cose.decode(sig)[3])))
        holder_tuples = [signer.actions_assertion()]
        holder_boxes = [(t[0], jumbf.assertion(*t)) for t in holder_tuples] + [ts_box]
        holder_claim = cbor2.dumps(signer.build_claim(holder, holder_boxes))
        holder_sig = cose.sign1(pki.alg, pki.leaf_key, holder_claim, pki.chain_der)
        first = jumbf.manifest(holder, holder_claim, holder_sig, assertions=[b for _, b in holder_boxes])
        store = jumbf.manifest_store([first, active])
        needed = containers.app11_length(len(store), containers._box_header_len(store))
        if needed == length:
            return signer.SignedAsset(containers.embed_store(base, store), store, claim, sig, label, pki), holder
        length = needed
    raise RuntimeError("store size did not settle")
