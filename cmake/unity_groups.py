#!/usr/bin/env python3
"""The unity groups of the component libraries, checked against what their sources define.

A unity group compiles several sources as one translation unit, where a helper one source
keeps to itself (an anonymous namespace, a static) meets the names of the others: a second
definition fails the compile, but an overload of another signature can quietly win a call
that used to go elsewhere. Both are found from the objects of a build without unity groups
(Debug, so no helper is inlined away): a name with internal linkage in one source that
another source of its group defines or calls is a clash.

  unity_groups.py check BUILD_DIR      fails, naming each clash, when a group of
                                       BUILD_DIR/unity_groups.txt holds one
  unity_groups.py suggest BUILD_DIR N  prints clash-free groups of at most N sources per
                                       component, for the qm_unity_groups lines
The build folder's compile_commands.json maps sources to objects. Sources that change
what follows them (a file-scope `using namespace`, a macro left defined) are never grouped.
"""

import json
import os
import re
import subprocess
import sys
from collections import defaultdict

# Names the compiler makes in every object, whatever the source holds.
COMPILER_NAMES = re.compile(
    r"^(_GLOBAL__|__static_initialization|__cxx_global_var_init|__tcf_|\.|_ZN|typeinfo|vtable|VTT|"
    r"construction vtable|guard variable|non-virtual thunk|virtual thunk|covariant return thunk|"
    r"reference temporary|transaction clone|__clang|__odr_asan|___asan|__asan|__sancov|__ubsan)"
)
# What is left of a name the demangler wrote with its return type first (decltype, a cast).
NOT_NAMES = {"auto", "bool", "char", "const", "decltype", "double", "float", "int", "long", "short",
             "signed", "unsigned", "void"}
CLONE = re.compile(r" \[clone [^\]]*\]$")


def strip_parameters(name: str) -> str:
    """The entity's qualified name without its return type, parameters and qualifiers."""
    depth = 0
    i = 0
    while i < len(name):
        c = name[i]
        if name.startswith("operator()", i):
            i += len("operator()")
            continue
        if c in "<[":
            depth += 1
        elif c in ">]":
            depth -= 1
        elif c == "(" and depth == 0:
            name = name[:i]
            break
        i += 1
    # A function template's name comes after its return type.
    depth = 0
    last_space = -1
    for i, c in enumerate(name):
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif c == " " and depth == 0:
            last_space = i
    return name[last_space + 1 :]


def normalise(symbol: str):
    """(name, signature) under which a symbol meets the other sources of its group, or None.
    Only the project's own names count (and those of the global scope): a third-party header's
    internal helpers are the same in every source that includes it."""
    full = CLONE.sub("", symbol.strip()).replace("(anonymous namespace)::", "")
    if not full or COMPILER_NAMES.match(full) or "{lambda" in full or "{unnamed" in full or "$_" in full:
        return None
    # An entity local to a function (a static, a local class) is no name of the scope, and a
    # lambda (GCC's {lambda...}, clang's $_N) no name at all.
    if re.search(r"\)( const)?( &|&&)?::", full):
        return None
    name = strip_parameters(full)
    if not (name.startswith("quillmar::") or re.fullmatch(r"[A-Za-z_]\w*", name)) or name in NOT_NAMES:
        return None
    return name, full


def symbols(obj: str):
    """(internal names with their signatures, names defined for or taken from other objects)."""
    out = subprocess.run(["nm", "-C", obj], check=True, capture_output=True, text=True).stdout
    internal, external = defaultdict(set), set()
    for line in out.splitlines():
        parts = line.split(None, 2) if not line.startswith(" ") else ["", *line.split(None, 1)]
        if len(parts) < 3:
            continue
        kind, found = parts[1], normalise(parts[2])
        if found is None:
            continue
        name, full = found
        if kind in "tdbrs":
            internal[name].add(full)
        else:
            external.add(name)
    return internal, external


FILE_SCOPE_USING = re.compile(r"^using namespace ", re.M)
DEFINE = re.compile(r"^\s*#\s*define\s+(\w+)", re.M)
UNDEF = re.compile(r"^\s*#\s*undef\s+(\w+)", re.M)


def changes_what_follows(source: str):
    """Why a source may not be followed by another in one unit, or None."""
    with open(source, encoding="utf-8") as f:
        text = f.read()
    if FILE_SCOPE_USING.search(text):
        return "a file-scope using-directive"
    left = set(DEFINE.findall(text)) - set(UNDEF.findall(text))
    if left:
        return "macros left defined: " + ", ".join(sorted(left))
    return None


def objects_of(build: str):
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    found = {}
    for e in entries:
        out = e.get("output")
        if out is None:
            m = re.search(r"-o (\S+)", e["command"])
            out = m.group(1) if m else None
        if out:
            found[os.path.realpath(e["file"])] = os.path.join(e["directory"], out)
    return found


def clashes(group, cache, strict=False):
    """Each (source, other source, name) of the group that meet: a name one keeps to itself
    that the other defines for or takes from other objects, or keeps to itself as an
    overload of another signature. The same signatures in both are one header's helper (or a
    second definition, which fails the compile)."""
    found = []
    for a in group:
        for b in group:
            if a == b:
                continue
            internal_a = cache[a][0]
            internal_b, external_b = cache[b]
            for name in sorted(internal_a):
                if name in external_b or (name in internal_b and (strict or internal_b[name] != internal_a[name])):
                    found.append((a, b, name))
    return found


def load(sources, objects):
    cache = {}
    for s in sources:
        obj = objects.get(os.path.realpath(s))
        if obj is None or not os.path.exists(obj):
            raise SystemExit(f"unity groups: no object of {s} in the build (build it without unity groups first)")
        cache[s] = symbols(obj)
    return cache


def read_groups(build):
    groups = []
    with open(os.path.join(build, "unity_groups.txt"), encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if parts:
                groups.append((parts[0], parts[1:]))
    return groups


def check(build):
    objects = objects_of(build)
    bad = []
    for target, group in read_groups(build):
        cache = load(group, objects)
        for s in group:
            why = changes_what_follows(s)
            if why:
                bad.append(f"{target}: {s} is in a unity group but holds {why}")
        for a, b, name in clashes(group, cache):
            bad.append(f"{target}: {os.path.basename(a)} keeps {name} to itself, which "
                       f"{os.path.basename(b)} of its unity group also names")
    for line in bad:
        print(line)
    if bad:
        print("unity groups: move the sources named above to groups apart (their component's CMakeLists.txt)")
        return 1
    print(f"unity groups: {len(read_groups(build))} groups, no clash")
    return 0


def suggest(build, size):
    objects = objects_of(build)
    src = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "src")
    by_folder = defaultdict(list)
    for s in sorted(objects):
        m = re.match(re.escape(src) + r"/([^/]+)/", s)
        if m:
            with open(os.path.join(src, m.group(1), "CMakeLists.txt"), encoding="utf-8") as f:
                if "qm_component(" in f.read():
                    by_folder[m.group(1)].append(s)
    for folder, sources in sorted(by_folder.items()):
        sources = [s for s in sources if changes_what_follows(s) is None]
        if not all(os.path.exists(objects[s]) for s in sources):
            print(f"{folder}: not built", file=sys.stderr)
            continue
        cache = load(sources, objects)
        groups = []
        for s in sources:
            for g in groups:
                if len(g) < size and not clashes(g + [s], cache, strict=True):
                    g.append(s)
                    break
            else:
                groups.append([s])
        base = f"{src}/{folder}/"
        lines = ['"' + " ".join(x[len(base):] for x in g) + '"' for g in groups if len(g) > 1]
        if lines:
            print(f"{folder}: " + "\n  ".join(lines))


def main(argv):
    if len(argv) >= 3 and argv[1] == "check":
        return check(argv[2])
    if len(argv) >= 4 and argv[1] == "suggest":
        suggest(argv[2], int(argv[3]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
