"""SCORE BM25 statements of two builds side by side, quiet and beside a writer.

ZELKOR_AB_BUILDS=A,B: the python directories of two builds (A the one to
compare with, for instance a build of the commit before a change). Build A
makes one store of n Doc objects (bench_e2e_statements.py's corpus; n from
ZELKOR_BENCH_SIZES, default 100,000) and releases it, which saves its
indexes' checkpoint; each build opens a copy of its own in a process of its
own, releases and reopens it once (so that it answers from a checkpoint it
wrote itself), waits until its indexes have no lag and the process is idle, and
answers a warming round. The two then answer statement by statement in
turn, one waiting while the other runs, so that both meet the same pace of
a shared machine (bench_e2e_ab.py says why that matters), and the measures
take turns as well.

Statements, each with one of RARE words in turn (ZELKOR_BENCH_QUERIES of
each, 200 by default):
- bm25 rare: MATCH Doc SIMILAR TO "<a word 3 objects hold>" SCORE BM25
  LIMIT 10 RETURN *;
- bm25 common: the same with one of the corpus's most frequent words;
- bm25 nomatch: the same with a word no object holds;
- bm25 where: MATCH Doc WHERE f == 1 SIMILAR TO "<rare word>" SCORE BM25
  LIMIT 10 RETURN *, a WHERE that removes every object holding the word;
- find_similar rare: find_similar(text=<the rare word>, k=10,
  fusion="text_only"), the search the statement's ranking is, for what the
  statement adds to it (beside the writer: its wait for the indexes).

Two phases: quiet, then beside a writer (a thread of each build's process
rewrites random objects with their own text, one remember after another,
through both builds' turns).

One summary line per statement and phase: each build's median and 90th
percentile wall ms, B's median as a multiple of A's, and (quiet only)
whether both gave the same rows.
"""
import gc
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_e2e_ab import wait_until_idle  # noqa: E402

SUBJECT = "bench"
PHASES = ("quiet", "writer")


MEASURES = ("bm25 rare", "bm25 common", "bm25 nomatch", "bm25 where", "find_similar rare")


def query_count():
    return int(os.environ.get("ZELKOR_BENCH_QUERIES", "200"))


def statements(corpus):
    """{measure: [statement, ...]}, one per query."""
    count = query_count()
    common = [f"w{w}" for w in range(1, 21)]
    rare = corpus.rare
    return {
        "bm25 rare": [f'MATCH Doc SIMILAR TO "{rare[q % len(rare)]}" SCORE BM25 LIMIT 10 RETURN *'
                      for q in range(count)],
        "bm25 common": [f'MATCH Doc SIMILAR TO "{common[q % len(common)]}" SCORE BM25 LIMIT 10 RETURN *'
                        for q in range(count)],
        "bm25 nomatch": [f'MATCH Doc SIMILAR TO "nosuchword{q % 20}" SCORE BM25 LIMIT 10 RETURN *'
                         for q in range(count)],
        "bm25 where": [f'MATCH Doc WHERE f == 1 SIMILAR TO "{rare[q % len(rare)]}" SCORE BM25 LIMIT 10 RETURN *'
                       for q in range(count)],
        "find_similar rare": [rare[q % len(rare)] for q in range(count)],
    }


def answer(db, measure, asked):
    """The rows of one statement, or the hits of one search."""
    if measure.startswith("find_similar"):
        return db.find_similar(SUBJECT, text=asked, k=10, fusion="text_only")
    return db.zelkor(asked, SUBJECT)


def make(path, n):
    """Build A's store of n objects, released (its checkpoint saved)."""
    import bench_e2e_statements as st

    corpus = st.Corpus(n)
    db = st.e2e._zelkor.zelkor(path)
    for i in range(n):
        db.remember(SUBJECT, "Doc", {"body": corpus.texts[i], "i": i, **corpus.props[i]})
    caught_up(db, corpus)
    del db


def caught_up(db, corpus):
    """Until the store's indexes have no lag."""
    while db.find_similar(SUBJECT, text=corpus.rare[0], k=1, fusion="text_only")[0]["index_lag_ms"]:
        time.sleep(0.05)


def serve(root, kept, n):
    """One build (ZELKOR_MODULE_DIR) answering the parent, a JSON line each
    way: {"warm": 1} runs every statement untimed; {"writer": bool} starts
    or stops the writer; {"measure", "i", "keep"} times statement i."""
    import bench_e2e_statements as st

    corpus = st.Corpus(n)
    asked = statements(corpus)
    for name in ("db", "db.ckpt"):
        shutil.copytree(os.path.join(kept, name), os.path.join(root, name))
    path = os.path.join(root, "db")
    # A build refuses a checkpoint of another build's layout and replays the
    # journal, which leaves its text index in many small segments: open and
    # release once, so that each build answers from a checkpoint of its own.
    db = st.e2e._zelkor.zelkor(path)
    caught_up(db, corpus)
    del db
    gc.collect()
    db = st.e2e._zelkor.zelkor(path)
    by_koid = {row["koid"]: row["properties"] for row in db.zelkor("MATCH Doc RETURN *", SUBJECT)}
    koids = sorted(by_koid)
    caught_up(db, corpus)
    wait_until_idle()
    stop = threading.Event()
    writer = None

    def write():
        rng = random.Random(7)
        while not stop.is_set():
            koid = koids[rng.randrange(len(koids))]
            db.remember(SUBJECT, "Doc", by_koid[koid], koid=koid)

    print(json.dumps({"ready": len(koids)}), flush=True)
    for line in sys.stdin:
        ask = json.loads(line)
        if "warm" in ask:
            for measure, each in asked.items():
                for s in each:
                    answer(db, measure, s)
            print("{}", flush=True)
        elif "writer" in ask:
            if ask["writer"] and writer is None:
                stop.clear()
                writer = threading.Thread(target=write)
                writer.start()
            elif not ask["writer"] and writer is not None:
                stop.set()
                writer.join()
                writer = None
            print("{}", flush=True)
        else:
            t = time.perf_counter()
            rows = answer(db, ask["measure"], asked[ask["measure"]][ask["i"]])
            out = {"wall": (time.perf_counter() - t) * 1000.0}
            if ask["keep"]:
                objects = [(r.get("ko", r), r["score"]) for r in rows]
                out["rows"] = [[o["koid"], score, o["version"]] for o, score in objects]
            print(json.dumps(out), flush=True)
    del db


class Build:
    def __init__(self, directory, root, kept, n):
        env = dict(os.environ, ZELKOR_MODULE_DIR=directory)
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", root, kept, str(n)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.wall = {}
        self.rows = {}

    def ask(self, request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        return self.answer()

    def answer(self):
        line = self.proc.stdout.readline()
        if not line:
            sys.exit(f"a build's process ended: {self.proc.wait()}")
        return json.loads(line)

    def timed(self, phase, measure, i):
        out = self.ask({"measure": measure, "i": i, "keep": phase == "quiet"})
        self.wall.setdefault((phase, measure), []).append(out["wall"])
        self.rows.setdefault((phase, measure), []).append(out.get("rows"))

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def p90(xs):
    return statistics.quantiles(xs, n=10, method="inclusive")[8]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--make":
        make(sys.argv[2], int(sys.argv[3]))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        serve(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    dirs = os.environ.get("ZELKOR_AB_BUILDS", "").split(",")
    if len(dirs) != 2 or not all(dirs):
        # bench/run runs every driver: without two builds there is nothing to compare.
        print("# e2e-bm25-ab skipped: set ZELKOR_AB_BUILDS=A,B (two builds' python directories)", flush=True)
        return
    n = int(os.environ.get("ZELKOR_BENCH_SIZES", "100000").split(",")[-1])
    root = tempfile.mkdtemp(prefix="zelkor-bm25-ab-")
    builds = []
    try:
        # ZELKOR_BENCH_STORE=DIR keeps the store made there for the next run.
        kept = os.environ.get("ZELKOR_BENCH_STORE") or os.path.join(root, "kept")
        if not os.path.exists(os.path.join(kept, f"built-{n}")):
            shutil.rmtree(kept, ignore_errors=True)
            os.makedirs(kept)
            t = time.perf_counter()
            subprocess.run([sys.executable, os.path.abspath(__file__), "--make", os.path.join(kept, "db"), str(n)],
                           check=True, env=dict(os.environ, ZELKOR_MODULE_DIR=dirs[0]))
            open(os.path.join(kept, f"built-{n}"), "w").close()
            print(f"# store of n={n} made by A in {time.perf_counter() - t:.0f} s", flush=True)
        for label, directory in zip("AB", dirs):
            os.makedirs(os.path.join(root, label))
            builds.append(Build(directory, os.path.join(root, label), kept, n))
        for b in builds:
            b.answer()  # its ready line
        for b in builds:
            b.ask({"warm": 1})
        measures = MEASURES
        count = query_count()
        load = os.getloadavg()[0]
        for phase in PHASES:
            for b in builds:
                b.ask({"writer": phase == "writer"})
            # The measures in turn too: each meets every stretch of the
            # writer's run (its flushes, merges and the indexes' batches),
            # not one stretch of its own.
            for i in range(count):
                for measure in measures:
                    for b in builds if i % 2 == 0 else builds[::-1]:
                        b.timed(phase, measure, i)
            for b in builds:
                b.ask({"writer": False})
        print(f"# A {dirs[0]}, B {dirs[1]}, n={n}, {count} statements each, load {load:.1f} -> "
              f"{os.getloadavg()[0]:.1f}", flush=True)
        for phase in PHASES:
            for measure in measures:
                (a, b) = (x.wall[(phase, measure)] for x in builds)
                am, bm = statistics.median(a), statistics.median(b)
                line = (f"e2e-bm25-ab n={n} {phase} {measure} ms: A p50 {am:.3f} p90 {p90(a):.3f}, "
                        f"B p50 {bm:.3f} p90 {p90(b):.3f}, B/A p50 x{bm / am:.3f}")
                if phase == "quiet":
                    same = builds[0].rows[(phase, measure)] == builds[1].rows[(phase, measure)]
                    line += ", same rows" if same else ", ROWS DIFFER"
                print(line, flush=True)
    finally:
        for b in builds:
            b.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
