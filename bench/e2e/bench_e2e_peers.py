"""End-to-end benchmark of the Python class against peer stores.

Over 10k and 100k objects (ZELKOR_BENCH_SMALL=1: 10k only) with 384-float
embeddings it measures remember throughput, get latency and find_similar
latency by text, by vector and by both (reciprocal-rank fusion), for zelkor
and for each peer that bench/install-peers could install:

- SQLite with FTS5 (BM25) and sqlite-vec, through apsw when the
  interpreter's sqlite3 cannot load extensions; one synced transaction per
  write, as zelkor syncs every write;
- chromadb, persistent, explicit embeddings only (no embedding function),
  telemetry off; it has no text ranking, so it runs the vector measures.

One summary line per measure: each store's figure and zelkor's ratio to it.
"""
import gc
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

DIM = 384
K = 10
QUERIES = 50
GETS = 2000
WORDS = [f"w{i}" for i in range(5000)]


def corpus(n, seed=7):
    rng = random.Random(seed)
    for i in range(n):
        text = " ".join(rng.choice(WORDS) for _ in range(12))
        vec = [rng.uniform(-1.0, 1.0) for _ in range(DIM)]
        yield i, text, vec


def queries(seed=11):
    rng = random.Random(seed)
    return [(" ".join(rng.choice(WORDS) for _ in range(3)), [rng.uniform(-1.0, 1.0) for _ in range(DIM)])
            for _ in range(QUERIES)]


def p50_ms(f, args):
    times = []
    for a in args:
        t = time.perf_counter()
        f(a)
        times.append((time.perf_counter() - t) * 1000.0)
    return statistics.median(times)


class Zelkor:
    name = "zelkor"

    def __init__(self, root):
        self.db = _zelkor.zelkor(os.path.join(root, "db"))
        self.ids = []

    def insert(self, i, text, vec):
        self.ids.append(self.db.remember("bench", "doc", {"body": text, "i": i}, semantic={"embedding": vec})["koid"])

    def get(self, n):
        return self.db.get("bench", self.ids[n])

    def text(self, q):
        return self.db.find_similar("bench", text=q[0], k=K, fusion="text_only")

    def vector(self, q):
        return self.db.find_similar("bench", vector=q[1], k=K, fusion="vector_only")

    def rrf(self, q):
        return self.db.find_similar("bench", text=q[0], vector=q[1], k=K, fusion="rrf")

    def close(self):
        del self.db
        gc.collect()


class Sqlite:
    name = "sqlite-fts5+vec"

    def __init__(self, root):
        import sqlite_vec

        try:
            import sqlite3

            con = sqlite3.connect(os.path.join(root, "s.db"), isolation_level=None)
            con.enable_load_extension(True)
            con.load_extension(sqlite_vec.loadable_path())
        except (AttributeError, Exception):
            import apsw

            con = apsw.Connection(os.path.join(root, "s.db"))
            con.enable_load_extension(True)
            con.load_extension(sqlite_vec.loadable_path())
        self.con = con
        for stmt in (
            "PRAGMA journal_mode=WAL",
            "PRAGMA synchronous=FULL",
            "CREATE TABLE docs(id INTEGER PRIMARY KEY, body TEXT, i INTEGER)",
            "CREATE VIRTUAL TABLE fts USING fts5(body, content='docs', content_rowid='id')",
            f"CREATE VIRTUAL TABLE vecs USING vec0(embedding float[{DIM}] distance_metric=cosine)",
        ):
            self.con.execute(stmt)
        import sqlite_vec as sv

        self.pack = sv.serialize_float32

    def insert(self, i, text, vec):
        c = self.con
        c.execute("BEGIN")
        c.execute("INSERT INTO docs(id, body, i) VALUES(?, ?, ?)", (i + 1, text, i))
        c.execute("INSERT INTO fts(rowid, body) VALUES(?, ?)", (i + 1, text))
        c.execute("INSERT INTO vecs(rowid, embedding) VALUES(?, ?)", (i + 1, self.pack(vec)))
        c.execute("COMMIT")

    def get(self, n):
        return list(self.con.execute("SELECT id, body, i FROM docs WHERE id = ?", (n + 1,)))

    def _text(self, q, k):
        words = " OR ".join(q[0].split())
        return [r[0] for r in self.con.execute(
            "SELECT rowid FROM fts WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT ?", (words, k))]

    def _vector(self, q, k):
        return [r[0] for r in self.con.execute(
            "SELECT rowid FROM vecs WHERE embedding MATCH ? AND k = ? ORDER BY distance", (self.pack(q[1]), k))]

    def text(self, q):
        return self._text(q, K)

    def vector(self, q):
        return self._vector(q, K)

    def rrf(self, q):
        score = {}
        for hits in (self._text(q, 100), self._vector(q, 100)):
            for rank, rowid in enumerate(hits):
                score[rowid] = score.get(rowid, 0.0) + 1.0 / (rank + 61)
        return sorted(score, key=score.get, reverse=True)[:K]

    def close(self):
        self.con.close()


class Chroma:
    name = "chromadb"

    def __init__(self, root):
        os.environ["ANONYMIZED_TELEMETRY"] = "False"
        import chromadb
        from chromadb.config import Settings

        self.client = chromadb.PersistentClient(path=os.path.join(root, "c"),
                                                settings=Settings(anonymized_telemetry=False))
        self.col = self.client.create_collection("docs", embedding_function=None,
                                                 metadata={"hnsw:space": "cosine"})

    def insert(self, i, text, vec):
        self.col.add(ids=[str(i)], embeddings=[vec], documents=[text], metadatas=[{"i": i}])

    def get(self, n):
        return self.col.get(ids=[str(n)])

    text = None
    rrf = None

    def vector(self, q):
        return self.col.query(query_embeddings=[q[1]], n_results=K)

    def close(self):
        del self.col
        del self.client


def peers():
    out = [Zelkor]
    for cls, module in ((Sqlite, "sqlite_vec"), (Chroma, "chromadb")):
        try:
            __import__(module)
            out.append(cls)
        except Exception as e:  # not installed, or does not import offline
            print(f"# {cls.name} skipped: {e.__class__.__name__}: {e}", file=sys.stderr)
    return out


def measure(cls, n, qs):
    root = tempfile.mkdtemp(prefix="zelkor-e2e-")
    try:
        store = cls(root)
        t = time.perf_counter()
        for i, text, vec in corpus(n):
            store.insert(i, text, vec)
        res = {"remember/s": n / (time.perf_counter() - t)}
        rng = random.Random(3)
        res["get p50 ms"] = p50_ms(store.get, [rng.randrange(n) for _ in range(GETS)])
        for kind in ("text", "vector", "rrf"):
            f = getattr(store, kind)
            if f is not None:
                res[f"find_similar {kind} p50 ms"] = p50_ms(f, qs)
        store.close()
        return res
    except Exception as e:
        print(f"# {cls.name} at {n} failed: {e.__class__.__name__}: {e}", file=sys.stderr)
        return {}
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    sizes = [10_000] if os.environ.get("ZELKOR_BENCH_SMALL") else [10_000, 100_000]
    qs = queries()
    classes = peers()
    for n in sizes:
        results = {cls.name: measure(cls, n, qs) for cls in classes}
        ours = results["zelkor"]
        for key in ("remember/s", "get p50 ms", "find_similar text p50 ms", "find_similar vector p50 ms",
                    "find_similar rrf p50 ms"):
            if key not in ours:
                continue
            higher_better = key.endswith("/s")
            parts = [f"zelkor {ours[key]:.3f}"]
            for name, r in results.items():
                if name == "zelkor" or key not in r:
                    continue
                ratio = ours[key] / r[key] if higher_better else r[key] / ours[key]
                parts.append(f"{name} {r[key]:.3f} (zelkor x{ratio:.3g})")
            print(f"e2e n={n} {key}: " + ", ".join(parts), flush=True)


if __name__ == "__main__":
    main()
