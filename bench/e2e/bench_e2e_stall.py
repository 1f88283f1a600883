"""How long the rest of a Python program stands still beside searches and writes.

A ticker thread sleeps 1 ms at a time and records the longest gap between
two of its wake-ups: the time some other thread held the interpreter lock
(or the machine was busy). find_similar waits for the indexes to reach the
journal head while it holds that lock; this measures what that wait costs
the rest of the program when long searches and a writer run beside it.

The store: N objects (40,000 by default, --n) of type "doc", each a text of
12 words drawn from 200 (so that a text search matches many) and a random
64-float embedding, remembered one by one, the indexes let catch up.
Then, in each condition, for --seconds (5 by default), three rounds
alternated:
- "writer": one thread remembers new objects as fast as it goes, one thread
  runs short searches (find_similar vector_only, k=5) in a loop;
- "long": two threads run long searches (find_similar rrf of four common
  words, k=500), one thread the short searches;
- "long+writer": all of them.
Beside each, the ticker. The long searches and the writer release the
interpreter lock; the short searches' wait holds it. So does the long
searches' own wait, each one: every wait holds it for at most 20 ms of a
piece of writes going into the indexes, however many wait in turn.

Summary lines: per condition, the median over the rounds of the ticker's
longest gap, of its 99th percentile gap, and of the short and long searches'
p50; then long+writer's longest gap over writer's (the goal: at most 2).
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
from synthetic import _zelkor, caught_up, pct, remember_docs, vector_of, words  # noqa: E402
from synthetic import text_of as _text_of  # noqa: E402

WORDS = words(200)
SHORT_K = 5
LONG_K = 500
LONG_THREADS = 2
ROUNDS = 3
CONDITIONS = ("writer", "long", "long+writer")


def text_of(rng):
    return _text_of(rng, WORDS, 12)


class Ticker(threading.Thread):
    def __init__(self, stop):
        super().__init__(daemon=True)
        self.stop = stop
        self.gaps = []

    def run(self):
        last = time.perf_counter()
        while not self.stop.is_set():
            time.sleep(0.001)
            now = time.perf_counter()
            self.gaps.append(now - last)
            last = now


def looping(stop, f, times):
    def run():
        while not stop.is_set():
            t = time.perf_counter()
            f()
            times.append(time.perf_counter() - t)
    return threading.Thread(target=run, daemon=True)


def one_round(db, condition, seconds, rng):
    stop = threading.Event()
    probe = vector_of(rng)
    short_times, long_times, writes = [], [], []
    threads = [looping(stop, lambda: db.find_similar("bench", vector=probe, k=SHORT_K, fusion="vector_only"),
                       short_times)]
    if condition in ("long", "long+writer"):
        common = " ".join(WORDS[:4])
        for _ in range(LONG_THREADS):
            threads.append(looping(stop, lambda: db.find_similar("bench", text=common, vector=probe, k=LONG_K,
                                                                 fusion="rrf"), long_times))
    if condition in ("writer", "long+writer"):
        wrng = random.Random(rng.random())
        threads.append(looping(stop, lambda: db.remember("bench", "doc", {"body": text_of(wrng)},
                                                         semantic={"embedding": vector_of(wrng)}), writes))
    ticker = Ticker(stop)
    ticker.start()
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    ticker.join()
    caught_up(db, "bench", probe)
    return {"max_gap": max(ticker.gaps), "p99_gap": pct(ticker.gaps, 0.99), "short_p50": pct(short_times, 0.5),
            "long_p50": pct(long_times, 0.5), "writes": len(writes)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=40_000)
    ap.add_argument("--seconds", type=float, default=5.0)
    args = ap.parse_args()
    rng = random.Random(7)
    root = tempfile.mkdtemp(prefix="zelkor-stall-")
    try:
        db = _zelkor.zelkor(os.path.join(root, "db"))
        t = time.perf_counter()
        remember_docs(db, "bench", args.n, rng, text_of)
        print(f"load: {args.n} objects in {time.perf_counter() - t:.1f} s", flush=True)
        caught_up(db, "bench", vector_of(rng))
        results = {c: [] for c in CONDITIONS}
        for r in range(ROUNDS):
            for c in CONDITIONS:
                results[c].append(one_round(db, c, args.seconds, rng))
                last = results[c][-1]
                print(f"round {r} {c}: longest gap {last['max_gap'] * 1e3:.1f} ms, writes {last['writes']}",
                      flush=True)
        med = {c: {k: statistics.median(x[k] for x in results[c]) for k in results[c][0]} for c in CONDITIONS}
        for c in CONDITIONS:
            m = med[c]
            print(f"SUMMARY stall {c}: longest gap {m['max_gap'] * 1e3:.1f} ms, p99 gap {m['p99_gap'] * 1e3:.2f} ms, "
                  f"short p50 {m['short_p50'] * 1e3:.2f} ms, long p50 {m['long_p50'] * 1e3:.1f} ms, "
                  f"writes {m['writes']:.0f}")
        ratio = med["long+writer"]["max_gap"] / med["writer"]["max_gap"]
        print(f"SUMMARY stall long+writer over writer: {ratio:.2f}x (goal <= 2)")
        del db
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
