import array
import random
import struct

import pytest

DIM = 8


class Seq(list):
    """A list that is not exactly a list: read through the general copy."""


class Half(float):
    """A float that is not exactly a float."""


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def forms(values):
    """The same numbers given as a plain list or tuple of floats (read in
    place) and in forms read through the general copy."""
    return {
        "list": list(values),
        "tuple": tuple(values),
        "list subclass": Seq(values),
        "array": array.array("d", values),
        "one float subclass": [Half(values[0])] + list(values[1:]),
        "generator-backed": list(v for v in values),
    }


def random_vector(rng):
    # Values that narrow to a float in every way: exactly, rounded, to a
    # subnormal, to -0.0.
    pool = [0.0, -0.0, 1e-40, -3.4e18, 0.1, 1.0 / 3.0]
    return [rng.choice(pool) if rng.random() < 0.3 else rng.uniform(-2.0, 2.0) for _ in range(DIM)]


def test_vectors_read_alike_in_every_form(db):
    rng = random.Random(96)
    stored = []
    for i in range(20):
        v = random_vector(rng)
        given = list(forms(v).values())[i % 6]
        stored.append((db.remember("alice", "t", {"i": i}, semantic={"embedding": given})["koid"], v))
    for _ in range(20):
        q = random_vector(rng)
        answers = {}
        for name, given in forms(q).items():
            hits = db.find_similar("alice", vector=given, k=len(stored), fusion="vector_only")
            answers[name] = [(h["ko"]["koid"], h["score"]) for h in hits]
        assert len(set(map(tuple, answers.values()))) == 1, answers
        # Each stored embedding holds the numbers narrowed to 32 bits, in
        # whatever form it was given: its cosine is that of the narrowed
        # numbers.
        qf = [f32(x) for x in q]
        for koid, score in answers["list"]:
            v = [f32(x) for x in dict(stored)[koid]]
            dot = sum(a * b for a, b in zip(qf, v))
            norm = (sum(a * a for a in qf) * sum(b * b for b in v)) ** 0.5
            assert score == pytest.approx(dot / norm, abs=1e-5)


@pytest.mark.parametrize(
    "values, exc, text",
    [
        ([1.0, 1e39, 0.0] + [0.0] * (DIM - 3), OverflowError, "item 1 (1e+39) does not fit a 32-bit float"),
        ([1e-50, 0.0] + [0.0] * (DIM - 2), ValueError, "every item rounds to 0 in a 32-bit float, item 0 (1e-50)"),
    ],
)
def test_refused_vectors_alike_in_every_form(db, values, exc, text):
    db.remember("alice", "t", {}, semantic={"embedding": [1.0] * DIM})
    for name, given in forms(values).items():
        with pytest.raises(exc) as e:
            db.find_similar("alice", vector=given, fusion="vector_only")
        assert str(e.value).startswith(text) and str(e.value).endswith("while processing 'vector'"), (name, e.value)


def test_hit_dictionaries_keep_their_keys_and_order(db):
    for i in range(3):
        db.remember("alice", "t", {"i": i, "body": f"kiwi w{i}"}, semantic={"embedding": [1.0] + [0.0] * (DIM - 1)})
    for fusion in ("vector_only", "text_only", "rrf"):
        hits = db.find_similar("alice", text="kiwi", vector=[1.0] + [0.0] * (DIM - 1), k=5, fusion=fusion)
        assert len(hits) == 3
        for h in hits:
            assert list(h) == ["ko", "score", "index_lag_ms"]
            assert type(h["score"]) is float and type(h["index_lag_ms"]) is int
            assert h["ko"] == db.get("alice", h["ko"]["koid"])
