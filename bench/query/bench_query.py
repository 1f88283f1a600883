"""Query statements at 10k and 100k objects against SQLite with JSON properties.

Measures, each the median of a few runs of one statement:
  match_eq      MATCH with an equality filter, no property index on either
                side (SQLite told NOT INDEXED), so both scan
  group_count   GROUP BY with COUNT and SUM
  join          an inner JOIN of every object with a small table
  indexed_eq    the equality filter again after create_index, so the
                optimizer chooses the property-index probe
  bm25          SIMILAR TO ... SCORE BM25 against FTS5 MATCH ordered by bm25
  bm25_where_wide, bm25_where_narrow
                SIMILAR TO ... SCORE BM25 LIMIT 10 after a WHERE that 90 %
                and 1 % of the objects pass (no index on it), against FTS5
                MATCH joined with the table under the same condition,
                ordered by bm25, LIMIT 10
  bm25_where_indexed
                bm25_where_narrow again once both sides index the property
                (zelkor's optimizer probes it where that reads less)
  range_scan    a full type scan with a range filter, also as microseconds
                per object scanned (scan_us/obj: zelkor's wall time and the
                calling thread's CPU time, which a loaded machine inflates
                less, beside SQLite's wall time)
  top_k         a range filter, ORDER BY an unindexed property and LIMIT 10
  project       a range filter returning one property of what passes
  sort_all      a range filter, ORDER BY an unindexed property, no LIMIT
  range_scan_after_write
                range_scan again, each run after one more Person is
                remembered (SQLite: one row inserted and committed), untimed

SQLite holds the same objects as JSON text, with an index on json_extract of
the property indexed_eq filters. One summary line per measure and size; ratio =
zelkor / sqlite (seconds, lower is better). BENCH_QUERY_OBJECTS lists the
sizes, comma-separated (default 10000,100000).
"""

import json
import os
import random
import sqlite3
import statistics
import sys
import tempfile
import threading
import time

_dir = os.environ.get("ZELKOR_MODULE_DIR")
if _dir:
    sys.path.insert(0, _dir)
import _zelkor  # noqa: E402

SIZES = [int(n) for n in os.environ.get("BENCH_QUERY_OBJECTS", "10000,100000").split(",")]
CITIES = 100
RUNS = 5
WRITERS = 8


def rows(n):
    rng = random.Random(42)
    for i in range(n):
        yield {"name": f"p{i}", "age": rng.randrange(0, 90), "city": f"c{rng.randrange(CITIES)}",
               "tag": f"t{rng.randrange(1000)}"}


def median_seconds(fn, before=None):
    """Median wall seconds, median thread CPU seconds, the last result;
    `before`, if given, is called untimed before each run."""
    times = []
    cpu = []
    result = None
    for _ in range(RUNS):
        # The last run's rows are freed here, not inside the next run's time.
        result = None
        if before:
            before()
        c0 = time.thread_time()
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
        cpu.append(time.thread_time() - c0)
    return statistics.median(times), statistics.median(cpu), result


def load_zelkor(path, people, cities):
    db = _zelkor.zelkor(path)
    chunks = [people[i::WRITERS] for i in range(WRITERS)]

    def write(chunk):
        for p in chunk:
            db.remember("bench", "Person", p)

    threads = [threading.Thread(target=write, args=(c,)) for c in chunks]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for c in cities:
        db.remember("bench", "City", c)
    # Statements measure the store, not the index maintainer catching up
    # with the load beside them.
    while db.find_similar("bench", text="p1", k=1, fusion="text_only")[0]["index_lag_ms"]:
        time.sleep(0.05)
    return db


def load_sqlite(path, people, cities):
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE person (id INTEGER PRIMARY KEY, props TEXT)")
    con.execute("CREATE TABLE city (id INTEGER PRIMARY KEY, props TEXT)")
    con.executemany("INSERT INTO person (props) VALUES (?)", ((json.dumps(p),) for p in people))
    con.executemany("INSERT INTO city (props) VALUES (?)", ((json.dumps(c),) for c in cities))
    con.execute("CREATE INDEX person_tag ON person (json_extract(props, '$.tag'))")
    con.execute("CREATE VIRTUAL TABLE person_text USING fts5(name, city, tag)")
    con.executemany("INSERT INTO person_text VALUES (?, ?, ?)", ((p["name"], p["city"], p["tag"]) for p in people))
    con.commit()
    return con


# Ten of the hundred cities: about a tenth of the objects hold one.
SEARCH_TEXT = " ".join(f"c{i}" for i in range(10))
SEARCH_FTS = " OR ".join(f"c{i}" for i in range(10))


def bm25_where(condition_zelkor, condition_sqlite):
    return (f'MATCH Person WHERE {condition_zelkor} SIMILAR TO "{SEARCH_TEXT}" SCORE BM25 LIMIT 10 RETURN *',
            f"SELECT p.props FROM person_text JOIN person p ON p.id = person_text.rowid "
            f"WHERE person_text MATCH '{SEARCH_FTS}' AND {condition_sqlite} "
            f"ORDER BY bm25(person_text) LIMIT 10")


def timed(measures):
    lines = []
    for name, zelkor_fn, sqlite_fn, count, *before in measures:
        zelkor_before, sqlite_before = before[0] if before else (None, None)
        z, zc, zr = median_seconds(zelkor_fn, zelkor_before)
        s, _, sr = median_seconds(sqlite_fn, sqlite_before)
        if count(zr) != count(sr):
            print(f"{name}: zelkor returned {count(zr)} rows, sqlite {count(sr)}")
        lines.append((name, z, zc, s, count(zr)))
    return lines


def run(n):
    people = list(rows(n))
    cities = [{"code": f"c{i}", "label": f"City {i}"} for i in range(CITIES)]
    with tempfile.TemporaryDirectory() as tmp:
        t0 = time.perf_counter()
        db = load_zelkor(os.path.join(tmp, "db"), people, cities)
        print(f"zelkor: loaded {n} objects in {time.perf_counter() - t0:.1f} s")
        con = load_sqlite(os.path.join(tmp, "peer.sqlite"), people, cities)

        def zq(text):
            return lambda: db.zelkor(text, "bench")

        def sq(text):
            return lambda: con.execute(text).fetchall()

        wide = bm25_where("age >= 9", "json_extract(p.props, '$.age') >= 9")
        narrow = bm25_where("age == 30", "json_extract(p.props, '$.age') = 30")

        measures = [
            ("range_scan", zq("MATCH Person WHERE age >= 80 RETURN *"),
             sq("SELECT props FROM person WHERE json_extract(props, '$.age') >= 80"), len),
            # Ordered by a property neither side indexes, so both scan.
            ("top_k", zq("MATCH Person WHERE age >= 30 ORDER BY name DESC LIMIT 10 RETURN *"),
             sq("SELECT props FROM person WHERE json_extract(props, '$.age') >= 30 "
                "ORDER BY json_extract(props, '$.name') DESC LIMIT 10"), len),
            ("project", zq("MATCH Person WHERE age >= 30 RETURN name"),
             sq("SELECT json_extract(props, '$.name') FROM person WHERE json_extract(props, '$.age') >= 30"), len),
            ("sort_all", zq("MATCH Person WHERE age >= 80 ORDER BY name RETURN *"),
             sq("SELECT props FROM person WHERE json_extract(props, '$.age') >= 80 "
                "ORDER BY json_extract(props, '$.name')"), len),
            ("match_eq", zq('MATCH Person WHERE tag == "t7" RETURN *'),
             sq("SELECT props FROM person NOT INDEXED WHERE json_extract(props, '$.tag') = 't7'"), len),
            ("group_count", zq("MATCH Person GROUP BY city, COUNT(*), SUM(age) RETURN *"),
             sq("SELECT json_extract(props, '$.city'), COUNT(*), SUM(json_extract(props, '$.age')) "
                "FROM person GROUP BY 1"), len),
            ("join", zq("MATCH Person JOIN City ON city == code RETURN *"),
             sq("SELECT p.props, c.props FROM person p JOIN city c "
                "ON json_extract(p.props, '$.city') = json_extract(c.props, '$.code')"), len),
            ("bm25_where_wide", zq(wide[0]), sq(wide[1]), len),
            ("bm25_where_narrow", zq(narrow[0]), sq(narrow[1]), len),
        ]
        lines = timed(measures)
        # After create_index the statistics are fresh and the probe is cheaper.
        db.create_index("person_tag", "Person", ["tag"])
        measures = [
            ("indexed_eq", zq('MATCH Person WHERE tag == "t7" RETURN *'),
             sq("SELECT props FROM person WHERE json_extract(props, '$.tag') = 't7'"), len),
            ("bm25", zq('MATCH Person SIMILAR TO "t7 c3" SCORE BM25 RETURN *'),
             sq("SELECT rowid FROM person_text WHERE person_text MATCH 't7 OR c3' ORDER BY bm25(person_text) LIMIT 10"),
             len),
        ]
        lines += timed(measures)
        # Age 0: the rows returned stay the same on both sides.
        written = iter(range(10**9))

        def zelkor_write():
            db.remember("bench", "Person", {"name": f"w{next(written)}", "age": 0, "city": "c0", "tag": "w"})

        def sqlite_write():
            con.execute("INSERT INTO person (props) VALUES (?)",
                        (json.dumps({"name": f"w{next(written)}", "age": 0, "city": "c0", "tag": "w"}),))
            con.commit()

        lines += timed([("range_scan_after_write", zq("MATCH Person WHERE age >= 80 RETURN *"),
                         sq("SELECT props FROM person WHERE json_extract(props, '$.age') >= 80"), len,
                         (zelkor_write, sqlite_write))])
        # Indexed last, so that no earlier measure of either side uses the
        # index on age; create_index refreshes the statistics the probe needs.
        db.create_index("person_age", "Person", ["age"])
        con.execute("CREATE INDEX person_age ON person (json_extract(props, '$.age'))")
        con.commit()
        lines += timed([("bm25_where_indexed", zq(narrow[0]), sq(narrow[1]), len)])
        con.close()
        del db
    return lines


def main():
    results = [(n, run(n)) for n in SIZES]
    print("\nsummary (seconds, median of 5; ratio = zelkor / sqlite, lower is better)")
    for n, lines in results:
        for name, z, _, s, rows_ in lines:
            print(f"n={n:<7} {name:<12} rows={rows_:<7} zelkor={z:.4f}  sqlite={s:.4f}  zelkor/sqlite={z / s:.2f}")
        by_name = {name: (z, zc, s) for name, z, zc, s, _ in lines}
        z, zc, s = by_name["range_scan"]
        print(f"n={n:<7} {'scan_us/obj':<12} objects={n:<7} zelkor={z / n * 1e6:.3f} (cpu {zc / n * 1e6:.3f})  "
              f"sqlite={s / n * 1e6:.3f}  zelkor/sqlite={z / s:.2f}")


if __name__ == "__main__":
    main()
