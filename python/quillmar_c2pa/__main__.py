"""python -m quillmar_c2pa: the same command as `quillmar-c2pa`."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main(prog="python -m quillmar_c2pa"))
