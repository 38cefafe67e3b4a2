"""Verifying sources: the options a call's keywords make (`Settings`, for the library and the command alike),
the MIME type chosen from the name or the content of each source, many sources verified on threads in the
order given, and the walk of a folder that the command's --recursive and `verify_folder` share."""

import errno
import collections
import itertools
import json
import os
import re
import sys
import threading
from datetime import datetime
from typing import (Any, Callable, Deque, Dict, Iterable, Iterator, List, Mapping, NamedTuple, Optional, Sequence, Tuple,
                    Union)

from . import _native, errors, mime as types
from .reading import (BOUNDS, PathLike, Read, Source, Trust, TrustItem, read_products, read_source, read_trust,
                      trust_names)
from .report import Report
from .words import TrustContext, TrustSource, reader_words

# Sources queued for the batch's threads, per thread: bounds what is held at once, and is enough that no
# thread waits while the reports are made.
_AHEAD = 8
# Once each thread has a source, no more are read while those held come to more than this: large files
# wait to be read.
_HELD_BYTES = 256 << 20

Options = Union[str, Mapping[str, object]]
Outcome = Union[Report, errors.Error]
# How a caller tells its user to give a MIME type: the library names its keyword, the command its flag.
Give = Callable[[Optional[str]], str]
# What a caller adds to the message of a module error (the first line of it).
Hint = Callable[[errors.Error], str]


def _give_keyword(mime: Optional[str]) -> str:
    return "give mime=%r" % mime if mime else "give the type with mime="


# ---- options ----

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


def _unless_none(value: Any) -> Any:
    return None if value is None else bool(value)


def _only_true(value: Any) -> Any:
    return True if value else None


def _only_false(value: Any) -> Any:
    return None if value else False


# What each keyword of `Settings` that sets one option gives it: the option's key, and the value the
# keyword's value makes (None: the keyword leaves the option as the options give it).
_OPTION_OF: Dict[str, Tuple[str, Callable[[Any], Any]]] = {
    "online": ("online", _unless_none),
    "strict": ("strict_conformance", _only_true),
    "validation_time": ("validation_time", lambda v: None if v is None else _time_text(v)),
    "content_credentials": ("content_credentials", _only_true),
    "signals": ("signals", _only_false),
    "rubrics": ("rubrics", lambda v: rubric_paths(v) or None),
    "allowed_ekus": ("allowed_ekus", lambda v: None if v is None else list(v)),
}
# The keywords whose files or bytes are read: each trust keyword's PEM key, and the products list's key.
_TRUST_OF = {"trust": "trust_pem", "tsa_trust": "tsa_trust_pem", "allowed": "allowed_list_pem"}
_PRODUCTS = ("products", "products")

# The option keys whose values are PEM text.
PEM_KEYS = tuple(k for k in _native.OPTION_KEYS if k.endswith("_pem"))


def keyword_of(key: str) -> Optional[str]:
    """The keyword of `Settings` that sets an option key, if one does."""
    if key == _PRODUCTS[1]:
        return _PRODUCTS[0]
    found = [k for k, (set_key, _) in _OPTION_OF.items() if set_key == key]
    found += [k for k, pem_key in _TRUST_OF.items() if pem_key == key]
    return found[0] if found else None


def _as_given(keyword: str) -> str:
    return keyword


class Settings(NamedTuple):
    """How to verify: the keywords of `verify` and `verify_many`, and the command's flags, made into the
    options text in one place (`options_text`) and the `Verifier` that applies them (`verifier`).
    `allowed_ekus` (the dotted OIDs) and `include_resources` (the resources' bytes in the report, whatever the
    options say) are the command's alone."""

    mime: Optional[str] = None
    trust: Trust = ()
    tsa_trust: Trust = ()
    allowed: Trust = ()
    online: Optional[bool] = None
    strict: bool = False
    validation_time: Union[str, datetime, None] = None
    options: Optional[Options] = None
    sidecar: Optional[Source] = None
    fragments: Sequence[Source] = ()
    content_credentials: bool = False
    products: Optional[TrustItem] = None
    signals: bool = True
    rubrics: RubricPaths = ()
    allowed_ekus: Optional[Sequence[str]] = None
    include_resources: bool = False

    def options_text(self, given: Callable[[str], str] = _as_given) -> str:
        """The options text for the module: the options with every trust file and the products list read
        (each named in errors as `given(keyword)` names its keyword) and each keyword's option set. A keyword
        whose option the options also give is InvalidArgument, its `argument` the option's key."""
        text = options_text(self.options)
        pem = {key: read_trust(getattr(self, keyword), given(keyword)) for keyword, key in _TRUST_OF.items()}
        values: Dict[str, Any] = {}
        for keyword, (key, value_of) in _OPTION_OF.items():
            value = value_of(getattr(self, keyword))
            if value is not None:
                values[key] = value
        if self.products is not None:
            values[_PRODUCTS[1]] = read_products(self.products, given(_PRODUCTS[0]))
        merged = merge_options(text, pem, values)
        if self.include_resources:
            merged = override_options(merged, {"include_resources": True}) or merged
        return merged

    def trust_sources(self) -> Tuple[TrustSource, ...]:
        """The caller's trust material for the signer, by name, for the summary line."""
        return trust_sources(options_text(self.options), trust_names(self.trust), trust_names(self.allowed))

    def verifier(self, text: Optional[str] = None, **how: Any) -> "Verifier":
        """The `Verifier` of these settings, over `text` when the caller has made the options text already;
        `how` passes the caller's ways of saying things (`give`, `hint`, `name_trust`, `give_fragments`) on."""
        return Verifier(self.options_text() if text is None else text, self.mime, self.sidecar, self.fragments,
                        trust=self.trust_sources(), **how)


# ---- one source ----


def _first_line(e: errors.Error) -> str:
    return e.message.splitlines()[0] if e.message else "verification failed"



class Verifier:
    """One way of verifying, applied to each source given: the options text, the MIME type when one is
    given, and the manifest store or the fragments that go with the asset (read once, when first needed).

    `trust` names the caller's trust material for the summary line (`name_trust` is kept for callers: the
    report itself says which material vouches for a trusted signer)."""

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
                store = read_source(self._sidecar, "manifest store", BOUNDS["manifest_store"]).data \
                    if self._sidecar is not None else None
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
        asset, call, mime, how = self._prepare(source)
        try:
            text = call(mime)
        except errors.Error as e:
            return self._settle(asset, call, mime, how, e)
        return self._settle(asset, call, mime, how, text)

    def _prepare(self, source: Source) -> Tuple[Read, Callable[[str], str], str, str]:
        """A source read, how to verify it, and the type to read it as with how that was chosen."""
        asset = read_source(source)
        call = self._call(asset.data)
        mime, how = self._choose(asset)
        return asset, call, mime, how

    def _settle(self, asset: Read, call: Callable[[str], str], mime: str, how: str,
                first: Union[str, bytes, errors.Error]) -> Report:
        """The report of a source from its first verification's outcome, read again as its content's type
        where that is called for."""
        if isinstance(first, errors.Error):
            text, mime, notes = self._read_by_content(asset, call, mime, how, first)
            return self._report(asset, text, mime, notes)
        text = first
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

    def _report(self, asset: Read, text: Union[str, bytes], mime: str, notes: List[str]) -> Report:
        # Parsed where it is read: the report says which trust material the signer's trust rests on
        # (trust.trusted_by), so nothing here needs to read it.
        return Report(text, None, asset.name, notes, TrustContext(self._trust))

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
        threads = workers(jobs, count)
        if threads <= 1:
            return self._one_by_one(sources)
        return self._batched(sources, threads, _may_ask())

    def _one_by_one(self, sources: Iterable[Source]) -> Iterator[Tuple[Source, Outcome]]:
        for source in sources:
            yield source, self.outcome(source)

    def _batched(self, sources: Iterable[Source], threads: int, first_alone: bool) -> Iterator[Tuple[Source, Outcome]]:
        """many() on `threads` threads of the module's own: this thread reads each source and makes its
        report, and the first verification of each runs there without the interpreter lock. Threads of
        this interpreter that each verified a source handed the lock between them several times a call,
        which held 8 of them to under twice one."""
        rest = iter(sources)
        if first_alone:
            # Two verifications started at once with no stored telemetry answer would both ask.
            for source in itertools.islice(rest, 1):
                yield source, self.outcome(source)
        batch = _native.Batch(threads, self._options)
        window = threads * _AHEAD
        pending: Deque[Tuple[Source, Any, int]] = collections.deque()
        held = 0  # the bytes of the sources read and not yet given
        try:
            while True:
                try:
                    source = next(rest)
                except StopIteration:
                    break
                except BaseException as e:  # raised in its place, after the outcomes before it
                    pending.append((None, e, 0))
                    break
                prepared = self._submit(batch, source)
                size = len(prepared[0].data) if isinstance(prepared, tuple) else 0
                pending.append((source, prepared, size))
                held += size
                while len(pending) >= window or (len(pending) > threads and held > _HELD_BYTES):
                    given, prepared, size = pending.popleft()
                    held -= size
                    yield self._taken(batch, given, prepared)
            while pending:
                given, prepared, _ = pending.popleft()
                yield self._taken(batch, given, prepared)
        finally:
            batch.close()

    def _submit(self, batch: Any, source: Source) -> Any:
        """What was made of a source before its verification: a prepared source submitted to the batch,
        or the error or exception that stopped it, to be given in its place."""
        try:
            prepared = self._prepare(source)
            asset, _, mime, _ = prepared
            store, fragments = self._extras()
            batch.submit(asset.data, mime, store, fragments if self._fragments else None)
            return prepared
        except BaseException as e:
            return e

    def _taken(self, batch: Any, source: Optional[Source], prepared: Any) -> Tuple[Source, Outcome]:
        if isinstance(prepared, errors.Error):
            return source, prepared
        if isinstance(prepared, BaseException):
            raise prepared
        asset, call, mime, how = prepared
        try:
            first: Union[str, bytes, errors.Error] = batch.take()
        except errors.Error as e:
            first = e
        try:
            return source, self._settle(asset, call, mime, how, first)
        except errors.Error as e:
            return source, e


# The report's first members are scalars the writer puts in this order; anything else is parsed.
_HEAD = re.compile(r'\{"schema_version":"[^"\\]*","profile":"[^"\\]*","mime_type":"([^"\\]*)","present":(true|false)[,}]')
_HEAD_BYTES = re.compile(_HEAD.pattern.encode())


def _head(text: Union[str, bytes]) -> Tuple[object, object]:
    """The report's `mime_type` and `present`, read from its head where it can be: the whole report is parsed
    only where something reads it, and the thread that parses holds the interpreter lock."""
    if isinstance(text, bytes):
        found = _HEAD_BYTES.match(text)
        if found is not None:
            return found.group(1).decode("utf-8"), found.group(2) == b"true"
    else:
        found = _HEAD.match(text)
        if found is not None:
            return found.group(1), found.group(2) == "true"
    parsed = json.loads(text)
    return parsed.get("mime_type"), parsed.get("present")


def _present(text: Union[str, bytes]) -> Optional[bool]:
    present = _head(text)[1]
    return present if isinstance(present, bool) else None


def _refuse_empty(asset: Read) -> None:
    """An empty source has nothing to verify: said so, rather than what its type's reader misses."""
    if not asset.data:
        raise errors.VerificationError("%s is empty: there is nothing to verify" % (asset.name or "the source"),
                                       cause="empty_source")


# ---- many sources ----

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


# ---- folders ----

# The leading bytes a folder's file is sniffed by, when its name does not tell its type.
_SNIFFED = 512


def _plural(count: int, noun: str) -> str:
    return "%d %s%s" % (count, noun, "" if count == 1 else "s")


class Skipped(NamedTuple):
    """What a folder walk passed over: files of no type this verifier reads (`others`), and text files that
    carry no content credentials (`texts`); `str()` says so in words."""

    others: int = 0
    texts: int = 0

    @property
    def total(self) -> int:
        return self.others + self.texts

    def __str__(self) -> str:
        kinds = ["%d of no type this verifier reads" % self.others] if self.others else []
        if self.texts:
            kinds.append("%s that %s no content credentials" % (_plural(self.texts, "text file"),
                                                              "carries" if self.texts == 1 else "carry"))
        return "%s skipped: %s" % (_plural(self.total, "file"), ", ".join(kinds))


def _sniffed(path: str) -> bool:
    """Whether the leading bytes of a file name a type this verifier reads."""
    try:
        with open(path, "rb") as f:
            head = f.read(_SNIFFED)
    except OSError:
        return False
    return types.sniff(head) is not None


class Walk(NamedTuple):
    """The files under folders of a type this verifier reads (`paths`, in sorted order, folder after
    folder), and how many other files they hold (`others`)."""

    paths: List[str]
    others: int


def walk(folders: Union[PathLike, Iterable[PathLike]]) -> Walk:
    """The files under each folder of a type this verifier reads, by their extension or by their leading
    bytes, in sorted order of their paths; links to folders are not followed. A path that is no folder is
    UnreadableAsset."""
    known = {ext for ext, _ in types.extensions()}
    found_all: List[str] = []
    others = 0
    for given in [folders] if isinstance(folders, (str, os.PathLike)) else folders:
        folder = os.fsdecode(os.fspath(given))
        if not os.path.isdir(folder):
            raise errors.UnreadableAsset("%s is not a folder" % folder, errno=errno.ENOTDIR, filename=folder,
                                         strerror=os.strerror(errno.ENOTDIR))
        found = []
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            for name in files:
                path = os.path.join(root, name)
                if not os.path.isfile(path):
                    continue
                if types.extension(name) in known or _sniffed(path):
                    found.append(path)
                else:
                    others += 1
        found_all += sorted(found, key=lambda p: os.path.relpath(p, folder).split(os.sep))
    return Walk(found_all, others)


def passed_over(outcome: Outcome) -> bool:
    """Whether a folder walk passes over what verifying a file it found gave: text that carries no content
    credentials, as the files of no type this verifier reads are."""
    if not isinstance(outcome, Report):
        return False
    mime, present = _head(outcome.json)
    return present is False and types.is_text(str(mime))


class FolderOutcomes:
    """(path, Report or Error) for each file a folder walk found, in order, but the text that carries no
    content credentials; `skipped` counts what was passed over, in full once the iteration has ended."""

    def __init__(self, verifier: "Verifier", found: Walk, jobs: Optional[int]) -> None:
        self._outcomes = verifier.many(found.paths, jobs)
        self.skipped = Skipped(found.others, 0)

    def __iter__(self) -> Iterator[Tuple[str, Outcome]]:
        for path, outcome in self._outcomes:
            if passed_over(outcome):
                self.skipped = self.skipped._replace(texts=self.skipped.texts + 1)
                continue
            yield str(path), outcome
