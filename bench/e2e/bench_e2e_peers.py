"""End-to-end benchmark of the Python class against peer stores.

The corpus: objects of 3 types, each with a body of 20 to 80 words drawn
from a Zipf vocabulary and a 384-float embedding drawn around one of a
hundred cluster centres. At 1,000, 10,000 and 100,000 objects
(ZELKOR_BENCH_SMALL=1: 1,000 and 10,000; ZELKOR_BENCH_SIZES=a,b,... any
list) it runs 200 text and 200 vector queries, top 10, against zelkor's
find_similar (text_only, vector_only, rrf) and against each peer that
bench/install-peers could install:

- SQLite FTS5 (BM25) for text, sqlite-vec for vectors, and the two glued
  with reciprocal-rank fusion in Python (each list cut at 100), in one
  SQLite file;
- hnswlib, in memory: the floor for a vector search;
- chromadb, persistent client, given the corpus' own embeddings.

It also measures remember throughput (the first 2,000 objects, one synced
write each; the peers then load the rest in bulk), get latency, and the
first search of each mode after the store is closed and opened again
(zelkor and SQLite; the time of the open beside it).

Summary lines, one per measure: each store's p50 and p99, zelkor's ratio to
it (above 1: zelkor is faster), recall@10 of every vector search against a
brute-force cosine ranking (numpy), and how each p50 grows from the
smallest size to the largest. A peer that is missing is skipped with a line
saying so.
"""
import gc
import glob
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
# The peers' virtualenv (bench/install-peers), after the module.
_venv = os.environ.get("ZELKOR_PEERS_VENV", os.path.expanduser("~/.cache/zelkor-bench-peers"))
for _site in glob.glob(os.path.join(_venv, "lib", "python3*", "site-packages")):
    sys.path.insert(1 if _dir else 0, _site)

import numpy as np  # noqa: E402

import _zelkor  # noqa: E402

DIM = 384
K = 10
QUERIES = 200
GETS = 2000
SYNCED = 2000  # objects written one synced write at a time, for remember/s
VOCAB = 30_000
ZIPF_S = 1.07
CLUSTERS = 100
NOISE = 0.75  # cosine to the own centre about 0.8, within a cluster about 0.64
TYPES = ("article", "note", "memo")
SUBJECT = "bench"


class Corpus:
    """The largest size's objects; smaller sizes take a prefix."""

    def __init__(self, n, seed=7):
        rng = np.random.default_rng(seed)
        ranks = np.arange(1, VOCAB + 1, dtype=np.float64)
        self.word_p = ranks ** -ZIPF_S
        self.word_p /= self.word_p.sum()
        lengths = rng.integers(20, 81, n)
        words = rng.choice(VOCAB, size=int(lengths.sum()), p=self.word_p)
        self.texts = []
        at = 0
        for length in lengths:
            self.texts.append(" ".join(f"w{w}" for w in words[at:at + length]))
            at += length
        self.types = [TYPES[t] for t in rng.integers(0, len(TYPES), n)]
        self.centres = rng.standard_normal((CLUSTERS, DIM))
        self.centres /= np.linalg.norm(self.centres, axis=1, keepdims=True)
        cluster = rng.integers(0, CLUSTERS, n)
        noise = rng.standard_normal((n, DIM)) * (NOISE / np.sqrt(DIM))
        self.vectors = (self.centres[cluster] + noise).astype(np.float32)

    def queries(self, seed=11):
        rng = np.random.default_rng(seed)
        # Words of middling frequency, so that each query matches some but
        # not most objects.
        text = [" ".join(f"w{w}" for w in rng.integers(20, 2000, rng.integers(2, 4))) for _ in range(QUERIES)]
        cluster = rng.integers(0, CLUSTERS, QUERIES)
        noise = rng.standard_normal((QUERIES, DIM)) * (NOISE / np.sqrt(DIM))
        vectors = (self.centres[cluster] + noise).astype(np.float32)
        return text, vectors


def truth(vectors, queries):
    """Per query the 10 objects of highest cosine, in double precision."""
    v = vectors.astype(np.float64)
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    q = queries.astype(np.float64)
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    out = []
    for row in q:
        scores = v @ row
        top = np.argpartition(-scores, K)[:K]
        out.append(set(int(i) for i in top))
    return out


def timed(f, args, cpu=None):
    """Each call's wall ms; with `cpu` (a list), the calling thread's CPU ms
    of each call are appended to it."""
    times, results = [], []
    for a in args:
        c = time.thread_time()
        t = time.perf_counter()
        results.append(f(a))
        times.append((time.perf_counter() - t) * 1000.0)
        if cpu is not None:
            cpu.append((time.thread_time() - c) * 1000.0)
    return times, results


def p50(times):
    return statistics.median(times)


def p99(times):
    return statistics.quantiles(times, n=100, method="inclusive")[98]


class Zelkor:
    name = "zelkor"
    modes = ("text", "vector", "rrf")

    def __init__(self, root):
        self.path = os.path.join(root, "db")
        self.db = _zelkor.zelkor(self.path)
        self.ids = []
        self.index_of = {}

    def reopen(self):
        """Closes the store and opens it again; the open's ms."""
        self.close()
        t = time.perf_counter()
        self.db = _zelkor.zelkor(self.path)
        return (time.perf_counter() - t) * 1000.0

    def insert_one(self, i, corpus):
        koid = self.db.remember(SUBJECT, corpus.types[i], {"body": corpus.texts[i], "i": i},
                                semantic={"embedding": corpus.vectors[i].tolist()})["koid"]
        self.ids.append(koid)
        self.index_of[koid] = i

    def insert_rest(self, start, n, corpus):
        for i in range(start, n):
            self.insert_one(i, corpus)
        # Searches measure the indexes, not their catching up.
        probe = corpus.vectors[0].tolist()
        while self.db.find_similar(SUBJECT, vector=probe, k=1, fusion="vector_only")[0]["index_lag_ms"]:
            time.sleep(0.05)

    def get(self, n):
        return self.db.get(SUBJECT, self.ids[n])

    def _ids(self, hits):
        return [self.index_of[h["ko"]["koid"]] for h in hits]

    def text(self, q):
        return self._ids(self.db.find_similar(SUBJECT, text=q[0], k=K, fusion="text_only"))

    def vector(self, q):
        return self._ids(self.db.find_similar(SUBJECT, vector=q[2], k=K, fusion="vector_only"))

    def rrf(self, q):
        return self._ids(self.db.find_similar(SUBJECT, text=q[0], vector=q[2], k=K, fusion="rrf"))

    def close(self):
        del self.db
        gc.collect()


class Sqlite:
    """FTS5, sqlite-vec and their fusion in one file; each mode is reported
    under its own peer name."""

    name = "sqlite"
    modes = ("text", "vector", "rrf")
    names = {"text": "fts5", "vector": "sqlite-vec", "rrf": "fts5+sqlite-vec", "remember": "sqlite",
             "get": "sqlite"}

    def __init__(self, root):
        import sqlite_vec

        self.path = os.path.join(root, "s.db")
        self.con = self._connect()
        for stmt in (
            "PRAGMA journal_mode=WAL",
            "PRAGMA synchronous=FULL",
            "CREATE TABLE docs(id INTEGER PRIMARY KEY, type TEXT, body TEXT, i INTEGER)",
            "CREATE VIRTUAL TABLE fts USING fts5(body, content='docs', content_rowid='id')",
            f"CREATE VIRTUAL TABLE vecs USING vec0(embedding float[{DIM}] distance_metric=cosine)",
        ):
            self.con.execute(stmt)
        self.pack = sqlite_vec.serialize_float32

    def _connect(self):
        import sqlite_vec

        try:
            import sqlite3

            con = sqlite3.connect(self.path, isolation_level=None)
            con.enable_load_extension(True)
            con.load_extension(sqlite_vec.loadable_path())
        except Exception:
            import apsw

            con = apsw.Connection(self.path)
            con.enable_load_extension(True)
            con.load_extension(sqlite_vec.loadable_path())
        return con

    def reopen(self):
        self.con.close()
        t = time.perf_counter()
        self.con = self._connect()
        return (time.perf_counter() - t) * 1000.0

    def _rows(self, i, corpus):
        c = self.con
        c.execute("INSERT INTO docs(id, type, body, i) VALUES(?, ?, ?, ?)",
                  (i + 1, corpus.types[i], corpus.texts[i], i))
        c.execute("INSERT INTO fts(rowid, body) VALUES(?, ?)", (i + 1, corpus.texts[i]))
        c.execute("INSERT INTO vecs(rowid, embedding) VALUES(?, ?)", (i + 1, corpus.vectors[i].tobytes()))

    def insert_one(self, i, corpus):
        self.con.execute("BEGIN")
        self._rows(i, corpus)
        self.con.execute("COMMIT")

    def insert_rest(self, start, n, corpus):
        self.con.execute("BEGIN")
        for i in range(start, n):
            self._rows(i, corpus)
        self.con.execute("COMMIT")

    def get(self, n):
        return list(self.con.execute("SELECT id, type, body, i FROM docs WHERE id = ?", (n + 1,)))

    def _text(self, q, k):
        words = " OR ".join(q[0].split())
        return [r[0] - 1 for r in self.con.execute(
            "SELECT rowid FROM fts WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT ?", (words, k))]

    def _vector(self, q, k):
        return [r[0] - 1 for r in self.con.execute(
            "SELECT rowid FROM vecs WHERE embedding MATCH ? AND k = ? ORDER BY distance", (q[1].tobytes(), k))]

    def text(self, q):
        return self._text(q, K)

    def vector(self, q):
        return self._vector(q, K)

    def rrf(self, q):
        score = {}
        for hits in (self._text(q, 100), self._vector(q, 100)):
            for rank, i in enumerate(hits):
                score[i] = score.get(i, 0.0) + 1.0 / (rank + 61)
        return sorted(score, key=lambda i: (-score[i], i))[:K]

    def close(self):
        self.con.close()


class Hnswlib:
    name = "hnswlib"
    modes = ("vector",)
    EF = 100

    def __init__(self, root):
        import hnswlib

        self.index = hnswlib.Index(space="cosine", dim=DIM)
        self.index.init_index(max_elements=1, M=16, ef_construction=200)
        self.count = 0

    insert_one = None
    get = None

    def insert_rest(self, start, n, corpus):
        self.index.resize_index(n)
        self.index.add_items(corpus.vectors[start:n], np.arange(start, n))
        self.index.set_ef(self.EF)

    def vector(self, q):
        labels, _ = self.index.knn_query(q[1], k=K)
        return [int(x) for x in labels[0]]

    def close(self):
        del self.index


class Chroma:
    name = "chromadb"
    modes = ("vector",)

    def __init__(self, root):
        os.environ["ANONYMIZED_TELEMETRY"] = "False"
        import chromadb
        from chromadb.config import Settings

        self.client = chromadb.PersistentClient(path=os.path.join(root, "c"),
                                                settings=Settings(anonymized_telemetry=False))
        self.col = self.client.create_collection("docs", embedding_function=None,
                                                 metadata={"hnsw:space": "cosine"})

    def _add(self, lo, hi, corpus):
        self.col.add(ids=[str(i) for i in range(lo, hi)], embeddings=corpus.vectors[lo:hi],
                     documents=corpus.texts[lo:hi],
                     metadatas=[{"i": i, "type": corpus.types[i]} for i in range(lo, hi)])

    def insert_one(self, i, corpus):
        self._add(i, i + 1, corpus)

    def insert_rest(self, start, n, corpus):
        for lo in range(start, n, 1000):
            self._add(lo, min(n, lo + 1000), corpus)

    def get(self, n):
        return self.col.get(ids=[str(n)])

    def vector(self, q):
        return [int(x) for x in self.col.query(query_embeddings=[q[1]], n_results=K)["ids"][0]]

    def close(self):
        del self.col
        del self.client
        gc.collect()


def stores():
    out = [Zelkor]
    for cls, module in ((Sqlite, "sqlite_vec"), (Hnswlib, "hnswlib"), (Chroma, "chromadb")):
        try:
            __import__(module)
            out.append(cls)
        except Exception as e:  # not installed, or does not import offline
            print(f"# {cls.name} skipped: {e.__class__.__name__}: {e}", flush=True)
    return out


def peer_name(cls, measure):
    names = getattr(cls, "names", None)
    return names.get(measure, cls.name) if names else cls.name


def measure(cls, n, corpus, qs, truths):
    """{(peer name, measure): value}; measures: remember/s, get, text, vector,
    rrf (each a list of ms), recall."""
    root = tempfile.mkdtemp(prefix="zelkor-e2e-")
    out = {}
    try:
        store = cls(root)
        synced = 0
        if store.insert_one is not None:
            synced = min(SYNCED, n)
            t = time.perf_counter()
            for i in range(synced):
                store.insert_one(i, corpus)
            out[(peer_name(cls, "remember"), "remember/s")] = synced / (time.perf_counter() - t)
        store.insert_rest(synced, n, corpus)
        if store.get is not None:
            rng = random.Random(3)
            out[(peer_name(cls, "get"), "get")] = timed(store.get, [rng.randrange(n) for _ in range(GETS)])[0]
        # The vector also as a list: zelkor takes a sequence of floats.
        queries = [(t, v, v.tolist()) for t, v in zip(qs[0], qs[1])]
        for mode in cls.modes:
            cpu = []
            times, results = timed(getattr(store, mode), queries, cpu)
            out[(peer_name(cls, mode), mode)] = times
            out[(peer_name(cls, mode), f"cpu {mode}")] = cpu
            if mode == "vector":
                hit = sum(len(set(r) & t) for r, t in zip(results, truths))
                out[(peer_name(cls, mode), "recall")] = hit / (K * len(truths))
        if hasattr(store, "reopen"):
            # Each mode's first search after an open: (open ms, search ms).
            for mode in cls.modes:
                opened = store.reopen()
                t = time.perf_counter()
                getattr(store, mode)(queries[0])
                out[(peer_name(cls, mode), f"first {mode}")] = (opened, (time.perf_counter() - t) * 1000.0)
        store.close()
    except Exception as e:
        print(f"# {cls.name} at n={n} failed: {e.__class__.__name__}: {e}", flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return out


def ratio_text(ours, theirs, higher_better):
    r = ours / theirs if higher_better else theirs / ours
    return f"zelkor x{r:.3g}"


def report(n, results):
    """One line per measure: zelkor's figure, then each peer's with zelkor's ratio."""
    by_measure = {}
    for (name, m), v in results.items():
        by_measure.setdefault(m, {})[name] = v
    lines = []
    for m in ("remember/s", "get", "text", "vector", "rrf", "recall"):
        if m not in by_measure or "zelkor" not in by_measure[m]:
            continue
        row = by_measure[m]
        if m in ("remember/s", "recall"):
            fmt = "{:.3f}" if m == "recall" else "{:.0f}"
            parts = [f"zelkor {fmt.format(row['zelkor'])}"]
            parts += [f"{p} {fmt.format(v)} ({ratio_text(row['zelkor'], v, True)})" for p, v in row.items()
                      if p != "zelkor"]
            label = "recall@10 (vector)" if m == "recall" else m
            lines.append(f"e2e n={n} {label}: " + ", ".join(parts))
            continue
        for stat, f in (("p50", p50), ("p99", p99)):
            ours = f(row["zelkor"])
            parts = [f"zelkor {ours:.3f}"]
            parts += [f"{p} {f(v):.3f} ({ratio_text(ours, f(v), False)})" for p, v in row.items() if p != "zelkor"]
            label = "get" if m == "get" else f"find_similar {m}"
            lines.append(f"e2e n={n} {label} {stat} ms: " + ", ".join(parts))
    for m in ("text", "vector", "rrf"):
        # What of the searches' time the calling thread spent on a CPU (the
        # rest: waiting for helper threads, the disk or its turn).
        cpu = by_measure.get(f"cpu {m}", {}).get("zelkor")
        if cpu:
            lines.append(f"e2e n={n} find_similar {m} zelkor calling thread CPU ms: p50 {p50(cpu):.3f}, "
                         f"p99 {p99(cpu):.3f}, load {os.getloadavg()[0]:.1f}")
    for m in ("text", "vector", "rrf"):
        row = by_measure.get(f"first {m}", {})
        if "zelkor" not in row:
            continue
        (z_open, z_first) = row["zelkor"]
        parts = [f"zelkor {z_first:.3f} (open {z_open:.1f})"]
        parts += [f"{p} {first:.3f} (open {opened:.1f}) ({ratio_text(z_first, first, False)})"
                  for p, (opened, first) in row.items() if p != "zelkor"]
        lines.append(f"e2e n={n} first find_similar {m} after open ms: " + ", ".join(parts))
    for line in lines:
        print(line, flush=True)


def report_growth(first, last, by_size):
    """How each store's p50 grows from the smallest size to the largest."""
    for m in ("text", "vector", "rrf"):
        parts = []
        for (name, measure_), times in by_size[last].items():
            if measure_ != m or (name, m) not in by_size[first]:
                continue
            a, b = p50(by_size[first][(name, m)]), p50(times)
            parts.append(f"{name} x{b / a:.3g} ({a:.3f} -> {b:.3f} ms)")
        if parts:
            parts.sort(key=lambda s: not s.startswith("zelkor "))
            print(f"e2e growth find_similar {m} p50 n={first}->{last}: " + ", ".join(parts), flush=True)


def bench_sizes():
    if os.environ.get("ZELKOR_BENCH_SIZES"):
        return [int(s) for s in os.environ["ZELKOR_BENCH_SIZES"].split(",")]
    if os.environ.get("ZELKOR_BENCH_SMALL"):
        return [1_000, 10_000]
    return [1_000, 10_000, 100_000]


def main():
    sizes = bench_sizes()
    corpus = Corpus(max(sizes))
    qs = corpus.queries()
    classes = stores()
    by_size = {}
    for n in sizes:
        truths = truth(corpus.vectors[:n], qs[1])
        results = {}
        for cls in classes:
            results.update(measure(cls, n, corpus, qs, truths))
        by_size[n] = results
        report(n, results)
    if len(sizes) > 1:
        report_growth(sizes[0], sizes[-1], by_size)


if __name__ == "__main__":
    main()
