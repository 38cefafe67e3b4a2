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
import base64
import collections
import concurrent.futures
import itertools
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
# The command's trust-file options, the option key each adds to, and its place in the array form of the options.
_TRUST_FILES = (("trust", "--trust", "trust_pem", 0), ("tsa_trust", "--tsa-trust", "tsa_trust_pem", 1),
                ("allowed", "--allowed", "allowed_list_pem", 2))
REVOKED = "signingCredential.ocsp.revoked"
FRAGMENTS_NOT_EVALUATED = "com.quillmar.bmffHash.fragmentsNotEvaluated"
STORE_EXTENSION = "c2pa"
# How many codes or failed fetches the summary line names before "and N more".
_NAMED = 3
# Results waiting to be printed, per worker thread: bounds the reports held at once.
_AHEAD = 2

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


def _extensions():
    return json.loads(_native.extensions_json())


def _extension(path):
    return os.path.splitext(path)[1].lower().lstrip(".")


# ---- reading files ----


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


def _read_asset(path, what="asset"):
    if path == STDIN:
        return sys.stdin.buffer.read()
    if os.path.isdir(path):
        raise _UsageError("%s is a directory" % path, "unreadable_asset")
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        prefix = "" if what == "asset" else what + " "
        raise _UsageError("cannot read %s%s: %s" % (prefix, path, e.strerror or e), "unreadable_asset")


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
    """The certificates of a trust file as PEM text: PEM as it is, DER certificates turned into PEM."""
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
    """The options text for the module, with --options @FILE read and the trust files merged in."""
    text = args.options
    if text.startswith("@"):
        text = _read_text(text[1:], "options file")
    args.trust_texts = [(flag, path, _trust_text(path)) for attr, flag, _, _ in _TRUST_FILES
                        for path in getattr(args, attr)]
    if not args.trust_texts:
        return text
    try:
        parsed = json.loads(text, object_pairs_hook=_reject_duplicates)
    except ValueError:
        return text  # the module's own parser says what is wrong with it
    if not isinstance(parsed, (dict, list)):
        return text
    for attr, flag, key, index in _TRUST_FILES:
        pem = "".join(t for f, _, t in args.trust_texts if f == flag)
        if not pem:
            continue
        if isinstance(parsed, dict):
            given = parsed.get(key)
        else:
            given = parsed[index] if index < len(parsed) else None
        if given is not None and not isinstance(given, str):
            return text
        merged = pem if given is None else given + "\n" + pem
        if isinstance(parsed, dict):
            parsed[key] = merged
        else:
            parsed.extend([None] * (index + 1 - len(parsed)))
            parsed[index] = merged
    return json.dumps(parsed, ensure_ascii=False)


# ---- what the content is ----

# Container families by MIME type: types of one family share a reader, so reading as another
# member of the family cannot help.
_BMFF = ("video/mp4", "video/x-m4v", "video/quicktime", "audio/mp4", "audio/aac", "application/mp4", "image/heic",
         "image/heic-sequence", "image/heif", "image/heif-sequence", "image/avif")
_FAMILIES = {m: "bmff" for m in _BMFF}
_FAMILIES.update({"image/tiff": "tiff", "image/x-adobe-dng": "tiff", "font/ttf": "font", "font/otf": "font",
                  "font/sfnt": "font", "application/font-sfnt": "font", "application/x-font-ttf": "font"})
# How the summary line names a type.
_NAMES = {"image/jpeg": "JPEG", "image/png": "PNG", "image/gif": "GIF", "image/tiff": "TIFF", "image/webp": "WebP",
          "audio/wav": "WAV", "video/x-msvideo": "AVI", "image/jxl": "JPEG XL", "video/mp4": "MP4",
          "video/quicktime": "QuickTime", "audio/mp4": "MPEG-4 audio", "image/heic": "HEIC", "image/heif": "HEIF",
          "image/avif": "AVIF", "audio/flac": "FLAC", "audio/ogg": "Ogg", "application/pdf": "PDF",
          "audio/mpeg": "MP3", "font/ttf": "TrueType", "font/otf": "OpenType", "application/zip": "ZIP",
          "application/epub+zip": "EPUB", "image/svg+xml": "SVG"}
_BMFF_BRANDS = {b"avif": "image/avif", b"avis": "image/avif", b"heic": "image/heic", b"heix": "image/heic",
                b"mif1": "image/heif", b"msf1": "image/heif", b"qt  ": "video/quicktime", b"M4A ": "audio/mp4"}


def _family(mime):
    mime = mime.strip().lower()
    if mime in _FAMILIES:
        return _FAMILIES[mime]
    if mime.endswith("zip") or "openxmlformats" in mime or "vnd.ms-" in mime or "opendocument" in mime or \
            mime in ("application/oxps", "application/vnd.ms-xpsdocument"):
        return "zip"
    return mime


def _zip_type(data):
    """The MIME type a ZIP-based document names in its leading stored "mimetype" entry, or a plain ZIP's."""
    name_length = int.from_bytes(data[26:28], "little")
    extra_length = int.from_bytes(data[28:30], "little")
    size = int.from_bytes(data[18:22], "little")
    if data[30:30 + name_length] == b"mimetype" and size < 128:
        start = 30 + name_length + extra_length
        named = data[start:start + size].decode("ascii", errors="replace").strip().lower()
        if named in _supported():
            return named
    return "application/zip" if "application/zip" in _supported() else None


def _sniff(data):
    """The supported container type that the leading bytes name, or None."""
    head = data[:16]
    if head.startswith(b"\xff\xd8\xff"):
        found = "image/jpeg"
    elif head.startswith(b"\x89PNG\r\n\x1a\n"):
        found = "image/png"
    elif head[:6] in (b"GIF87a", b"GIF89a"):
        found = "image/gif"
    elif head[:4] in (b"II*\x00", b"MM\x00*"):
        found = "image/tiff"
    elif head[:4] == b"RIFF":
        found = {b"WEBP": "image/webp", b"WAVE": "audio/wav", b"AVI ": "video/x-msvideo"}.get(head[8:12])
    elif head.startswith(b"\xff\x0a") or head.startswith(b"\x00\x00\x00\x0cJXL \r\n\x87\n"):
        found = "image/jxl"
    elif head[4:8] == b"ftyp":
        found = _BMFF_BRANDS.get(head[8:12], "video/mp4")
    elif head[:4] == b"fLaC":
        found = "audio/flac"
    elif head[:4] == b"OggS":
        found = "audio/ogg"
    elif head[:5] == b"%PDF-":
        found = "application/pdf"
    elif head[:3] == b"ID3":
        found = "audio/mpeg"
    elif head[:4] in (b"\x00\x01\x00\x00", b"true"):
        found = "font/ttf"
    elif head[:4] == b"OTTO":
        found = "font/otf"
    elif head[:4] == b"PK\x03\x04" and len(data) >= 30:
        found = _zip_type(data)
    else:
        found = None
    return found if found in _supported() else None


_SUPPORTED = []


def _supported():
    if not _SUPPORTED:
        _SUPPORTED.extend(json.loads(_native.formats_json()))
    return _SUPPORTED


def _type_name(mime, path=None):
    name = _NAMES.get(mime.strip().lower())
    if name is None and path is not None and _extension(path):
        name = _extension(path).upper()
    return name or mime


def _unreadable_as_type(message):
    return message.startswith("verification_error:") and "format extraction failed" in message


# Common spellings that are no registered MIME type, and the registered type.
_SPELLINGS = {"image/jpg": "image/jpeg", "image/pjpeg": "image/jpeg", "image/x-jpeg": "image/jpeg",
              "image/x-png": "image/png", "image/tif": "image/tiff", "image/x-tiff": "image/tiff",
              "image/svg": "image/svg+xml", "image/heics": "image/heic-sequence", "image/x-jxl": "image/jxl",
              "audio/mp3": "audio/mpeg", "audio/x-mp3": "audio/mpeg", "audio/mpeg3": "audio/mpeg",
              "audio/x-mpeg": "audio/mpeg", "audio/m4a": "audio/mp4", "audio/x-m4a": "audio/mp4",
              "audio/x-flac": "audio/flac", "audio/wave": "audio/wav", "audio/vnd.wave": "audio/wav",
              "audio/x-ogg": "audio/ogg", "video/mov": "video/quicktime", "video/avi": "video/x-msvideo",
              "video/msvideo": "video/x-msvideo", "application/x-pdf": "application/pdf",
              "font/truetype": "font/ttf", "font/opentype": "font/otf"}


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
        given = args.mime.strip().lower()
        for known, mime in _extensions():
            if known == given.lstrip("."):
                return "; %s is a file extension, not a MIME type: its MIME type is %s" % (args.mime, mime)
        if given in _SPELLINGS:
            return "; %s is not a registered MIME type: use %s" % (args.mime, _SPELLINGS[given])
        return ""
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
    """The exit status of one report."""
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


# Each caveat the report can carry, in words; the code follows them on the summary line.
CAVEAT_WORDS = {
    "claimSignature.outsideValidity": "the signing certificate had expired at the validation time and no trusted "
                                      "time stamp shows it was valid when signed",
    "timeStamp.untrusted": "the time stamp is not from a time-stamp authority on any trust list in use",
    "timeStamp.outsideValidity": "the time-stamp authority's certificate was not valid at the time it stamped",
    "signingCredential.ocsp.revoked": "OCSP says the signing certificate was revoked",
    "signingCredential.ocsp.skipped": "revocation of the signing certificate was not checked for want of an "
                                      "OCSP answer",
    "com.quillmar.conformance.outOfScope": "the asset's type is outside the certified conformance scope",
    "com.quillmar.conformance.revocationInformationMissing": "the signature carries no revocation information",
    "com.quillmar.conformance.specVersionNonConformant": "the manifest conforms to no C2PA version checked",
    "com.quillmar.conformance.trustedTimeStampMissing": "the signature carries no trusted time stamp",
}


# The failures a person meets most, in words (a caveat that counts as a failure keeps its caveat's words);
# the code follows them, and any other code stands alone.
_CHANGED = "the asset's bytes do not match what was signed"
_MALFORMED_BINDING = "the binding to the asset's bytes is malformed"
FAILURE_WORDS = {
    "assertion.dataHash.mismatch": _CHANGED,
    "assertion.bmffHash.mismatch": _CHANGED,
    "assertion.boxesHash.mismatch": _CHANGED,
    "assertion.collectionHash.mismatch": "a file of the collection does not match what was signed",
    "assertion.multiAssetHash.mismatch": "a part of the asset does not match what was signed",
    "assertion.hashedURI.mismatch": "an assertion does not match what was signed",
    "assertion.missing": "an assertion the claim lists is missing",
    "assertion.undeclared": "an assertion in the store is not listed in the claim",
    "assertion.cbor.invalid": "an assertion is not valid CBOR",
    "assertion.json.invalid": "an assertion is not valid JSON",
    "assertion.action.malformed": "an actions assertion is malformed",
    "assertion.dataHash.malformed": _MALFORMED_BINDING,
    "assertion.bmffHash.malformed": _MALFORMED_BINDING,
    "assertion.boxesHash.malformed": _MALFORMED_BINDING,
    "assertion.boxesHash.unknownBox": "the asset holds parts that what was signed does not cover",
    "claimSignature.mismatch": "the claim signature does not verify",
    "claimSignature.missing": "the claim signature is missing",
    "claim.missing": "no claim was found",
    "claim.malformed": "the claim is malformed",
    "claim.cbor.invalid": "the claim is not valid CBOR",
    "claim.hardBindings.missing": "nothing binds the manifest to the asset's bytes",
    "assertion.multipleHardBindings": "the manifest binds the asset's bytes more than once",
    "signingCredential.invalid": "the signing certificate is not valid for signing",
    "algorithm.unsupported": "the signature uses an algorithm not supported",
    "ingredient.manifest.missing": "an ingredient's manifest is missing from the store",
    "ingredient.manifest.mismatch": "an ingredient's manifest does not match what was recorded of it",
    "ingredient.claimSignature.mismatch": "an ingredient's claim signature does not match what was recorded of it",
    "manifest.inaccessible": "the manifest store could not be reached",
    "general.error": "the manifest store is malformed or out of place",
}


def _caveat_text(code):
    words = CAVEAT_WORDS.get(code)
    return "%s (%s)" % (words, code) if words else code


def _failure_text(code):
    words = FAILURE_WORDS.get(code) or CAVEAT_WORDS.get(code)
    return "%s (%s)" % (words, code) if words else code


def _trust_words(report):
    trust = report.get("trust") or {}
    status, basis = trust.get("status"), trust.get("basis")
    if status == "valid_for_supplied_material":
        return {"bundled_static_material": "signer on a built-in trust list",
                "caller_supplied_static_material": "signer on your trust list"}.get(
                    basis, "signer on a trust list in use")
    if status == "not_valid_for_supplied_material":
        if (trust.get("revocation") or {}).get("status") == "revoked":
            return "signing certificate revoked"
        return {"caller_supplied_static_material": "signer not on your trust list",
                "bundled_and_caller_supplied_static_material": "signer not on your trust list nor a built-in one"}.get(
                    basis, "signer not on any trust list in use")
    if basis == "none":
        return "no trust list in use"
    return "not evaluated"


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


def _fragment_notes(report):
    codes = [e.get("code") for e in (report.get("validation_results") or {}).get("informational") or []]
    if FRAGMENTS_NOT_EVALUATED in codes:
        return ["the media fragments were not checked: give each fragment file with --fragment SEG, in playback "
                "order"]
    return []


def _summary(path, report, notes=()):
    """The summary line of one report; `notes` are the command's own (how the asset was read)."""
    name = _display(path)
    state = report.get("validation_state")
    if report.get("present") is False:
        # The report's integrity reads "invalid" here; to a person that says tampered, so the line leaves it out.
        line = "%s: no content credentials found (state %s)" % (name, state)
        failed = counting_failures(report) if state == "Invalid" else []
        if failed:
            line += "; failed: " + _first([_failure_text(c) for c in failed])
    else:
        manifests = _manifest_report(report).get("manifests") or {}
        active = manifests.get(_manifest_report(report).get("active_manifest")) or {}
        signer = (active.get("signature_info") or {}).get("common_name")
        line = "%s: credentials present, integrity %s, state %s, signer %s, trust: %s" % (
            name, report.get("integrity"), state,
            json.dumps(signer, ensure_ascii=False) if signer else "unknown", _trust_words(report))
        if state in ("Valid", "Trusted"):
            caveats = _caveats(report)
            if caveats:
                line += "; caveats: " + _first([_caveat_text(c) for c in caveats])
            if REVOKED in caveats:
                line += "; the signing certificate is revoked, so the exit status is 1"
        else:
            failed = counting_failures(report)
            if failed:
                line += "; failed: " + _first([_failure_text(c) for c in failed])
        failing = (_manifest_report(report).get("provenance_verdict") or {}).get("ingredient_failure")
        if isinstance(failing, dict):
            line += "; an ingredient's manifest fails (%s): %s" % (
                json.dumps(failing.get("ingredient"), ensure_ascii=False), _failure_text(failing.get("code")))
            if state in ("Valid", "Trusted"):
                line += ", so the exit status is 1"
    return "; ".join([line] + _fragment_notes(report) + _network_notes(report) + list(notes))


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
            if _extension(name) in extensions and os.path.isfile(path):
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
        if path != STDIN and _extension(path) == STORE_EXTENSION and not os.path.isdir(path):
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
        known = {ext for ext, _ in _extensions()}
        for folder in args.recursive:
            paths.extend(_walk(folder, known))
        if not paths:
            raise _UsageError("no file of a type this verifier reads under %s" % ", ".join(args.recursive))
    if not paths:
        args.parser.commands["verify"].error("the following arguments are required: ASSET (or --recursive DIR)")
    return paths


def _mime_of(path, data, args):
    """The MIME type to read the asset as, and how it was chosen: "given", "extension" or "content"."""
    if args.mime:
        return args.mime, "given"
    ext = _extension(path)
    if not ext:
        found = _sniff(data)
        if found is None:
            raise _UsageError("cannot tell the MIME type of %s: it has no extension, and its content is of no "
                              "type this verifier reads; give --mime" % path, "unknown_extension")
        return found, "content"
    for known, mime in _extensions():
        if known == ext:
            return mime, "extension"
    raise _UsageError("cannot tell the MIME type of %s from its extension; give --mime" % path, "unknown_extension")


def _read_note(path, mime, named=None):
    """What the summary line says of an asset read as the type of its content, not of its name."""
    if named is None:
        return "read as %s: the content is %s (the name has no extension)" % (mime, _type_name(mime))
    return "read as %s: the content is %s, not %s as its name says" % (
        mime, _type_name(mime), _type_name(named, path))


def _error_message(e):
    return str(e).splitlines()[0] if str(e) else "verification failed"


def _check(path, args, options):
    """Reads and verifies one asset (with its fragments or sidecar); never raises a usage error."""
    try:
        data = _read_asset(path)
        fragments = [_read_asset(f, "fragment") for f in args.fragment]
        store = _read_asset(args.sidecar, "manifest store") if args.sidecar else None
        if args.fragment:
            def call(mime):
                return _native.verify_fragmented_bytes(data, fragments, mime, options)
        elif store is not None:
            def call(mime):
                return _native.verify_detached_bytes(data, store, mime, options)
        else:
            def call(mime):
                return _native.verify_bytes(data, mime, options)
        mime, how = _mime_of(path, data, args)
        try:
            text = call(mime)
        except ValueError as e:
            message = _error_message(e)
            content = _sniff(data) if how != "content" and _unreadable_as_type(message) else None
            if content is None or _family(content) == _family(mime):
                raise _UsageError(message + _hint(message, options, args), message.split(":")[0])
            if how == "given":
                raise _UsageError("%s; the content is %s: give --mime %s" % (message, _type_name(content), content),
                                  message.split(":")[0])
            try:
                text = call(content)
            except ValueError:
                raise _UsageError("%s; the content starts as %s does, but does not read as %s either" % (
                    message, _type_name(content), content), message.split(":")[0])
            report = json.loads(text)
            return _Outcome(path, text, report, [_read_note(path, content, mime)])
        report = json.loads(text)
        if how == "extension" and report.get("present") is False:
            # Types that hold no manifest when the bytes are not theirs: the content may say better.
            content = _sniff(data)
            if content is not None and _family(content) != _family(mime):
                try:
                    better = call(content)
                except ValueError:
                    better = None
                if better is not None:
                    return _Outcome(path, better, json.loads(better), [_read_note(path, content, mime)])
        notes = [_read_note(path, mime)] if how == "content" else []
        return _Outcome(path, text, report, notes)
    except _UsageError as e:
        return _Outcome(path, error=e)


def _workers(args, count):
    if args.jobs is not None:
        return min(args.jobs, count)
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    return max(1, min(cpus, count))


def _in_order(items, work, workers, first_alone):
    """work(item) for each item, on `workers` threads, yielded in the order of the items."""
    if workers <= 1 or len(items) <= 1:
        for item in items:
            yield work(item)
        return
    rest = iter(items)
    if first_alone:
        # Two verifications started at once with no stored telemetry answer would both ask.
        yield work(next(rest))
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers)
    try:
        pending = collections.deque(pool.submit(work, item) for item in itertools.islice(rest, workers * _AHEAD))
        while pending:
            result = pending.popleft().result()
            for item in rest:
                pending.append(pool.submit(work, item))
                break
            yield result
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def _verify(args, prog, out):
    paths = _asset_paths(args)
    options = _options(args)
    several = len(paths) > 1 or bool(args.recursive)
    show_summary = args.quiet or sys.stdout.isatty()
    first_alone = sys.stdin.isatty() and sys.stderr.isatty()
    worst = EXIT_VALID
    counts = collections.Counter()
    for outcome in _in_order(paths, lambda p: _check(p, args, options), _workers(args, len(paths)), first_alone):
        path = outcome.path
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
