"""find_similar of subjects taking turns, against each subject alone.

The store: N objects (40,000 by default, --n) of type "doc", a short text
and a 64-float embedding each, remembered by "alice" (the owner of all); a
policy on "doc" lets "dave" read them too. Each subject asks --queries rrf
searches (top 10) alone, then the two take turns, one search each. The
summary gives each p50 and the turns' p50 over the mean of the two alone
(the goal: near 1; a search keeps what it showed of each subject for the
next search of that subject).
"""
import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from synthetic import _zelkor, caught_up, remember_docs, vector_of, words  # noqa: E402
from synthetic import text_of as _text_of  # noqa: E402

WORDS = words(2000)


def text_of(rng):
    return _text_of(rng, WORDS)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=40_000)
    ap.add_argument("--queries", type=int, default=200)
    args = ap.parse_args()
    rng = random.Random(5)
    root = tempfile.mkdtemp(prefix="zelkor-turns-")
    try:
        db = _zelkor.zelkor(os.path.join(root, "db"))
        db.remember("root", "zelkor:policy",
                    {"target_type": "doc", "rules": [{"principal": "dave", "action": "read", "effect": "allow"}]},
                    roles=["admin"])
        remember_docs(db, "alice", args.n, rng, text_of)
        caught_up(db, "alice", vector_of(rng))
        qs = [(text_of(rng), vector_of(rng)) for _ in range(args.queries)]

        def run(subjects):
            times = []
            for i, (text, vector) in enumerate(qs):
                t = time.perf_counter()
                db.find_similar(subjects[i % len(subjects)], text=text, vector=vector, k=10, fusion="rrf")
                times.append(time.perf_counter() - t)
            return statistics.median(times)
        alice, dave = run(["alice"]), run(["dave"])
        turns = run(["alice", "dave"])
        print(f"SUMMARY turns rrf p50 alice alone {alice * 1e3:.2f} ms, dave alone {dave * 1e3:.2f} ms, "
              f"taking turns {turns * 1e3:.2f} ms, {turns / ((alice + dave) / 2):.2f}x alone (goal: near 1)")
        del db
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
