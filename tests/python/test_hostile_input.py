"""Hostile input at the Python boundary: every call below raises exactly the
exception given, with the text given at its start, writes nothing, and
never crashes the interpreter."""

import gc
import math
import os

import pytest

import _zelkor

SUR = "\ud800"
SUR_TEXT = "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"
ZERO = "0" * 32
WIDE = 1000  # the length of the sequences that empty themselves while read


class ClearsOnFloat:
    """An item whose float conversion empties the sequence it sits in."""

    def __init__(self, seq):
        self.seq = seq

    def __float__(self):
        self.seq.clear()
        return 0.5


class ClearsOnIndex:
    """An item whose integer conversion empties the sequence it sits in."""

    def __init__(self, seq):
        self.seq = seq

    def __index__(self):
        self.seq.clear()
        return 1


class ClearingError(Exception):
    """Raised by an item's conversion; reading its text empties the list."""

    seq = None

    def __str__(self):
        ClearingError.seq.clear()
        return "refused"


class RaisesClearingError:
    def __float__(self):
        raise ClearingError()


def self_clearing(how):
    seq = [0.25] * WIDE + ["not a number"]
    seq[0] = {"float": ClearsOnFloat, "index": ClearsOnIndex}[how](seq)
    return seq


def clearing_error_list():
    seq = [RaisesClearingError()] + [0.5] * WIDE
    ClearingError.seq = seq
    return seq


class LyingLength(list):
    """A list whose __len__ claims another count than the items it holds."""

    def __init__(self, items, claim):
        super().__init__(items)
        self.claim = claim

    def __len__(self):
        return self.claim


def embedding(v, **more):
    return lambda db, k: db.remember("alice", "t", {}, semantic={"embedding": v, **more})


CASES = [
    # A sequence that Python code empties while it is read: every item is
    # still read, from a snapshot, up to the last one, which is refused.
    ("vector, __float__ clears it", lambda db, k: db.find_similar("alice", vector=self_clearing("float")),
     TypeError, "must be real number, not str while processing 'vector'"),
    ("vector, __index__ clears it", lambda db, k: db.find_similar("alice", vector=self_clearing("index")),
     TypeError, "must be real number, not str while processing 'vector'"),
    ("embedding, __float__ clears it", lambda db, k: embedding(self_clearing("float"))(db, k),
     TypeError, "must be real number, not str while processing 'embedding'"),
    ("embedding, __index__ clears it", lambda db, k: embedding(self_clearing("index"))(db, k),
     TypeError, "must be real number, not str while processing 'embedding'"),
    ("embedding, an error's __str__ clears it", lambda db, k: embedding(clearing_error_list())(db, k),
     ClearingError, "refused"),
    # A sequence whose __len__ lies: refused, and a claim of 10^9 costs
    # nothing, since the copy grows with the items produced.
    ("vector claiming 10^9 items", lambda db, k: db.find_similar("alice", vector=LyingLength([1.0, 0.0, 0.0], 10**9)),
     ValueError, "the sequence's length is 1000000000 but iterating it produced 3 while processing 'vector'"),
    ("embedding claiming 10^9 items", lambda db, k: embedding(LyingLength([1.0, 0.0, 0.0], 10**9))(db, k),
     ValueError, "the sequence's length is 1000000000 but iterating it produced 3 while processing 'embedding'"),
    ("embedding claiming fewer items", lambda db, k: embedding(LyingLength([1.0, 0.0, 0.0], 1))(db, k),
     ValueError, "the sequence's length is 1 but iterating it produced 3 while processing 'embedding'"),
    ("roles claiming 10^9 items", lambda db, k: db.remember("alice", "t", {}, roles=LyingLength(["r"], 10**9)),
     ValueError, "the sequence's length is 1000000000 but iterating it produced 1 while processing 'roles'"),
    ("properties claiming no items", lambda db, k: db.create_index("i", "t", LyingLength(["a", "b"], 0)),
     ValueError, "the sequence's length is 0 but iterating it produced 2 while processing 'properties'"),
    # A lone surrogate in any argument read as text.
    ("surrogate subject", lambda db, k: db.get(SUR, k), UnicodeEncodeError, SUR_TEXT + " while processing 'subject'"),
    ("surrogate type name", lambda db, k: db.remember("alice", SUR, {}), UnicodeEncodeError,
     SUR_TEXT + " while processing 'type_name'"),
    ("surrogate koid", lambda db, k: db.get("alice", SUR), UnicodeEncodeError, SUR_TEXT + " while processing 'koid'"),
    ("surrogate rel type", lambda db, k: db.relate("alice", k, k, SUR), UnicodeEncodeError,
     SUR_TEXT + " while processing 'rel_type'"),
    ("surrogate text", lambda db, k: db.find_similar("alice", text=SUR), UnicodeEncodeError,
     SUR_TEXT + " while processing 'text'"),
    ("surrogate query", lambda db, k: db.zelkor(SUR), UnicodeEncodeError, SUR_TEXT + " while processing 'query'"),
    ("surrogate path", lambda db, k: _zelkor.zelkor(SUR), UnicodeEncodeError, SUR_TEXT + " while processing 'path'"),
    ("surrogate role", lambda db, k: db.remember("alice", "t", {}, roles=[SUR]), UnicodeEncodeError,
     SUR_TEXT + " while processing 'roles'"),
    # Paths: nothing is created or read.
    ("empty path", lambda db, k: _zelkor.zelkor(""), RuntimeError, "STORE: the database path is empty"),
    ("path with a NUL", lambda db, k: _zelkor.zelkor("cut\0rest"), ValueError,
     "embedded null character while processing 'path'"),
    ("INGEST path with a NUL", lambda db, k: db.zelkor('INGEST "cut\0rest"'), ValueError,
     "embedded null character while processing 'query'"),
    # Embeddings and query vectors no search can use.
    ("embedding of 2 dimensions", embedding([1.0, 2.0]), RuntimeError,
     "INVALID_OBJECT: embedding has 2 dimensions but the vector index holds 3"),
    ("empty embedding", embedding([]), RuntimeError, "INVALID_OBJECT: embedding is empty"),
    ("NaN in an embedding", embedding([0.0, math.nan, 1.0]), RuntimeError,
     "INVALID_OBJECT: embedding[1] is nan: only finite values can be ranked"),
    ("infinity in an embedding", embedding([-math.inf, 0.0, 1.0]), RuntimeError,
     "INVALID_OBJECT: embedding[0] is -inf: only finite values can be ranked"),
    ("embedding beyond float range", embedding([1.0, 1e39, 0.0]), OverflowError,
     "item 1 (1e+39) does not fit a 32-bit float while processing 'embedding'"),
    ("query vector of 2 dimensions", lambda db, k: db.find_similar("alice", vector=[1.0, 2.0]), RuntimeError,
     "INVALID_QUERY: query vector has 2 dimensions but the vector index holds 3"),
    ("empty query vector", lambda db, k: db.find_similar("alice", vector=[]), RuntimeError,
     "INVALID_QUERY: query vector is empty"),
    ("NaN in a query vector", lambda db, k: db.find_similar("alice", vector=[math.nan, 0.0, 0.0]), RuntimeError,
     "INVALID_QUERY: query vector[0] is nan: only finite values can be ranked"),
    ("infinity in a query vector", lambda db, k: db.find_similar("alice", vector=[0.0, 0.0, math.inf], text="a"),
     RuntimeError, "INVALID_QUERY: query vector[2] is inf: only finite values can be ranked"),
    ("query vector beyond float range", lambda db, k: db.find_similar("alice", vector=[-1e300, 0.0, 0.0]),
     OverflowError, "item 0 (-1e+300) does not fit a 32-bit float while processing 'vector'"),
    # The semantic dict.
    ("misspelt semantic key", embedding([1.0, 0.0, 0.0], embeding=[1.0, 0.0, 0.0]), ValueError,
     "semantic key 'embeding' is not one of: embedding_model, embedding, confidence, source, summary"),
    ("semantic key not a str", lambda db, k: db.remember("alice", "t", {}, semantic={1: 2}), ValueError,
     "semantic key 1 is not one of: embedding_model, embedding, confidence, source, summary"),
    ("confidence above 1", lambda db, k: db.remember("alice", "t", {}, semantic={"confidence": 1.5}), ValueError,
     "confidence must be from 0 to 1, got 1.5"),
    ("confidence below 0", lambda db, k: db.remember("alice", "t", {}, semantic={"confidence": -0.0001}), ValueError,
     "confidence must be from 0 to 1, got -0.0001"),
    ("confidence NaN", lambda db, k: db.remember("alice", "t", {}, semantic={"confidence": math.nan}), ValueError,
     "confidence must be from 0 to 1, got nan"),
    # Index declarations no index can serve.
    ("empty index name", lambda db, k: db.create_index("", "t", ["a"]), ValueError,
     "the index name is empty while processing 'name'"),
    ("empty type name", lambda db, k: db.create_index("i", "", ["a"]), ValueError,
     "the type name is empty while processing 'type_name'"),
    ("no properties", lambda db, k: db.create_index("i", "t", []), ValueError,
     "the property list is empty while processing 'properties'"),
    ("empty property name", lambda db, k: db.create_index("i", "t", ["a", ""]), ValueError,
     "the property list holds an empty name while processing 'properties'"),
    ("repeated property", lambda db, k: db.create_index("i", "t", ("a", "b", "a")), ValueError,
     "property 'a' is listed twice while processing 'properties'"),
    ("role type", lambda db, k: db.create_index("i", "zelkor:role", ["a"]), ValueError,
     "security type 'zelkor:role' cannot be indexed while processing 'type_name'"),
    ("policy type", lambda db, k: db.create_index("i", "zelkor:policy", ["a"]), ValueError,
     "security type 'zelkor:policy' cannot be indexed while processing 'type_name'"),
    ("catalog type", lambda db, k: db.create_index("i", "zelkor:catalog", ["a"]), ValueError,
     "reserved type 'zelkor:catalog' cannot be indexed while processing 'type_name'"),
    ("type under the catalog's name", lambda db, k: db.create_index("i", "zelkor:catalog_x", ["a"]), ValueError,
     "reserved type 'zelkor:catalog_x' cannot be indexed while processing 'type_name'"),
    # Query diagnostics: a NUL is shown escaped and the text is whole.
    ("query with a NUL", lambda db, k: db.zelkor("MATCH t RETURN *\0 more"), RuntimeError,
     "ZELKOR1010: unexpected character U+0000 at line 1, column 17."),
    ("query with a stray character", lambda db, k: db.zelkor("MATCH t RETURN *;"), RuntimeError,
     "ZELKOR1010: unexpected character ';' at line 1, column 17."),
    ("NUL where a name is expected", lambda db, k: db.zelkor("MATCH \0"), RuntimeError,
     "ZELKOR1011: expected entity name, got unexpected character U+0000 at line 1, column 7."),
]


def open_store(path):
    """A store whose vector index holds 3 dimensions, and one object."""
    db = _zelkor.zelkor(str(path))
    k = db.remember("alice", "t", {"a": 1}, semantic={"embedding": [1.0, 0.0, 0.0]})["koid"]
    db.find_similar("alice", vector=[1.0, 0.0, 0.0])  # lets the maintainer catch up
    return db, k


@pytest.fixture(scope="module")
def shared_store(tmp_path_factory):
    """One store for the table: no row writes anything (each checks it)."""
    db, k = open_store(tmp_path_factory.mktemp("shared") / "db")
    yield db, k
    del db
    gc.collect()


@pytest.fixture
def store(path):
    db, k = open_store(path)
    yield db, k
    del db
    gc.collect()


@pytest.mark.parametrize("call, exc, prefix", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_refused_input(shared_store, tmp_path, monkeypatch, call, exc, prefix):
    db, k = shared_store
    monkeypatch.chdir(tmp_path)
    before = (sorted(os.listdir(tmp_path)), db.zelkor("MATCH t RETURN *", "alice"))
    with pytest.raises(exc) as e:
        call(db, k)
    assert type(e.value) is exc
    assert str(e.value).startswith(prefix), str(e.value)
    assert (sorted(os.listdir(tmp_path)), db.zelkor("MATCH t RETURN *", "alice")) == before


def test_refused_declarations_leave_the_name_free(store):
    db, _ = store
    for props in ([], ["a", "a"]):
        with pytest.raises(ValueError):
            db.create_index("by_a", "t", props)
    assert db.create_index("by_a", "t", ["a"]) == {"name": "by_a", "type_name": "t", "properties": ["a"], "rows": 1}


def test_a_list_emptied_while_read_as_a_property(store):
    # The bytes conversion reads through an iterator, which sees the list
    # end early: the items read before the change are kept.
    db, _ = store
    seq = [0] * WIDE
    seq[0] = ClearsOnIndex(seq)
    r = db.remember("alice", "t", {"p": seq})
    assert db.get("alice", r["koid"])["properties"]["p"] == b"\x01"


def test_an_unchanged_semantic_dict_still_works(store):
    db, _ = store
    r = db.remember("alice", "t", {}, semantic={"embedding": [0.0, 1.0, 0.0], "embedding_model": "m",
                                               "confidence": 1, "source": "s", "summary": "x"})
    hits = db.find_similar("alice", vector=[0.0, 1.0, 0.0], embedding_model="m", fusion="vector_only", k=1)
    assert [h["ko"]["koid"] for h in hits] == [r["koid"]]
