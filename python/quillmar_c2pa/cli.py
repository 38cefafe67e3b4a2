"""The `quillmar-c2pa` command.

    quillmar-c2pa verify ASSET [--mime TYPE] [--options JSON]
    quillmar-c2pa telemetry on|off|status

`verify` prints the report and exits 0 when the asset's integrity is "valid",
1 when it is not, and 2 on a usage or input error.
"""

import argparse
import json
import os
import sys

from . import _native

EXIT_VALID = 0
EXIT_NOT_VALID = 1
EXIT_USAGE = 2


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        raise _UsageError(message)


class _UsageError(Exception):
    pass


def _parser(prog):
    parser = _Parser(prog=prog, description="Verify C2PA content credentials.")
    sub = parser.add_subparsers(dest="command", metavar="{verify,telemetry}")
    sub.required = True
    verify = sub.add_parser("verify", help="verify an asset and print its report")
    verify.add_argument("asset", help="path of the asset")
    verify.add_argument("--mime", help="MIME type of the asset (default: from the file's extension)")
    verify.add_argument("--options", default="{}", help="options as a JSON text (default: {})")
    telemetry = sub.add_parser("telemetry", help="set or show the failure-telemetry preference")
    telemetry.add_argument("choice", choices=["on", "off", "status"])
    return parser


def _mime_for(path):
    ext = os.path.splitext(path)[1].lower().lstrip(".")
    for known, mime in json.loads(_native.extensions_json()):
        if known == ext:
            return mime
    raise _UsageError("cannot tell the MIME type of %s from its extension; give --mime" % path)


def _verify(args):
    mime = args.mime or _mime_for(args.asset)
    try:
        with open(args.asset, "rb") as f:
            data = f.read()
    except OSError as e:
        raise _UsageError("cannot read %s: %s" % (args.asset, e.strerror or e))
    try:
        report = json.loads(_native.verify_bytes(data, mime, args.options))
    except ValueError as e:
        raise _UsageError(str(e).splitlines()[0] if str(e) else "verification failed")
    print(json.dumps(report, indent=2, ensure_ascii=False))
    return EXIT_VALID if report.get("integrity") == "valid" else EXIT_NOT_VALID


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
            return _verify(args)
        return _telemetry(args)
    except _UsageError as e:
        print("%s: error: %s" % (prog, e), file=sys.stderr)
        return EXIT_USAGE


def run():
    sys.exit(main())
