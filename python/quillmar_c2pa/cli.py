"""The `quillmar-c2pa` command.

    quillmar-c2pa verify ASSET... [--mime TYPE] [--options JSON|@FILE] [--trust FILE] [--quiet]
    quillmar-c2pa telemetry on|off|status
    quillmar-c2pa --version

`verify` prints the report and exits 0 when the asset's integrity is "valid",
1 when credentials are present but not intact, 3 when the asset carries none,
and 2 on a usage or input error; with several assets, the worst of theirs.
"""

import argparse
import json
import os
import sys

from . import __version__, _native

EXIT_VALID = 0
EXIT_NOT_VALID = 1
EXIT_USAGE = 2
EXIT_NO_CREDENTIALS = 3
# From best to worst: an error is worst, since it leaves an asset unjudged.
_SEVERITY = (EXIT_VALID, EXIT_NO_CREDENTIALS, EXIT_NOT_VALID, EXIT_USAGE)

STDIN = "-"
_PEM_KEYS = ("trust_pem", "tsa_trust_pem", "allowed_list_pem", "cawg_trust_pem", "cawg_allowed_certs_pem")

EPILOG = """\
exit status of verify:
  0  intact: the report's integrity is "valid"
  1  content credentials present but not intact (tampered, bad signature, ...)
  3  no content credentials found
  2  usage or input error (message on standard error)
  with several assets, the worst of theirs (0, 3, 1, 2 from best to worst)

The report, the options and the errors are described in docs/USAGE.md of the
source repository."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        raise _UsageError(message)


class _UsageError(Exception):
    pass


def _parser(prog):
    formatter = argparse.RawDescriptionHelpFormatter
    parser = _Parser(prog=prog, description="Verify C2PA content credentials.", epilog=EPILOG,
                     formatter_class=formatter)
    parser.add_argument("--version", action="version", version="%(prog)s " + __version__)
    sub = parser.add_subparsers(dest="command", metavar="{verify,telemetry}")
    sub.required = True
    verify = sub.add_parser("verify", help="verify assets and print their reports", epilog=EPILOG,
                            formatter_class=formatter,
                            description="Verify each asset and print its report as JSON (one asset: indented; "
                                        "several: one line each). On a terminal a summary line goes to "
                                        "standard error first.")
    verify.add_argument("assets", nargs="+", metavar="ASSET",
                        help="path of an asset, or - to read one from standard input (needs --mime)")
    verify.add_argument("--mime", help="MIME type of the assets (default: from each file's extension)")
    verify.add_argument("--options", default="{}", metavar="JSON|@FILE",
                        help="options as a JSON text, or @FILE to read them from FILE (default: {})")
    verify.add_argument("--trust", metavar="FILE",
                        help="PEM file of trust anchors for the signer, added to the options' trust_pem")
    verify.add_argument("--quiet", "-q", action="store_true",
                        help="print only the summary line (to standard error), not the report")
    telemetry = sub.add_parser("telemetry", help="set or show the failure-telemetry preference")
    telemetry.add_argument("choice", choices=["on", "off", "status"])
    return parser


def _display(path):
    return "standard input" if path == STDIN else path


def _mime_for(path):
    ext = os.path.splitext(path)[1].lower().lstrip(".")
    for known, mime in json.loads(_native.extensions_json()):
        if known == ext:
            return mime
    raise _UsageError("cannot tell the MIME type of %s from its extension; give --mime" % path)


def _read_text(path, what):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except (OSError, UnicodeDecodeError) as e:
        raise _UsageError("cannot read %s %s: %s" % (what, path, getattr(e, "strerror", None) or e))


def _reject_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise ValueError("repeated key")
    return dict(pairs)


def _options(args):
    """The options text for the module, with --options @FILE read and --trust merged in."""
    text = args.options
    if text.startswith("@"):
        text = _read_text(text[1:], "options file")
    if args.trust is None:
        return text
    pem = args.trust_text = _read_text(args.trust, "trust file")
    try:
        parsed = json.loads(text, object_pairs_hook=_reject_duplicates)
    except ValueError:
        return text  # the module's own parser says what is wrong with it
    if isinstance(parsed, dict):
        given = parsed.get("trust_pem")
    elif isinstance(parsed, list):
        given = parsed[0] if parsed else None  # the array form: trust_pem comes first
    else:
        return text
    if given is not None and not isinstance(given, str):
        return text
    merged = pem if given is None else given + "\n" + pem
    if isinstance(parsed, dict):
        parsed["trust_pem"] = merged
    else:
        parsed[0:1] = [merged]
    return json.dumps(parsed, ensure_ascii=False)


def _hint(message, options_text, args):
    """A hint for the two usual ways of giving a file where PEM text belongs."""
    if "control character" in message and message.startswith("invalid_options:"):
        return ("; PEM text inside JSON needs its line ends written as \\n: "
                "give the file with --trust FILE, or the options with --options @FILE")
    if not message.startswith("invalid_trust_material:"):
        return ""
    if args.trust is not None and "-----BEGIN" not in args.trust_text:
        return "; %s (given with --trust) holds no PEM text" % args.trust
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


def _read_asset(path):
    if path == STDIN:
        return sys.stdin.buffer.read()
    if os.path.isdir(path):
        raise _UsageError("%s is a directory" % path)
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise _UsageError("cannot read %s: %s" % (path, e.strerror or e))


def _verdict(report):
    if report.get("integrity") == "valid":
        return EXIT_VALID
    if report.get("present") is False:
        return EXIT_NO_CREDENTIALS
    return EXIT_NOT_VALID


def _summary(path, report):
    name = _display(path)
    if report.get("present") is False:
        line = "%s: no content credentials found (integrity %s, state %s)" % (
            name, report.get("integrity"), report.get("validation_state"))
    else:
        manifests = (report.get("manifest_report") or {}).get("manifests") or {}
        active = manifests.get((report.get("manifest_report") or {}).get("active_manifest")) or {}
        signer = (active.get("signature_info") or {}).get("common_name")
        line = "%s: credentials present, integrity %s, state %s, signer %s, trust %s" % (
            name, report.get("integrity"), report.get("validation_state"),
            json.dumps(signer, ensure_ascii=False) if signer else "unknown",
            (report.get("trust") or {}).get("status"))
    network = report.get("network") or {}
    if not network.get("enabled") and any(n.get("kind") == "remote_manifest" for n in network.get("needed") or []):
        line += ("; its manifest is remote and was not fetched: this was the offline pass "
                 "(options {\"online\": true} fetch the store)")
    return line


class _Output:
    """Standard output that a reader may close early: the rest is dropped quietly."""

    def __init__(self):
        self.closed = False

    def write_line(self, text):
        if self.closed:
            return
        try:
            sys.stdout.write(text + "\n")
            sys.stdout.flush()
        except BrokenPipeError:
            self.closed = True
            # Point stdout at nothing so the interpreter's final flush stays quiet too.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)


def _verify(args, prog):
    if args.assets.count(STDIN) > 1:
        raise _UsageError("standard input (-) can be read only once")
    if STDIN in args.assets and not args.mime:
        raise _UsageError("reading an asset from standard input (-) needs --mime")
    options = _options(args)
    several = len(args.assets) > 1
    show_summary = args.quiet or sys.stdout.isatty()
    out = _Output()
    worst = EXIT_VALID
    for path in args.assets:
        try:
            data = _read_asset(path)
            mime = args.mime or _mime_for(path)
            try:
                text = _native.verify_bytes(data, mime, options)
            except ValueError as e:
                message = str(e).splitlines()[0] if str(e) else "verification failed"
                prefix = "%s: " % _display(path) if several else ""
                raise _UsageError(prefix + message + _hint(message, options, args))
        except _UsageError as e:
            print("%s: error: %s" % (prog, e), file=sys.stderr)
            code = EXIT_USAGE
            if several and not args.quiet:
                out.write_line("null")  # keeps one line per asset
        else:
            report = json.loads(text)
            code = _verdict(report)
            if show_summary:
                print(_summary(path, report), file=sys.stderr, flush=True)
            if not args.quiet:
                out.write_line(text if several else json.dumps(report, indent=2, ensure_ascii=False))
        worst = max(worst, code, key=_SEVERITY.index)
    return worst


def _telemetry(args):
    try:
        if args.choice == "status":
            stored = _native.get_telemetry_preference()
            print({True: "on", False: "off", None: "not set"}[stored])
        else:
            _native.set_telemetry_preference(args.choice == "on")
            print(args.choice)
    except ValueError as e:
        raise _UsageError(str(e).splitlines()[0] if str(e) else "telemetry preference failed")
    return 0


def main(argv=None, prog="quillmar-c2pa"):
    try:
        args = _parser(prog).parse_args(argv)
        if args.command == "verify":
            return _verify(args, prog)
        return _telemetry(args)
    except _UsageError as e:
        print("%s: error: %s" % (prog, e), file=sys.stderr)
        return EXIT_USAGE


def run():
    sys.exit(main())
