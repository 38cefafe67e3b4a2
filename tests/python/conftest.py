import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

SHARED = os.path.join(os.path.dirname(ROOT), "shared")
TESTDATA = os.path.join(SHARED, "testdata", "public")
