"""What Python code run by a conversion raises, and dictionary keys that are
str subclasses: an interrupt, an exit or a MemoryError raised while a value
converts reaches the caller as it was raised, and nothing is written; an
ordinary exception there only means "not this kind of value". A semantic
key is taken with the value of the very key whose text was checked."""
import gc

import pytest

import _zelkor


class Index:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


class Float:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


class Sequence:
    """A sequence whose iteration fails: it is tried as bytes."""

    def __init__(self, exc):
        self.exc = exc

    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise IndexError

    def __iter__(self):
        raise self.exc


class Repr:
    def __init__(self, exc):
        self.exc = exc

    def __repr__(self):
        raise self.exc

    def __hash__(self):
        return 1


class Props(dict):
    pass


def remember_with(db, value=None, props=None, semantic=None):
    return db.remember("alice", "doc", props if props is not None else {"v": value}, semantic=semantic)


CASES = {
    "__index__": lambda e: {"v": Index(e)},
    "__float__": lambda e: {"v": Float(e)},
    "__iter__ of a sequence": lambda e: {"v": Sequence(e)},
    "an item of a sequence": lambda e: {"v": (1, Index(e))},
    "an item of a list": lambda e: {"v": [1.5, Float(e)]},
    "a value in a dict subclass": lambda e: {"v": Props(inner=Float(e))},
    "the repr of a key that is no str": lambda e: {"v": {Repr(e): 1}},
}
PASSED_THROUGH = [KeyboardInterrupt, SystemExit, MemoryError]


@pytest.mark.parametrize("exc", PASSED_THROUGH, ids=lambda e: e.__name__)
@pytest.mark.parametrize("where", sorted(CASES))
def test_an_interrupt_while_a_value_converts_reaches_the_caller(db, where, exc):
    raised = exc(f"raised in {where}")
    with pytest.raises(exc) as got:
        remember_with(db, props=CASES[where](raised))
    assert got.value is raised
    assert db.zelkor("MATCH doc RETURN *", "alice") == []


@pytest.mark.parametrize("exc", PASSED_THROUGH, ids=lambda e: e.__name__)
@pytest.mark.parametrize("where", ["embedding", "confidence"])
def test_an_interrupt_in_the_semantic_block_reaches_the_caller(db, where, exc):
    raised = exc(f"raised in {where}")
    semantic = {"embedding": [1.0, Float(raised)]} if where == "embedding" else {"confidence": Float(raised)}
    with pytest.raises(exc) as got:
        remember_with(db, value=1, semantic=semantic)
    assert got.value is raised
    assert db.zelkor("MATCH doc RETURN *", "alice") == []


@pytest.mark.parametrize("where", ["__index__", "__float__", "__iter__ of a sequence"])
def test_an_ordinary_exception_while_a_value_converts_means_another_kind(db, where):
    with pytest.raises(ValueError, match="unsupported Python value type for zelkor property"):
        remember_with(db, props=CASES[where](RuntimeError("not this kind")))


class Key(str):
    """Equal to its text, but hashed apart from it."""

    def __hash__(self):
        return 12345

    def __eq__(self, other):
        return str.__eq__(self, other)


def test_a_semantic_key_of_a_str_subclass_keeps_its_value(path):
    db = _zelkor.zelkor(path)
    koid = remember_with(db, value=1, semantic={Key("embedding"): [1.0, 0.0], Key("summary"): "kept"})["koid"]
    hits = db.find_similar("alice", vector=[1.0, 0.0], fusion="vector_only")
    assert [h["ko"]["koid"] for h in hits] == [koid]
    del db
    gc.collect()


def test_a_semantic_key_given_twice_is_refused(db):
    with pytest.raises(ValueError, match="semantic key 'embedding' is given twice"):
        remember_with(db, value=1, semantic={"embedding": [1.0, 0.0], Key("embedding"): [0.0, 1.0]})
    assert db.zelkor("MATCH doc RETURN *", "alice") == []
