"""Verifying sources: the options a call's keywords make, the MIME type chosen from the name or the content
of each source, and many sources verified on threads in the order given."""

import itertools
import json
import os
import re
import sys
import threading
from datetime import datetime
from typing import (Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple, TypeVar,
                    Union)

from . import _native, errors, mime as types
from .reading import PathLike, Read, Source, Trust, TrustItem, read_products, read_source, read_trust
from .report import Report
from .words import TrustContext, TrustSource, reader_words

# Results waiting to be taken, per worker thread: bounds the reports held at once.
_AHEAD = 2

Options = Union[str, Mapping[str, object]]
Outcome = Union[Report, errors.Error]
# How a caller tells its user to give a MIME type: the library names its keyword, the command its flag.
Give = Callable[[Optional[str]], str]
# What a caller adds to the message of a module error (the first line of it).
Hint = Callable[[errors.Error], str]


def _give_keyword(mime: Optional[str]) -> str:
    return "give mime=%r" % mime if mime else "give the type with mime="


# ---- options ----

# The option keys the keywords set.
_PEM_KEYS = {"trust": "trust_pem", "tsa_trust": "tsa_trust_pem", "allowed": "allowed_list_pem"}


def _reject_duplicates(pairs: List[Tuple[str, Any]]) -> Dict[str, Any]:
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise ValueError("repeated key")
    return dict(pairs)


def _parsed(text: str) -> Optional[Dict[str, Any]]:
    """The options by key, whichever form they are given in; None when the module should judge them as
    they are (they do not parse, are no object or array, or hold more elements than there are options)."""
    try:
        parsed = json.loads(text, object_pairs_hook=_reject_duplicates)
    except ValueError:
        return None
    if isinstance(parsed, list):
        # The array form lists the values in the order the module publishes its keys.
        keys = _native.OPTION_KEYS
        return dict(zip(keys, parsed)) if len(parsed) <= len(keys) else None
    return parsed if isinstance(parsed, dict) else None


def merge_options(text: str, pem: Mapping[str, str], values: Optional[Mapping[str, Any]] = None) -> str:
    """The options text with PEM texts added after the options' own text of their keys and values set,
    object or array form (the result is an object). Options that do not parse, or give a key a value of the
    wrong type, stay as they are: the module says what is wrong with them. A value the options give already
    is an error."""
    pem = {k: v for k, v in pem.items() if v}
    values = values or {}
    if not pem and not values:
        return text
    parsed = _parsed(text)
    if parsed is None:
        return text
    for key, added in pem.items():
        own = parsed.get(key)
        if own is not None and not isinstance(own, str):
            return text
        parsed[key] = added if own is None else own + "\n" + added
    for key, value in values.items():
        if parsed.get(key) is not None:
            raise errors.InvalidArgument("%s is given both as a keyword and in the options" % key, argument=key)
        parsed[key] = value
    return json.dumps(parsed, ensure_ascii=False)


def override_options(text: str, values: Mapping[str, Any]) -> Optional[str]:
    """The options text with these keys set, whatever it gave them; None when it does not parse."""
    parsed = _parsed(text)
    if parsed is None:
        return None
    parsed.update(values)
    return json.dumps(parsed, ensure_ascii=False)


def trust_sources(options: str, anchors: Sequence[Optional[str]] = (),
                  allowed: Sequence[Optional[str]] = ()) -> Tuple[TrustSource, ...]:
    """The caller's trust material for the signer, by name: the PEM texts of `options` (as given, before
    the files are merged in), then the files (or bytes, named None) given beside them."""
    parsed = _parsed(options)
    own = []
    for key, kind in (("trust_pem", "anchor"), ("allowed_list_pem", "allowed")):
        value = parsed.get(key) if parsed is not None else None
        if isinstance(value, str) and value.strip():
            own.append(TrustSource(kind, None))
    return tuple(own + [TrustSource("anchor", n) for n in anchors] + [TrustSource("allowed", n) for n in allowed])


def _time_text(value: Union[str, datetime]) -> str:
    if isinstance(value, str):
        return value
    if value.tzinfo is None or value.utcoffset() is None:
        raise errors.InvalidValidationTime("%s has no time zone: give an aware datetime" % value.isoformat())
    return value.isoformat()


def options_text(options: Optional[Options]) -> str:
    if options is None:
        return "{}"
    if isinstance(options, str):
        return options
    if isinstance(options, Mapping):
        return json.dumps(dict(options), ensure_ascii=False)
    raise TypeError("options must be a JSON text or a mapping, not %s" % type(options).__name__)


RubricPaths = Union[PathLike, Sequence[PathLike]]


def rubric_paths(rubrics: RubricPaths) -> List[str]:
    """The rubric files of the keyword `rubrics`: one path, or several."""
    if isinstance(rubrics, (str, os.PathLike)):
        return [os.fspath(rubrics)]
    if isinstance(rubrics, (bytes, bytearray)):
        raise TypeError("rubrics takes paths of rubric files, not bytes")
    paths = []
    for path in rubrics:
        if not isinstance(path, (str, os.PathLike)):
            raise TypeError("rubrics takes paths of rubric files, not %s" % type(path).__name__)
        paths.append(os.fspath(path))
    return paths


def build_options(options: Optional[Options], trust: Trust, tsa_trust: Trust, allowed: Trust,
                  online: Optional[bool], strict: bool, validation_time: Union[str, datetime, None],
                  content_credentials: bool = False, products: Optional[TrustItem] = None, signals: bool = True,
                  rubrics: RubricPaths = ()) -> str:
    """The options text of the keywords of `verify`."""
    text = options_text(options)
    pem = {_PEM_KEYS[k]: read_trust(v, k) for k, v in (("trust", trust), ("tsa_trust", tsa_trust),
                                                         ("allowed", allowed))}
    values: Dict[str, Any] = {}
    if online is not None:
        values["online"] = bool(online)
    if strict:
        values["strict_conformance"] = True
    if validation_time is not None:
        values["validation_time"] = _time_text(validation_time)
    if content_credentials:
        values["content_credentials"] = True
    if products is not None:
        values["products"] = read_products(products, "products")
    if not signals:
        values["signals"] = False
    paths = rubric_paths(rubrics)
    if paths:
        values["rubrics"] = paths
    return merge_options(text, pem, values)


# ---- one source ----


def _first_line(e: errors.Error) -> str:
    return e.message.splitlines()[0] if e.message else "verification failed"


# A second pass that names the trust material the signer chains to: the caller's alone, offline and
# without telemetry, so it can neither fetch nor post nor ask.
_YOURS_ALONE = {"no_default_trust": True, "online": False, "telemetry": {"enabled": False}}


class Verifier:
    """One way of verifying, applied to each source given: the options text, the MIME type when one is
    given, and the manifest store or the fragments that go with the asset (read once, when first needed).

    `trust` names the caller's trust material for the summary line. With `name_trust`, a signer found on a
    trust list while both the caller's and the built-in lists were in use is verified once more with the
    caller's alone, so that the line says which of them vouches for it."""

    def __init__(self, options: str, mime: Optional[str] = None, sidecar: Optional[Source] = None,
                 fragments: Sequence[Source] = (), give: Give = _give_keyword,
                 hint: Optional[Hint] = None, trust: Sequence[TrustSource] = (), name_trust: bool = False,
                 give_fragments: str = "in fragments=") -> None:
        self._fragments = list(fragments)
        if sidecar is not None and self._fragments:
            raise errors.InvalidArgument("a sidecar and fragments cannot be combined", argument="sidecar")
        self._options = options
        self._mime = mime
        self._sidecar = sidecar
        self._give = give
        self._give_fragments = give_fragments
        self._hint = hint if hint is not None else self._spelling_hint
        self._trust = tuple(trust)
        self._yours_alone = override_options(options, _YOURS_ALONE) if name_trust else None
        self._lock = threading.Lock()
        self._read: Optional[Tuple[Optional[bytes], List[bytes]]] = None

    def _spelling_hint(self, error: errors.Error) -> str:
        if isinstance(error, errors.UnsupportedMime) and self._mime:
            return types.spelling_hint(self._mime)
        return ""

    def _extras(self) -> Tuple[Optional[bytes], List[bytes]]:
        read = self._read
        if read is not None:  # once read, threads take it without waiting on each other
            return read
        with self._lock:
            if self._read is None:
                fragments = [read_source(f, "fragment").data for f in self._fragments]
                store = read_source(self._sidecar, "manifest store").data if self._sidecar is not None else None
                self._read = (store, fragments)
            return self._read

    def _call(self, data: bytes, options: Optional[str] = None) -> Callable[[str], str]:
        store, fragments = self._extras()
        text = self._options if options is None else options
        if self._fragments:
            return lambda m: _native.verify_fragmented_bytes(data, fragments, m, text)
        if store is not None:
            return lambda m: _native.verify_detached_bytes(data, store, m, text)
        return lambda m: _native.verify_bytes(data, m, text)

    def _choose(self, asset: Read) -> Tuple[str, str]:
        """The type to read the asset as, and how it was chosen: "given", "extension" or "content"."""
        if self._mime:
            return self._mime, "given"
        name = asset.name
        ext = types.extension(name) if name else ""
        named = types.for_extension(name) if name and ext else None
        if named is not None:
            return named, "extension"
        if ext in types.FRAGMENT_EXTENSIONS:
            return self._fragment_type(asset)
        found = types.sniff(asset.data)
        if found is not None:
            return found, "content"
        _refuse_empty(asset)
        if not name:
            raise errors.UnknownMime("cannot tell the MIME type: the source has no name, and its content is of "
                                     "no type this verifier reads; %s" % self._give(None))
        why = "its extension .%s is not one this verifier knows" % ext if ext else "it has no extension"
        raise errors.UnknownMime("cannot tell the MIME type of %s: %s, and its content is of no type this "
                                 "verifier reads; %s" % (name, why, self._give(None)))

    def _fragment_type(self, asset: Read) -> Tuple[str, str]:
        """A file named as a media segment is ISO BMFF: an init segment when fragments come with it or it
        starts as one, else a fragment given where its init segment belongs."""
        found = types.sniff(asset.data)
        if found is not None and types.family(found) == "bmff":
            return found, "extension"
        if self._fragments:
            return "video/mp4", "extension"
        raise errors.InvalidArgument("%s is a fragment of ISO BMFF media, not a whole asset: give its init segment "
                                     "as the asset and this file %s" % (asset.name, self._give_fragments),
                                     argument="source")

    def verify(self, source: Source) -> Report:
        """The report of one source; an `errors.Error` when none can be made."""
        asset = read_source(source)
        call = self._call(asset.data)
        mime, how = self._choose(asset)
        try:
            text = call(mime)
        except errors.Error as e:
            text, mime, notes = self._read_by_content(asset, call, mime, how, e)
            return self._report(asset, text, mime, notes)
        if how == "extension" and _present(text) is False:
            # Types that hold no manifest when the bytes are not theirs: the content may say better.
            content = types.sniff(asset.data)
            if content is not None and types.family(content) != types.family(mime):
                try:
                    better = call(content)
                except errors.Error:
                    better = None
                if better is not None:
                    return self._report(asset, better, content, [types.read_note(content, mime, asset.name)])
        notes = [types.read_note(mime, name=asset.name)] if how == "content" else []
        return self._report(asset, text, mime, notes)

    def _report(self, asset: Read, text: str, mime: str, notes: List[str]) -> Report:
        if self._yours_alone is None:
            return Report(text, None, asset.name, notes, TrustContext(self._trust, None))
        raw = json.loads(text)
        chained_to = None
        trust = raw.get("trust") or {}
        if trust.get("status") == "valid_for_supplied_material" and \
                trust.get("basis") == "bundled_and_caller_supplied_static_material" and \
                not (raw.get("network") or {}).get("enabled"):
            try:
                alone = json.loads(self._call(asset.data, self._yours_alone)(mime))
            except errors.Error:
                alone = None
            if alone is not None:
                chained_to = "yours" if alone.get("validation_state") == "Trusted" else "built-in"
        return Report(text, raw, asset.name, notes, TrustContext(self._trust, chained_to))

    def _read_by_content(self, asset: Read, call: Callable[[str], str], mime: str, how: str,
                         error: errors.Error) -> Tuple[str, str, List[str]]:
        """The report text of an asset that did not open as `mime`, read as its content's type when that is
        another family's, with that type and the note that says so; else the error, with what the content
        is."""
        if self._fragments and isinstance(error, errors.UnsupportedMime) and types.family(mime) != "bmff" \
                and mime in types.supported():
            raise errors.UnsupportedMime("fragments belong to an init segment of ISO BMFF media (such as MP4): "
                                         "%s is %s (%s)" % (asset.name or "the asset", types.type_name(mime), mime),
                                         mime_type=error.mime_type)
        message = _first_line(error)
        unreadable = isinstance(error, errors.VerificationError) and error.cause == "format_extraction"
        content = types.sniff(asset.data) if how != "content" and unreadable else None
        if content is None or types.family(content) == types.family(mime):
            _refuse_empty(asset)
            truncated = isinstance(error, errors.VerificationError) and error.truncated
            raise errors.amended(error, message + reader_words(truncated, types.family(mime)) +
                                 self._hint(error)) from None
        if how == "given":
            raise errors.amended(error, "%s; the content is %s: %s" % (message, types.type_name(content),
                                                                       self._give(content))) from None
        try:
            text = call(content)
        except errors.Error:
            raise errors.amended(error, "%s; the content starts as %s does, but does not read as %s either" % (
                message, types.type_name(content), content)) from None
        return text, content, [types.read_note(content, mime, asset.name)]

    def outcome(self, source: Source) -> Outcome:
        try:
            return self.verify(source)
        except errors.Error as e:
            return e

    def many(self, sources: Iterable[Source], jobs: Optional[int] = None) -> Iterator[Tuple[Source, Outcome]]:
        """(source, report or error) for each source, in their order, `jobs` at a time on threads."""
        if jobs is not None and jobs < 1:
            raise errors.InvalidArgument("jobs takes a number of at least 1", argument="jobs")
        if isinstance(sources, (str, bytes, bytearray, memoryview, os.PathLike)):
            raise TypeError("sources must be an iterable of sources, not one source")
        count = len(sources) if isinstance(sources, Sequence) else None
        return in_order(sources, lambda s: (s, self.outcome(s)), workers(jobs, count), _may_ask())


# The report's first members are scalars the writer puts in this order; anything else is parsed.
_HEAD = re.compile(r'\{"schema_version":"[^"\\]*","profile":"[^"\\]*","mime_type":"[^"\\]*","present":(true|false)[,}]')


def _present(text: str) -> Optional[bool]:
    """The report's `present`, read from its head where it can be: the whole report is parsed only where
    something reads it, and a worker thread that parses holds the interpreter lock."""
    found = _HEAD.match(text)
    if found is not None:
        return found.group(1) == "true"
    present = json.loads(text).get("present")
    return present if isinstance(present, bool) else None


def _refuse_empty(asset: Read) -> None:
    """An empty source has nothing to verify: said so, rather than what its type's reader misses."""
    if not asset.data:
        raise errors.VerificationError("%s is empty: there is nothing to verify" % (asset.name or "the source"),
                                       cause="empty_source")


# ---- many sources ----

T = TypeVar("T")
R = TypeVar("R")


def _may_ask() -> bool:
    """Whether a verification may ask the telemetry question: standard input and error are terminals."""
    try:
        return sys.stdin is not None and sys.stderr is not None and sys.stdin.isatty() and sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


def workers(jobs: Optional[int], count: Optional[int]) -> int:
    """Threads for `count` items: `jobs`, else the CPUs this process may use; never more than the items."""
    if jobs is None:
        try:
            jobs = len(os.sched_getaffinity(0))
        except (AttributeError, OSError):
            jobs = os.cpu_count() or 1
    return max(1, jobs if count is None else min(jobs, count))


def in_order(items: Iterable[T], work: Callable[[T], R], workers: int, first_alone: bool) -> Iterator[R]:
    """work(item) for each item, on `workers` threads, yielded in the order of the items; at most a few
    results per thread wait to be taken."""
    rest = iter(items)
    if workers <= 1:
        for item in rest:
            yield work(item)
        return
    if first_alone:
        # Two verifications started at once with no stored telemetry answer would both ask.
        for item in itertools.islice(rest, 1):
            yield work(item)
    # Each thread takes the next item itself and leaves its result by the item's place: a pool's future and
    # queue per item handed the interpreter lock between threads several times a call, which held 8 threads
    # to about 4 times one.
    lock = threading.Lock()
    ready = threading.Condition(lock)  # the consumer waits for the result it is to give next
    room = threading.Condition(lock)  # a thread waits while the results not yet taken fill the window
    blocked = [0]
    done: Dict[int, Tuple[bool, Any]] = {}
    taken = [0]  # items taken from the iterator
    given = [0]  # results yielded
    end: List[Optional[int]] = [None]  # the number of items, once the iterator is spent
    stop = [False]
    window = workers * _AHEAD

    def worker() -> None:
        while True:
            with lock:
                while not stop[0] and end[0] is None and taken[0] - given[0] >= window:
                    blocked[0] += 1
                    room.wait()
                    blocked[0] -= 1
                if stop[0] or end[0] is not None:
                    return
                at = taken[0]
                try:
                    item = next(rest)
                except StopIteration:
                    end[0] = at
                    ready.notify_all()
                    return
                except BaseException as e:  # the consumer raises it in its place
                    end[0] = at + 1
                    done[at] = (False, e)
                    ready.notify_all()
                    return
                taken[0] = at + 1
            try:
                outcome: Tuple[bool, Any] = (True, work(item))
            except BaseException as e:
                outcome = (False, e)
            with lock:
                done[at] = outcome
                if at == given[0]:
                    ready.notify()

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(workers)]
    for t in threads:
        t.start()
    try:
        while True:
            with lock:
                while given[0] not in done and (end[0] is None or given[0] < end[0]):
                    ready.wait()
                if given[0] not in done:
                    return
                ok, value = done.pop(given[0])
                given[0] += 1
                if blocked[0]:
                    room.notify()
            if not ok:
                raise value
            yield value
    finally:
        with lock:
            stop[0] = True
            room.notify_all()
        for t in threads:
            t.join()
