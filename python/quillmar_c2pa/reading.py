"""Reading what a verification is given: an asset as a path, bytes or a binary file, each read once, and
trust anchors as files or bytes of PEM or DER certificates, which the module reads. Every file but an asset
or a fragment is bounded by what its kind may hold (`BOUNDS`)."""

import errno
import os
import stat
from typing import IO, Iterable, List, Mapping, NamedTuple, Optional, Union

from . import _native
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


# The most each kind of file holds, in bytes: past it, a file is refused before it is read.
BOUNDS: Mapping[str, int] = _native.FILE_BOUNDS


def read_source(source: Source, what: str = "asset", bound: Optional[int] = None) -> Read:
    """The bytes of a source, read once, and the name it goes by. `what` names it in errors. With a `bound`,
    a path that names no regular file, or a source of more than `bound` bytes, is refused before it is
    read whole."""
    if isinstance(source, (str, os.PathLike)):
        path = os.fsdecode(os.fspath(source))
        if os.path.isdir(path):
            raise UnreadableAsset("%s is a directory" % path, errno=errno.EISDIR, filename=path,
                                  strerror=os.strerror(errno.EISDIR))
        prefix = "" if what == "asset" else what + " "
        return Read(_read_path(path, "cannot read %s%s" % (prefix, path), what, bound), path)
    if isinstance(source, bytes):
        return Read(source, None)
    if isinstance(source, (bytearray, memoryview)):
        return Read(bytes(source), None)
    read = getattr(source, "read", None)
    if not callable(read):
        raise TypeError("%s must be a path, bytes-like or a binary file, not %s" % (what, type(source).__name__))
    data = read() if bound is None else read(bound + 1)
    if not isinstance(data, (bytes, bytearray)):
        raise TypeError("%s file must be opened in binary mode ('rb')" % what)
    found = getattr(source, "name", None)
    # "<stdin>" and the like stand in for a name a stream has not got.
    name = found if isinstance(found, str) and not (found.startswith("<") and found.endswith(">")) else None
    if bound is not None and len(data) > bound:
        raise _too_large("cannot read %s%s" % (what, "" if name is None else " " + name), what, bound, name)
    return Read(bytes(data), name)


def _unreadable(message: str, path: str, e: OSError) -> UnreadableAsset:
    return UnreadableAsset("%s: %s" % (message, e.strerror or e), errno=e.errno, filename=path, strerror=e.strerror)


def _too_large(message: str, what: str, bound: int, path: Optional[str]) -> UnreadableAsset:
    article = "an" if what[:1] in "aeiouAEIOU" else "a"
    return UnreadableAsset("%s: larger than %d bytes, the most %s %s may hold" % (message, bound, article, what),
                           errno=errno.EFBIG, filename=path, strerror=os.strerror(errno.EFBIG))


def _read_path(path: str, message: str, what: str, bound: Optional[int]) -> bytes:
    try:
        if bound is None:
            with open(path, "rb") as f:
                return f.read()
        # Opened without blocking, so that a pipe is refused rather than waited on.
        with os.fdopen(os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0)), "rb") as f:
            found = os.fstat(f.fileno())
            if not stat.S_ISREG(found.st_mode):
                raise UnreadableAsset("%s: not a regular file" % message, errno=None, filename=path, strerror=None)
            data = f.read(bound + 1) if found.st_size <= bound else b""
    except UnreadableAsset:
        raise
    except OSError as e:
        raise _unreadable(message, path, e) from None
    if found.st_size > bound or len(data) > bound:
        raise _too_large(message, what, bound, path)
    return data


def read_file(path: str, what: str, bound: Optional[int] = None) -> bytes:
    """A whole file; an error naming it and `what` it is when it cannot be read. With a `bound`, a file that
    is no regular file (a device, a pipe) or holds more than `bound` bytes is refused at once, unread."""
    return _read_path(path, "cannot read %s %s" % (what, path), what, bound)


# ---- trust anchors ----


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
                data = read_file(path, "trust file", BOUNDS["trust"])
            except UnreadableAsset as e:
                raise InvalidTrustMaterial(e.message) from None
        elif isinstance(item, (bytes, bytearray, memoryview)):
            data = bytes(item)
            label = "the bytes given as %s" % keyword if len(items) == 1 else \
                "item %d of the %s given as %s" % (n, len(items), keyword)
        else:
            raise TypeError("%s takes paths or bytes, not %s" % (keyword, type(item).__name__))
        texts.append(_native.trust_pem(data, label))
    total = sum(len(t.encode("utf-8", "surrogatepass")) for t in texts)
    if total > BOUNDS["trust"]:
        raise InvalidTrustMaterial("the trust material given as %s holds %d bytes of PEM text together, more than "
                                   "the %d one list may hold" % (keyword, total, BOUNDS["trust"]))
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
            data = read_file(path, "products list", BOUNDS["products"])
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
