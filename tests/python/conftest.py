import ast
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


def tests_in(path):
    """The test functions and methods a test file defines, read from its source."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    names = []
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and node.name.startswith("test"):
            names.append(node.name)
        elif isinstance(node, ast.ClassDef) and node.name.startswith("Test"):
            names += ["%s::%s" % (node.name, n.name) for n in node.body
                      if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)) and n.name.startswith("test")]
    return names


def pytest_terminal_summary(terminalreporter):
    # A file skipped whole while it is collected has no tests to list: name them from its source.
    for report in terminalreporter.stats.get("skipped", []):
        if report.when != "collect" or not report.nodeid.endswith(".py"):
            continue
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        names = tests_in(os.path.join(str(terminalreporter.config.rootpath), report.nodeid))
        terminalreporter.write_line("SKIPPED whole file %s (%s): %d tests: %s" % (
            report.nodeid, reason, len(names), ", ".join(names) or "none"))


def pytest_report_header(config):
    if not os.path.isdir(TESTDATA):
        return ["sample assets: %s is missing, so the tests that read them skip (listed at the end)" % TESTDATA]
    return []


def read_terminal(primary):
    """What the other side of a pseudo-terminal showed until it closed, its line ends as a file has them;
    closes `primary`."""
    shown = b""
    try:
        while True:
            try:
                chunk = os.read(primary, 65536)
            except OSError:  # the other side is closed: the command is done
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(primary)
    return shown.decode().replace("\r\n", "\n")
