"""The type stub beside the module against the module itself: the same
public names, the same signatures and docstrings, dictionaries of the shapes
it declares, and mypy --strict accepting a program that calls every method."""
import ast
import importlib.machinery
import importlib.util
import inspect
import os
import pathlib
import pydoc
import shutil
import subprocess
import sys
import tempfile
import typing

import pytest

import _zelkor

MODULE_DIR = pathlib.Path(_zelkor.__file__).parent
STUB = MODULE_DIR / "_zelkor.pyi"


@pytest.fixture
def stub(monkeypatch):
    """The stub run as a module; typing has no type_check_only at run time."""
    monkeypatch.setattr(typing, "type_check_only", lambda cls: cls, raising=False)
    loader = importlib.machinery.SourceFileLoader("_zelkor_stub", str(STUB))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    stub = importlib.util.module_from_spec(spec)
    loader.exec_module(stub)
    return stub


def stub_public_names():
    """Top-level public names of the stub, less those only type checkers see."""
    names = {"__version__"}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.ClassDef):
            if any(ast.unparse(d) == "type_check_only" for d in node.decorator_list):
                continue
            names.add(node.name)
        elif isinstance(node, ast.FunctionDef):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets)
    return {n for n in names if not n.startswith("_") or n == "__version__"}


def shape(sig):
    return [(p.name, p.kind, p.default) for p in sig.parameters.values()]


def public_members(cls):
    return [n for n in vars(cls) if not n.startswith("_")]


def test_stub_and_marker_sit_beside_the_module():
    assert STUB.is_file()
    assert (MODULE_DIR / "py.typed").is_file()


def test_same_public_names():
    assert stub_public_names() == {n for n in vars(_zelkor) if not n.startswith("_")} | {"__version__"}


def test_same_methods_and_signatures(stub):
    assert sorted(public_members(stub.zelkor)) == sorted(public_members(_zelkor.zelkor))
    assert shape(inspect.signature(stub.zelkor)) == shape(inspect.signature(_zelkor.zelkor))
    for name in public_members(_zelkor.zelkor):
        got = shape(inspect.signature(getattr(_zelkor.zelkor, name)))
        assert shape(inspect.signature(getattr(stub.zelkor, name))) == got, name


def test_help_shows_the_stubs_docstrings(stub):
    """The class and every method carry their stub docstring, as
    inspect.cleandoc leaves it: the module's are made from the stub."""
    assert _zelkor.zelkor.__doc__ == inspect.cleandoc(stub.zelkor.__doc__)
    for name in public_members(_zelkor.zelkor):
        doc = getattr(_zelkor.zelkor, name).__doc__
        assert doc, name
        assert doc == inspect.cleandoc(getattr(stub.zelkor, name).__doc__), name
    assert "most similar to a text" in pydoc.render_doc(_zelkor.zelkor.find_similar)


def keys(typed_dict):
    return list(typing.get_type_hints(typed_dict))


def test_returned_dictionaries_have_the_declared_keys(db, stub):
    a = db.remember("alice", "Person", {"name": "a", "city": "x"}, semantic={"embedding": [1.0, 0.0]})
    b = db.remember("alice", "City", {"code": "x"})
    db.relate("alice", a["koid"], b["koid"], "lives_in")
    cases = [
        (stub.Receipt, a),
        (stub.KnowledgeObject, db.get("alice", a["koid"])),
        (stub.TraversalHit, db.traverse("alice", a["koid"])[0]),
        (stub.SimilarHit, db.find_similar("alice", vector=[1.0, 0.0], k=1)[0]),
        (stub.IndexDeclaration, db.create_index("by_city", "Person", ["city"])),
        (stub.ScoredRow, db.zelkor('MATCH Person SIMILAR TO "a" RETURN *', "alice")[0]),
        (stub.PathRow, db.zelkor("MATCH Person TRAVERSE lives_in RETURN *", "alice")[0]),
        (stub.JoinedPair, db.zelkor("MATCH Person LEFT JOIN City ON city == code RETURN *", "alice")[0]),
    ]
    for typed_dict, value in cases:
        assert list(value) == keys(typed_dict), typed_dict.__name__
    assert set(keys(stub.Semantic)) == {"embedding_model", "embedding", "confidence", "source", "summary"}


PROGRAM = '''
from typing import TYPE_CHECKING

from _zelkor import __version__, zelkor

if TYPE_CHECKING:
    from _zelkor import IndexDeclaration, JoinedPair, KnowledgeObject, Receipt, ScoredRow, SimilarHit, TraversalHit


def main(path: str) -> None:
    db = zelkor(path, salt=7)
    r: Receipt = db.remember("alice", "Person", {"name": "a", "tags": ["x", 1], "raw": b"\\x00"},
                             semantic={"embedding": [1.0, 0.0], "summary": "s"}, roles=["reader"])
    other = db.remember("alice", "Person", {"name": "b"}, koid=None)
    o: KnowledgeObject = db.get("alice", r["koid"])
    name: str = o["properties"]["name"]
    stamp: int = o["commit_ts"] >> 16
    db.relate("alice", r["koid"], other["koid"], "knows")
    hits: list[TraversalHit] = db.traverse("alice", r["koid"], rel_type="knows", depth=2)
    similar: list[SimilarHit] = db.find_similar("alice", text="a", vector=[1.0, 0.0], k=3, fusion="text_only")
    score: float = similar[0]["score"] + similar[0]["ko"]["version"]
    declared: IndexDeclaration = db.create_index("by_name", "Person", ["name"])
    rows: list[KnowledgeObject] = db.zelkor("MATCH Person RETURN *", "alice")
    scored: list[ScoredRow] = db.zelkor('MATCH Person SIMILAR TO "a" RETURN *', subject="alice")
    pairs: list[JoinedPair] = db.zelkor("MATCH Person JOIN Person ON name == name RETURN *")
    forgotten: Receipt = db.forget("alice", other["koid"])
    db.close()
    print(__version__, name, stamp, hits[0]["direction"], score, declared["rows"], len(rows), scored, pairs,
          forgotten["version"])
'''

# Each must be refused: a wrong fusion name, a missing argument, a result
# used as the wrong type.
BAD_PROGRAM = '''
from _zelkor import zelkor

db = zelkor("x")
db.find_similar("alice", text="a", fusion="RRF")
db.get("alice")
version: str = db.get("alice", "00")["version"]
'''


def mypy_command():
    """A command running mypy: the installed one, or one pip installs into a
    cache beside the build; None when neither can be had."""
    if importlib.util.find_spec("mypy") is not None:
        return [sys.executable, "-m", "mypy"], None
    cache = pathlib.Path(os.environ.get("ZELKOR_TEST_TMPDIR", tempfile.gettempdir())) / "mypy-target"
    if not (cache / "mypy").is_dir():
        shutil.rmtree(cache, ignore_errors=True)
        installed = subprocess.run(
            [sys.executable, "-m", "pip", "install", "-q", "--target", str(cache), "mypy"],
            capture_output=True, text=True, timeout=300,
        )
        if installed.returncode != 0:
            return None, installed.stderr.strip().splitlines()[-1:] or ["pip failed"]
    return [sys.executable, "-m", "mypy"], str(cache)


def run_mypy(tmp_path, program):
    command, extra_path = mypy_command()
    if command is None:
        pytest.skip(f"mypy could not be installed from the package registry: {extra_path}")
    source = tmp_path / "program.py"
    source.write_text(program)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # mypy needs no sanitizer
    env["MYPYPATH"] = str(MODULE_DIR)
    if extra_path:
        env["PYTHONPATH"] = extra_path
    return subprocess.run(
        command + ["--strict", "--no-incremental", "--cache-dir", os.devnull, str(source)],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300,
    )


def test_mypy_strict_accepts_a_program_using_every_method(tmp_path):
    result = run_mypy(tmp_path, PROGRAM)
    assert result.returncode == 0, result.stdout + result.stderr
    for name in public_members(_zelkor.zelkor):
        assert f".{name}(" in PROGRAM


def test_mypy_strict_refuses_misuse(tmp_path):
    result = run_mypy(tmp_path, BAD_PROGRAM)
    assert result.returncode == 1
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert [line.split(":")[1] for line in errors] == ["5", "6", "7"], result.stdout
