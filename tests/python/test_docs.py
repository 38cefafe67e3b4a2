"""The README and the guide say what is true: each of their examples runs, from the root of the tree, and
prints what the page shows. A Python example is a doctest session (a `pycon` block); a command line is a
`console` block, `$ ` before each command and what the terminal shows after it. An example that needs what
a test cannot have is marked on the line before its block: `<!-- not run by the tests: <why> -->`."""

import doctest
import os
import pty
import re
import shlex
import subprocess
import sys
from typing import NamedTuple, Optional

import pytest

import quillmar_c2pa as q
from conftest import ROOT, read_terminal

PAGES = ("README.md", os.path.join("docs", "USAGE.md"))
NOT_RUN = re.compile(r"^<!-- not run by the tests: (.+) -->$")
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(q.__file__)))


class Block(NamedTuple):
    page: str
    line: int  # of its first line in the page, from 1
    kind: str  # "pycon" or "console"
    text: str
    not_run: Optional[str]  # why the tests do not run it


PROMPT = re.compile(r"\s*(>>> |\$ )")


def blocks(page):
    """The fenced blocks of a page that hold examples, in order, and the lines elsewhere that start as an
    example does: code that no test would run."""
    with open(os.path.join(ROOT, page), encoding="utf-8") as f:
        lines = f.read().splitlines()
    found, stray, why, i = [], [], None, 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            end = next(j for j in range(i + 1, len(lines)) if lines[j].startswith("```"))
            kind = line[3:].strip()
            if kind in ("pycon", "console"):
                found.append(Block(page, i + 2, kind, "\n".join(lines[i + 1:end]) + "\n", why))
            else:
                stray += ["%s:%d" % (page, j + 1) for j in range(i + 1, end) if PROMPT.match(lines[j])]
            why, i = None, end + 1
            continue
        marked = NOT_RUN.match(line)
        if marked:
            why = marked.group(1)
        elif line.strip():
            why = None
            if PROMPT.match(line):
                stray.append("%s:%d" % (page, i + 1))
        i += 1
    return found, stray


EXAMPLES = [b for page in PAGES for b in blocks(page)[0]]


def test_the_pages_hold_examples_and_mark_few():
    # The pages' own examples: a page rewritten without its fences would leave the tests below running none.
    readme, guide = PAGES
    assert {(b.page, b.kind) for b in EXAMPLES} == {(readme, "console"), (readme, "pycon"), (guide, "pycon")}
    assert [b.page for b in EXAMPLES if b.not_run] == ["README.md"]
    assert [line for page in PAGES for line in blocks(page)[1]] == []


def on_a_terminal(argv, env):
    """What a terminal shows of a command run at it (its standard output and error both)."""
    primary, secondary = pty.openpty()
    proc = subprocess.Popen(argv, stdout=secondary, stderr=secondary, stdin=subprocess.DEVNULL, env=env, cwd=ROOT)
    os.close(secondary)
    shown = read_terminal(primary)
    proc.wait(timeout=120)
    return shown


def commands(text):
    """(command, the lines shown after it) of a console block."""
    found = []
    for line in text.splitlines():
        if line.startswith("$ "):
            found.append((line[2:], []))
        elif line.strip():
            found[-1][1].append(line)
    return found


@pytest.fixture
def env(tmp_path):
    # A reader's first run: nothing stored, no telemetry or network chosen by the environment.
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT, QUILLMAR_C2PA_CONFIG_DIR=str(tmp_path / "config"))
    for name in ("QUILLMAR_C2PA_TELEMETRY", "QUILLMAR_C2PA_ONLINE"):
        env.pop(name, None)
    return env


@pytest.mark.parametrize("block", EXAMPLES, ids=["%s:%d" % (b.page, b.line) for b in EXAMPLES])
def test_the_example_prints_what_the_page_shows(block, env, monkeypatch):
    if block.not_run:
        pytest.skip(block.not_run)
    if block.kind == "console":
        for command, lines in commands(block.text):
            argv = shlex.split(command)
            assert argv[0] == "quillmar-c2pa", "a command the tests cannot run: mark it (%s)" % command
            shown = on_a_terminal([sys.executable, "-m", "quillmar_c2pa"] + argv[1:], env)
            assert shown.splitlines() == lines, command
        return
    if "dask" in block.text:
        pytest.importorskip("distributed", reason="the dask extra is not installed: pip install 'quillmar-c2pa[dask]'")
    monkeypatch.chdir(ROOT)
    for name, value in env.items():
        if name.startswith("QUILLMAR_C2PA_") or name == "PYTHONPATH":
            monkeypatch.setenv(name, value)
    for name in ("QUILLMAR_C2PA_TELEMETRY", "QUILLMAR_C2PA_ONLINE"):
        monkeypatch.delenv(name, raising=False)
    test = doctest.DocTestParser().get_doctest(block.text, {"__name__": "doc_example"}, block.page, block.page,
                                               block.line - 1)
    out = []
    result = doctest.DocTestRunner(optionflags=doctest.REPORT_NDIFF).run(test, out=out.append)
    assert result.attempted and not result.failed, "".join(out)


def test_the_summary_is_said_alike_by_the_library_and_the_pages():
    said = " ".join(q.Report.summary.__doc__.split())
    said = said[0].lower() + said[1:]
    for page in PAGES:
        with open(os.path.join(ROOT, page), encoding="utf-8") as f:
            assert said in " ".join(f.read().split()), page


def test_no_paragraph_of_the_readme_runs_over_120_words():
    # Examples, tables and lists aside: a newcomer reads the prose first.
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = re.sub(r"```.*?```", "", f.read(), flags=re.S)
    long = [p[:60] for p in re.split(r"\n\s*\n", text)
            if not p.lstrip().startswith(("|", "-", "<!--")) and len(p.split()) > 120]
    assert long == []
