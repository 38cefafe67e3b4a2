"""CBOR that cbor2 does not write from plain Python values: a map that gives a
key more than once (RFC 8949 calls it invalid; readers disagree on it).

    from rawcbor import Entries, dumps
    dumps(Entries([("alg", "sha256"), ("alg", "sha512")]))
    # a2 63 616c67 66 736861323536 63 616c67 66 736861353132

``Entries(pairs)`` is a definite-length map written as its (key, value) pairs
in order, repeats and all; it may stand anywhere in a value given to
``dumps``, and the toolkit's builders (claims, jumbf, cose, signer) encode
with ``dumps``, so it may stand in their values too. ``with_entries(mapping,
extra)`` is the map of a dict followed by more pairs.
"""

import cbor2


class Entries:
    def __init__(self, pairs):
        self.pairs = list(pairs)


def with_entries(mapping, extra) -> Entries:
    return Entries(list(mapping.items()) + list(extra))


def _write(encoder, value):
    if not isinstance(value, Entries):
        raise TypeError(f"cannot encode {type(value).__name__}")
    encoder.encode_length(5, len(value.pairs))
    for key, item in value.pairs:
        encoder.encode(key)
        encoder.encode(item)


def dumps(value) -> bytes:
    return cbor2.dumps(value, default=_write)
