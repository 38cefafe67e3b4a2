"""The `quillmar-c2pa` command.

    quillmar-c2pa verify ASSET... [--mime TYPE] [--options JSON|@FILE] [--trust FILE] [--quiet]
    quillmar-c2pa telemetry on|off|status
    quillmar-c2pa --version

`verify` prints the report and exits with the report's `validation_state`: 0 for
"Valid" or "Trusted", 1 for "Invalid" and for a signer that OCSP says was revoked,
3 when the asset carries no credentials, 2 on a usage or input error; with
several assets, the worst of theirs.
"""

import argparse
import base64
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
REVOKED = "signingCredential.ocsp.revoked"
# How many codes or failed fetches the summary line names before "and N more".
_NAMED = 3

EPILOG = """\
exit status of verify, from the report's validation_state:
  0  "Valid" or "Trusted": intact; caveats the report carries (such as an
     expired signing certificate without a trusted time stamp,
     claimSignature.outsideValidity) are named on the summary line
  1  "Invalid": a check failed (tampered, a bad signature, ...; with
     {"strict_conformance": true} also the strict profile's own checks),
     or a signing certificate that OCSP says was revoked
     (signingCredential.ocsp.revoked), even where the state is "Valid"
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
    """A usage or input error; `kind` names it in an asset's JSON line."""

    def __init__(self, message, kind="usage_error"):
        super().__init__(message)
        self.kind = kind


class _OutputError(Exception):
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
                            description="Verify each asset and print its report as JSON (one asset: indented;\n"
                                        'several: one line each, {"asset": ..., "report": ...}). On a terminal a\n'
                                        "summary line goes to standard error first.")
    verify.add_argument("assets", nargs="+", metavar="ASSET",
                        help="path of an asset, or - to read one from standard input (needs --mime)")
    verify.add_argument("--mime", help="MIME type of the assets (default: from each file's extension)")
    verify.add_argument("--options", default="{}", metavar="JSON|@FILE",
                        help="options as a JSON text, or @FILE to read them from FILE (default: {})")
    verify.add_argument("--trust", metavar="FILE",
                        help="file of trust anchors for the signer (PEM, or DER certificates), added to the "
                             "options' trust_pem")
    verify.add_argument("--quiet", "-q", action="store_true",
                        help="print only the summary line (to standard error), not the report")
    telemetry = sub.add_parser("telemetry", help="set or show the failure-telemetry preference")
    telemetry.add_argument("choice", choices=["on", "off", "status"])
    return parser


def _display(path):
    return "standard input" if path == STDIN else path


def _extensions():
    return json.loads(_native.extensions_json())


def _mime_for(path):
    ext = os.path.splitext(path)[1].lower().lstrip(".")
    for known, mime in _extensions():
        if known == ext:
            return mime
    raise _UsageError("cannot tell the MIME type of %s from its extension; give --mime" % path, "unknown_extension")


def _read_file(path, what):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise _UsageError("cannot read %s %s: %s" % (what, path, e.strerror or e))


def _read_text(path, what):
    try:
        return _read_file(path, what).decode("utf-8")
    except UnicodeDecodeError as e:
        raise _UsageError("cannot read %s %s: %s" % (what, path, e))


def _der_certificates(data):
    """The DER items of a file of one or more DER certificates laid end to end, or None."""
    items, pos = [], 0
    while pos < len(data):
        if data[pos] != 0x30 or pos + 2 > len(data):  # each certificate is a SEQUENCE
            return None
        first = data[pos + 1]
        if first < 0x80:
            length, head = first, 2
        else:
            count = first & 0x7F
            if count == 0 or count > 4 or pos + 2 + count > len(data):
                return None
            length, head = int.from_bytes(data[pos + 2:pos + 2 + count], "big"), 2 + count
        end = pos + head + length
        if end > len(data):
            return None
        items.append(data[pos:end])
        pos = end
    return items or None


def _trust_text(path):
    """The anchors of a --trust file as PEM text: PEM as it is, DER certificates turned into PEM."""
    data = _read_file(path, "trust file")
    certificates = None if b"-----BEGIN" in data else _der_certificates(data)
    if certificates is None:
        return data.decode("utf-8", errors="replace")  # the module says what is wrong with it
    blocks = []
    for der in certificates:
        b64 = base64.b64encode(der).decode("ascii")
        lines = "\n".join(b64[i:i + 64] for i in range(0, len(b64), 64))
        blocks.append("-----BEGIN CERTIFICATE-----\n%s\n-----END CERTIFICATE-----\n" % lines)
    return "".join(blocks)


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
    pem = args.trust_text = _trust_text(args.trust)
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
    """A hint for the usual slips: a file where PEM text or options belong, an extension for a MIME type."""
    if message.startswith("invalid_options:"):
        if "control character" in message:
            return ("; PEM text inside JSON needs its line ends written as \\n: "
                    "give the file with --trust FILE, or the options with --options @FILE")
        if not args.options.startswith("@") and os.path.isfile(args.options):
            return "; %s is a file: give --options @%s to read the options from it" % (args.options, args.options)
        return ""
    if message.startswith("unsupported_mime:") and args.mime:
        ext = args.mime.strip().lower().lstrip(".")
        for known, mime in _extensions():
            if known == ext:
                return "; %s is a file extension, not a MIME type: its MIME type is %s" % (args.mime, mime)
        return ""
    if not message.startswith("invalid_trust_material:"):
        return ""
    if args.trust is not None and "-----BEGIN" not in args.trust_text:
        return "; %s (given with --trust) holds no PEM text and no DER certificate" % args.trust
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
        raise _UsageError("%s is a directory" % path, "unreadable_asset")
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise _UsageError("cannot read %s: %s" % (path, e.strerror or e), "unreadable_asset")


# ---- reading the report ----


def _manifest_report(report):
    found = report.get("manifest_report")
    return found if isinstance(found, dict) else {}


def _caveats(report):
    verdict = _manifest_report(report).get("provenance_verdict") or {}
    return [c for c in verdict.get("caveats") or [] if isinstance(c, str)]


def _strict(report):
    profile = _manifest_report(report).get("engine_profile") or {}
    return profile.get("operating_mode", "regular") != "regular" or \
        profile.get("compliance_level", "core-spec") != "core-spec"


def _never_counts(entry):
    """Failures that leave a manifest's state as it is in both profiles. The report lists the other
    exempt failures as its caveats (which count in the strict profile only), but not these."""
    code = entry.get("code") or ""
    if code in ("signingCredential.untrusted", "assertion.inaccessible"):
        return True
    if code.startswith("cawg.") or code.startswith("com.quillmar.cawg."):
        return True
    details = entry.get("details")
    return (code == "assertion.hashedURI.mismatch" and isinstance(details, dict)
            and details.get("external_data") is True)


def counting_failures(report):
    """The codes of the failures that make the report's state "Invalid", in list order, each once."""
    caveats = set() if _strict(report) else set(_caveats(report))
    codes = []
    for entry in (report.get("validation_results") or {}).get("failure") or []:
        code = entry.get("code")
        if isinstance(code, str) and code not in caveats and not _never_counts(entry) and code not in codes:
            codes.append(code)
    return codes


def _verdict(report):
    if report.get("present") is False:
        return EXIT_NO_CREDENTIALS
    if report.get("validation_state") in ("Valid", "Trusted"):
        # A revoked signer, or an ingredient's manifest that fails as this one must not, does not make a
        # manifest valid, whatever the profile keeps as its state.
        failing = (_manifest_report(report).get("provenance_verdict") or {}).get("ingredient_failure")
        return EXIT_NOT_VALID if REVOKED in _caveats(report) or failing else EXIT_VALID
    return EXIT_NOT_VALID


def _first(items):
    shown = ", ".join(items[:_NAMED])
    return shown if len(items) <= _NAMED else "%s and %d more" % (shown, len(items) - _NAMED)


def _network_notes(report):
    network = report.get("network") or {}
    notes = []
    if not network.get("enabled") and any(n.get("kind") == "remote_manifest" for n in network.get("needed") or []):
        notes.append("its manifest is remote and was not fetched: this was the offline pass "
                     "(options {\"online\": true} fetch the store)")
    unfetched = [r for r in network.get("requests") or [] if r.get("outcome") != "fetched"]
    for r in unfetched[:_NAMED]:
        notes.append("online fetch of %s %s %s: %s" % (r.get("purpose"), r.get("url"), r.get("outcome"),
                                                        r.get("detail")))
    if len(unfetched) > _NAMED:
        notes.append("and %d more requests not fetched" % (len(unfetched) - _NAMED))
    return notes


def _summary(path, report):
    name = _display(path)
    state = report.get("validation_state")
    if report.get("present") is False:
        line = "%s: no content credentials found (integrity %s, state %s)" % (name, report.get("integrity"), state)
    else:
        manifests = _manifest_report(report).get("manifests") or {}
        active = manifests.get(_manifest_report(report).get("active_manifest")) or {}
        signer = (active.get("signature_info") or {}).get("common_name")
        line = "%s: credentials present, integrity %s, state %s, signer %s, trust %s" % (
            name, report.get("integrity"), state,
            json.dumps(signer, ensure_ascii=False) if signer else "unknown",
            (report.get("trust") or {}).get("status"))
        if state in ("Valid", "Trusted"):
            caveats = _caveats(report)
            if caveats:
                line += "; caveats: " + _first(caveats)
            if REVOKED in caveats:
                line += "; the signing certificate is revoked, so the exit status is 1"
        else:
            failed = counting_failures(report)
            if failed:
                line += "; failed: " + _first(failed)
        failing = (_manifest_report(report).get("provenance_verdict") or {}).get("ingredient_failure")
        if isinstance(failing, dict):
            line += "; an ingredient's manifest fails: %s (%s)" % (
                failing.get("code"), json.dumps(failing.get("ingredient"), ensure_ascii=False))
            if state in ("Valid", "Trusted"):
                line += ", so the exit status is 1"
    return "; ".join([line] + _network_notes(report))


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

    def write_line(self, text):
        if self.closed:
            return
        try:
            sys.stdout.write(text + "\n")
            sys.stdout.flush()
        except BrokenPipeError:
            self.closed = True
            self._silence()
        except OSError as e:
            self.closed = True
            self._silence()
            raise _OutputError("cannot write to standard output: %s" % (e.strerror or e))


def _verify(args, prog, out):
    if args.assets.count(STDIN) > 1:
        raise _UsageError("standard input (-) can be read only once")
    if STDIN in args.assets and not args.mime:
        raise _UsageError("reading an asset from standard input (-) needs --mime")
    options = _options(args)
    several = len(args.assets) > 1
    show_summary = args.quiet or sys.stdout.isatty()
    worst = EXIT_VALID
    for path in args.assets:
        try:
            data = _read_asset(path)
            mime = args.mime or _mime_for(path)
            try:
                text = _native.verify_bytes(data, mime, options)
            except ValueError as e:
                message = str(e).splitlines()[0] if str(e) else "verification failed"
                raise _UsageError(message + _hint(message, options, args), message.split(":")[0])
        except _UsageError as e:
            prefix = "%s: " % _display(path) if several else ""
            print("%s: error: %s%s" % (prog, prefix, e), file=sys.stderr)
            code = EXIT_USAGE
            if several and not args.quiet:
                error = str(e) if str(e).startswith(e.kind + ":") else "%s: %s" % (e.kind, e)
                out.write_line(_asset_line(path, error=error))
        else:
            report = json.loads(text)
            code = _verdict(report)
            if show_summary:
                print(_summary(path, report), file=sys.stderr, flush=True)
            if not args.quiet:
                out.write_line(_asset_line(path, text) if several else json.dumps(report, indent=2,
                                                                                   ensure_ascii=False))
        worst = max(worst, code, key=_SEVERITY.index)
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
        args = _parser(prog).parse_args(argv)
        if args.command == "verify":
            return _verify(args, prog, out)
        return _telemetry(args, out)
    except (_UsageError, _OutputError) as e:
        print("%s: error: %s" % (prog, e), file=sys.stderr)
        return EXIT_USAGE


def run():
    sys.exit(main())
