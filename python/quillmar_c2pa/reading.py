"""Reading what a verification is given: an asset as a path, bytes or a binary file, each read once, and
trust anchors as files or bytes of PEM or DER certificates."""

import base64
import errno
import os
import re
from typing import IO, Iterable, List, NamedTuple, Optional, Union

from .errors import InvalidTrustMaterial, UnreadableAsset

PathLike = Union[str, os.PathLike[str]]
BytesLike = Union[bytes, bytearray, memoryview]
# An asset, a fragment or a manifest store.
Source = Union[PathLike, BytesLike, IO[bytes]]
# One file or one blob of trust anchors.
TrustItem = Union[PathLike, BytesLike]
Trust = Union[TrustItem, Iterable[TrustItem]]


class Read(NamedTuple):
    data: bytes
    name: Optional[str]  # a path or file name, whose extension may tell the type


def read_source(source: Source, what: str = "asset") -> Read:
    """The bytes of a source, read once, and the name it goes by. `what` names it in errors."""
    if isinstance(source, (str, os.PathLike)):
        path = os.fsdecode(os.fspath(source))
        if os.path.isdir(path):
            raise UnreadableAsset("%s is a directory" % path, errno=errno.EISDIR, filename=path,
                                  strerror=os.strerror(errno.EISDIR))
        prefix = "" if what == "asset" else what + " "
        try:
            with open(path, "rb") as f:
                return Read(f.read(), path)
        except OSError as e:
            raise _unreadable("cannot read %s%s" % (prefix, path), path, e) from None
    if isinstance(source, bytes):
        return Read(source, None)
    if isinstance(source, (bytearray, memoryview)):
        return Read(bytes(source), None)
    read = getattr(source, "read", None)
    if not callable(read):
        raise TypeError("%s must be a path, bytes-like or a binary file, not %s" % (what, type(source).__name__))
    data = read()
    if not isinstance(data, (bytes, bytearray)):
        raise TypeError("%s file must be opened in binary mode ('rb')" % what)
    name = getattr(source, "name", None)
    # "<stdin>" and the like stand in for a name a stream has not got.
    named = isinstance(name, str) and not (name.startswith("<") and name.endswith(">"))
    return Read(bytes(data), name if named else None)


def _unreadable(message: str, path: str, e: OSError) -> UnreadableAsset:
    return UnreadableAsset("%s: %s" % (message, e.strerror or e), errno=e.errno, filename=path, strerror=e.strerror)


def read_file(path: str, what: str) -> bytes:
    """A whole file; an error naming it and `what` it is when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise _unreadable("cannot read %s %s" % (what, path), path, e) from None


# ---- trust anchors ----


def der_certificates(data: bytes) -> Optional[List[bytes]]:
    """The DER items of one or more DER certificates laid end to end, or None."""
    items, pos = [], 0
    while pos < len(data):
        if data[pos] != 0x30 or pos + 2 > len(data):  # each certificate is a SEQUENCE
            return None
        first = data[pos + 1]
        if first < 0x80:
            length, head = first, 2
        else:
            count = first & 0x7F
            if count == 0 or count > 4 or pos + 2 + count > len(data):
                return None
            length, head = int.from_bytes(data[pos + 2:pos + 2 + count], "big"), 2 + count
        end = pos + head + length
        if end > len(data):
            return None
        items.append(data[pos:end])
        pos = end
    return items or None


def trust_text(data: bytes) -> str:
    """Certificates as PEM text: PEM as it is, DER certificates turned into PEM, anything else as its text
    (for the module to refuse)."""
    certificates = None if b"-----BEGIN" in data else der_certificates(data)
    if certificates is None:
        return data.decode("utf-8", errors="replace")
    blocks = []
    for der in certificates:
        b64 = base64.b64encode(der).decode("ascii")
        lines = "\n".join(b64[i:i + 64] for i in range(0, len(b64), 64))
        blocks.append("-----BEGIN CERTIFICATE-----\n%s\n-----END CERTIFICATE-----\n" % lines)
    return "".join(blocks)


_BLOCK = re.compile(r"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", re.S)


def certificate_fault(pem: str) -> Optional[str]:
    """Why a PEM text holds no usable certificate, or None when every block of it reads as one."""
    blocks = _BLOCK.findall(pem)
    if not blocks:
        return "no certificate in it, in PEM or DER"
    for body in blocks:
        try:
            der = base64.b64decode("".join(body.split()), validate=True)
        except ValueError:
            return "a PEM block in it is not base64"
        items = der_certificates(der)
        if items is None or len(items) != 1:
            return "a PEM block in it is no whole DER certificate"
    return None


def _items(value: Trust) -> List[TrustItem]:
    if isinstance(value, (str, os.PathLike, bytes, bytearray, memoryview)):
        return [value]
    return list(value)


def trust_names(value: Trust) -> List[Optional[str]]:
    """The name of each file or blob of trust anchors: its path, None for bytes."""
    return [os.fsdecode(os.fspath(item)) if isinstance(item, (str, os.PathLike)) else None
            for item in _items(value)]


def read_trust(value: Trust, keyword: str) -> str:
    """The PEM text of every file or blob given as `keyword`, each checked to hold certificates."""
    items = _items(value)
    texts = []
    for n, item in enumerate(items, 1):
        if isinstance(item, (str, os.PathLike)):
            path = os.fsdecode(os.fspath(item))
            if "-----BEGIN" in path:
                raise InvalidTrustMaterial("%s takes file paths or bytes: give PEM text as bytes" % keyword)
            label = "%s (given as %s)" % (path, keyword)
            try:
                data = read_file(path, "trust file")
            except UnreadableAsset as e:
                raise InvalidTrustMaterial(e.message) from None
        elif isinstance(item, (bytes, bytearray, memoryview)):
            data = bytes(item)
            label = "the bytes given as %s" % keyword if len(items) == 1 else \
                "item %d of the %s given as %s" % (n, len(items), keyword)
        else:
            raise TypeError("%s takes paths or bytes, not %s" % (keyword, type(item).__name__))
        text = trust_text(data)
        fault = certificate_fault(text)
        if fault is not None:
            raise InvalidTrustMaterial("%s: %s" % (label, fault))
        texts.append(text)
    return "".join(texts)


# ---- the Conforming Products List ----


def read_products(value: TrustItem, keyword: str) -> str:
    """The JSON text of a Conforming Products List given as `keyword`: a path, or its bytes. The module checks
    it against the list's schema."""
    if isinstance(value, (str, os.PathLike)):
        path = os.fsdecode(os.fspath(value))
        if path.lstrip().startswith(("[", "{")):
            raise InvalidTrustMaterial("%s takes a file path or bytes: give the list's JSON text as bytes" % keyword)
        try:
            data = read_file(path, "products list")
        except UnreadableAsset as e:
            raise InvalidTrustMaterial(e.message) from None
        label = "%s (given as %s)" % (path, keyword)
    elif isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
        label = "the bytes given as %s" % keyword
    else:
        raise TypeError("%s takes a path or bytes, not %s" % (keyword, type(value).__name__))
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise InvalidTrustMaterial("%s: a products list is JSON text in UTF-8" % label) from None
