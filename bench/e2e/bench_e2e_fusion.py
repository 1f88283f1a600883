"""Every fusion mode of find_similar, weighted included, against SQLite.

The kernel's weighted fusion (wv·cosine + wt·BM25) cannot be chosen from
Python, so bench_e2e_fusion (C++) runs zelkor's side: a store opened with
its indexes as the Python class opens it, the objects of bench_e2e_peers.py's
corpus remembered one by one, then the 200 text and vector queries, top 10,
in each mode: text_only, vector_only, rrf and weighted. In the same run
SQLite FTS5 + sqlite-vec answers the same queries, the weighted fusion
glued in Python from each list's best 100 (FTS5's bm25 negated, 1 - the
cosine distance), as the peers benchmark glues rrf.

Sizes as in bench_e2e_peers.py (ZELKOR_BENCH_SMALL, ZELKOR_BENCH_SIZES).
Summary lines: per mode and size each store's p50 and p99 with zelkor's
ratio (above 1: zelkor is faster), zelkor's p50 of every mode side by side,
recall@10 of vector_only, and how each p50 grows from the smallest size to
the largest.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_e2e_peers as e2e  # noqa: E402

WV, WT = 1.0, 0.1
MODES = ("text", "vector", "rrf", "weighted")
DEPTH = 100  # each glued list's cut


def program():
    build = os.environ.get("ZELKOR_BENCH_BUILD", "build/bench")
    return os.path.join(build, "bench", "e2e", "bench_e2e_fusion")


def write_corpus(root, corpus, qs):
    with open(os.path.join(root, "types"), "w") as f:
        f.writelines(t + "\n" for t in corpus.types)
    with open(os.path.join(root, "texts"), "w") as f:
        f.writelines(t + "\n" for t in corpus.texts)
    with open(os.path.join(root, "queries"), "w") as f:
        f.writelines(t + "\n" for t in qs[0])
    corpus.vectors.astype("<f4").tofile(os.path.join(root, "vectors"))
    qs[1].astype("<f4").tofile(os.path.join(root, "query_vectors"))


def zelkor(root, n, truths):
    out = subprocess.run([program(), root, str(n), repr(WV), repr(WT)], check=True, capture_output=True,
                         text=True).stdout
    results, ids = {}, {m: [] for m in MODES}
    for line in out.splitlines():
        kind, mode, *rest = line.split()
        if kind == "times":
            results[("zelkor", mode)] = [float(x) for x in rest]
        elif kind == "ids":
            ids[mode].append([int(x) for x in rest])
    hit = sum(len(set(r) & t) for r, t in zip(ids["vector"], truths))
    results[("zelkor", "recall")] = hit / (e2e.K * len(truths))
    return results


class Sqlite(e2e.Sqlite):
    modes = MODES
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


def report(n, results):
    by_mode = {}
    for (name, m), v in results.items():
        by_mode.setdefault(m, {})[name] = v
    for m in MODES:
        row = by_mode.get(m, {})
        if "zelkor" not in row:
            continue
        for stat, f in (("p50", e2e.p50), ("p99", e2e.p99)):
            ours = f(row["zelkor"])
            parts = [f"zelkor {ours:.3f}"]
            parts += [f"{p} {f(v):.3f} ({e2e.ratio_text(ours, f(v), False)})" for p, v in row.items() if p != "zelkor"]
            print(f"fusion n={n} find_similar {m} {stat} ms: " + ", ".join(parts), flush=True)
    modes = ", ".join(f"{m} {e2e.p50(by_mode[m]['zelkor']):.3f}" for m in MODES if "zelkor" in by_mode.get(m, {}))
    print(f"fusion n={n} zelkor p50 ms by mode (weighted wv={WV} wt={WT}): {modes}", flush=True)
    if "recall" in by_mode:
        print(f"fusion n={n} recall@10 (vector): zelkor {by_mode['recall']['zelkor']:.3f}", flush=True)


def main():
    sizes = e2e.bench_sizes()
    if not os.path.exists(program()):
        print(f"# bench_e2e_fusion skipped: {program()} not built", flush=True)
        return
    corpus = e2e.Corpus(max(sizes))
    qs = corpus.queries()
    have_sqlite = _sqlite_imports()
    root = tempfile.mkdtemp(prefix="zelkor-fusion-")
    by_size = {}
    try:
        write_corpus(root, corpus, qs)
        for n in sizes:
            truths = e2e.truth(corpus.vectors[:n], qs[1])
            results = zelkor(root, n, truths)
            if have_sqlite:
                results.update(e2e.measure(Sqlite, n, corpus, qs, truths))
            by_size[n] = results
            report(n, results)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if len(sizes) > 1:
        first, last = sizes[0], sizes[-1]
        for m in MODES:
            parts = []
            for (name, measure_), times in by_size[last].items():
                if measure_ == m and (name, m) in by_size[first]:
                    a, b = e2e.p50(by_size[first][(name, m)]), e2e.p50(times)
                    parts.append(f"{name} x{b / a:.3g} ({a:.3f} -> {b:.3f} ms)")
            parts.sort(key=lambda s: not s.startswith("zelkor "))
            if parts:
                print(f"fusion growth find_similar {m} p50 n={first}->{last}: " + ", ".join(parts), flush=True)


def _sqlite_imports():
    try:
        __import__("sqlite_vec")
        return True
    except Exception as e:
        print(f"# sqlite skipped: {e.__class__.__name__}: {e}", flush=True)
        return False


if __name__ == "__main__":
    main()
