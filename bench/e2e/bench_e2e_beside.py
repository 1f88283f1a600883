"""How long a short search takes beside a long one while a writer writes.

The indexes take a batch of writes in only while no search reads them; a
short search that arrived while a batch waited for a long search to let go
used to wait for the batch, and so for the long search. This measures a
short search's worst time beside a long search with and without a writer:
the goal is that the writer costs it at most 2x.

The store: N objects (40,000 by default, --n) of type "doc", each a text
of 12 words drawn from 200 and a random 64-float embedding (the stall
benchmark's), remembered one
by one, the indexes let catch up. In each condition, for --seconds (5 by
default), three rounds alternated:
- "long": one thread runs find_similar rrf with k = N (every object
  scored and returned) in a loop;
- "writer": one thread remembers a new object every 5 ms;
- "long+writer": both.
Beside each, the main thread runs the short call in a loop, 5 ms apart:
find_similar rrf with k = 3, and in a second measure a statement
MATCH doc SIMILAR TO "..." SCORE BM25 LIMIT 3.

Summary lines per short call: for each condition, the median over the
rounds of the short call's worst and p50 time, the long search's p50, the
writes made and how many short answers were lagged (find_similar only);
then long+writer's worst over long's worst (goal <= 2), the short search's
own baseline in the same run.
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
from bench_e2e_stall import WORDS, text_of  # noqa: E402  (the stall benchmark's store)
from synthetic import _zelkor, caught_up, pct, remember_docs, vector_of  # noqa: E402

SHORT_K = 3
ROUNDS = 3
WRITE_EVERY_S = 0.005
SHORT_EVERY_S = 0.005
CONDITIONS = ("long", "writer", "long+writer")
SUBJECT = "bench"


def short_calls(db, rng):
    probe = vector_of(rng)
    words = " ".join(rng.choice(WORDS) for _ in range(2))
    return {
        "find_similar": lambda: db.find_similar(SUBJECT, text=words, vector=probe, k=SHORT_K, fusion="rrf"),
        "bm25": lambda: db.zelkor(f'MATCH doc SIMILAR TO "{words}" SCORE BM25 LIMIT {SHORT_K} RETURN *', SUBJECT),
    }


def one_round(db, n, condition, short, seconds, rng):
    stop = threading.Event()
    long_times, writes = [], []
    threads = []
    if condition in ("long", "long+writer"):
        common = " ".join(WORDS[:4])
        probe = vector_of(rng)

        def long_loop():
            while not stop.is_set():
                t = time.perf_counter()
                db.find_similar(SUBJECT, text=common, vector=probe, k=n, fusion="rrf")
                long_times.append(time.perf_counter() - t)
        threads.append(threading.Thread(target=long_loop, daemon=True))
    if condition in ("writer", "long+writer"):
        wrng = random.Random(rng.random())

        def write_loop():
            t0 = time.perf_counter()
            while not stop.is_set():
                wait = t0 + len(writes) * WRITE_EVERY_S - time.perf_counter()
                if wait > 0:
                    time.sleep(wait)
                    continue
                db.remember(SUBJECT, "doc", {"body": text_of(wrng)}, semantic={"embedding": vector_of(wrng)})
                writes.append(1)
        threads.append(threading.Thread(target=write_loop, daemon=True))
    for t in threads:
        t.start()
    times, lagged = [], 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        t = time.perf_counter()
        got = short()
        times.append(time.perf_counter() - t)
        if got and isinstance(got[0], dict) and got[0].get("index_lag_ms", 0) > 0:
            lagged += 1
        time.sleep(SHORT_EVERY_S)
    stop.set()
    for t in threads:
        t.join()
    caught_up(db, SUBJECT, vector_of(rng))
    return {"worst": max(times), "p50": pct(times, 0.5), "long_p50": pct(long_times, 0.5), "writes": len(writes),
            "lagged": lagged, "shorts": len(times)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--n", type=int, default=40_000)
    ap.add_argument("--seconds", type=float, default=5.0)
    args = ap.parse_args()
    rng = random.Random(11)
    root = tempfile.mkdtemp(prefix="zelkor-beside-")
    try:
        db = _zelkor.zelkor(os.path.join(root, "db"))
        t = time.perf_counter()
        remember_docs(db, SUBJECT, args.n, rng, text_of)
        print(f"load: {args.n} objects in {time.perf_counter() - t:.1f} s", flush=True)
        caught_up(db, SUBJECT, vector_of(rng))
        for name, short in short_calls(db, rng).items():
            results = {c: [] for c in CONDITIONS}
            for r in range(ROUNDS):
                for c in CONDITIONS:
                    results[c].append(one_round(db, args.n, c, short, args.seconds, rng))
                    last = results[c][-1]
                    print(f"round {r} {name} {c}: short worst {last['worst'] * 1e3:.1f} ms, "
                          f"p50 {last['p50'] * 1e3:.2f} ms, writes {last['writes']}", flush=True)
            med = {c: {k: statistics.median(x[k] for x in results[c]) for k in results[c][0]} for c in CONDITIONS}
            for c in CONDITIONS:
                m = med[c]
                print(f"SUMMARY beside {name} {c}: short worst {m['worst'] * 1e3:.1f} ms, p50 {m['p50'] * 1e3:.2f} ms, "
                      f"long p50 {m['long_p50'] * 1e3:.0f} ms, writes {m['writes']:.0f}, lagged {m['lagged']:.0f} "
                      f"of {m['shorts']:.0f}", flush=True)
            ratio = med["long+writer"]["worst"] / med["long"]["worst"]
            print(f"SUMMARY beside {name} short worst, long+writer over long: x{ratio:.2f} (goal <= 2; "
                  f"{med['long+writer']['worst'] * 1e3:.1f} ms vs {med['long']['worst'] * 1e3:.1f} ms)", flush=True)
        del db
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
