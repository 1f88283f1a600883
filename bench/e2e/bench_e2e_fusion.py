"""Every fusion mode of find_similar, weighted included, against SQLite.

The kernel's weighted fusion (wv·cosine + wt·BM25) cannot be chosen from
Python, so bench_e2e_fusion (C++) runs zelkor's side: a store opened with
its indexes as the Python class opens it, the objects of bench_e2e_peers.py's
corpus remembered one by one, then the 200 text and vector queries, top 10,
in each mode: text_only, vector_only, rrf and weighted. In the same run
SQLite FTS5 + sqlite-vec answers the same queries, the weighted fusion
glued in Python from each list's best 100 (FTS5's bm25 negated, 1 - the
cosine distance), as the peers benchmark glues rrf.

The text_common and rrf_common modes ask text_only and rrf with the word
that most nearly 80% of the objects hold as every query's text (the
vectors as before). Beside SQLite, FTS5's best 100 and numpy's exact best
100 by cosine glued with rrf in Python ("fts5+numpy") answer rrf and
rrf_common: the search a user would write by hand without a vector index.

The spread shapes ("spread128", "spread384") are a second corpus: 100
unit centres, each vector one of them plus N(0, 0.08) per component,
normalized, the query vectors drawn the same way; texts of one to three
sentences from a 20,000-word Zipf vocabulary. On them text_only,
vector_only and rrf run beside numpy's exact search (`vecs @ q`,
argpartition, argsort of the ten) and the FTS5 + numpy glue, and the bytes
of vector codes each search read are reported against one pass over the
codes (n x dim bytes).

Sizes 10,000, 30,000 and 100,000 (ZELKOR_BENCH_SIZES=a,b,... any list);
shapes "clusters" (the first corpus), "spread128" and "spread384"
(ZELKOR_FUSION_SHAPES=a,b,... any of them; a quick run:
ZELKOR_BENCH_SIZES=10000 ZELKOR_FUSION_SHAPES=spread128). The searches of
zelkor run on one core (bench_e2e_fusion holds its threads to one), numpy
on one OpenBLAS thread.
Summary lines: per mode and size each store's p50 and p99 with zelkor's
ratio (above 1: zelkor is faster), zelkor's p50 of every mode side by side,
rrf's p50 and p99 over the sum of the text_only and vector_only p50 (the
cost of fusing beyond its halves), the positions each half had read when
rrf closed, recall@10 of vector_only, the code bytes per search, and how
each p50 grows from the smallest size to the largest. Lines of a spread
shape name it after "fusion".
"""
import os

# numpy's products on one thread, as zelkor's searches on one core; set
# before numpy loads OpenBLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_e2e_peers as e2e  # noqa: E402
from bench_e2e_peers import np  # noqa: E402

WV, WT = 1.0, 0.1
MODES = ("text", "vector", "rrf", "weighted", "text_common", "rrf_common")
SPREAD_MODES = ("text", "vector", "rrf")
DEPTH = 100  # each glued list's cut
COMMON_SHARE = 0.8  # of the objects holding the common word
SHAPES = ("clusters", "spread128", "spread384")
SPREAD_VOCAB = 20_000
SPREAD_NOISE = 0.08  # per component, around a unit centre


def program():
    build = os.environ.get("ZELKOR_BENCH_BUILD", "build/bench")
    return os.path.join(build, "bench", "e2e", "bench_e2e_fusion")


def sizes():
    if os.environ.get("ZELKOR_BENCH_SIZES"):
        return [int(s) for s in os.environ["ZELKOR_BENCH_SIZES"].split(",")]
    return [10_000, 30_000, 100_000]


def shapes():
    if os.environ.get("ZELKOR_FUSION_SHAPES"):
        asked = os.environ["ZELKOR_FUSION_SHAPES"].split(",")
        unknown = [s for s in asked if s not in SHAPES]
        if unknown:
            sys.exit(f"unknown shapes {unknown}; known: {', '.join(SHAPES)}")
        return asked
    return list(SHAPES)


class SpreadCorpus:
    """Vectors spread around 100 unit centres, short Zipf texts; the
    largest size's objects, smaller sizes take a prefix."""

    def __init__(self, n, dim, seed=17):
        rng = np.random.default_rng(seed)
        self.dim = dim
        ranks = np.arange(1, SPREAD_VOCAB + 1, dtype=np.float64)
        p = ranks ** -e2e.ZIPF_S
        p /= p.sum()
        # One to three sentences of 6 to 16 words.
        lengths = rng.integers(6, 17, (n, 3)) * (np.arange(3) < rng.integers(1, 4, n)[:, None])
        words = rng.choice(SPREAD_VOCAB, size=int(lengths.sum()), p=p)
        self.texts = []
        at = 0
        for row in lengths:
            sentences = []
            for length in row[row > 0]:
                sentences.append(" ".join(f"w{w}" for w in words[at:at + length]) + ".")
                at += length
            self.texts.append(" ".join(sentences))
        self.types = [e2e.TYPES[t] for t in rng.integers(0, len(e2e.TYPES), n)]
        self.centres = rng.standard_normal((e2e.CLUSTERS, dim))
        self.centres /= np.linalg.norm(self.centres, axis=1, keepdims=True)
        self.vectors = self._draw(rng, n)

    def _draw(self, rng, n):
        v = self.centres[rng.integers(0, e2e.CLUSTERS, n)] + rng.standard_normal((n, self.dim)) * SPREAD_NOISE
        return (v / np.linalg.norm(v, axis=1, keepdims=True)).astype(np.float32)

    def queries(self, seed=19):
        rng = np.random.default_rng(seed)
        # Words of middling frequency, as the first corpus' queries.
        text = [" ".join(f"w{w}" for w in rng.integers(20, 2000, rng.integers(2, 4))) for _ in range(e2e.QUERIES)]
        return text, self._draw(rng, e2e.QUERIES)


class NumpyExact:
    """numpy's exact top 10 by cosine over normalized float32 rows."""

    def __init__(self, n, corpus):
        v = corpus.vectors[:n]
        self.vectors = np.ascontiguousarray(v / np.linalg.norm(v, axis=1, keepdims=True), dtype=np.float32)

    def vector(self, q):
        scores = self.vectors @ (q[1] / np.linalg.norm(q[1]))
        top = np.argpartition(-scores, e2e.K)[:e2e.K]
        return top[np.argsort(-scores[top], kind="stable")].tolist()


def common_word(texts):
    """The word whose share of the texts holding it lies nearest COMMON_SHARE."""
    candidates = [f"w{i}" for i in range(200)]
    held = dict.fromkeys(candidates, 0)
    for t in texts:
        for w in set(t.split()):
            if w in held:
                held[w] += 1
    word = min(candidates, key=lambda w: abs(held[w] / len(texts) - COMMON_SHARE))
    return word, held[word] / len(texts)


def write_corpus(root, corpus, qs, common):
    with open(os.path.join(root, "types"), "w") as f:
        f.writelines(t + "\n" for t in corpus.types)
    with open(os.path.join(root, "texts"), "w") as f:
        f.writelines(t + "\n" for t in corpus.texts)
    with open(os.path.join(root, "queries"), "w") as f:
        f.writelines(t + "\n" for t in qs[0])
    with open(os.path.join(root, "common"), "w") as f:
        f.write(common + "\n")
    corpus.vectors.astype("<f4").tofile(os.path.join(root, "vectors"))
    qs[1].astype("<f4").tofile(os.path.join(root, "query_vectors"))


def zelkor(root, n, truths, dim=e2e.DIM, modes=None):
    env = dict(os.environ, ZELKOR_FUSION_MODES=",".join(modes)) if modes else None
    out = subprocess.run([program(), root, str(n), repr(WV), repr(WT), str(dim)], check=True, capture_output=True,
                         text=True, env=env).stdout
    results, ids = {}, {m: [] for m in MODES}
    for line in out.splitlines():
        kind, mode, *rest = line.split()
        if kind == "times":
            results[("zelkor", mode)] = [float(x) for x in rest]
        elif kind == "depth":
            results[("zelkor", f"depth {mode}")] = [(int(v), int(t)) for v, t in zip(rest[::2], rest[1::2])]
        elif kind == "codes":
            results[("zelkor", f"codes {mode}")] = [int(b) for b in rest]
        elif kind == "ids":
            ids[mode].append([int(x) for x in rest])
    hit = sum(len(set(r) & t) for r, t in zip(ids["vector"], truths))
    results[("zelkor", "recall")] = hit / (e2e.K * len(truths))
    return results


class Sqlite(e2e.Sqlite):
    modes = ("text", "vector", "rrf", "weighted")
    names = dict(e2e.Sqlite.names, weighted="fts5+sqlite-vec")

    def weighted(self, q):
        words = " OR ".join(q[0].split())
        score = {}
        for i, s in self.con.execute(
                "SELECT rowid - 1, -bm25(fts) FROM fts WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT ?", (words, DEPTH)):
            score[i] = WT * s
        for i, d in self.con.execute(
                "SELECT rowid - 1, distance FROM vecs WHERE embedding MATCH ? AND k = ? ORDER BY distance",
                (q[1].tobytes(), DEPTH)):
            score[i] = score.get(i, 0.0) + WV * (1.0 - d)
        return sorted(score, key=lambda i: (-score[i], i))[:e2e.K]


class NumpyGlue:
    """FTS5's best 100 and numpy's exact best 100 by cosine, glued with rrf
    as Sqlite.rrf glues them."""

    def __init__(self, n, corpus, common):
        self.common = common
        self.con = sqlite3.connect(":memory:")
        self.con.execute("CREATE VIRTUAL TABLE fts USING fts5(body)")
        self.con.executemany("INSERT INTO fts(rowid, body) VALUES(?, ?)",
                             ((i + 1, corpus.texts[i]) for i in range(n)))
        v = corpus.vectors[:n]
        self.vectors = v / np.linalg.norm(v, axis=1, keepdims=True)

    def _text(self, words):
        return [r[0] - 1 for r in self.con.execute(
            "SELECT rowid FROM fts WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT ?", (" OR ".join(words.split()), DEPTH))]

    def _vector(self, v):
        scores = self.vectors @ (v / np.linalg.norm(v))
        top = np.argpartition(-scores, DEPTH)[:DEPTH]
        return top[np.argsort(-scores[top], kind="stable")].tolist()

    def _rrf(self, words, v):
        score = {}
        for hits in (self._text(words), self._vector(v)):
            for rank, i in enumerate(hits):
                score[i] = score.get(i, 0.0) + 1.0 / (rank + 61)
        return sorted(score, key=lambda i: (-score[i], i))[:e2e.K]

    def rrf(self, q):
        return self._rrf(q[0], q[1])

    def rrf_common(self, q):
        return self._rrf(self.common, q[1])


def glued(n, corpus, qs, common, modes=("rrf", "rrf_common")):
    store = NumpyGlue(n, corpus, common)
    queries = list(zip(qs[0], qs[1]))
    return {("fts5+numpy", m): e2e.timed(getattr(store, m), queries)[0] for m in modes}


def exact(n, corpus, qs):
    store = NumpyExact(n, corpus)
    return {("numpy", "vector"): e2e.timed(store.vector, list(zip(qs[0], qs[1])))[0]}


def report_codes(n, dim, results, label="fusion"):
    """The bytes of vector codes per search, against one pass (n x dim)."""
    one_pass = n * dim
    for m in ("vector", "rrf"):
        if ("zelkor", m) not in results:
            continue
        got = results.get(("zelkor", f"codes {m}"))
        if not got:
            print(f"{label} n={n} find_similar {m} code bytes read per search: n/a (one pass {one_pass})", flush=True)
            continue
        p50, top = statistics.median(got), max(got)
        print(f"{label} n={n} find_similar {m} code bytes read per search: p50 {p50:.0f} (x{p50 / one_pass:.3g} "
              f"one pass of {one_pass}), max {top} (x{top / one_pass:.3g})", flush=True)


def report_halves(n, results, label="fusion"):
    """rrf's p50 and p99 over the sum of its halves' p50, and the depth it closed at."""
    z = {m: v for (name, m), v in results.items() if name == "zelkor"}
    for fused, text in (("rrf", "text"), ("rrf_common", "text_common")):
        if fused not in z or text not in z or "vector" not in z:
            continue
        halves = e2e.p50(z[text]) + e2e.p50(z["vector"])
        p50, p99 = e2e.p50(z[fused]), e2e.p99(z[fused])
        print(f"{label} n={n} find_similar {fused} over {text}+vector p50 {halves:.3f} ms: "
              f"p50 {p50:.3f} (x{p50 / halves:.3g}), p99 {p99:.3f} (x{p99 / halves:.3g})", flush=True)
        depth = z.get(f"depth {fused}")
        if depth:
            v, t = [d[0] for d in depth], [d[1] for d in depth]
            print(f"{label} n={n} find_similar {fused} positions read at close ({len(depth)} of {len(z[fused])} "
                  f"closed early): vector p50 {statistics.median(v):g} max {max(v)}, "
                  f"text p50 {statistics.median(t):g} max {max(t)}", flush=True)


def report(n, results, label="fusion"):
    by_mode = {}
    for (name, m), v in results.items():
        if not m.startswith(("depth ", "codes ")):
            by_mode.setdefault(m, {})[name] = v
    for m in MODES:
        row = by_mode.get(m, {})
        if "zelkor" not in row:
            continue
        for stat, f in (("p50", e2e.p50), ("p99", e2e.p99)):
            ours = f(row["zelkor"])
            parts = [f"zelkor {ours:.3f}"]
            parts += [f"{p} {f(v):.3f} ({e2e.ratio_text(ours, f(v), False)})" for p, v in row.items() if p != "zelkor"]
            print(f"{label} n={n} find_similar {m} {stat} ms: " + ", ".join(parts), flush=True)
    modes = ", ".join(f"{m} {e2e.p50(by_mode[m]['zelkor']):.3f}" for m in MODES if "zelkor" in by_mode.get(m, {}))
    weights = f" (weighted wv={WV} wt={WT})" if "weighted" in by_mode else ""
    print(f"{label} n={n} zelkor p50 ms by mode{weights}: {modes}", flush=True)
    if "recall" in by_mode:
        print(f"{label} n={n} recall@10 (vector): zelkor {by_mode['recall']['zelkor']:.3f}", flush=True)


def clusters(sizes_, have_sqlite):
    """The first corpus, in every mode, beside SQLite, numpy's exact search
    and the FTS5 + numpy glue."""
    corpus = e2e.Corpus(max(sizes_))
    qs = corpus.queries()
    common, share = common_word(corpus.texts)
    print(f"# common word {common}: held by {share:.1%} of the objects", flush=True)
    root = tempfile.mkdtemp(prefix="zelkor-fusion-")
    by_size = {}
    try:
        write_corpus(root, corpus, qs, common)
        for n in sizes_:
            truths = e2e.truth(corpus.vectors[:n], qs[1])
            results = zelkor(root, n, truths)
            if have_sqlite:
                results.update(e2e.measure(Sqlite, n, corpus, qs, truths))
            results.update(exact(n, corpus, qs))
            results.update(glued(n, corpus, qs, common))
            by_size[n] = results
            report(n, results)
            report_halves(n, results)
            report_codes(n, e2e.DIM, results)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    report_growth("fusion growth", sizes_, by_size, MODES)


def spread(shape, sizes_):
    """A spread corpus in text_only, vector_only and rrf, beside numpy's
    exact search and the FTS5 + numpy glue."""
    dim = int(shape.removeprefix("spread"))
    label = f"fusion {shape}"
    corpus = SpreadCorpus(max(sizes_), dim)
    qs = corpus.queries()
    root = tempfile.mkdtemp(prefix="zelkor-fusion-")
    by_size = {}
    try:
        # No common-word modes here; the file is written for the program.
        write_corpus(root, corpus, qs, "w0")
        for n in sizes_:
            truths = e2e.truth(corpus.vectors[:n], qs[1])
            results = zelkor(root, n, truths, dim, SPREAD_MODES)
            results.update(exact(n, corpus, qs))
            results.update(glued(n, corpus, qs, "w0", ("rrf",)))
            by_size[n] = results
            report(n, results, label)
            report_halves(n, results, label)
            report_codes(n, dim, results, label)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    report_growth(f"{label} growth", sizes_, by_size, SPREAD_MODES)


def report_growth(label, sizes_, by_size, modes):
    if len(sizes_) < 2:
        return
    first, last = sizes_[0], sizes_[-1]
    for m in modes:
        parts = []
        for (name, measure_), times in by_size[last].items():
            if measure_ == m and (name, m) in by_size[first]:
                a, b = e2e.p50(by_size[first][(name, m)]), e2e.p50(times)
                parts.append(f"{name} x{b / a:.3g} ({a:.3f} -> {b:.3f} ms)")
        parts.sort(key=lambda s: not s.startswith("zelkor "))
        if parts:
            print(f"{label} find_similar {m} p50 n={first}->{last}: " + ", ".join(parts), flush=True)


def main():
    sizes_ = sizes()
    shapes_ = shapes()
    if not os.path.exists(program()):
        print(f"# bench_e2e_fusion skipped: {program()} not built", flush=True)
        return
    for shape in shapes_:
        if shape == "clusters":
            clusters(sizes_, _sqlite_imports())
        else:
            spread(shape, sizes_)


def _sqlite_imports():
    try:
        __import__("sqlite_vec")
        return True
    except Exception as e:
        print(f"# sqlite skipped: {e.__class__.__name__}: {e}", flush=True)
        return False


if __name__ == "__main__":
    main()
