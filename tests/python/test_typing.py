"""The public surface as a reader of help() and a type checker see it: every hint resolved and public, and
no `Any` reaching a program that uses the documented API."""

import ast
import functools
import inspect
import os
import pydoc
import re
import subprocess
import sys
import textwrap
import typing

import pytest

import quillmar_c2pa as q
from quillmar_c2pa import _native

PUBLIC = [n for n in q.__all__ if n not in ("_native", "__version__")]


def public_path(obj):
    """Whether `obj` (a class or a function) is found under the public name it gives: no component that
    starts with "_" but the documented `_native`, and the path leads back to the object itself."""
    module, name = getattr(obj, "__module__", ""), getattr(obj, "__qualname__", "")
    parts = module.split(".") + name.split(".")
    if any(p.startswith("_") and p != "_native" for p in parts if not (p.startswith("__") and p.endswith("__"))):
        return False
    try:
        found = functools.reduce(getattr, parts[1:], sys.modules[parts[0]])
    except (AttributeError, KeyError):
        return False
    return found is obj


def hint_faults(hint):
    """What help() would show unresolved (a string, a forward reference) or private in a hint."""
    if isinstance(hint, (str, typing.ForwardRef)):
        return ["unresolved %r" % (hint,)]
    args = typing.get_args(hint)
    if args:
        return [f for a in args if a is not Ellipsis for f in hint_faults(a)]
    if hint is None or hint is type(None) or hint is typing.Any or isinstance(hint, typing.TypeVar):
        return []
    return [] if public_path(hint) else ["private %r" % (hint,)]


def signatures():
    """(where, signature) of every public function, class and method as help() shows them (it shows no
    property's type)."""
    for name in PUBLIC:
        obj = getattr(q, name)
        if inspect.isfunction(obj):
            yield name, inspect.signature(obj)
            continue
        for cls in obj.__mro__:
            if not cls.__module__.startswith("quillmar_c2pa"):
                continue
            for attr, member in vars(cls).items():
                if attr.startswith("_") and attr not in ("__init__", "__new__"):
                    continue
                if inspect.isfunction(member):
                    yield "%s.%s" % (name, attr), inspect.signature(member)


def test_help_shows_every_hint_resolved_and_public():
    faults = []
    for where, signature in signatures():
        hints = [p.annotation for p in signature.parameters.values() if p.annotation is not p.empty]
        if signature.return_annotation is not signature.empty:
            hints.append(signature.return_annotation)
        faults += ["%s: %s" % (where, f) for h in hints for f in hint_faults(h)]
    assert faults == []
    # And as help() prints them: no quoted hint, no forward reference.
    for obj in [q] + [getattr(q, name) for name in PUBLIC]:
        text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
        assert not re.search(r"(?::|->) '|ForwardRef", text), text


def test_a_private_or_unresolved_hint_is_found():
    # The check itself: each kind of fault it exists for, and the public forms it lets through.
    class Hidden:
        pass

    assert hint_faults(typing.Optional["Report"]) == ["unresolved ForwardRef('Report')"]
    assert hint_faults("Source") == ["unresolved 'Source'"]
    assert hint_faults(typing.List[Hidden])[0].startswith("private")
    assert hint_faults(typing.Dict[str, q.Report]) == hint_faults(typing.Optional[_native.Error]) == []
    assert hint_faults(typing.Callable[..., q.verify.__annotations__["return"]]) == []


def members(cls):
    """The public attributes a program reads of a class of the package: its own and inherited ones, those
    its methods set on an instance, and an error's fields."""
    found = set(getattr(cls, "fields", ()))
    for base in cls.__mro__:
        if not base.__module__.startswith("quillmar_c2pa"):
            continue
        found |= {a for a in vars(base) if not a.startswith("_")}
        try:
            source = textwrap.dedent(inspect.getsource(base))
        except (OSError, TypeError):  # a class of the extension module
            continue
        found |= {node.attr for node in ast.walk(ast.parse(source)) if isinstance(node, ast.Attribute)
                  and isinstance(node.ctx, ast.Store) and isinstance(node.value, ast.Name) and node.value.id == "self"
                  and not node.attr.startswith("_")}
    return sorted(found)


def user_program():
    """A program that reads every public value of the package once, each through reveal_type()."""
    lines = ["import quillmar_c2pa", "from quillmar_c2pa import _native", ""]
    for name in PUBLIC:
        obj = getattr(q, name)
        lines.append("reveal_type(quillmar_c2pa.%s)" % name)
        if inspect.isclass(obj):
            lines.append("def read_%s(x: quillmar_c2pa.%s) -> None:" % (name, name))
            lines += ["    reveal_type(x.%s)" % a for a in members(obj)] or ["    pass"]
    for name in _native.__all__:
        lines.append("reveal_type(_native.%s)" % name)
    return "\n".join(lines) + "\n"


def run_mypy(tmp_path, program, *flags):
    path = tmp_path / "user_program.py"
    path.write_text(program)
    config = tmp_path / "mypy.ini"
    # The user's own expressions may hold no Any; the package's insides are its own affair.
    config.write_text("[mypy]\nstrict = True\nwarn_return_any = True\n\n"
                      "[mypy-user_program]\ndisallow_any_expr = True\n")
    # mypy finds the package as the interpreter does (it refuses a site-packages folder in MYPYPATH).
    root = os.path.dirname(os.path.dirname(os.path.abspath(q.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([root, os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(config), "--cache-dir",
                          str(tmp_path / "cache"), *flags, str(path)], capture_output=True, text=True, env=env,
                         timeout=300, cwd=str(tmp_path))
    return out.returncode, out.stdout


def test_no_any_reaches_a_program_that_reads_the_whole_surface(tmp_path):
    pytest.importorskip("mypy")
    # The last line holds an Any of the standard library's: the one leak and the one error to be found.
    program = user_program() + "import json\nreveal_type(json.loads('1'))\n"
    code, out = run_mypy(tmp_path, program)
    revealed = re.findall(r"^user_program\.py:(\d+): note: Revealed type is \"(.*)\"$", out, re.M)
    assert len(revealed) == program.count("reveal_type("), out
    lines = program.splitlines()
    leaks = [lines[int(n) - 1] for n, t in revealed if re.search(r"\bAny\b", t)]
    assert leaks == ["reveal_type(json.loads('1'))"]
    errors = re.findall(r"^user_program\.py:(\d+): error: (.*)$", out, re.M)
    assert errors == [(str(len(lines)), 'Expression has type "Any"  [misc]')] and code == 1

