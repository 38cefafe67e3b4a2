"""The public surface as a reader of help() sees it: every hint resolved and public."""

import functools
import inspect
import os
import pydoc
import re
import sys
import typing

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
    for name in PUBLIC:
        text = pydoc.render_doc(getattr(q, name), renderer=pydoc.plaintext)
        assert not re.search(r"(?::|->) '|ForwardRef", text), (name, text)


def test_a_private_or_unresolved_hint_is_found():
    # The check itself: each kind of fault it exists for, and the public forms it lets through.
    class Hidden:
        pass

    assert hint_faults(typing.Optional["Report"]) == ["unresolved ForwardRef('Report')"]
    assert hint_faults("Source") == ["unresolved 'Source'"]
    assert hint_faults(typing.List[Hidden])[0].startswith("private")
    assert hint_faults(typing.Dict[str, q.Report]) == hint_faults(typing.Optional[_native.Error]) == []
    assert hint_faults(typing.Callable[..., q.verify.__annotations__["return"]]) == []

