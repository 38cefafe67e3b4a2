"""Verifying a live stream of 100 media segments of 2 MB each (and the init
segment), per-segment and with session keys, against one SHA-256 pass over
all the segments in the same run (hashlib, in process).

    scripts/dev-module.sh build/<name>-py
    PYTHONPATH=build/<name>-py/py .venv/bin/python bench/bench_stream.py [segments] [MB per segment]
"""

import hashlib
import json
import sys

from benchlib import median_time
import stream  # noqa: E402  (benchlib puts the test toolkit on the path)

REPS = 5


def per_segment_stream(n, size):
    signer = stream.PerSegmentSigner()
    signed, previous = [], None
    for seq in range(n + 1):
        rest = stream.init_boxes() if previous is None else stream.media_boxes(seq & 0xFF, size)
        previous = signer.sign(seq, previous, rest=rest)
        signed.append(previous)
    return stream.Stream(signed[0].data, [s.data for s in signed[1:]], signer.pki, signed)


def session_key_stream(n, size):
    s = stream.session_key_stream(0)
    orig = stream.media_boxes
    stream.media_boxes = lambda fill, _size=64: orig(fill, size)
    try:
        s.segments = [s.media_segment(q) for q in range(1, n + 1)]
    finally:
        stream.media_boxes = orig
    return s


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    mb = float(sys.argv[2]) if len(sys.argv) > 2 else 2
    size = int(mb * 1_000_000)
    import quillmar_c2pa._native as native

    runs = [("per-segment", per_segment_stream(n, size)),
            ("verifiable-segment-info", session_key_stream(n, size))]
    print(f"{n} media segments of {mb:g} MB, median of {REPS} runs")
    for method, s in runs:
        options = s.options()
        report = json.loads(native.verify_stream_bytes(s.init, s.segments, "video/mp4", "fMP4", method, options))
        assert report["integrity"] == "valid", report.get("chain_failures")
        total = len(s.init) + sum(len(x) for x in s.segments)

        def sha_pass():
            h = hashlib.sha256()
            h.update(s.init)
            for seg in s.segments:
                h.update(seg)
            h.digest()

        verify = median_time(lambda: native.verify_stream_bytes(s.init, s.segments, "video/mp4", "fMP4", method,
                                                                options), REPS)
        sha = median_time(sha_pass, REPS)
        print(f"  {method:24s} verify {verify * 1e3:8.1f} ms   sha256 {sha * 1e3:8.1f} ms "
              f"({total / 1e6 / sha:5.0f} MB/s)   ratio {verify / sha:5.2f}")


if __name__ == "__main__":
    main()
