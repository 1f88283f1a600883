"""Searches that fewer objects match than they return.

The bodies of bench_e2e_peers.py's corpus (Zipf words over 3 types), each
object also holding "bucket" = its position modulo 100 (a WHERE on it keeps
1%, spread evenly over the store) and a 64-float embedding whose components
are positive, outside the first RARE. RARE words are added to the bodies of
3 "note" objects each, placed at random, whose bucket is 7 and whose
embeddings point along the word's own one of the first RARE components: a
query with a rare word and that word's vector matches exactly those 3
objects in both halves, everything else scoring 0.
The answers hold k objects (the 3 matches, then the objects scoring 0 in
KOID order), so k 10 asks for 7 objects that nothing ranks.

At 30,000 and 100,000 objects (ZELKOR_BENCH_SIZES=a,b,... any list), with
k 3 and k 10, ZELKOR_BENCH_QUERIES queries each (200 by default), cycling
over the rare words:

- text_only: find_similar(text=word, k=k, fusion="text_only");
- rrf: find_similar(text=word, vector=rare vector, k=k, fusion="rrf");
- bm25: MATCH note SIMILAR TO "word" SCORE BM25 LIMIT k RETURN *;
- bm25 where: the same with WHERE bucket == 7.

In the same run SQLite FTS5 over the same bodies, joined with its table
(type and, for the WHERE, bucket), answers each statement: it returns only
the 3 matches. For the WHERE also the statement's whole answer in SQL: the
matches, then the 7 objects of bucket 7 without one in id order (a scan
of the table, as the bucket has no index).

Summary lines, one per measure and statistic: zelkor's p50 or p99 at k 3
and at k 10 and their ratio (the goal: k 10 within 3x of k 3); for the
statements also FTS5's at k 10 and zelkor's ratio to it (the goal for the
WHERE: within 2x), and for the WHERE the whole answer's in SQL.
"""
import os
import random
import shutil
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_e2e_peers as e2e  # noqa: E402

DIM = 64
RARE = 20
BUCKETS = 100
RARE_BUCKET = 7
KS = (3, 10)
SUBJECT = "bench"
MEASURES = ("text_only", "rrf", "bm25", "bm25 where")


def query_count():
    return int(os.environ.get("ZELKOR_BENCH_QUERIES", e2e.QUERIES))


def sizes():
    if os.environ.get("ZELKOR_BENCH_SIZES"):
        return [int(s) for s in os.environ["ZELKOR_BENCH_SIZES"].split(",")]
    return [30_000, 100_000]


def rare_vector(w):
    # Positive only along rare word w's own direction, negative along every
    # component the common embeddings hold: only w's objects have a
    # positive cosine with it.
    return [1.0 if d == w else 0.0 for d in range(RARE)] + [-1.0] * (DIM - RARE)


class Corpus:
    def __init__(self, n, seed=5):
        base = e2e.Corpus(n, seed=seed)
        rng = random.Random(seed)
        self.texts = list(base.texts)
        self.types = list(base.types)
        self.buckets = [i % BUCKETS for i in range(n)]
        self.vectors = [[0.0] * RARE + [rng.random() + 0.01 for _ in range(DIM - RARE)] for _ in range(n)]
        self.words = [f"zrare{w}" for w in range(RARE)]
        notes = rng.sample([i for i in range(n) if self.types[i] == "note"], 3 * RARE)
        for w, word in enumerate(self.words):
            for i in notes[3 * w:3 * w + 3]:
                self.texts[i] += " " + word
                self.buckets[i] = RARE_BUCKET
                self.vectors[i] = [1.0 if d == w else 0.0 for d in range(RARE)] + [0.01] * (DIM - RARE)


def statement(word, k, where):
    clause = f" WHERE bucket == {RARE_BUCKET}" if where else ""
    return f'MATCH note{clause} SIMILAR TO "{word}" SCORE BM25 LIMIT {k} RETURN *'


def zelkor_times(n, corpus, count):
    """{(measure, k): [ms]}, and the rate the store was built at."""
    root = tempfile.mkdtemp(prefix="zelkor-sparse-")
    try:
        db = e2e._zelkor.zelkor(os.path.join(root, "db"))
        t = time.perf_counter()
        for i in range(n):
            db.remember(SUBJECT, corpus.types[i], {"body": corpus.texts[i], "i": i, "bucket": corpus.buckets[i]},
                        semantic={"embedding": corpus.vectors[i]})
        rate = n / (time.perf_counter() - t)
        while db.find_similar(SUBJECT, vector=corpus.vectors[0], k=1, fusion="vector_only")[0]["index_lag_ms"]:
            time.sleep(0.05)
        vectors = [rare_vector(w) for w in range(RARE)]
        runs = {
            "text_only": lambda w, k: db.find_similar(SUBJECT, text=corpus.words[w], k=k, fusion="text_only"),
            "rrf": lambda w, k: db.find_similar(SUBJECT, text=corpus.words[w], vector=vectors[w], k=k, fusion="rrf"),
            "bm25": lambda w, k: db.zelkor(statement(corpus.words[w], k, False), SUBJECT),
            "bm25 where": lambda w, k: db.zelkor(statement(corpus.words[w], k, True), SUBJECT),
        }
        words = [q % RARE for q in range(count)]
        times = {}
        for measure, run in runs.items():
            for k in KS:
                got = run(words[0], k)  # warm, and checked
                if len(got) != k:
                    raise SystemExit(f"{measure} k={k} answered {len(got)} rows, not {k}")
                times[(measure, k)] = e2e.timed(lambda w: run(w, k), words)[0]
        del db
        e2e.gc.collect()
        return times, rate
    finally:
        shutil.rmtree(root, ignore_errors=True)


def fts5_times(n, corpus, count):
    """{(measure, k): [ms]} of FTS5 joined with its table, for the statements."""
    root = tempfile.mkdtemp(prefix="zelkor-sparse-")
    try:
        con = sqlite3.connect(os.path.join(root, "s.db"), isolation_level=None)
        con.execute("PRAGMA journal_mode=WAL")
        con.execute("CREATE TABLE docs(id INTEGER PRIMARY KEY, type TEXT, body TEXT, bucket INTEGER)")
        con.execute("CREATE VIRTUAL TABLE fts USING fts5(body, content='docs', content_rowid='id')")
        con.execute("BEGIN")
        for i in range(n):
            con.execute("INSERT INTO docs VALUES(?, ?, ?, ?)", (i + 1, corpus.types[i], corpus.texts[i],
                                                                 corpus.buckets[i]))
            con.execute("INSERT INTO fts(rowid, body) VALUES(?, ?)", (i + 1, corpus.texts[i]))
        con.execute("COMMIT")
        plain = ("SELECT d.id, d.type, d.body, d.bucket, bm25(fts) FROM fts JOIN docs d ON d.id = fts.rowid "
                 "WHERE fts MATCH ? AND d.type = 'note' ORDER BY bm25(fts) LIMIT ?")
        where = ("SELECT d.id, d.type, d.body, d.bucket, bm25(fts) FROM fts JOIN docs d ON d.id = fts.rowid "
                 "WHERE fts MATCH ? AND d.type = 'note' AND d.bucket = ? ORDER BY bm25(fts) LIMIT ?")
        # The statement's whole answer in SQL: the matches, then the
        # objects that do not match in id order (which is KOID order).
        tail = ("SELECT id, type, body, bucket, 0.0 FROM docs WHERE type = 'note' AND bucket = ? AND id NOT IN "
                "(SELECT rowid FROM fts WHERE fts MATCH ?) ORDER BY id LIMIT ?")

        def filled(w, k):
            rows = con.execute(where, (corpus.words[w], RARE_BUCKET, k)).fetchall()
            if len(rows) < k:
                rows += con.execute(tail, (RARE_BUCKET, corpus.words[w], k - len(rows))).fetchall()
            return rows

        runs = {
            "bm25": lambda w, k: con.execute(plain, (corpus.words[w], k)).fetchall(),
            "bm25 where": lambda w, k: con.execute(where, (corpus.words[w], RARE_BUCKET, k)).fetchall(),
            "bm25 where filled": filled,
        }
        words = [q % RARE for q in range(count)]
        times = {}
        for measure, run in runs.items():
            for k in KS:
                run(words[0], k)
                times[(measure, k)] = e2e.timed(lambda w: run(w, k), words)[0]
        con.close()
        return times
    finally:
        shutil.rmtree(root, ignore_errors=True)


def report(n, ours, theirs):
    load = os.getloadavg()[0]
    for measure in MEASURES:
        for stat, f in (("p50", e2e.p50), ("p99", e2e.p99)):
            few, many = f(ours[(measure, 3)]), f(ours[(measure, 10)])
            line = (f"e2e sparse n={n} {measure} 3 matches {stat} ms: zelkor k=3 {few:.3f}, k=10 {many:.3f}"
                    f" (k=10 x{many / few:.3g} of k=3)")
            if (measure, 10) in theirs:
                peer = f(theirs[(measure, 10)])
                line += f", fts5 join k=10 {peer:.3f} (zelkor x{many / peer:.3g} of fts5)"
            if (measure + " filled", 10) in theirs:
                peer = f(theirs[(measure + " filled", 10)])
                line += f", fts5 join and its score-0 tail k=10 {peer:.3f} (zelkor x{many / peer:.3g} of it)"
            print(line + f", load {load:.1f}", flush=True)


def main():
    count = query_count()
    for n in sizes():
        corpus = Corpus(n)
        ours, rate = zelkor_times(n, corpus, count)
        print(f"# n={n}: remembered {rate:.0f}/s", flush=True)
        report(n, ours, fts5_times(n, corpus, count))


if __name__ == "__main__":
    main()
