import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

SHARED = os.path.join(os.path.dirname(ROOT), "shared")
TESTDATA = os.path.join(SHARED, "testdata", "public")
# The signed sample kept in the repository, usable from a bare clone.
SAMPLES = os.path.join(ROOT, "samples")


def pytest_configure(config):
    # A skip always says why: the summary lists every skipped test with its reason.
    chars = config.option.reportchars or ""
    if "s" not in chars and "a" not in chars.lower():
        config.option.reportchars = chars + "s"


def pytest_report_header(config):
    if not os.path.isdir(TESTDATA):
        return ["sample assets: %s is missing, so the tests that read them skip (listed at the end)" % TESTDATA]
    return []
