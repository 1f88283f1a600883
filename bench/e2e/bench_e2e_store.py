"""End-to-end benchmark of the store's life cycle against SQLite.

The corpus is bench_e2e_peers.py's (bodies of Zipf words, 384-float
embeddings). At 10,000 and 100,000 objects (ZELKOR_BENCH_SIZES=a,b,...
any list) each store is built in a process of its own, so that its peak
RSS is its own:

- build: zelkor remembers every object and waits until its indexes have
  no lag; SQLite (FTS5 + sqlite-vec, one file) inserts them in
  transactions of 1,000. Peak RSS is the building process' high-water
  mark after the corpus is made (both processes hold the same corpus,
  about 215 MB at 100,000 objects); a second line gives the peak less the
  process' RSS at that moment, what the store itself adds.
- open: a fresh process opens the cleanly closed store and answers one
  get (SQLite: connects, loads sqlite-vec and reads one row); then the
  time until a vector search reports no index lag, counted from the
  start of the open.
- durable remember: 500 more objects, one synced write each (SQLite:
  synchronous=FULL, one transaction per object), ms per object.

One summary line per measure: zelkor's median, SQLite's, and zelkor's
ratio (above 1: zelkor is better). Open and no-lag are the medians of
OPENS fresh processes.

With ZELKOR_BENCH_STORE=DIR the stores are kept in DIR (built there once
at the first size of ZELKOR_BENCH_SIZES, default 100,000, when DIR holds
none) and only opened, ZELKOR_BENCH_OPENS times (default 7): the
summary gives the medians of wall time and of the process' CPU time
(every thread) for the open and for the open to no lag, with the load
average before the first and after the last open.
"""
import gc
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_e2e_peers as peers  # noqa: E402

OPENS = 3
DURABLE = 500
SUBJECT = peers.SUBJECT


def status_mb(field):
    """A memory line of /proc/self/status in MB, or None where there is none."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def peak_rss_mb():
    # VmHWM rather than ru_maxrss: the latter cannot be reset, and making the
    # corpus (float64 noise for every vector) peaks far above either store.
    peak = status_mb("VmHWM")
    return peak if peak is not None else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def rss_mb():
    rss = status_mb("VmRSS")
    return rss if rss is not None else 0.0


def reset_peak_rss():
    """Starts the peak over from the current RSS, so that the corpus' own
    making does not hide the store's; False where the kernel can't."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def no_lag(db, probe):
    while db.find_similar(SUBJECT, vector=probe, k=1, fusion="vector_only")[0]["index_lag_ms"]:
        time.sleep(0.01)


def zelkor_build(root, n, corpus):
    db = peers._zelkor.zelkor(os.path.join(root, "db"))
    for i in range(n):
        db.remember(SUBJECT, corpus.types[i], {"body": corpus.texts[i], "i": i},
                    semantic={"embedding": corpus.vectors[i].tolist()})
    no_lag(db, corpus.vectors[0].tolist())
    rss = peak_rss_mb()
    del db
    return {"rss": rss}


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def zelkor_open(root, n, corpus):
    probe = [1.0] * peers.DIM
    c = cpu_seconds()
    t = time.perf_counter()
    db = peers._zelkor.zelkor(os.path.join(root, "db"))
    opened = time.perf_counter() - t
    opened_cpu = cpu_seconds() - c
    no_lag(db, probe)
    settled = time.perf_counter() - t
    settled_cpu = cpu_seconds() - c
    del db
    return {"open": opened, "no_lag": settled, "open_cpu": opened_cpu, "no_lag_cpu": settled_cpu}


def zelkor_durable(root, n, corpus):
    db = peers._zelkor.zelkor(os.path.join(root, "db"))
    no_lag(db, corpus.vectors[0].tolist())
    times = []
    for j in range(DURABLE):
        i = j % n
        t = time.perf_counter()
        db.remember(SUBJECT, corpus.types[i], {"body": corpus.texts[i], "i": n + j},
                    semantic={"embedding": corpus.vectors[i].tolist()})
        times.append(time.perf_counter() - t)
    del db
    return {"durable": statistics.median(times)}


def sqlite_connect(path):
    import sqlite_vec

    try:
        import sqlite3

        con = sqlite3.connect(path, isolation_level=None)
        con.enable_load_extension(True)
        con.load_extension(sqlite_vec.loadable_path())
    except Exception:  # a Python built without extension loading
        import apsw

        con = apsw.Connection(path)
        con.enable_load_extension(True)
        con.load_extension(sqlite_vec.loadable_path())
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    return con


def sqlite_rows(i, corpus, at):
    import sqlite_vec

    return ((at, corpus.types[i], json.dumps({"body": corpus.texts[i], "i": at})),
            (at, corpus.texts[i]), (at, sqlite_vec.serialize_float32(corpus.vectors[i].tolist())))


def sqlite_insert(con, rows):
    obj, text, vec = rows
    con.execute("INSERT INTO objects(id, type, props) VALUES (?, ?, ?)", obj)
    con.execute("INSERT INTO texts(rowid, body) VALUES (?, ?)", text)
    con.execute("INSERT INTO vectors(rowid, embedding) VALUES (?, ?)", vec)


def sqlite_build(root, n, corpus):
    con = sqlite_connect(os.path.join(root, "peer.db"))
    con.execute("CREATE TABLE objects(id INTEGER PRIMARY KEY, type TEXT, props TEXT)")
    con.execute("CREATE VIRTUAL TABLE texts USING fts5(body)")
    con.execute(f"CREATE VIRTUAL TABLE vectors USING vec0(embedding float[{peers.DIM}] distance_metric=cosine)")
    for lo in range(0, n, 1000):
        con.execute("BEGIN")
        for i in range(lo, min(n, lo + 1000)):
            sqlite_insert(con, sqlite_rows(i, corpus, i))
        con.execute("COMMIT")
    rss = peak_rss_mb()
    con.close()
    return {"rss": rss}


def sqlite_open(root, n, corpus):
    c = cpu_seconds()
    t = time.perf_counter()
    con = sqlite_connect(os.path.join(root, "peer.db"))
    list(con.execute("SELECT props FROM objects WHERE id = 0"))
    opened = time.perf_counter() - t
    opened_cpu = cpu_seconds() - c
    con.close()
    # SQLite's indexes are current at open.
    return {"open": opened, "no_lag": opened, "open_cpu": opened_cpu, "no_lag_cpu": opened_cpu}


def sqlite_durable(root, n, corpus):
    con = sqlite_connect(os.path.join(root, "peer.db"))
    times = []
    for j in range(DURABLE):
        rows = sqlite_rows(j % n, corpus, n + j)
        t = time.perf_counter()
        con.execute("BEGIN")
        sqlite_insert(con, rows)
        con.execute("COMMIT")
        times.append(time.perf_counter() - t)
    con.close()
    return {"durable": statistics.median(times)}


STEPS = {"zelkor": {"build": zelkor_build, "open": zelkor_open, "durable": zelkor_durable},
         "sqlite": {"build": sqlite_build, "open": sqlite_open, "durable": sqlite_durable}}


def child(store, step, root, n):
    # An open needs no corpus (making one of 100,000 objects takes longer
    # than the open): its probe only asks for the index lag.
    corpus = None if step == "open" else peers.Corpus(n)
    floor = 0.0
    if step == "build":
        gc.collect()
        if not reset_peak_rss():
            print("# the peak RSS includes making the corpus", file=sys.stderr)
        floor = rss_mb()
    out = STEPS[store][step](root, n, corpus)
    if step == "build":
        # What the store itself adds: the peak less the interpreter and the
        # corpus, which both processes hold alike.
        out["added"] = out["rss"] - floor
    print(json.dumps(out), flush=True)


def run(store, step, root, n):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", store, step, root, str(n)],
                         check=True, capture_output=True, text=True, env=os.environ)
    return json.loads(out.stdout.strip().splitlines()[-1])


def ratio(ours, theirs):
    # Smaller is better for every measure here.
    return f"zelkor x{theirs / ours:.3g}" if ours > 0 else "n/a"


def measure(n, stores):
    figures = {}
    for store in stores:
        root = tempfile.mkdtemp(prefix=f"zelkor-e2e-store-{store}-")
        try:
            built = run(store, "build", root, n)
            f = {"rss": built["rss"], "added": built.get("added", built["rss"])}
            opens = [run(store, "open", root, n) for _ in range(OPENS)]
            f["open"] = statistics.median(o["open"] for o in opens) * 1000.0
            f["no_lag"] = statistics.median(o["no_lag"] for o in opens) * 1000.0
            f["durable"] = run(store, "durable", root, n)["durable"] * 1000.0
            figures[store] = f
        except subprocess.CalledProcessError as e:
            print(f"# {store} at n={n} failed: {e.stderr.strip()[-500:]}", flush=True)
        finally:
            shutil.rmtree(root, ignore_errors=True)
    labels = (("open", "open ms"), ("no_lag", "open to no lag ms"), ("durable", "durable remember ms/object"),
              ("rss", "peak RSS MB"), ("added", "peak RSS above the corpus MB"))
    z = figures.get("zelkor")
    if z is None:
        return
    for key, label in labels:
        parts = [f"zelkor {z[key]:.3f}"]
        if "sqlite" in figures:
            s = figures["sqlite"][key]
            parts.append(f"sqlite {s:.3f} ({ratio(z[key], s)})")
        print(f"e2e-store n={n} {label}: " + ", ".join(parts), flush=True)


def kept_stores(store_dir, n, stores):
    """Opens the stores kept in `store_dir`, building them there first if absent."""
    os.makedirs(store_dir, exist_ok=True)
    for store in stores:
        # Written once the build ended well: a store left half-built by an
        # interrupted run is built again from the start.
        built = os.path.join(store_dir, f"built-{store}")
        if not os.path.exists(built):
            names = ("db", "db.ckpt") if store == "zelkor" else ("peer.db", "peer.db-wal", "peer.db-shm")
            for name in names:
                path = os.path.join(store_dir, name)
                if os.path.isdir(path):
                    shutil.rmtree(path)
                elif os.path.exists(path):
                    os.remove(path)
            run(store, "build", store_dir, n)
            with open(built, "w") as f:
                f.write(f"{n}\n")
    opens = int(os.environ.get("ZELKOR_BENCH_OPENS", "7"))
    load_before = os.getloadavg()[0]
    figures = {}
    for store in stores:
        runs = [run(store, "open", store_dir, n) for _ in range(opens)]
        figures[store] = {key: statistics.median(o[key] for o in runs) * 1000.0
                          for key in ("open", "open_cpu", "no_lag", "no_lag_cpu")}
    load_after = os.getloadavg()[0]
    print(f"# kept stores in {store_dir}, medians of {opens} opens, load {load_before:.1f} -> {load_after:.1f}",
          flush=True)
    z = figures["zelkor"]
    for key, label in (("open", "open ms"), ("no_lag", "open to no lag ms")):
        parts = [f"zelkor {z[key]:.3f} (CPU {z[key + '_cpu']:.3f})"]
        if "sqlite" in figures:
            s = figures["sqlite"]
            parts.append(f"sqlite {s[key]:.3f} (CPU {s[key + '_cpu']:.3f}) ({ratio(z[key], s[key])})")
        print(f"e2e-store n={n} {label}: " + ", ".join(parts), flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
        return
    store_dir = os.environ.get("ZELKOR_BENCH_STORE")
    if os.environ.get("ZELKOR_BENCH_SIZES"):
        sizes = [int(s) for s in os.environ["ZELKOR_BENCH_SIZES"].split(",")]
    else:
        sizes = [100_000] if store_dir else [10_000, 100_000]
    stores = ["zelkor"]
    try:
        import sqlite_vec  # noqa: F401

        stores.append("sqlite")
    except Exception as e:
        print(f"# sqlite skipped: {e.__class__.__name__}: {e}", flush=True)
    if store_dir:
        kept_stores(store_dir, sizes[0], stores)
        return
    for n in sizes:
        measure(n, stores)


if __name__ == "__main__":
    main()
