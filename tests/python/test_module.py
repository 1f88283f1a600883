import inspect
import os
import subprocess
import sys

import pytest

import _zelkor

METHODS = [
    ("remember", "(subject, type_name, properties, semantic=None, roles=None, koid=None)"),
    ("get", "(subject, koid)"),
    ("forget", "(subject, koid)"),
    ("find_similar", "(subject, text=None, vector=None, embedding_model=None, k=5, fusion='rrf')"),
    ("create_index", "(name, type_name, properties)"),
    ("close", "()"),
    ("relate", "(subject, from_koid, to_koid, rel_type)"),
    ("traverse", "(subject, koid, rel_type=None, depth=1)"),
    ("zelkor", "(query, subject='query-user')"),
]

def test_version_and_class():
    assert _zelkor.__version__ == "0.2.0"
    assert [k for k in vars(_zelkor) if not k.startswith("__") or k == "__version__"] == ["zelkor", "__version__"]
    assert list(vars(_zelkor))[-2:] == ["zelkor", "__version__"]
    assert _zelkor.zelkor.__name__ == _zelkor.zelkor.__qualname__ == "zelkor"
    assert _zelkor.zelkor.__module__ == "_zelkor"
    assert repr(_zelkor.zelkor) == "<class '_zelkor.zelkor'>"
    assert _zelkor.zelkor.__doc__ == "A store in one directory, held until the instance is released."
    assert str(inspect.signature(_zelkor.zelkor)) == "(path, salt=0)"


def test_methods_in_order_with_signatures(db):
    names = [name for name in vars(_zelkor.zelkor) if not name.startswith("__")]
    assert names[: len(METHODS)] == [name for name, _ in METHODS]
    for name, sig in METHODS:
        assert str(inspect.signature(getattr(db, name))) == sig
    # help() shows each method's text (test_stubs.py: the stub's, every one).
    assert _zelkor.zelkor.create_index.__doc__ == (
        "Declares (or rebuilds) a property index and refreshes the type's statistics."
    )
    assert _zelkor.zelkor.get.__doc__ == "The current version of an object."


@pytest.mark.parametrize(
    "args, exc",
    [
        ((b"/tmp/x",), TypeError),
        ((42,), TypeError),
        (("/tmp/x", -1), OverflowError),
        (("/tmp/x", 1 << 64), OverflowError),
        ((), TypeError),
    ],
)
def test_bad_constructor_arguments(args, exc):
    with pytest.raises(exc):
        _zelkor.zelkor(*args)


def test_constructor_texts(tmp_path):
    with pytest.raises(TypeError, match=r"^zelkor.__new__\(\) missing 1 required positional argument: 'path'$"):
        _zelkor.zelkor()
    with pytest.raises(OverflowError, match="while processing 'salt'"):
        _zelkor.zelkor(str(tmp_path / "db"), -1)
    with pytest.raises(TypeError, match="while processing 'path'"):
        _zelkor.zelkor(tmp_path / "db")
    assert not (tmp_path / "db").exists()


def test_close_twice_then_get(db):
    r = db.remember("alice", "note", {"a": 1})
    assert db.close() is None
    assert db.close() is None
    assert db.get("alice", r["koid"])["properties"] == {"a": 1}


def test_instance_holds_no_python_references(db):
    import gc

    assert gc.is_tracked(db)
    assert gc.get_referents(db) == [type(db)]


def test_import_warns_nothing():
    # Warnings are errors in the child: the class used to warn that it had
    # no __module__ when the module was imported.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_zelkor.__file__))
    subprocess.run([sys.executable, "-W", "error", "-c", "import _zelkor"], env=env, check=True)
