"""What importing the package costs a fresh process: `python -c 'import quillmar_c2pa'` against
`python -c pass`, the two run in turn so that each pair sees the same load, with the median of the
per-pair differences; beside it the self time of `quillmar_c2pa._native` as `-X importtime` gives it,
a bare `dlopen` of the module, and the shared libraries the loaded module maps (libcurl is not among
them until a call goes online).

    scripts/dev-module.sh build/<name>-py
    PYTHONPATH=build/<name>-py/py taskset -c 0,1 .venv/bin/python bench/bench_import.py

BENCH_PROCS picks the number of pairs (default 31).
"""

import os
import re
import statistics
import subprocess
import sys
import time

import benchlib  # noqa: F401

PROCS = int(os.environ.get("BENCH_PROCS", "31"))
PY = [sys.executable]
ENV = dict(os.environ)
DLOPEN = "import ctypes, sys; ctypes.CDLL(sys.argv[1])"
MAPS = ("import quillmar_c2pa._native\n"
        "print(len({l.split()[-1] for l in open('/proc/self/maps') if '.so' in l.split()[-1]}))\n"
        "print(any('libcurl' in l for l in open('/proc/self/maps')))")


def wall(args):
    t = time.perf_counter()
    subprocess.run(args, check=True, env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t


def native_self_us():
    err = subprocess.run(PY + ["-X", "importtime", "-c", "import quillmar_c2pa"], check=True, env=ENV,
                         capture_output=True, text=True).stderr
    m = re.search(r"import time:\s+(\d+) \|\s+\d+ \|\s+quillmar_c2pa\._native$", err, re.M)
    whole = re.search(r"import time:\s+\d+ \|\s+(\d+) \|\s*quillmar_c2pa$", err, re.M)
    return int(m.group(1)), int(whole.group(1))


def main():
    import quillmar_c2pa._native as native
    so = native.__file__
    bare, pkg, dl, base_dl = [], [], [], []
    for _ in range(PROCS):
        b = wall(PY + ["-c", "pass"])
        p = wall(PY + ["-c", "import quillmar_c2pa"])
        c = wall(PY + ["-c", "import ctypes"])
        d = wall(PY + ["-c", DLOPEN, so])
        bare.append(b)
        pkg.append(p)
        base_dl.append(c)
        dl.append(d)
    selfs = [native_self_us() for _ in range(PROCS)]
    maps = subprocess.run(PY + ["-c", MAPS], check=True, env=ENV, capture_output=True, text=True).stdout.split()
    ms = lambda xs: 1000 * statistics.median(xs)  # noqa: E731
    print(f"module: {so}")
    print(f"{PROCS} fresh processes each, run in turn; medians in ms")
    print(f"  python -c pass                      {ms(bare):7.2f}")
    print(f"  python -c 'import quillmar_c2pa'    {ms(pkg):7.2f}   "
          f"difference per pair {ms([p - b for p, b in zip(pkg, bare)]):6.2f}")
    print(f"  dlopen of _native (over ctypes)      {ms([d - c for d, c in zip(dl, base_dl)]):6.2f}")
    print(f"  -X importtime: _native self {statistics.median(s for s, _ in selfs) / 1000:6.2f}, "
          f"quillmar_c2pa cumulative {statistics.median(w for _, w in selfs) / 1000:6.2f}")
    print(f"  shared objects mapped after import: {maps[0]}; libcurl among them: {maps[1]}")


if __name__ == "__main__":
    main()
