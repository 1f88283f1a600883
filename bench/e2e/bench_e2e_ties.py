"""Text searches whose k-th place falls in a large group of equal scores.

N objects (ZELKOR_BENCH_SIZES=a,b,... any list; 100,000 by default), 90%
holding the word "common": 4 with a body of that word alone, the best
score, and the others with the word and two filler words, all of one
length, so that they tie. The remaining 10% hold filler words only. An
answer past the 4th place is the tied objects in KOID order (in insertion
order, which is id order for the peer).

At k 4, 5, 10 and 100, ZELKOR_BENCH_QUERIES queries each (200 by default):
- zelkor: find_similar(text="common", k=k, fusion="text_only");
- fts5: SQLite FTS5 over the same bodies, SELECT rowid ... MATCH 'common'
  ORDER BY bm25(fts), rowid LIMIT k (the same answer, ties in id order).

Summary lines, one per k: zelkor's p50 and FTS5's with the ratio (above 1:
zelkor is faster), and zelkor's p50 over its own at k 4 (the goal: k 10
within 3x of k 4).
"""
import os
import shutil
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_e2e_peers as e2e  # noqa: E402

KS = (4, 5, 10, 100)
BEST = 4
SUBJECT = "bench"


def query_count():
    return int(os.environ.get("ZELKOR_BENCH_QUERIES", e2e.QUERIES))


def sizes():
    if os.environ.get("ZELKOR_BENCH_SIZES"):
        return [int(s) for s in os.environ["ZELKOR_BENCH_SIZES"].split(",")]
    return [100_000]


def bodies(n):
    out = []
    for i in range(n):
        if i % 10 == 9:
            out.append(f"filler{i % 997} other{i % 991} more{i % 983}")
        elif i in (n // 5, 2 * n // 5, 3 * n // 5, 4 * n // 5):
            out.append("common")
        else:
            out.append(f"common filler{i % 997} other{i % 991}")
    return out


def best_first(texts, k):
    """The answer's positions: the 4 best, then the tied ones in order."""
    best = [i for i, t in enumerate(texts) if t == "common"]
    tied = [i for i, t in enumerate(texts) if t.startswith("common ")]
    return (best + tied)[:k]


def zelkor_times(texts, count):
    root = tempfile.mkdtemp(prefix="zelkor-ties-")
    try:
        db = e2e._zelkor.zelkor(os.path.join(root, "db"))
        koids = []
        t = time.perf_counter()
        for i, body in enumerate(texts):
            koids.append(db.remember(SUBJECT, "doc", {"body": body, "i": i})["koid"])
        rate = len(texts) / (time.perf_counter() - t)
        while db.find_similar(SUBJECT, text="common", k=1, fusion="text_only")[0]["index_lag_ms"]:
            time.sleep(0.05)
        times = {}
        for k in KS:
            got = [h["ko"]["koid"] for h in db.find_similar(SUBJECT, text="common", k=k, fusion="text_only")]
            want = [koids[i] for i in best_first(texts, k)]
            if got != want:
                raise SystemExit(f"zelkor k={k} answered {got[:8]}..., not {want[:8]}...")
            times[k] = e2e.timed(lambda _: db.find_similar(SUBJECT, text="common", k=k, fusion="text_only"),
                                 range(count))[0]
        del db
        e2e.gc.collect()
        return times, rate
    finally:
        shutil.rmtree(root, ignore_errors=True)


def fts5_times(texts, count):
    root = tempfile.mkdtemp(prefix="zelkor-ties-")
    try:
        con = sqlite3.connect(os.path.join(root, "s.db"), isolation_level=None)
        con.execute("PRAGMA journal_mode=WAL")
        con.execute("CREATE VIRTUAL TABLE fts USING fts5(body)")
        con.execute("BEGIN")
        con.executemany("INSERT INTO fts(rowid, body) VALUES(?, ?)", ((i + 1, b) for i, b in enumerate(texts)))
        con.execute("COMMIT")
        sql = "SELECT rowid FROM fts WHERE fts MATCH 'common' ORDER BY bm25(fts), rowid LIMIT ?"
        times = {}
        for k in KS:
            got = [r[0] - 1 for r in con.execute(sql, (k,)).fetchall()]
            if got != best_first(texts, k):
                raise SystemExit(f"fts5 k={k} answered {got[:8]}...")
            times[k] = e2e.timed(lambda _: con.execute(sql, (k,)).fetchall(), range(count))[0]
        con.close()
        return times
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    count = query_count()
    for n in sizes():
        texts = bodies(n)
        ours, rate = zelkor_times(texts, count)
        print(f"# n={n}: remembered {rate:.0f}/s", flush=True)
        theirs = fts5_times(texts, count)
        load = os.getloadavg()[0]
        base = e2e.p50(ours[BEST])
        for k in KS:
            z, f = e2e.p50(ours[k]), e2e.p50(theirs[k])
            print(f"e2e ties n={n} text_only k={k} p50 ms: zelkor {z:.3f}, fts5 {f:.3f} (fts5/zelkor x{f / z:.3g}),"
                  f" zelkor x{z / base:.3g} of k={BEST}, load {load:.1f}", flush=True)


if __name__ == "__main__":
    main()
