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

_dir = os.environ.get("ZELKOR_MODULE_DIR")
if _dir:
    sys.path.insert(0, _dir)

import _zelkor  # noqa: E402

DIM = 64
WORDS = [f"w{i}" for i in range(2000)]


def text_of(rng):
    return " ".join(rng.choice(WORDS) for _ in range(10))


def vector_of(rng):
    return [rng.uniform(-1, 1) for _ in range(DIM)]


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
        for _ in range(args.n):
            db.remember("alice", "doc", {"body": text_of(rng)}, semantic={"embedding": vector_of(rng)})
        probe = vector_of(rng)
        while db.find_similar("alice", vector=probe, k=1, fusion="vector_only")[0]["index_lag_ms"]:
            time.sleep(0.05)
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
