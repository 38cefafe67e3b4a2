"""The `quillmar-c2pa` command.

    quillmar-c2pa verify ASSET... [--mime TYPE] [--options JSON|@FILE] [--trust FILE] [--tsa-trust FILE]
                                  [--allowed FILE] [--jobs N] [--recursive DIR] [--quiet]
    quillmar-c2pa verify INIT --fragment SEG [--fragment SEG ...]
    quillmar-c2pa verify ASSET --sidecar STORE.c2pa
    quillmar-c2pa telemetry on|off|status
    quillmar-c2pa --version

`verify` prints the report and exits with the report's `validation_state`: 0 for
"Valid" or "Trusted", 1 for "Invalid", for a signer that OCSP says was revoked
and for an ingredient's manifest that fails where its child recorded no failure, 3 when the asset carries no credentials, 2 on a usage or input error; with
several assets, the worst of theirs.
"""

import argparse
import collections
import json
import os
import sys

from . import __version__, _native, reading, verifying
from . import mime as types
from .errors import UnknownMime, UnreadableAsset
from .report import believable, counting_failures  # noqa: F401 (callers read them here, as before)
from .words import CAVEAT_WORDS, FAILURE_WORDS, summary  # noqa: F401

EXIT_VALID = 0
EXIT_NOT_VALID = 1
EXIT_USAGE = 2
EXIT_NO_CREDENTIALS = 3
# From best to worst: an error is worst, since it leaves an asset unjudged.
_SEVERITY = (EXIT_VALID, EXIT_NO_CREDENTIALS, EXIT_NOT_VALID, EXIT_USAGE)

STDIN = "-"
_PEM_KEYS = ("trust_pem", "tsa_trust_pem", "allowed_list_pem", "cawg_trust_pem", "cawg_allowed_certs_pem")
# The command's trust-file options and the option key each adds to.
_TRUST_FILES = (("trust", "--trust", "trust_pem"), ("tsa_trust", "--tsa-trust", "tsa_trust_pem"),
                ("allowed", "--allowed", "allowed_list_pem"))
STORE_EXTENSION = "c2pa"

# The guide, shipped inside the package (the wheel copies docs/USAGE.md here).
GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "USAGE.md")

EPILOG = """\
exit status of verify, from the report's validation_state:
  0  "Valid" or "Trusted": intact; caveats the report carries (such as an
     expired signing certificate without a trusted time stamp,
     claimSignature.outsideValidity) are named on the summary line
  1  "Invalid": a check failed (tampered, a bad signature, ...; with
     {"strict_conformance": true} also the strict profile's own checks),
     or a signing certificate that OCSP says was revoked
     (signingCredential.ocsp.revoked), or an ingredient's manifest that
     fails where its child recorded no failure
     (provenance_verdict.ingredient_failure), even where the state is
     "Valid" or "Trusted"
  3  no content credentials found
  2  usage or input error (message on standard error)
  with several assets, the worst of theirs (0, 3, 1, 2 from best to worst)

"""


def _guide_line():
    if os.path.isfile(GUIDE):
        return "The guide to the report, the options and the errors (docs/USAGE.md) is installed at\n  %s" % GUIDE
    return "The report, the options and the errors are described in docs/USAGE.md of the source repository."


class _UsageError(Exception):
    """A usage or input error; `kind` names it in an asset's JSON line."""

    def __init__(self, message, kind="usage_error"):
        super().__init__(message)
        self.kind = kind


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
            sys.stdout.write(text)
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


def _parser(prog):
    formatter = argparse.RawDescriptionHelpFormatter
    epilog = EPILOG + _guide_line()
    parser = _Parser(prog=prog, description="Verify C2PA content credentials.", epilog=epilog,
                     formatter_class=formatter)
    parser.add_argument("-V", "--version", action="version", version="%(prog)s " + __version__)
    sub = parser.add_subparsers(dest="command", metavar="{verify,telemetry}")
    sub.required = True
    verify = sub.add_parser("verify", help="verify assets and print their reports", epilog=epilog,
                            formatter_class=formatter,
                            description="Verify each asset and print its report as JSON (one asset: indented;\n"
                                        'several: one line each, {"asset": ..., "report": ...}). On a terminal a\n'
                                        "summary line goes to standard error first.")
    verify.add_argument("assets", nargs="*", metavar="ASSET",
                        help="path of an asset, or - to read one from standard input (needs --mime)")
    verify.add_argument("--mime", help="MIME type of the assets (default: from each file's extension, or its "
                                       "content when that does not open as the extension's type)")
    verify.add_argument("--options", default="{}", metavar="JSON|@FILE",
                        help="options as a JSON text, or @FILE to read them from FILE (default: {})")
    verify.add_argument("--trust", metavar="FILE", action="append", default=[],
                        help="file of trust anchors for the signer (PEM, or DER certificates), added to the "
                             "options' trust_pem; may be given several times")
    verify.add_argument("--tsa-trust", metavar="FILE", action="append", default=[],
                        help="file of time-stamp authority anchors, added to tsa_trust_pem; may be repeated")
    verify.add_argument("--allowed", metavar="FILE", action="append", default=[],
                        help="file of end-entity certificates trusted as signers, added to allowed_list_pem; "
                             "may be repeated")
    verify.add_argument("--fragment", metavar="SEG", action="append", default=[],
                        help="a media fragment of the one ASSET, an init segment of fragmented MP4; repeat in "
                             "playback order")
    verify.add_argument("--sidecar", metavar="STORE",
                        help="the manifest store (.c2pa) of the one ASSET, kept beside it")
    verify.add_argument("--recursive", "-r", metavar="DIR", action="append", default=[],
                        help="verify every file under DIR of a type that extensions_json() names, in sorted "
                             "order; may be repeated")
    verify.add_argument("--jobs", "-j", metavar="N", type=int, default=None,
                        help="verify N assets at a time (default: the number of CPUs)")
    verify.add_argument("--quiet", "-q", action="store_true",
                        help="print only the summary line (to standard error), not the report")
    telemetry = sub.add_parser("telemetry", help="set or show the failure-telemetry preference")
    telemetry.add_argument("choice", choices=["on", "off", "status"])
    parser.commands = {"verify": verify, "telemetry": telemetry}
    return parser


def _parse(parser, argv):
    # Options a sub-command does not know reach the top-level parser: its sub-command says so instead.
    args, extra = parser.parse_known_args(argv)
    if extra:
        parser.commands[args.command].error("unrecognized arguments: %s" % " ".join(extra))
    return args


def _display(path):
    return "standard input" if path == STDIN else path


# ---- reading files ----


def _read_file(path, what):
    try:
        return reading.read_file(path, what)
    except UnreadableAsset as e:
        raise _UsageError(e.message)


def _read_text(path, what):
    try:
        return _read_file(path, what).decode("utf-8")
    except UnicodeDecodeError as e:
        raise _UsageError("cannot read %s %s: %s" % (what, path, e))


def _options(args):
    """The options text for the module, with --options @FILE read and the trust files merged in."""
    text = args.options
    if text.startswith("@"):
        text = _read_text(text[1:], "options file")
    args.trust_texts = [(flag, path, reading.trust_text(_read_file(path, "trust file")))
                        for attr, flag, _ in _TRUST_FILES for path in getattr(args, attr)]
    pem = {key: "".join(t for f, _, t in args.trust_texts if f == flag) for _, flag, key in _TRUST_FILES}
    return verifying.merge_options(text, pem)


def _hint(message, options_text, args):
    """A hint for the usual slips: a file where PEM text or options belong, an extension or a common
    misspelling for a MIME type."""
    if message.startswith("invalid_options:"):
        if "control character" in message:
            return ("; PEM text inside JSON needs its line ends written as \\n: "
                    "give the file with --trust FILE, or the options with --options @FILE")
        if args.options.startswith("@"):
            return ""
        if os.path.isfile(args.options):
            return "; %s is a file: give --options @%s to read the options from it" % (args.options, args.options)
        if not args.options.lstrip().startswith(("{", "[")):
            return ("; no file %s exists, and options are read from a file only when it is given as "
                    "--options @FILE" % args.options)
        return ""
    if message.startswith("unsupported_mime:") and args.mime:
        return types.spelling_hint(args.mime)
    if not message.startswith("invalid_trust_material:"):
        return ""
    for flag, path, text in args.trust_texts:
        if "-----BEGIN" not in text:
            return "; %s (given with %s) holds no PEM text and no DER certificate" % (path, flag)
    try:
        parsed = json.loads(options_text)
    except ValueError:
        return ""
    if not isinstance(parsed, dict):
        return ""
    for key in _PEM_KEYS:
        value = parsed.get(key)
        if isinstance(value, str) and "-----BEGIN" not in value and "\n" not in value.strip():
            more = " (for trust_pem, --trust FILE reads the file)" if key == "trust_pem" else ""
            return "; %s takes PEM text, not a file name: %r is not PEM%s" % (key, value, more)
    return ""


# ---- reading the report ----


def _verdict(report):
    """The exit status of one report."""
    if report.get("present") is False:
        return EXIT_NO_CREDENTIALS
    return EXIT_VALID if believable(report) else EXIT_NOT_VALID


def _summary(path, report, notes=()):
    """The summary line of one report; `notes` are how the asset was read."""
    return summary(report, _display(path), notes)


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


# ---- verifying ----


class _Outcome:
    """What verifying one asset gave: its report (text and parsed) and the command's notes, or an error."""

    def __init__(self, path, text=None, report=None, notes=(), error=None):
        self.path, self.text, self.report, self.notes, self.error = path, text, report, list(notes), error


def _walk(folder, extensions):
    """The files under `folder` with one of `extensions`, in sorted order; links to folders are not followed."""
    if not os.path.isdir(folder):
        raise _UsageError("--recursive %s: not a directory" % folder)
    found = []
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in files:
            path = os.path.join(root, name)
            if types.extension(name) in extensions and os.path.isfile(path):
                found.append(path)
    return sorted(found, key=lambda p: os.path.relpath(p, folder).split(os.sep))


def _asset_paths(args):
    if args.fragment or args.sidecar:
        what = "--fragment" if args.fragment else "--sidecar"
        if args.fragment and args.sidecar:
            raise _UsageError("--fragment and --sidecar cannot be combined")
        if len(args.assets) != 1 or args.recursive:
            raise _UsageError("%s belongs to one ASSET: give exactly one" % what)
        if STDIN in args.fragment or args.sidecar == STDIN:
            raise _UsageError("%s is read from a file, not from standard input" % what)
    for path in args.assets:
        if path != STDIN and types.extension(path) == STORE_EXTENSION and not os.path.isdir(path):
            raise _UsageError("%s is a manifest store, not an asset: give its asset and the store with "
                              "--sidecar, as in: verify ASSET --sidecar %s" % (path, path))
    if args.assets.count(STDIN) > 1:
        raise _UsageError("standard input (-) can be read only once")
    if STDIN in args.assets and not args.mime:
        raise _UsageError("reading an asset from standard input (-) needs --mime")
    if args.jobs is not None and args.jobs < 1:
        raise _UsageError("--jobs takes a number of at least 1")
    paths = list(args.assets)
    if args.recursive:
        known = {ext for ext, _ in types.extensions()}
        for folder in args.recursive:
            paths.extend(_walk(folder, known))
        if not paths:
            raise _UsageError("no file of a type this verifier reads under %s" % ", ".join(args.recursive))
    if not paths:
        args.parser.commands["verify"].error("the following arguments are required: ASSET (or --recursive DIR)")
    return paths


def _give_mime(mime):
    return "give --mime %s" % mime if mime else "give --mime"


def _outcome(path, outcome):
    """What verifying one asset gave, with the command's kinds of error."""
    if not isinstance(outcome, Exception):
        return _Outcome(path, outcome.json, outcome.raw, outcome.notes)
    if isinstance(outcome, UnknownMime):
        return _Outcome(path, error=_UsageError(outcome.message, "unknown_extension"))
    if isinstance(outcome, UnreadableAsset):
        return _Outcome(path, error=_UsageError(outcome.message, outcome.kind))
    return _Outcome(path, error=_UsageError(str(outcome), outcome.kind))


def _verify(args, prog, out):
    paths = _asset_paths(args)
    options = _options(args)
    several = len(paths) > 1 or bool(args.recursive)
    show_summary = args.quiet or sys.stdout.isatty()
    verifier = verifying.Verifier(options, args.mime, args.sidecar, args.fragment, give=_give_mime,
                                  hint=lambda message: _hint(message, options, args))
    sources = [sys.stdin.buffer if path == STDIN else path for path in paths]
    worst = EXIT_VALID
    counts = collections.Counter()
    for path, (_, result) in zip(paths, verifier.many(sources, args.jobs)):
        outcome = _outcome(path, result)
        if outcome.error is not None:
            e = outcome.error
            prefix = "%s: " % _display(path) if several else ""
            print("%s: error: %s%s" % (prog, prefix, e), file=sys.stderr, flush=True)
            code = EXIT_USAGE
            if several and not args.quiet:
                error = str(e) if str(e).startswith(e.kind + ":") else "%s: %s" % (e.kind, e)
                out.write_line(_asset_line(path, error=error))
        else:
            code = _verdict(outcome.report)
            if show_summary:
                print(_summary(path, outcome.report, outcome.notes), file=sys.stderr, flush=True)
            if not args.quiet:
                out.write_line(_asset_line(path, outcome.text) if several else
                               json.dumps(outcome.report, indent=2, ensure_ascii=False))
        counts[code] += 1
        worst = max(worst, code, key=_SEVERITY.index)
    if args.recursive and show_summary:
        print("%d assets: %d valid or trusted, %d not valid, %d without credentials, %d errors" % (
            len(paths), counts[EXIT_VALID], counts[EXIT_NOT_VALID], counts[EXIT_NO_CREDENTIALS], counts[EXIT_USAGE]),
            file=sys.stderr, flush=True)
    return worst


def _telemetry(args, out):
    try:
        if args.choice == "status":
            stored = _native.get_telemetry_preference()
            out.write_line({True: "on", False: "off", None: "not set"}[stored])
        else:
            _native.set_telemetry_preference(args.choice == "on")
            out.write_line(args.choice)
    except ValueError as e:
        raise _UsageError(str(e).splitlines()[0] if str(e) else "telemetry preference failed")
    return 0


def main(argv=None, prog="quillmar-c2pa"):
    out = _Output()
    try:
        parser = _parser(prog)
        args = _parse(parser, argv)
        args.parser = parser
        if args.command == "verify":
            return _verify(args, prog, out)
        return _telemetry(args, out)
    except (_UsageError, _OutputError) as e:
        print("%s: error: %s" % (prog, e), file=sys.stderr)
        return EXIT_USAGE


def run():
    sys.exit(main())
