"""The synthetic store of the stall, rules and turns benchmarks: texts of a
few words drawn from a small vocabulary and random 64-float embeddings,
with the module imported from ZELKOR_MODULE_DIR when it is set."""
import os
import sys
import time

_dir = os.environ.get("ZELKOR_MODULE_DIR")
if _dir:
    sys.path.insert(0, _dir)

import _zelkor  # noqa: E402,F401

DIM = 64


def words(n):
    return [f"w{i}" for i in range(n)]


def text_of(rng, vocabulary, n=10):
    return " ".join(rng.choice(vocabulary) for _ in range(n))


def vector_of(rng):
    return [rng.uniform(-1, 1) for _ in range(DIM)]


def remember_docs(db, subject, n, rng, text_of):
    """Remembers `n` objects of type "doc" as `subject`, one by one, each a
    text of text_of(rng) and an embedding drawn from `rng`."""
    for _ in range(n):
        db.remember(subject, "doc", {"body": text_of(rng)}, semantic={"embedding": vector_of(rng)})


def pct(values, q):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


def caught_up(db, subject, probe):
    """Returns once a search of `subject` reports no index lag."""
    while db.find_similar(subject, vector=probe, k=1, fusion="vector_only")[0]["index_lag_ms"]:
        time.sleep(0.05)
