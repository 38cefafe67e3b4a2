"""The `quillmar-c2pa` command.

    quillmar-c2pa verify ASSET... [--mime TYPE] [--options JSON|@FILE] [--trust FILE] [--tsa-trust FILE]
                                  [--allowed FILE] [--allowed-ekus FILE] [--strict] [--content-credentials]
                                  [--time T] [--online] [--rubric FILE] [--products FILE] [--jobs N]
                                  [--recursive DIR] [--verbose]
                                  [--quiet | --json | --tree | --signals | --certs | --output DIR]
    quillmar-c2pa verify INIT --fragment SEG [SEG ...]
    quillmar-c2pa verify ASSET --sidecar STORE.c2pa
    quillmar-c2pa verify STORE.c2pa
    quillmar-c2pa telemetry on|off|status
    quillmar-c2pa --version

`verify` says in one line per asset whether it can be believed and prints the report, and exits 0 for
"Valid" or "Trusted", 1 for not valid, 3 when the asset carries no credentials or keeps them at a URL
this run did not fetch, 2 on a usage or input error; with several assets, the worst of theirs.
"""

import argparse
import collections
import json
import os
import re
import shlex
import sys

from . import __version__, _native, reading, verifying, views, words
from . import mime as types
from .errors import (Error, InvalidArgument, InvalidOptions, InvalidTrustMaterial, InvalidValidationTime,
                     TelemetryPreferenceError, UnknownMime, UnreadableAsset, UnsupportedMime)
from .report import (believable, counting_failures, reasons,  # noqa: F401 (callers read them here, as before)
                     remote_store)
from .words import CAVEAT_WORDS, FAILURE_WORDS, details, summary  # noqa: F401

EXIT_VALID = 0
EXIT_NOT_VALID = 1
EXIT_USAGE = 2
EXIT_NO_CREDENTIALS = 3
# From best to worst: an error is worst, since it leaves an asset unjudged.
_SEVERITY = (EXIT_VALID, EXIT_NO_CREDENTIALS, EXIT_NOT_VALID, EXIT_USAGE)

PROG = "quillmar-c2pa"
STDIN = "-"
COMMANDS = ("verify", "telemetry")
REPORT_FILE = views.REPORT_FILE
# The command's flag for each of the library's settings it sets.
_FLAGS = {"trust": "--trust", "tsa_trust": "--tsa-trust", "allowed": "--allowed", "allowed_ekus": "--allowed-ekus",
          "products": "--products", "rubrics": "--rubric", "online": "--online", "strict": "--strict",
          "validation_time": "--time", "content_credentials": "--content-credentials"}
# A dotted OID: an EKU as --allowed-ekus names it.
_OID = re.compile(r"[0-2](\.(0|[1-9][0-9]*))+")

# The guide, shipped inside the package (the wheel copies docs/USAGE.md here).
GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "USAGE.md")

EPILOG = """\
exit status of verify:
  0  "Valid" or "Trusted": intact; caveats the report carries (such as an
     expired signing certificate without a trusted time stamp,
     claimSignature.outsideValidity) are named on the summary line
  1  "Invalid": a check failed (tampered, a bad signature, ...; with
     --strict, strict_conformance, also the strict profile's own checks),
     or a signing certificate that OCSP says was revoked
     (signingCredential.ocsp.revoked), or an ingredient's manifest that
     fails where its child recorded no failure
     (provenance_verdict.ingredient_failure), even where the state is
     "Valid" or "Trusted"; or a manifest store given alone, which vouches
     for no asset (com.quillmar.hardBinding.notChecked): give the asset
     with --sidecar
  2  usage or input error (message on standard error)
  3  no content credentials found, or none in hand: the asset keeps its
     manifest store at a URL that this run did not fetch (--online does)
  with several assets, the worst of theirs (0, 3, 1, 2 from best to worst)

"""


def _guide_line():
    if os.path.isfile(GUIDE):
        return "The guide to the report, the options and the errors (docs/USAGE.md) is installed at\n  %s" % GUIDE
    return "The report, the options and the errors are described in docs/USAGE.md of the source repository."


class _UsageError(Exception):
    """A usage or input error: `shown` on the error line (by default the message), "<kind>: <message>" in an
    asset's JSON line."""

    def __init__(self, message, kind="usage_error", shown=None):
        super().__init__(message if shown is None else shown)
        self.kind = kind
        self.message = message


class _OutputError(Exception):
    pass


class _Output:
    """Standard output that a reader may close early (the rest is dropped quietly) or that may fail
    (a full disk: _OutputError)."""

    def __init__(self):
        self.closed = False

    def _silence(self):
        # Point stdout at nothing so the interpreter's final flush stays quiet too.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)

    def write(self, text):
        if self.closed:
            return
        try:
            sys.stdout.write(_encodable(text, sys.stdout.encoding))
            sys.stdout.flush()
        except BrokenPipeError:
            self.closed = True
            self._silence()
        except OSError as e:
            self.closed = True
            self._silence()
            raise _OutputError("cannot write to standard output: %s" % (e.strerror or e))

    def write_line(self, text):
        self.write(text + "\n")


def _encodable(text, encoding):
    """The text with each character the output's encoding cannot hold written as a JSON escape, which
    keeps the JSON the same JSON and a line readable (an ASCII or Latin-1 locale)."""
    try:
        text.encode(encoding or "utf-8")
        return text
    except (UnicodeEncodeError, LookupError):
        pass
    out = []
    for ch in text:
        try:
            ch.encode(encoding or "utf-8")
            out.append(ch)
        except (UnicodeEncodeError, LookupError):
            code = ord(ch)
            if code > 0xFFFF:
                code -= 0x10000
                out.append("\\u%04x\\u%04x" % (0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF)))
            else:
                out.append("\\u%04x" % code)
    return "".join(out)


def _say(text):
    """A line on standard error: the summary lines, their details and the notes."""
    print(text, file=sys.stderr, flush=True)


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        raise _UsageError(message)

    def _print_message(self, message, file=None):
        # --help and --version go through the same checked output as the reports.
        if not message:
            return
        if file is sys.stdout:
            _Output().write(message)
        else:
            (file or sys.stderr).write(message)


def _verify_arguments(verify):
    verify.add_argument("assets", nargs="*", metavar="ASSET",
                        help="path of an asset or of a manifest store (.c2pa), or - to read one from standard "
                             "input")
    verify.add_argument("--mime", help="MIME type of the assets (default: from each file's extension, or its "
                                       "content when that does not open as the extension's type or there is none)")
    verify.add_argument("--options", default="{}", metavar="JSON|@FILE",
                        help="options as a JSON text, or @FILE to read them from FILE (default: {})")
    verify.add_argument("--trust", metavar="FILE", action="append", default=[],
                        help="file of trust anchors for the signer (PEM, or DER certificates), added to the "
                             "options' trust_pem; may be given several times, and each must hold a certificate")
    verify.add_argument("--tsa-trust", metavar="FILE", action="append", default=[],
                        help="file of time-stamp authority anchors, added to tsa_trust_pem; may be repeated")
    verify.add_argument("--allowed", metavar="FILE", action="append", default=[],
                        help="file of end-entity certificates trusted as signers, added to allowed_list_pem; "
                             "may be repeated")
    verify.add_argument("--allowed-ekus", metavar="FILE",
                        help="file of the extended key usages a signer's certificate may name, one dotted OID a "
                             "line (# starts a comment), in place of the five C2PA accepts for claim signers "
                             "(allowed_ekus)")
    verify.add_argument("--products", metavar="FILE",
                        help="a newer Conforming Products List (JSON), in place of the built-in one (products)")
    verify.add_argument("--strict", action="store_true",
                        help="judge by the strict conformance profile (strict_conformance)")
    verify.add_argument("--content-credentials", action="store_true",
                        help="put the crJSON document of the store in the report (content_credentials)")
    verify.add_argument("--time", metavar="T",
                        help="judge certificates and time stamps at T, an RFC 3339 date-time such as "
                             "2025-06-01T00:00:00Z, not now (validation_time)")
    verify.add_argument("--online", action="store_true",
                        help="fetch what the offline pass leaves open: a manifest store kept at a URL, OCSP "
                             "answers, DID documents")
    verify.add_argument("--fragment", metavar="SEG", nargs="+", action="extend", default=[],
                        help="the media fragments of the one ASSET, an init segment of fragmented ISO BMFF, in "
                             "playback order: several paths, so a shell glob serves (--fragment seg-*.m4s)")
    verify.add_argument("--sidecar", metavar="STORE",
                        help="the manifest store (.c2pa) of the one ASSET, kept beside it; a store given as "
                             "ASSET is verified alone, without the asset it binds")
    verify.add_argument("--recursive", "-r", metavar="DIR", action="append", default=[],
                        help="verify every file under DIR of a type this verifier reads, by its extension or "
                             "its content, in sorted order; skips the others and text files that carry no "
                             "credentials, and counts them; may be repeated")
    verify.add_argument("--jobs", "-j", metavar="N", type=int, default=None,
                        help="verify N assets at a time (default: the number of CPUs)")
    verify.add_argument("--rubric", metavar="FILE", action="append", default=[],
                        help="a rubric file of your own, evaluated over the content credentials beside the "
                             "built-in ones; its output is in the report's rubrics under its name; may be repeated")
    verify.add_argument("--verbose", "-v", action="store_true",
                        help="after each summary line, every caveat and failure in words, one a line, then the "
                             "provenance signals and the conforming product")
    shown = verify.add_mutually_exclusive_group()
    shown.add_argument("--quiet", "-q", action="store_true",
                       help="print only the summary lines (to standard error), not the reports")
    shown.add_argument("--json", action="store_true",
                       help="print the reports on a terminal too, where only the lines are printed otherwise")
    shown.add_argument("--tree", action="store_true",
                       help="print the provenance as a tree instead of the report: each manifest with its "
                            "signer, time of signing, generator and actions, its ingredients below it")
    shown.add_argument("--signals", action="store_true",
                       help="print the provenance signals instead of the report: from the active manifest down its "
                            "ingredients, each manifest with the signals it fired (capturedMedia, ...)")
    shown.add_argument("--certs", action="store_true",
                       help="print the signer's certificate chain as PEM (leaf first) instead of the report")
    shown.add_argument("--output", "-o", metavar="DIR",
                       help="write the report of the one ASSET as DIR/report.json, a page to open in a browser as "
                            "DIR/index.html and every thumbnail and other file its manifests keep whole beside "
                            "them; DIR must be new or empty")


def _parser(prog):
    formatter = argparse.RawDescriptionHelpFormatter
    epilog = EPILOG + _guide_line()
    parser = _Parser(prog=prog, description="Verify C2PA content credentials.", epilog=epilog,
                     formatter_class=formatter)
    parser.add_argument("-V", "--version", action="version", version="%s %s" % (PROG, __version__))
    sub = parser.add_subparsers(dest="command", metavar="{verify,telemetry}")
    sub.required = True
    verify = sub.add_parser("verify", help="verify assets and print their reports", epilog=epilog,
                            formatter_class=formatter,
                            description="Verify each asset: a summary line on standard error says whether it can be\n"
                                        "believed, and the report goes to standard output as JSON (one asset:\n"
                                        'indented; several: one line each, {"asset": ..., "report": ...}). On a\n'
                                        "terminal only the lines are printed (and for several assets a count), the\n"
                                        "reports with --json; elsewhere the reports alone, the lines with -q or -v.")
    _verify_arguments(verify)
    telemetry = sub.add_parser("telemetry", help="set or show the failure-telemetry preference",
                               description="Store the failure-telemetry choice (on or off) or show the one in force\n"
                                           "(status): on, off or not set. Failure telemetry posts the media type and\n"
                                           "the status codes of failed verifications, never the asset, and is off\n"
                                           "unless you agree.",
                               formatter_class=formatter)
    telemetry.add_argument("choice", choices=["on", "off", "status"])
    parser.commands = {"verify": verify, "telemetry": telemetry}
    return parser


def _parse(parser, argv, prog):
    if argv and argv[0] not in COMMANDS and not argv[0].startswith("-") and (
            os.path.exists(argv[0]) or types.extension(argv[0])):
        # The habit of other tools: the asset first.
        parser.print_usage(sys.stderr)
        raise _UsageError("%s is not a command; to verify it: %s verify %s" % (argv[0], prog, shlex.quote(argv[0])))
    # Options a sub-command does not know reach the top-level parser: its sub-command says so instead.
    args, extra = parser.parse_known_args(argv)
    if extra:
        parser.commands[args.command].error("unrecognized arguments: %s" % " ".join(extra))
    return args


def _display(path):
    """A path as the lines show it: control characters in a name a folder holds escaped."""
    return "standard input" if path == STDIN else views.shown(path)


# ---- reading files ----


def _read_text(path, what, kind):
    """A file of text, refused unread when it is no regular file or past what a file of its `kind` holds."""
    try:
        return reading.read_file(path, what, reading.BOUNDS[kind]).decode("utf-8")
    except UnreadableAsset as e:
        raise _UsageError(e.message)
    except UnicodeDecodeError as e:
        raise _UsageError("cannot read %s %s: %s" % (what, path, e))


def _settings(args):
    """The library's settings of the flags, with --options @FILE and --allowed-ekus read."""
    text = args.options
    if text.startswith("@"):
        text = _read_text(text[1:], "options file", "options")
    return verifying.Settings(
        mime=args.mime, trust=args.trust, tsa_trust=args.tsa_trust, allowed=args.allowed,
        online=True if args.online else None, strict=args.strict, validation_time=args.time, options=text,
        sidecar=args.sidecar, fragments=args.fragment, content_credentials=args.content_credentials,
        products=args.products, rubrics=_rubric_files(args.rubric), allowed_ekus=_allowed_ekus(args.allowed_ekus),
        # These views need the chain and the files' bytes in the report.
        include_resources=bool(args.certs or args.output))


def _options_text(settings):
    """The options text for the module: every trust file and the products list read and checked, each named
    by its flag."""
    try:
        return settings.options_text(_FLAGS.__getitem__)
    except InvalidTrustMaterial as e:
        raise _UsageError(e.message)
    except InvalidArgument as e:
        raise _UsageError("%s and the options' \"%s\" cannot both be given: keep one"
                          % (_FLAGS[verifying.keyword_of(e.argument)], e.argument))


def _rubric_files(paths):
    """The --rubric files, each one that exists: the module reads them, and says what is wrong inside."""
    for path in paths:
        if not os.path.exists(path):
            raise _UsageError("--rubric %s: no such file" % path)
    return list(paths)


def _allowed_ekus(path):
    """The dotted OIDs of an --allowed-ekus file, one a line; blank lines and # comments are passed over."""
    if path is None:
        return None
    ekus = []
    for number, line in enumerate(_read_text(path, "EKU file", "allowed_ekus").splitlines(), 1):
        oid = line.split("#", 1)[0].strip()
        if not oid:
            continue
        if not _OID.fullmatch(oid):
            raise _UsageError("--allowed-ekus %s, line %d: %s is not a dotted OID (such as 1.3.6.1.5.5.7.3.36)"
                              % (path, number, words.quoted(oid)))
        ekus.append(oid)
    if not ekus:
        raise _UsageError("--allowed-ekus %s names no extended key usage: give one dotted OID a line" % path)
    return ekus


def _hint(error, options_text, args):
    """A hint for the usual slips: a file where PEM text or options belong, an extension or a common
    misspelling for a MIME type."""
    if isinstance(error, InvalidOptions):
        if error.control_character:
            return ("; PEM text inside JSON needs its line ends written as \\n: "
                    "give the file with --trust FILE, or the options with --options @FILE")
        if args.options.startswith("@"):
            return ""
        if not args.options.strip():
            return "; --options is empty: give a JSON text such as '{}', or @FILE to read them from FILE"
        if os.path.isfile(args.options):
            return "; %s is a file: give --options @%s to read the options from it" % (args.options, args.options)
        if not args.options.lstrip().startswith(("{", "[")):
            return ("; no file %s exists, and options are read from a file only when it is given as "
                    "--options @FILE" % args.options)
        return ""
    if isinstance(error, UnsupportedMime) and args.mime:
        return types.spelling_hint(args.mime)
    if isinstance(error, InvalidValidationTime) and args.time:
        return "; --time takes an RFC 3339 date-time with its offset, such as 2025-06-01T00:00:00Z"
    if not isinstance(error, InvalidTrustMaterial):
        return ""
    try:
        parsed = json.loads(options_text)
    except ValueError:
        return ""
    if not isinstance(parsed, dict):
        return ""
    for key in verifying.PEM_KEYS:
        value = parsed.get(key)
        if isinstance(value, str) and "-----BEGIN" not in value and "\n" not in value.strip():
            more = " (for trust_pem, --trust FILE reads the file)" if key == "trust_pem" else ""
            return "; %s takes PEM text, not a file name: %r is not PEM%s" % (key, value, more)
    return ""


# ---- reading the report ----


def _verdict(report):
    """The exit status of one report."""
    if report.get("present") is False or remote_store(report) is not None:
        return EXIT_NO_CREDENTIALS
    return EXIT_VALID if believable(report) else EXIT_NOT_VALID


# ---- output ----


def _json_text(value):
    text = json.dumps(value, ensure_ascii=False)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:  # a path of bytes that are not UTF-8: escaped
        return json.dumps(value)
    return text


def _asset_line(path, text=None, error=None):
    """One JSON Lines record: the asset as given, its report, or null and the error."""
    if error is None:
        return '{"asset":%s,"report":%s}' % (_json_text(path), text)
    return '{"asset":%s,"report":null,"error":%s}' % (_json_text(path), _json_text(error))


def _write_output(folder, report, asset):
    """The report as FOLDER/report.json, its page as FOLDER/index.html and each resource in a folder of its
    manifest beside them: names made safe from the labels, each file new. Says what it wrote, and what the
    report left out."""
    items = views.resources(report)
    try:
        views.write_resources(folder, report.json, items)
        views.write_page(folder, report.to_html(asset))
    except OSError as e:
        raise _UsageError("cannot write to %s: %s" % (folder, e.strerror or e))
    written = [i for i in items if i.data is not None]
    for item in items:
        if item.data is None:
            _say("%s: %s not written: the report leaves its bytes out (past its bound)" % (
                folder, views.shown(item.label)))
    _say("%s: wrote %s, %s (open it in a browser) and %d file%s beside them" % (
        folder, REPORT_FILE, views.PAGE_FILE, len(written), "" if len(written) == 1 else "s"))


def _show_view(args, path, report, out, several):
    """The view asked for in place of the JSON report."""
    if args.tree or args.signals:
        lines = views.tree(report) if args.tree else views.signals_tree(report)
        out.write("".join(line + "\n" for line in ([_display(path)] if several else []) + lines))
    elif args.certs:
        try:
            pem = views.certificates_pem(report)
        except views.ChainUnavailable as e:
            _say("%s: no certificate chain: %s" % (_display(path), e))
            return
        out.write(("# %s\n" % _display(path) if several else "") + pem)
    elif args.output:
        _write_output(args.output, report, args.kept.data)


# ---- verifying ----


class _Kept:
    """A source whose bytes are kept once read: the page shows the bytes that were verified."""

    def __init__(self, path):
        self.name = "<stdin>" if path == STDIN else path
        self.data = None

    def read(self):
        self.data = reading.read_source(sys.stdin.buffer if self.name == "<stdin>" else self.name).data
        return self.data


class _Outcome:
    """What verifying one asset gave: its Report, or an error."""

    def __init__(self, path, report=None, error=None):
        self.path, self.report, self.error = path, report, error


def _check_one_asset(args):
    for flag, given in (("--fragment", args.fragment), ("--sidecar", args.sidecar), ("--output", args.output)):
        if given and (len(args.assets) != 1 or args.recursive):
            raise _UsageError("%s belongs to one ASSET: give exactly one" % flag)
    if args.fragment and args.sidecar:
        raise _UsageError("--fragment and --sidecar cannot be combined")
    if STDIN in args.fragment or args.sidecar == STDIN:
        raise _UsageError("%s is read from a file, not from standard input" % (
            "--fragment" if args.fragment else "--sidecar"))
    if args.output and os.path.lexists(args.output):
        if os.path.islink(args.output):
            raise _UsageError("--output %s: a symbolic link, which is not followed; give the folder itself"
                              % args.output)
        if not os.path.isdir(args.output) or os.listdir(args.output):
            raise _UsageError("--output %s: not a new or empty folder; give one, so that no file is overwritten"
                              % args.output)


class _Paths(list):
    """The assets to verify in order; `walked` the places of those a folder walk found, `others` the number
    of files it passed over as of no type this verifier reads."""

    def __init__(self, given):
        super().__init__(given)
        self.walked = set()
        self.others = 0


def _asset_paths(args):
    _check_one_asset(args)
    if args.assets.count(STDIN) > 1:
        raise _UsageError("standard input (-) can be read only once")
    if args.jobs is not None and args.jobs < 1:
        raise _UsageError("--jobs takes a number of at least 1")
    paths = _Paths(args.assets)
    if args.recursive:
        for folder in args.recursive:
            try:
                found = verifying.walk(folder)
            except UnreadableAsset:
                raise _UsageError("--recursive %s: not a directory" % folder)
            paths.walked.update(range(len(paths), len(paths) + len(found.paths)))
            paths.extend(found.paths)
            paths.others += found.others
        if not paths:
            raise _UsageError("no file of a type this verifier reads under %s%s" % (
                ", ".join(args.recursive), "" if not paths.others else " (%s)" % _skipped(paths.others, 0)))
    if not paths:
        args.parser.commands["verify"].error("the following arguments are required: ASSET (or --recursive DIR)")
    return paths


def _plural(count, noun):
    return "%d %s%s" % (count, noun, "" if count == 1 else "s")


def _skipped(others, texts):
    """What a folder walk passed over, in words."""
    return str(verifying.Skipped(others, texts))


def _text_without_credentials(place, paths, outcome):
    """A text file a folder walk found that carries no credentials: passed over, as the files no C2PA
    format reads are."""
    return place in paths.walked and outcome.report is not None and verifying.passed_over(outcome.report)


def _give_mime(mime):
    return "give --mime %s" % mime if mime else "give --mime"


# The module's messages of these kinds say their kind in words ("invalid trust material: ..."): the line
# shows them alone.
_SAYS_ITS_KIND = (InvalidTrustMaterial, InvalidValidationTime)


def _outcome(path, outcome):
    """What verifying one asset gave, with the command's kinds of error."""
    if not isinstance(outcome, Error):
        return _Outcome(path, outcome)
    if isinstance(outcome, UnknownMime):
        return _Outcome(path, error=_UsageError(outcome.message, "unknown_extension"))
    if isinstance(outcome, UnreadableAsset):
        return _Outcome(path, error=_UsageError(outcome.message, outcome.kind))
    shown = outcome.message if isinstance(outcome, _SAYS_ITS_KIND) else str(outcome)
    return _Outcome(path, error=_UsageError(outcome.message, outcome.kind, shown))


def _outcomes(paths, verifier, jobs, kept=None):
    """The outcome of each path in order: a folder given as an asset is an error of its own, the others are
    verified `jobs` at a time."""
    folders = {p for p in paths if p != STDIN and os.path.isdir(p)}
    sources = [sys.stdin.buffer if p == STDIN else p for p in paths if p not in folders]
    sources = [kept] if kept is not None and sources else sources
    verified = verifier.many(sources, jobs)
    for path in paths:
        if path in folders:
            yield _Outcome(path, error=_UsageError("%s is a folder: add -r to verify what it holds" % path))
        else:
            yield _outcome(path, next(verified)[1])


# Counted apart from the assets not valid: a store read alone that is sound in itself.
_ALONE = "alone"


def _count(counts, total):
    alone = counts[_ALONE]
    return "%s: %d valid or trusted, %d not valid, %d without credentials, %s%s" % (
        _plural(total, "asset"), counts[EXIT_VALID], counts[EXIT_NOT_VALID] - alone, counts[EXIT_NO_CREDENTIALS],
        _plural(counts[EXIT_USAGE], "error"), ", %d store%s without %s asset" % (
            alone, "" if alone == 1 else "s", "its" if alone == 1 else "their") if alone else "")


def _sound_store_alone(report):
    """A manifest store read alone whose one reason not to believe it is that no asset is here."""
    found = reasons(report)
    return words.store_alone(report) and len(found) == 1 and found[0].get("code") == words.NOT_CHECKED


def _verify(args, prog, out):
    paths = _asset_paths(args)
    settings = _settings(args)
    options = _options_text(settings)
    several = len(paths) > 1 or bool(args.recursive)
    terminal = sys.stdout.isatty()
    show_lines = args.quiet or args.verbose or terminal
    view = args.tree or args.signals or args.certs or bool(args.output)
    print_json = not args.quiet and not view and (args.json or not terminal)
    # At a terminal the asset's text is shown escaped, as on the lines; piped, the JSON is as the module wrote it.
    json_out = words.terminal_json if terminal else str
    verifier = settings.verifier(options, give=_give_mime, hint=lambda error: _hint(error, options, args),
                                 give_fragments="with --fragment")
    worst = EXIT_VALID
    counts = collections.Counter()
    texts = 0
    args.kept = _Kept(paths[0]) if args.output else None
    for place, outcome in enumerate(_outcomes(paths, verifier, args.jobs, args.kept)):
        path = outcome.path
        if _text_without_credentials(place, paths, outcome):
            texts += 1
            continue
        if outcome.error is not None:
            e = outcome.error
            prefix = "%s: " % _display(path) if several else ""
            _say("%s: error: %s%s" % (prog, prefix, views.shown(str(e))))
            code = EXIT_USAGE
            if several and print_json:
                out.write_line(json_out(_asset_line(path, error="%s: %s" % (e.kind, e.message))))
        else:
            report = outcome.report
            code = _verdict(report.raw)
            if code == EXIT_NOT_VALID and _sound_store_alone(report.raw):
                counts[_ALONE] += 1
            if show_lines:
                # The library's line; standard input has no name of its own in it.
                _say(report.summary if path != STDIN else "standard input: " + report.summary)
                if args.verbose:
                    for line in details(report.raw):
                        _say("  " + line)
            if print_json:
                out.write_line(json_out(_asset_line(path, report.json) if several else
                                        json.dumps(report.raw, indent=2, ensure_ascii=False)))
            if view:
                _show_view(args, path, report, out, several)
        counts[code] += 1
        worst = max(worst, code, key=_SEVERITY.index)
    verified = sum(n for k, n in counts.items() if k != _ALONE)
    if not verified:
        # Every file found was text without credentials.
        _say("nothing to verify under %s: %s" % (", ".join(views.shown(f) for f in args.recursive),
                                                  _skipped(paths.others, texts)))
        return EXIT_NO_CREDENTIALS
    if several and show_lines:
        _say(_count(counts, verified))
        if paths.others or texts:
            _say(_skipped(paths.others, texts))
    return worst


# ---- telemetry ----


def _first_line(text):
    return text.splitlines()[0] if text else ""


def _preference_error(e):
    """A broken preference file named with the way out; the module's words for the rest."""
    if e.cause not in ("file_not_json", "file_without_choice") or e.filename is None:
        return _first_line(e.message) or "telemetry preference failed"
    why = "is not JSON" if e.cause == "file_not_json" else "does not hold a choice (%s)" % _first_line(e.reason)
    return "the telemetry preference file %s %s: '%s telemetry on' or 'off' writes it anew" % (
        e.filename, why, PROG)


def _telemetry(args, out):
    try:
        if args.choice == "status":
            stored = _native.get_telemetry_preference()
            out.write_line({True: "on", False: "off", None: "not set"}[stored])
        else:
            _native.set_telemetry_preference(args.choice == "on")
            out.write_line(args.choice)
    except TelemetryPreferenceError as e:
        raise _UsageError(_preference_error(e))
    return 0


def main(argv=None, prog=PROG):
    out = _Output()
    try:
        parser = _parser(prog)
        args = _parse(parser, sys.argv[1:] if argv is None else list(argv), prog)
        args.parser = parser
        if args.command == "verify":
            return _verify(args, prog, out)
        return _telemetry(args, out)
    except (_UsageError, _OutputError) as e:
        print("%s: error: %s" % (prog, e), file=sys.stderr)
        return EXIT_USAGE


def run():
    sys.exit(main())
