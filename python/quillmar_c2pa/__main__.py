"""python -m quillmar_c2pa ASSET [--mime TYPE] [--options JSON]: print the report."""

import argparse
import json
import sys

from . import _native


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m quillmar_c2pa")
    parser.add_argument("asset", help="path of the asset to verify")
    parser.add_argument("--mime", default="image/jpeg", help="MIME type of the asset")
    parser.add_argument("--options", default="{}", help="options JSON text")
    args = parser.parse_args(argv)
    with open(args.asset, "rb") as f:
        data = f.read()
    verify = getattr(_native, "verify_bytes", None)
    if verify is None:
        print(json.dumps({"module": "quillmar_c2pa._native", "functions": list(_native.__all__)}))
        return 0
    report = verify(data, args.mime, args.options)
    print(json.dumps(json.loads(report), indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
