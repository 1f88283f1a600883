"""The full-text index in the system's shape, against SQLite FTS5 and
FTS5 + hnswlib.

Objects: the text benchmarks' corpus (bench/quarlen/corpus.h: 100,000
documents of 100 Zipf-drawn words), one object per document with a random
64-float embedding; queries: its 1,000 queries of each of 1, 2 and 4 words,
each with a random query vector.

Measures, p50 and p99 per query length, repetitions alternating between
zelkor and the peer, each figure the median over the repetitions:
  text_only    find_similar(text, fusion="text_only", k=10)   vs  FTS5, every
               match ranked by bm25, the best 10 kept in Python
  rrf          find_similar(text, vector, k=10)                vs  the same
               FTS5 list and hnswlib's 100 nearest, fused in Python by
               reciprocal rank (constant 60), the best 10 kept
  search       the text index's own search, k = every match (the
               text_index_probe program of the bench build)    vs  FTS5,
               every match ranked by bm25
  search_top10 the same search with k = 10                     vs  FTS5
               ranked by bm25 with LIMIT 10
  scan_all,    the text index's scan (hits best first, in growing
  scan_top10   batches) read to its end, and for its first 10 hits,
               against the same two FTS5 figures
  load         the probe's one-segment checkpoint loaded as the text
               index (no peer)
  open         reader-open cost per search over 1, 8 and 64 segments, for a
               reader opened per search and for the kept reader (the probe),
               against the one-segment case

One summary line per measure: zelkor's figure, the peer's and the ratio
peer / zelkor (above 1: zelkor is faster).

Environment: BENCH_TEXT_DATA (corpus folder, default ./bench-search-data,
shared with bench_search), BENCH_TEXT_OBJECTS (default 100000),
BENCH_TEXT_QUERIES (queries of each length for the search measures, default
1000), BENCH_TEXT_SIMILAR_QUERIES (the first queries of each length that the
find_similar measures use, default 20: each call scores every object of the
store, about 2 s at 100,000 objects, so all 1,000 take hours; 0 skips them
and the store, leaving the probe against FTS5 alone),
BENCH_TEXT_REPS (3).
The peers come from bench/install-peers (`make bench`).
"""
import gc
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

_dir = os.environ.get("ZELKOR_MODULE_DIR")
if _dir:
    sys.path.insert(0, _dir)
import _zelkor  # noqa: E402

try:
    import hnswlib
except ImportError:
    # Debian's python3-hnswlib, for an interpreter outside Debian's tree.
    sys.path.append("/usr/lib/python3/dist-packages")
    import hnswlib
import numpy as np  # noqa: E402

BUILD = os.path.dirname(os.path.abspath(_dir)) if _dir else os.path.abspath("build/bench")
DATA = os.environ.get("BENCH_TEXT_DATA", "bench-search-data")
OBJECTS = int(os.environ.get("BENCH_TEXT_OBJECTS", "100000"))
QUERIES = int(os.environ.get("BENCH_TEXT_QUERIES", "1000"))
SIMILAR_QUERIES = int(os.environ.get("BENCH_TEXT_SIMILAR_QUERIES", "20"))
REPS = int(os.environ.get("BENCH_TEXT_REPS", "3"))
DIM = 64
K = 10
RRF_K0 = 60
HNSW_K = 100
WRITERS = 8
LENGTHS = (1, 2, 4)


def tool(name):
    for sub in ("quarlen", "index"):
        p = os.path.join(BUILD, "bench", sub, name)
        if os.access(p, os.X_OK):
            return p
    return None


def load_corpus():
    if not all(os.path.exists(os.path.join(DATA, f)) for f in ("corpus.txt", "queries.txt")):
        gen = tool("quarlen_corpus")
        if gen is None:
            sys.exit(f"no corpus in {DATA} and no quarlen_corpus in {BUILD}/bench to write it")
        subprocess.run([gen, DATA], check=True)
    with open(os.path.join(DATA, "corpus.txt")) as f:
        docs = [line.rstrip("\n") for line in f][:OBJECTS]
    with open(os.path.join(DATA, "queries.txt")) as f:
        lines = [line.rstrip("\n") for line in f]
    per = len(lines) // len(LENGTHS)
    queries = {n: lines[i * per:(i + 1) * per] for i, n in enumerate(LENGTHS)}
    return docs, queries


def percentiles(times):
    s = sorted(times)
    return s[len(s) // 2], s[min(len(s) - 1, int(0.99 * len(s)))]


def timed(fn, args):
    """p50 and p99 of fn over args, in milliseconds."""
    times = []
    for a in args:
        t0 = time.perf_counter()
        fn(a)
        times.append((time.perf_counter() - t0) * 1000.0)
    return percentiles(times)


def load_zelkor(path, docs, vectors):
    db = _zelkor.zelkor(path)
    errors = []

    def write(w):
        try:
            for i in range(w, len(docs), WRITERS):
                db.remember("bench", "doc", {"body": docs[i], "n": i}, semantic={"embedding": vectors[i]})
        except BaseException as e:  # noqa: B902 - reported below
            errors.append(e)

    threads = [threading.Thread(target=write, args=(w,)) for w in range(WRITERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    # The vector-only path asks the indexes alone and reports their lag.
    probe = vectors[0]
    while True:
        hits = db.find_similar("bench", vector=probe, fusion="vector_only", k=1)
        if hits and hits[0]["index_lag_ms"] == 0:
            return db
        time.sleep(0.5)


def load_fts(path, docs):
    con = sqlite3.connect(path)
    con.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
    con.executemany("INSERT INTO docs (rowid, body) VALUES (?, ?)", ((i, d) for i, d in enumerate(docs)))
    con.commit()
    return con


def fts_all(con, text):
    match = " OR ".join(text.split())
    return [r for (r,) in con.execute("SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs)", (match,))]


def fts_top(con, text):
    match = " OR ".join(text.split())
    return [r for (r,) in con.execute(
        f"SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT {K}", (match,))]


def rrf(*ranked):
    scores = {}
    for ranking in ranked:
        for pos, key in enumerate(ranking):
            scores[key] = scores.get(key, 0.0) + 1.0 / (RRF_K0 + 1 + pos)
    return sorted(scores, key=lambda key: (-scores[key], key))[:K]


def run_probe(work):
    """The probe's figures, {measure: (p50_us, p99_us)}, or None without it."""
    exe = tool("text_index_probe")
    if exe is None:
        return None
    out = subprocess.run([exe, DATA, work, str(QUERIES)], check=True, capture_output=True, text=True).stdout
    figures = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[0] == "measure":
            figures[parts[1]] = (float(parts[2]), float(parts[3]))
    return figures


def main():
    docs, queries = load_corpus()
    rng = random.Random(37)
    vectors = [[rng.uniform(-1.0, 1.0) for _ in range(DIM)] for _ in range(len(docs))]
    qvec = {n: [[rng.uniform(-1.0, 1.0) for _ in range(DIM)] for _ in queries[n]] for n in LENGTHS}

    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TEXT_TMP")) as tmp:
        db = None
        if SIMILAR_QUERIES > 0:
            t0 = time.perf_counter()
            db = load_zelkor(os.path.join(tmp, "db"), docs, vectors)
            print(f"zelkor: {len(docs)} objects written and indexed in {time.perf_counter() - t0:.0f} s", flush=True)
        t0 = time.perf_counter()
        con = load_fts(os.path.join(tmp, "peer.sqlite"), docs)
        hnsw = hnswlib.Index(space="cosine", dim=DIM)
        if db is not None:
            hnsw.init_index(max_elements=len(docs), ef_construction=200, M=16)
            hnsw.add_items(np.asarray(vectors, dtype=np.float32), np.arange(len(docs)))
            hnsw.set_ef(2 * HNSW_K)
        print(f"peers: FTS5 and hnswlib loaded in {time.perf_counter() - t0:.0f} s", flush=True)

        def z_text(a):
            db.find_similar("bench", text=a[0], fusion="text_only", k=K)

        def z_rrf(a):
            db.find_similar("bench", text=a[0], vector=a[1], k=K)

        def p_text(a):
            fts_all(con, a[0])[:K]

        def p_rrf(a):
            labels, _ = hnsw.knn_query(np.asarray([a[1]], dtype=np.float32), k=HNSW_K)
            rrf(fts_all(con, a[0]), [int(x) for x in labels[0]])

        def p_all(a):
            fts_all(con, a[0])

        def p_top(a):
            fts_top(con, a[0])

        figures = {}  # measure -> {"zelkor"/"peer": [(p50, p99) per rep]}

        def record(measure, who, pair):
            figures.setdefault(measure, {}).setdefault(who, []).append(pair)

        for rep in range(REPS):
            for n in LENGTHS if db is not None else ():
                sim = list(zip(queries[n], qvec[n]))[:SIMILAR_QUERIES]
                for name, zf, pf in (("text_only", z_text, p_text), ("rrf", z_rrf, p_rrf)):
                    record(f"{name}_{n}", "zelkor", timed(zf, sim))
                    record(f"{name}_{n}", "peer", timed(pf, sim))
                print(f"rep {rep + 1}: find_similar {n}-word queries done", flush=True)
            probe = run_probe(os.path.join(tmp, "probe"))
            if probe is not None:
                for measure, (p50, p99) in probe.items():
                    record(measure, "zelkor", (p50 / 1000.0, p99 / 1000.0))
            for n in LENGTHS:
                every = timed(p_all, [(q,) for q in queries[n][:QUERIES]])
                top = timed(p_top, [(q,) for q in queries[n][:QUERIES]])
                # A scan read to its end returns what the full search does,
                # its first 10 what the best 10 do: the same peer figures.
                for measure, pair in ((f"search_{n}", every), (f"search_top10_{n}", top),
                                      (f"scan_all_{n}", every), (f"scan_top10_{n}", top)):
                    record(measure, "peer", pair)
            print(f"rep {rep + 1}: probe and FTS5 searches done", flush=True)
        con.close()
        del db
        gc.collect()

    def med(pairs, i):
        return statistics.median(p[i] for p in pairs)

    print(f"\nsummary (ms; median over {REPS} alternating repetitions; {len(docs)} objects; "
          f"find_similar over {min(SIMILAR_QUERIES, QUERIES)} and search over {QUERIES} queries per length; "
          "ratio = peer / zelkor, above 1 zelkor is faster)")
    peers = {"text_only": "fts5_top10", "rrf": "fts5+hnswlib_rrf60", "search": "fts5_all",
             "search_top10": "fts5_limit10", "scan_all": "fts5_all", "scan_top10": "fts5_limit10"}
    for measure in sorted(figures, key=lambda m: (m.split("_")[0] != "text", m)):
        kind = measure.rsplit("_", 1)[0]
        if kind not in peers:
            continue
        z = figures[measure].get("zelkor")
        p = figures[measure]["peer"]
        for i, stat in enumerate(("p50", "p99")):
            if z is None:
                print(f"{measure:<12} {stat} zelkor=n/a (no text_index_probe)  {peers[kind]}={med(p, i):.3f}")
                continue
            print(f"{measure:<12} {stat} zelkor={med(z, i):.3f}  {peers[kind]}={med(p, i):.3f}  "
                  f"ratio={med(p, i) / med(z, i):.3g}")
    if "load" in figures:
        z = figures["load"]["zelkor"]
        print(f"load         p50 ms zelkor={med(z, 0):.1f}  (one-segment checkpoint of {len(docs)} documents)")
    # Reader-open lines, in microseconds: each against the one-segment case
    # of its kind.
    for kind in ("open_per_search", "open_kept"):
        base = figures.get(f"{kind}_1", {}).get("zelkor")
        for segs in (1, 8, 64):
            z = figures.get(f"{kind}_{segs}", {}).get("zelkor")
            if z is None or base is None:
                continue
            one = med(base, 0)
            ratio = f"{med(z, 0) / one:.2f}" if one > 0 else "n/a"
            print(f"{kind}_{segs:<3} p50 us zelkor={med(z, 0) * 1000:.3f}  one_segment={one * 1000:.3f}  "
                  f"ratio_to_one={ratio}")


if __name__ == "__main__":
    main()
