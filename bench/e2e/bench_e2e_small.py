"""Small stores: find_similar against the glue a user would write instead.

A search's fixed cost (the call, its setup, the text index's search, the
objects read and turned into dictionaries) decides small stores, where the
peers' work is small too. The glue that answers with the same rows:

- text_only: SQLite FTS5's best 10 by bm25 of `a OR b`, then those rows
  fetched from SQLite (type, body, i and the embedding, in rank order);
- vector_only: numpy's exact best 10 by cosine (`vecs @ q`, argpartition,
  argsort of the ten), then those rows fetched from SQLite likewise.

The corpus is bench_e2e_fusion's spread128: objects of three types, each a
text of one to three sentences from a 20,000-word Zipf vocabulary and a
128-float embedding around one of 100 unit centres, remembered one by one
and the indexes let catch up (and the process idle again). The queries: 200 texts of 2 words of middling
frequency (ranks 20 to 2,000) and 200 vectors drawn like the corpus', top
10. The SQLite file is in WAL mode; numpy runs on one OpenBLAS thread.

Sizes 1,000, 3,000 and 10,000 (ZELKOR_BENCH_SIZES=a,b,... any list). The
process and every thread it starts are held to one core (the one idle
longest at the start), and the two sides answer each query in turn, the
side asked first changing every round (ZELKOR_SMALL_ROUNDS, 5 by default),
so that both meet the machine's same pace. Summary lines, one per measure:
each side's p50 and p99 in microseconds with zelkor's ratio (above 1:
zelkor is faster), and for vector_only the share of the glue's rows
zelkor's answer holds.
"""
import os

# numpy's products on one thread, as zelkor's searches on one core; set
# before numpy loads OpenBLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import gc
import shutil
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_e2e_fusion as fusion  # noqa: E402
import bench_e2e_peers as e2e  # noqa: E402
from bench_e2e_ab import wait_until_idle  # noqa: E402
from bench_e2e_peers import np  # noqa: E402

import _zelkor  # noqa: E402

DIM = 128
MODES = {"text_only": "fts5+sqlite", "vector_only": "numpy+sqlite"}
SUBJECT = e2e.SUBJECT


def sizes():
    if os.environ.get("ZELKOR_BENCH_SIZES"):
        return [int(s) for s in os.environ["ZELKOR_BENCH_SIZES"].split(",")]
    return [1_000, 3_000, 10_000]


def idle_ticks():
    """Per core, its idle ticks so far (/proc/stat)."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if fields[0].startswith("cpu") and fields[0] != "cpu":
                out[int(fields[0][3:])] = int(fields[4])
    return out


def hold_to_one_core():
    """Holds every thread of the process, and those they start, to the
    allowed core idle longest over half a second; its number."""
    allowed = os.sched_getaffinity(0)
    before = idle_ticks()
    time.sleep(0.5)
    after = idle_ticks()
    cpu = max((c for c in after if c in allowed and c in before), key=lambda c: after[c] - before[c])
    for task in os.listdir("/proc/self/task"):
        os.sched_setaffinity(int(task), {cpu})
    return cpu


def queries(corpus):
    rng = np.random.default_rng(23)
    texts = [" ".join(f"w{w}" for w in rng.integers(20, 2000, 2)) for _ in range(e2e.QUERIES)]
    return texts, [v.tolist() for v in corpus._draw(rng, e2e.QUERIES)]


class Zelkor:
    def __init__(self, root, n, corpus):
        self.db = _zelkor.zelkor(os.path.join(root, "db"))
        self.index_of = {}
        for i in range(n):
            koid = self.db.remember(SUBJECT, corpus.types[i], {"body": corpus.texts[i], "i": i},
                                    semantic={"embedding": corpus.vectors[i].tolist()})["koid"]
            self.index_of[koid] = i
        probe = corpus.vectors[0].tolist()
        while self.db.find_similar(SUBJECT, vector=probe, k=1, fusion="vector_only")[0]["index_lag_ms"]:
            time.sleep(0.05)

    def text_only(self, q):
        return self.db.find_similar(SUBJECT, text=q, k=e2e.K, fusion="text_only")

    def vector_only(self, q):
        return self.db.find_similar(SUBJECT, vector=q, k=e2e.K, fusion="vector_only")

    def ids(self, hits):
        return [self.index_of[h["ko"]["koid"]] for h in hits]

    def close(self):
        del self.db
        gc.collect()


class Glue:
    """The rows in one SQLite file; the vectors, normalized, in numpy."""

    def __init__(self, root, n, corpus):
        self.con = sqlite3.connect(os.path.join(root, "glue.db"))
        for stmt in ("PRAGMA journal_mode=WAL",
                     "CREATE TABLE docs(id INTEGER PRIMARY KEY, type TEXT, body TEXT, i INTEGER, embedding BLOB)",
                     "CREATE VIRTUAL TABLE fts USING fts5(body)"):
            self.con.execute(stmt)
        self.con.executemany("INSERT INTO docs VALUES(?, ?, ?, ?, ?)",
                             ((i + 1, corpus.types[i], corpus.texts[i], i, corpus.vectors[i].tobytes())
                              for i in range(n)))
        self.con.executemany("INSERT INTO fts(rowid, body) VALUES(?, ?)", ((i + 1, corpus.texts[i]) for i in range(n)))
        self.con.commit()
        v = corpus.vectors[:n]
        self.vectors = np.ascontiguousarray(v / np.linalg.norm(v, axis=1, keepdims=True), dtype=np.float32)

    def rows(self, ids):
        """The rows of `ids` (rowids), in their order."""
        if not ids:
            return []
        got = {r[0]: {"id": r[0], "type": r[1], "body": r[2], "i": r[3], "embedding": r[4]}
               for r in self.con.execute(
                   f"SELECT id, type, body, i, embedding FROM docs WHERE id IN ({','.join('?' * len(ids))})", ids)}
        return [got[i] for i in ids]

    def text_only(self, q):
        return self.rows([r[0] for r in self.con.execute(
            "SELECT rowid FROM fts WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT ?", (" OR ".join(q.split()), e2e.K))])

    def vector_only(self, q):
        a = np.asarray(q, dtype=np.float32)
        scores = self.vectors @ (a / np.linalg.norm(a))
        top = np.argpartition(-scores, e2e.K)[:e2e.K]
        return self.rows([int(i) + 1 for i in top[np.argsort(-scores[top], kind="stable")]])

    def ids(self, rows):
        return [r["i"] for r in rows]

    def close(self):
        self.con.close()


def one_call(f, q):
    t = time.perf_counter()
    out = f(q)
    return (time.perf_counter() - t) * 1e6, out


def measure(n, corpus, qs, rounds):
    """Per mode, each side's call times in microseconds, and for
    vector_only the share of the glue's rows zelkor returned."""
    root = tempfile.mkdtemp(prefix="zelkor-small-")
    z = g = None
    try:
        z = Zelkor(root, n, corpus)
        g = Glue(root, n, corpus)
        wait_until_idle()
        times, alike = {}, None
        for mode, asked in (("text_only", qs[0]), ("vector_only", qs[1])):
            zs, gs = getattr(z, mode), getattr(g, mode)
            for q in asked:  # warm both
                zs(q)
                gs(q)
            tz, tg, shared = [], [], 0
            for r in range(rounds):
                for q in asked:
                    if r % 2 == 0:
                        a, hz = one_call(zs, q)
                        b, hg = one_call(gs, q)
                    else:
                        b, hg = one_call(gs, q)
                        a, hz = one_call(zs, q)
                    tz.append(a)
                    tg.append(b)
                    if r == 0 and mode == "vector_only":
                        shared += len(set(z.ids(hz)) & set(g.ids(hg)))
            times[mode] = (tz, tg)
            if mode == "vector_only":
                alike = shared / (e2e.K * len(asked))
        return times, alike
    finally:
        if z:
            z.close()
        if g:
            g.close()
        shutil.rmtree(root, ignore_errors=True)


def main():
    sizes_ = sizes()
    rounds = int(os.environ.get("ZELKOR_SMALL_ROUNDS", "5"))
    cpu = hold_to_one_core()
    corpus = fusion.SpreadCorpus(max(sizes_), DIM)
    qs = queries(corpus)
    print(f"# held to core {cpu}; {e2e.QUERIES} queries x {rounds} rounds, alternated; top {e2e.K}", flush=True)
    for n in sizes_:
        times, alike = measure(n, corpus, qs, rounds)
        for mode, peer in MODES.items():
            tz, tg = times[mode]
            parts = []
            for stat, f in (("p50", e2e.p50), ("p99", e2e.p99)):
                ours, theirs = f(tz), f(tg)
                parts.append(f"{stat} zelkor {ours:.1f}, {peer} {theirs:.1f} ({e2e.ratio_text(ours, theirs, False)})")
            extra = f"; rows alike {alike:.3f}" if mode == "vector_only" else ""
            print(f"small n={n} find_similar {mode} us: " + "; ".join(parts) + extra, flush=True)


if __name__ == "__main__":
    main()
