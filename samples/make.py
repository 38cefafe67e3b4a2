"""Makes the bundled sample assets with the test toolkit in tests/support:

    signed.jpg      a 32x32 greyscale JPEG carrying one manifest signed ES256
    tampered.jpg    signed.jpg with one byte of image data changed
    sample-root.pem the root of the signer's chain, for --trust / trust_pem

Run from the repository root with the test requirements installed
(scripts/setup.sh): .venv/bin/python samples/make.py
Keys are fresh on every run, so the files change; the tests read the
committed ones and expect only what this script guarantees.
"""

import datetime
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "support"))

from cryptography import x509  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

import containers  # noqa: E402
from pki import C2PA_CLAIM_SIGNING, EMAIL_PROTECTION, Pki, der, key_for, make_cert, pem  # noqa: E402
from signer import sign_jpeg  # noqa: E402

# Fixed, long validity so the signature stays valid "now" for years without a
# time stamp (before 2050, so every date is a UTCTime).
NOT_BEFORE = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
NOT_AFTER = datetime.datetime(2049, 12, 31, 23, 59, 59, tzinfo=datetime.timezone.utc)


def name(cn):
    return x509.Name([
        x509.NameAttribute(NameOID.COUNTRY_NAME, "US"),
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Quillmar Sample PKI"),
        x509.NameAttribute(NameOID.COMMON_NAME, cn),
    ])


def sample_pki():
    root_key, int_key, leaf_key = key_for("ES256", 901), key_for("ES256", 902), key_for("ES256", 903)
    root_name, int_name = name("Quillmar Sample Root CA"), name("Quillmar Sample Intermediate CA")
    window = dict(not_before=NOT_BEFORE, not_after=NOT_AFTER)
    root = make_cert(root_name, root_key, root_name, root_key, ca=True, serial=9001, **window)
    inter = make_cert(int_name, int_key, root_name, root_key, ca=True, serial=9002, path_len=0, **window)
    leaf = make_cert(name("Quillmar Sample Signer"), leaf_key, int_name, int_key, ca=False, serial=9003,
                     eku=[C2PA_CLAIM_SIGNING, EMAIL_PROTECTION], **window)
    p = Pki("ES256", root_key, root, int_key, inter, leaf_key, leaf)
    p.chain_der = [der(leaf), der(inter)]
    return p


def main():
    p = sample_pki()
    signed = sign_jpeg(pki=p, jpeg=containers.make_jpeg(4, 4)).asset
    tampered = containers.flip_byte(signed, containers.image_data_offset(signed) + 5)
    for file_name, data in [("signed.jpg", signed), ("tampered.jpg", tampered),
                            ("sample-root.pem", pem(p.root).encode("ascii"))]:
        with open(os.path.join(HERE, file_name), "wb") as f:
            f.write(data)
        print("wrote samples/%s (%d bytes)" % (file_name, len(data)))


if __name__ == "__main__":
    main()
