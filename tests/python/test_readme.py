"""Every Python block of README.md runs, in order, in one namespace, against
a store in a temporary directory; a block followed directly by a ```text
block must print exactly that text ("..." stands for any text, as in
doctest), and a block without one must print nothing."""
import contextlib
import doctest
import gc
import io
import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.M | re.S)


def blocks(text):
    """(line, code, expected output or None) for each Python block."""
    fences = list(FENCE.finditer(text))
    out = []
    for i, m in enumerate(fences):
        if m.group(1) != "python":
            continue
        expected = None
        if i + 1 < len(fences):
            nxt = fences[i + 1]
            if nxt.group(1) == "text" and not text[m.end() : nxt.start()].strip():
                expected = nxt.group(2)
        out.append((text.count("\n", 0, m.start()) + 1, m.group(2), expected))
    return out


def run_blocks(text, workdir, monkeypatch):
    """Runs the blocks; returns (line, expected, got) for each mismatch."""
    monkeypatch.chdir(workdir)
    namespace = {"__name__": "readme"}
    mismatches = []
    checker = doctest.OutputChecker()
    try:
        for line, code, expected in blocks(text):
            printed = io.StringIO()
            with contextlib.redirect_stdout(printed):
                exec(compile(code, f"README.md:{line}", "exec"), namespace)
            got = printed.getvalue()
            want = expected if expected is not None else ""
            if not checker.check_output(want, got, doctest.ELLIPSIS):
                mismatches.append((line, want, got))
    finally:
        namespace.clear()  # releases the stores the blocks opened
        gc.collect()
    return mismatches


def test_readme_blocks_print_what_the_readme_shows(tmp_path, monkeypatch):
    text = README.read_text()
    assert len(blocks(text)) >= 20
    mismatches = run_blocks(text, tmp_path, monkeypatch)
    assert not mismatches, "\n".join(
        f"README.md:{line}\n--- shown\n{want}--- printed\n{got}" for line, want, got in mismatches
    )


def test_a_changed_output_is_caught(tmp_path, monkeypatch):
    text = "```python\nprint('a', 1)\n```\n\n```text\na 2\n```\n```python\nprint('...')\n```\n"
    assert [(line, want) for line, want, _ in run_blocks(text, tmp_path, monkeypatch)] == [(1, "a 2\n"), (8, "")]
    assert run_blocks("```python\nprint({'k': 'x'})\n```\n```text\n{'k': '...'}\n```\n", tmp_path, monkeypatch) == []
