"""Manifest stores hidden in unstructured text as a variation-selector wrapper.

    from text import wrapper
    asset = ("before " + wrapper(store) + " after").encode()

``encode_selectors(data)`` maps each byte to its selector (0x00-0x0F to
U+FE00-U+FE0F, 0x10-0xFF to U+E0100-U+E01EF). ``wrapper(store, version=1,
declared=None, magic=MAGIC)`` gives U+FEFF followed by the selectors of the
magic, the version byte, the big-endian 32-bit length (``declared`` to lie
about it) and the store. ``utf8_length(s)`` is what the wrapper spans in
the asset's bytes.
"""

import struct

MAGIC = b"C2PATXT\x00"


def encode_selectors(data: bytes) -> str:
    return "".join(chr(0xFE00 + b) if b < 0x10 else chr(0xE0100 + b - 0x10) for b in data)


def wrapper(store: bytes, version: int = 1, declared=None, magic: bytes = MAGIC) -> str:
    length = len(store) if declared is None else declared
    return "\ufeff" + encode_selectors(magic + bytes([version]) + struct.pack(">I", length) + store)


def utf8_length(s: str) -> int:
    return len(s.encode("utf-8"))
