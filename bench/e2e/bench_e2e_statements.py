"""Plain statements of the query language beside SQLite's same queries.

The corpus: objects of the type Doc, each with a body of 8 to 24 words
drawn from a Zipf vocabulary and these integer properties, spread evenly
over the store:

- h50 (indexed) and its unindexed twin u50: 1 for every second object;
- h1 (indexed) and its unindexed twin u1: 1 for one object in 100;
- f (unindexed): 1 for another one in 100.

RARE words are added to the bodies of 3 objects each, none of them with f
1: a rare word matches 3 objects, and under WHERE f == 1 none.

At 10,000, 30,000 and 100,000 objects (ZELKOR_BENCH_SIZES=a,b,... any
list) each system builds its store once per size in a process of its own
(zelkor: one remember per object, then the two property indexes; SQLite:
a table with an SQL index where zelkor has a property index, and FTS5
over the bodies, joined with the table) and times each statement up to
ZELKOR_BENCH_QUERIES times (200 by default), fewer when that takes longer
than SECONDS (never fewer than MIN_RUNS):

- limit: MATCH Doc WHERE p == 1 LIMIT 5 RETURN *, p each of h50, u50,
  h1, u1 (SQLite: SELECT * ... WHERE p = 1 LIMIT 5);
- all: the same without LIMIT;
- bm25 nomatch: MATCH Doc SIMILAR TO "nosuchwordN" SCORE BM25 LIMIT 10
  RETURN *, beside bm25 rare: the same with a rare word (FTS5 joined
  with its table, ordered by bm25, for both);
- bm25 where: MATCH Doc WHERE f == 1 SIMILAR TO "rare word" SCORE BM25
  LIMIT 10 RETURN *, a WHERE that removes every match, beside where
  alone: MATCH Doc WHERE f == 1 LIMIT 10 RETURN *, and where alone all:
  the same without LIMIT, the WHERE's whole answer.

Summary lines, one per measure and statistic (p50, p99): zelkor's figure,
SQLite's, zelkor's ratio to it, and the ratio each goal is about with the
goal beside it ("met" or "missed"): LIMIT 5 within 5x of SQLite, and its
p50 not growing with the store (the last lines, smallest to largest size,
at most GROWTH times); an indexed statement at most 1.2x its unindexed
twin; bm25 nomatch within 3x of bm25 rare; bm25 where within 1.5x of where
alone (and, for comparison, of where alone all).
"""
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_e2e_peers as e2e  # noqa: E402

SUBJECT = "bench"
VOCAB = 5_000
RARE = 20
SECONDS = 3.0
MIN_RUNS = 11
GROWTH = 1.5
SHARES = (("50%", "h50", "u50"), ("1%", "h1", "u1"))
INDEXES = (("doc_h50", "h50"), ("doc_h1", "h1"))


def query_count():
    return int(os.environ.get("ZELKOR_BENCH_QUERIES", e2e.QUERIES))


def sizes():
    if os.environ.get("ZELKOR_BENCH_SIZES"):
        return [int(s) for s in os.environ["ZELKOR_BENCH_SIZES"].split(",")]
    return [10_000, 30_000, 100_000]


class Corpus:
    """Made alike from the seed in each system's process."""

    def __init__(self, n, seed=13):
        rng = random.Random(seed)
        cum, total = [], 0.0
        for r in range(1, VOCAB + 1):
            total += r ** -e2e.ZIPF_S
            cum.append(total)
        vocab = [f"w{w}" for w in range(VOCAB)]
        self.texts = [" ".join(rng.choices(vocab, cum_weights=cum, k=rng.randint(8, 24))) for _ in range(n)]
        self.props = [{"h50": 1 - i % 2, "u50": 1 - i % 2, "h1": int(i % 100 == 7), "u1": int(i % 100 == 7),
                       "f": int(i % 100 == 42)} for i in range(n)]
        self.rare = [f"zrare{w}" for w in range(RARE)]
        holders = rng.sample([i for i in range(n) if not self.props[i]["f"]], 3 * RARE)
        for w, word in enumerate(self.rare):
            for i in holders[3 * w:3 * w + 3]:
                self.texts[i] += " " + word


def cases(n):
    """{measure: (zelkor statement, SQL, words, zelkor rows)}: with words
    ("rare" or "nosuch") each query puts one of them in for the statement's
    %s and the SQL's parameter; without (None), every query is the same."""
    out = {}
    for share, indexed, twin in SHARES:
        matches = sum(1 for i in range(n) if (i % 2 == 0 if share == "50%" else i % 100 == 7))
        for kind, p in (("indexed", indexed), ("unindexed", twin)):
            out[f"limit {share} {kind}"] = (f"MATCH Doc WHERE {p} == 1 LIMIT 5 RETURN *",
                                            f"SELECT * FROM docs WHERE {p} = 1 LIMIT 5", None, min(5, matches))
            out[f"all {share} {kind}"] = (f"MATCH Doc WHERE {p} == 1 RETURN *",
                                          f"SELECT * FROM docs WHERE {p} = 1", None, matches)
    fts = ("SELECT d.*, bm25(fts) FROM fts JOIN docs d ON d.id = fts.rowid WHERE fts MATCH ?{} "
           "ORDER BY bm25(fts) LIMIT 10")
    out["bm25 nomatch"] = ('MATCH Doc SIMILAR TO "%s" SCORE BM25 LIMIT 10 RETURN *', fts.format(""), "nosuch", 10)
    out["bm25 rare"] = ('MATCH Doc SIMILAR TO "%s" SCORE BM25 LIMIT 10 RETURN *', fts.format(""), "rare", 10)
    out["bm25 where"] = ('MATCH Doc WHERE f == 1 SIMILAR TO "%s" SCORE BM25 LIMIT 10 RETURN *',
                         fts.format(" AND d.f = 1"), "rare", 10)
    out["where alone"] = ("MATCH Doc WHERE f == 1 LIMIT 10 RETURN *", "SELECT * FROM docs WHERE f = 1 LIMIT 10",
                          None, 10)
    out["where alone all"] = ("MATCH Doc WHERE f == 1 RETURN *", "SELECT * FROM docs WHERE f = 1", None,
                              sum(1 for i in range(n) if i % 100 == 42))
    return out


def words(corpus, kind, count):
    if kind == "rare":
        return [corpus.rare[q % RARE] for q in range(count)]
    return [f"nosuchword{q % RARE}" for q in range(count)]


def timed(run, args):
    """Each call's wall ms, over at most all of `args`: the calls stop
    after SECONDS once MIN_RUNS have run."""
    times = []
    end = time.perf_counter() + SECONDS
    for a in args:
        times += e2e.timed(run, [a])[0]
        if len(times) >= MIN_RUNS and time.perf_counter() > end:
            break
    return times


def zelkor_times(n, corpus, root, count):
    db = e2e._zelkor.zelkor(os.path.join(root, "db"))
    for i in range(n):
        db.remember(SUBJECT, "Doc", {"body": corpus.texts[i], "i": i, **corpus.props[i]})
    for name, p in INDEXES:
        db.create_index(name, "Doc", [p])  # waits for the maintainer, then analyzes
    while db.find_similar(SUBJECT, text=corpus.rare[0], k=1, fusion="text_only")[0]["index_lag_ms"]:
        time.sleep(0.05)
    out = {}
    for measure, (statement, _, kind, rows) in cases(n).items():
        args = words(corpus, kind, count) if kind else [None] * count

        def run(w, s=statement):
            return db.zelkor(s % w if w else s, SUBJECT)

        got = run(args[0])  # warm, and checked
        if len(got) != rows:
            raise SystemExit(f"zelkor {measure} answered {len(got)} rows, not {rows}")
        out[measure] = timed(run, args)
    del db
    e2e.gc.collect()
    return out


def sqlite_times(n, corpus, root, count):
    con = sqlite3.connect(os.path.join(root, "s.db"), isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("CREATE TABLE docs(id INTEGER PRIMARY KEY, body TEXT, i INTEGER, h50 INTEGER, u50 INTEGER, "
                "h1 INTEGER, u1 INTEGER, f INTEGER)")
    con.execute("CREATE VIRTUAL TABLE fts USING fts5(body, content='docs', content_rowid='id')")
    con.execute("BEGIN")
    for i in range(n):
        p = corpus.props[i]
        con.execute("INSERT INTO docs VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
                    (i + 1, corpus.texts[i], i, p["h50"], p["u50"], p["h1"], p["u1"], p["f"]))
        con.execute("INSERT INTO fts(rowid, body) VALUES(?, ?)", (i + 1, corpus.texts[i]))
    con.execute("COMMIT")
    for name, p in INDEXES:
        con.execute(f"CREATE INDEX {name} ON docs({p})")
    con.execute("ANALYZE")
    out = {}
    for measure, (_, sql, kind, _) in cases(n).items():
        args = words(corpus, kind, count) if kind else [None] * count

        def run(w, q=sql):
            return con.execute(q, (w,) if w else ()).fetchall()

        run(args[0])
        out[measure] = timed(run, args)
    con.close()
    return out


SYSTEMS = {"zelkor": zelkor_times, "sqlite": sqlite_times}


def child(system, n):
    root = tempfile.mkdtemp(prefix=f"zelkor-statements-{system}-")
    try:
        t = time.perf_counter()
        corpus = Corpus(n)
        made = time.perf_counter()
        out = SYSTEMS[system](n, corpus, root, query_count())
        out["# seconds"] = [made - t, time.perf_counter() - made]
        print(json.dumps(out), flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def run(system, n):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", system, str(n)], check=True,
                         capture_output=True, text=True, env=os.environ)
    return json.loads(out.stdout.strip().splitlines()[-1])


def goal(ratio, bar):
    return f"goal <= x{bar:g}: {'met' if ratio <= bar else 'missed'}"


def report(n, ours, theirs):
    load = os.getloadavg()[0]
    for measure in cases(n):
        for stat, f in (("p50", e2e.p50), ("p99", e2e.p99)):
            z = f(ours[measure])
            line = f"e2e statements n={n} {measure} {stat} ms: zelkor {z:.3f}"
            if theirs:
                s = f(theirs[measure])
                line += f", sqlite {s:.3f} (zelkor x{z / s:.3g} of sqlite"
                line += f", {goal(z / s, 5)})" if measure.startswith("limit") else ")"
            if measure.endswith(" indexed"):
                twin = f(ours[measure.replace(" indexed", " unindexed")])
                line += f", unindexed twin {twin:.3f} (x{z / twin:.3g} of it, {goal(z / twin, 1.2)})"
            for a, b, bar in (("bm25 nomatch", "bm25 rare", 3), ("bm25 where", "where alone", 1.5),
                              ("bm25 where", "where alone all", 1.5)):
                if measure == a:
                    other = f(ours[b])
                    line += f", zelkor {b} {other:.3f} (x{z / other:.3g} of it, {goal(z / other, bar)})"
            print(line + f", load {load:.1f}", flush=True)


def report_growth(by_size):
    """How each LIMIT 5 statement's p50 grows from the smallest size to the
    largest: it should not (GROWTH allows for the noise of a shared
    machine)."""
    first, last = min(by_size), max(by_size)
    for measure in cases(first):
        if not measure.startswith("limit"):
            continue
        parts = []
        for system in ("zelkor", "sqlite"):
            if system not in by_size[first]:
                continue
            a, b = (e2e.p50(by_size[n][system][measure]) for n in (first, last))
            bar = f", {goal(b / a, GROWTH)}" if system == "zelkor" else ""
            parts.append(f"{system} x{b / a:.3g} ({a:.3f} -> {b:.3f} ms{bar})")
        print(f"e2e statements growth {measure} p50 n={first}->{last}: " + ", ".join(parts), flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
        return
    by_size = {}
    for n in sizes():
        figures = {}
        for system in SYSTEMS:
            try:
                figures[system] = run(system, n)
            except subprocess.CalledProcessError as e:
                print(f"# {system} at n={n} failed: {e.stderr.strip()[-500:]}", flush=True)
        if "zelkor" not in figures:
            continue
        spent = ", ".join(f"{s} {f.pop('# seconds')[1]:.0f} s" for s, f in figures.items())
        print(f"# n={n}: built and timed in {spent}", flush=True)
        report(n, figures["zelkor"], figures.get("sqlite"))
        by_size[n] = figures
    if len(by_size) > 1:
        report_growth(by_size)


if __name__ == "__main__":
    main()
