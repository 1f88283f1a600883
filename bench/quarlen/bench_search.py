"""Boolean search benchmark: zelkor's text engine against Lucene, Xapian and
SQLite FTS5 on the same files, the engines taking turns.

bench_search (C++) writes the corpus and queries once into the work folder
(100,000 documents of 100 Zipf tokens over 50,000 words; 1,000 queries of 1,
2 and 4 terms) and serves zelkor and, when built with it, Xapian; the Lucene
harness (bench/quarlen/lucene) serves Lucene; FTS5 runs here through
Python's sqlite3 (a contentless table; bm25, whose k1 1.2 and b 0.75 are
fixed; unicode61 splits and lowercases this corpus as "default" does). Each repetition every engine
in turn indexes the corpus afresh and runs every query once; figures are
medians over the repetitions (at least 5).

One summary line per measure: zelkor's figure, each peer's figure and
zelkor's ratio to it, where a ratio above 1 means zelkor is ahead (faster,
or smaller). Then WAND against zelkor's own exhaustive union, and the top-10
overlap of zelkor with each peer (a sanity figure: scores differ slightly
between engines, so ties at rank 10 fall differently), as the mean share of
the larger top 10 that both return, over the queries where either finds
anything.

  python3 bench/quarlen/bench_search.py [--engines zelkor,lucene,xapian,fts5]
      [--reps 5] [--work DIR]

The build folder is ZELKOR_BENCH_BUILD (bench/run sets it), default
build/bench. Raw figures go to WORK/results.json.
"""
import argparse
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import time

KINDS = [f"{op} {n}" for op in ("OR", "AND") for n in (1, 2, 4)]
QUERIES = 1000
# Line of the first query of each length in queries.txt, over QUERIES.
LENGTH_BLOCK = {"1": 0, "2": 1, "4": 2}


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(p * len(s)))]


class Server:
    """An engine in another process: one command a line, one JSON reply."""

    def __init__(self, name, argv):
        self.name = name
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"{self.name} stopped on '{command}' (exit {self.proc.wait()})")
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


class Fts5:
    """SQLite FTS5 in this process: a contentless table loaded in one
    transaction, otherwise SQLite's defaults."""

    name = "fts5"

    def __init__(self, work):
        self.path = os.path.join(work, "fts5.db")
        self.docs = open(os.path.join(work, "corpus.txt")).read().splitlines()
        self.queries = open(os.path.join(work, "queries.txt")).read().splitlines()
        self.db = None

    def close(self):
        if self.db is not None:
            self.db.close()
            self.db = None

    def ask(self, command):
        if command == "index":
            self.close()
            if os.path.exists(self.path):
                os.remove(self.path)
            t0 = time.perf_counter()
            db = sqlite3.connect(self.path)
            # Contentless: the index alone, as the other engines keep no text.
            # Positions stay (detail=full): without them bm25 loses the term
            # frequencies.
            db.execute("CREATE VIRTUAL TABLE docs USING fts5(body, content='')")
            with db:
                db.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)",
                               ((i + 1, d) for i, d in enumerate(self.docs)))
            db.close()
            secs = time.perf_counter() - t0
            return {"docs_per_sec": len(self.docs) / secs, "bytes_per_doc": os.path.getsize(self.path) / len(self.docs)}
        if command == "search":
            self.close()
            self.db = sqlite3.connect(self.path)
            out = {}
            for kind in KINDS:
                op, n = kind.split()
                first = LENGTH_BLOCK[n] * QUERIES
                lines = self.queries[first:first + QUERIES]
                lat = []
                for line in lines:
                    t0 = time.perf_counter()
                    hits = self.top10(line, op)
                    lat.append((time.perf_counter() - t0) * 1e6)
                    assert len(hits) <= 10
                out[kind] = [percentile(lat, 0.50), percentile(lat, 0.99)]
            return out
        if command.startswith("top10 "):
            if self.db is None:
                self.db = sqlite3.connect(self.path)
            with open(command[6:], "w") as f:
                for op in ("OR", "AND"):
                    for line in self.queries:
                        f.write(" ".join(str(d) for d in self.top10(line, op)) + "\n")
            return {}
        raise ValueError(command)

    def top10(self, line, op):
        expr = f" {op} ".join(line.split())
        rows = self.db.execute("SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT 10", (expr,)).fetchall()
        return [r[0] - 1 for r in rows]


def start_engines(names, build, work):
    exe = os.path.join(build, "bench", "quarlen", "bench_search")
    engines = []
    for name in names:
        if name == "zelkor":
            engines.append(Server(name, [exe, work, "zelkor"]))
        elif name == "xapian":
            if subprocess.run([exe, work, "xapian"], stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 3:
                print("xapian: not built in (bench/install-peers installs libxapian-dev)", file=sys.stderr)
                continue
            engines.append(Server(name, [exe, work, "xapian"]))
        elif name == "lucene":
            conf = os.path.join(build, "bench", "quarlen", "bench_search_lucene.txt")
            if not os.path.exists(conf):
                print("lucene: harness not built (bench/install-peers installs a JDK and liblucene8-java)",
                      file=sys.stderr)
                continue
            java, classpath = open(conf).read().split("\n")[:2]
            engines.append(Server(name, [java, "-cp", classpath, "LuceneSearchBench", work]))
        elif name == "fts5":
            engines.append(Fts5(work))
        else:
            raise SystemExit(f"unknown engine {name}")
    return engines


def overlap(work, a, b):
    """Per query kind: the mean share of the larger top 10 that both engines
    return, over the queries where either finds something, and their count."""
    la = open(os.path.join(work, f"top10-{a}.txt")).read().split("\n")
    lb = open(os.path.join(work, f"top10-{b}.txt")).read().split("\n")
    out = {}
    for kind in KINDS:
        op, n = kind.split()
        first = (0 if op == "OR" else 3 * QUERIES) + LENGTH_BLOCK[n] * QUERIES
        shares = []
        for i in range(first, first + QUERIES):
            sa, sb = set(la[i].split()), set(lb[i].split())
            if sa or sb:
                shares.append(len(sa & sb) / max(len(sa), len(sb)))
        out[kind] = (statistics.mean(shares) if shares else 1.0, len(shares))
    return out


def line(measure, figures, fmt, higher_is_better):
    z = figures.get("zelkor")
    parts = [f"zelkor {fmt.format(z)}"] if z is not None else []
    for name, value in figures.items():
        if name == "zelkor":
            continue
        part = f"{name} {fmt.format(value)}"
        if z:
            ratio = z / value if higher_is_better else value / z
            part += f" (x{ratio:.2f})"
        parts.append(part)
    print(f"{measure}: " + " | ".join(parts), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--engines", default="zelkor,lucene,xapian,fts5")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--work", default="bench-search-data")
    args = ap.parse_args()
    build = os.environ.get("ZELKOR_BENCH_BUILD", "build/bench")
    work = os.path.abspath(args.work)
    exe = os.path.join(build, "bench", "quarlen", "bench_search")
    subprocess.run([exe, work, "generate"], check=True)

    engines = start_engines(args.engines.split(","), build, work)
    runs = {e.name: {"index": [], "search": []} for e in engines}
    wand = []
    try:
        for rep in range(args.reps):
            for e in engines:
                runs[e.name]["index"].append(e.ask("index"))
                runs[e.name]["search"].append(e.ask("search"))
                if e.name == "zelkor":
                    wand.append(e.ask("wand"))
            print(f"repetition {rep + 1}/{args.reps} done", file=sys.stderr, flush=True)
        for e in engines:
            e.ask(f"top10 {os.path.join(work, 'top10-' + e.name + '.txt')}")
    finally:
        for e in engines:
            e.close()
    with open(os.path.join(work, "results.json"), "w") as f:
        json.dump({"runs": runs, "wand": wand}, f, indent=1)

    def med(name, part, key, i=None):
        vals = [r[key] if i is None else r[key][i] for r in runs[name][part]]
        return statistics.median(vals)

    print("ratio x = zelkor ahead by that factor (above 1: zelkor faster or smaller); medians of "
          f"{args.reps} repetitions")
    line("indexing docs/s", {n: med(n, "index", "docs_per_sec") for n in runs}, "{:.0f}", True)
    line("index bytes/doc", {n: med(n, "index", "bytes_per_doc") for n in runs}, "{:.1f}", False)
    for kind in KINDS:
        for i, p in enumerate(("p50", "p99")):
            line(f"top-10 {kind} terms {p} us", {n: med(n, "search", kind, i) for n in runs}, "{:.1f}", False)
    if wand:
        for n in ("2", "4"):
            same, close = wand[0][n][0], wand[0][n][3]
            speedup = statistics.median(w[n][2] for w in wand) / statistics.median(w[n][1] for w in wand)
            print(f"WAND vs exhaustive union, OR {n} terms: identical top-10 sets {same}/{QUERIES} "
                  f"(the same scores up to f32 rounding: {close}/{QUERIES}), speed-up {speedup:.2f}x")
    if "zelkor" in runs:
        for peer in runs:
            if peer == "zelkor":
                continue
            o = overlap(work, "zelkor", peer)
            print(f"top-10 overlap zelkor/{peer} (shared share, queries with hits): " +
                  ", ".join(f"{k} {o[k][0]:.3f} ({o[k][1]})" for k in KINDS))


if __name__ == "__main__":
    main()
