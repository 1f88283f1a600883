"""What a role or policy commit costs, and what it costs the searches beside it.

The store: N objects (20,000 by default, --n) of type "doc" with a short
text and a 64-float embedding, remembered one by one, then a few roles and
policies. Measured:
- the median time of a policy commit (remember of a "zelkor:policy" object,
  which reloads the rules) and of an ordinary commit, over --commits each,
  alternated; the summary gives their ratio (the goal: near 1);
- find_similar (rrf, k=10) p50 and p99 alone, and while another thread
  commits a policy every 50 ms.
"""
import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from synthetic import _zelkor, pct, remember_docs, vector_of, words  # noqa: E402
from synthetic import text_of as _text_of  # noqa: E402

WORDS = words(2000)


def text_of(rng):
    return _text_of(rng, WORDS)


def policy(db, rng):
    db.remember("root", "zelkor:policy",
                {"target_type": "doc", "rules": [{"principal": f"p{rng.randrange(50)}", "action": "read",
                                                  "effect": "allow"}]}, roles=["admin"])


def searches(db, rng, seconds):
    times = []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        t = time.perf_counter()
        db.find_similar("bench", text=text_of(rng), vector=vector_of(rng), k=10, fusion="rrf")
        times.append(time.perf_counter() - t)
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=20_000)
    ap.add_argument("--commits", type=int, default=100)
    ap.add_argument("--seconds", type=float, default=5.0)
    args = ap.parse_args()
    rng = random.Random(3)
    root = tempfile.mkdtemp(prefix="zelkor-rules-")
    try:
        db = _zelkor.zelkor(os.path.join(root, "db"))
        remember_docs(db, "bench", args.n, rng, text_of)
        for i in range(5):
            db.remember("root", "zelkor:role", {"name": f"r{i}", "parents": []}, roles=["admin"])
        rule_times, plain_times = [], []
        for _ in range(args.commits):
            t = time.perf_counter()
            policy(db, rng)
            rule_times.append(time.perf_counter() - t)
            t = time.perf_counter()
            db.remember("bench", "doc", {"body": text_of(rng)})
            plain_times.append(time.perf_counter() - t)
        rule, plain = statistics.median(rule_times), statistics.median(plain_times)
        print(f"SUMMARY rules policy commit p50 {rule * 1e3:.2f} ms, plain commit p50 {plain * 1e3:.2f} ms, "
              f"ratio {rule / plain:.2f}x (goal: near 1)")
        alone = searches(db, rng, args.seconds)
        stop = threading.Event()

        def committer():
            crng = random.Random(5)
            while not stop.is_set():
                policy(db, crng)
                time.sleep(0.05)
        th = threading.Thread(target=committer)
        th.start()
        beside = searches(db, rng, args.seconds)
        stop.set()
        th.join()
        print(f"SUMMARY rules find_similar alone p50 {pct(alone, 0.5) * 1e3:.2f} ms p99 {pct(alone, 0.99) * 1e3:.2f} ms; "
              f"beside policy commits p50 {pct(beside, 0.5) * 1e3:.2f} ms p99 {pct(beside, 0.99) * 1e3:.2f} ms")
        del db
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
