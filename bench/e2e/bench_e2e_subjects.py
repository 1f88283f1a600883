"""find_similar for subjects who may read much, little or nothing.

The corpus of bench_e2e_peers.py, remembered one object at a time: every
object by "alice" (the owner of all), then 5 more by "bob" (the owner of
5); "carol" owns nothing and is granted nothing (the reader of nothing); a
policy on the type "note", one of the corpus' three types, lets "dave"
read it (a reader through a policy of one type of several). At 10,000 and
100,000 objects (ZELKOR_BENCH_SIZES=a,b,... any list) each subject asks
the text and vector queries of bench_e2e_peers.py (ZELKOR_BENCH_QUERIES of
them, 200 by default), top 10, in every mode: text_only, vector_only and
rrf. In the same run SQLite FTS5, sqlite-vec and the two glued with
reciprocal-rank fusion answer the same queries (without subjects: their
figure is what a search of the whole store costs there).

Summary lines, one per subject, mode and statistic: zelkor's p50 or p99,
its ratio to the owner of all's (below 2 is the goal for the owner of 5;
the reader of nothing's p50 should stay under 1 ms) and the SQLite peer's
figure with zelkor's ratio to it (above 1: zelkor is faster). Then the
first rrf after the store is closed and opened again (the open's ms
beside), against the warm rrf p50 of the owner of all.

Then subjects in turn: at 20,000 objects (ZELKOR_BENCH_TURNS_SIZE) owned
by "alice", each type's policy lets "reader0" to "reader63" read it; rrf
with k = 5 by 1, 2, 8, 9, 16 and 64 readers taking turns, one search each
in rotation. One summary line: each count's p50 and the ratio of 64
readers' to one reader's (the goal: within 1.5). ZELKOR_BENCH_TURNS_ONLY=1
runs only this measure.
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_e2e_peers as e2e  # noqa: E402

SUBJECTS = (("owner-of-all", "alice"), ("owner-of-5", "bob"), ("reader-of-nothing", "carol"),
            ("policy-reader", "dave"))
OWNED_BY_BOB = 5
POLICY_TYPE = "note"
MODES = (("text", "text_only"), ("vector", "vector_only"), ("rrf", "rrf"))
REOPENS = 5


def query_count():
    return int(os.environ.get("ZELKOR_BENCH_QUERIES", e2e.QUERIES))


def sizes():
    if os.environ.get("ZELKOR_BENCH_SIZES"):
        return [int(s) for s in os.environ["ZELKOR_BENCH_SIZES"].split(",")]
    return [10_000, 100_000]


class Store:
    def __init__(self, root):
        self.path = os.path.join(root, "db")
        self.db = e2e._zelkor.zelkor(self.path)

    def load(self, n, corpus):
        db = self.db
        db.remember("root", "zelkor:policy",
                    {"target_type": POLICY_TYPE,
                     "rules": [{"principal": "dave", "action": "read", "effect": "allow"}]}, roles=["admin"])
        t = time.perf_counter()
        for i in range(n + OWNED_BY_BOB):
            owner = "alice" if i < n else "bob"
            db.remember(owner, corpus.types[i], {"body": corpus.texts[i], "i": i},
                        semantic={"embedding": corpus.vectors[i].tolist()})
        rate = (n + OWNED_BY_BOB) / (time.perf_counter() - t)
        # Searches measure the indexes, not their catching up.
        probe = corpus.vectors[0].tolist()
        while db.find_similar("alice", vector=probe, k=1, fusion="vector_only")[0]["index_lag_ms"]:
            time.sleep(0.05)
        return rate

    def search(self, subject, fusion, q):
        text = q[0] if fusion != "vector_only" else None
        vector = q[2] if fusion != "text_only" else None
        return self.db.find_similar(subject, text=text, vector=vector, k=e2e.K, fusion=fusion)

    def reopen(self):
        del self.db
        e2e.gc.collect()
        t = time.perf_counter()
        self.db = e2e._zelkor.zelkor(self.path)
        return (time.perf_counter() - t) * 1000.0

    def close(self):
        del self.db
        e2e.gc.collect()


def peer_times(n, corpus, queries):
    """The SQLite peer's ms per mode over the same queries, or {} without it."""
    try:
        __import__("sqlite_vec")
    except Exception as e:
        print(f"# sqlite peer skipped: {e.__class__.__name__}: {e}", flush=True)
        return {}
    root = tempfile.mkdtemp(prefix="zelkor-subjects-")
    try:
        s = e2e.Sqlite(root)
        s.insert_rest(0, n + OWNED_BY_BOB, corpus)
        return {mode: e2e.timed(getattr(s, mode), queries)[0] for mode, _ in MODES}
    finally:
        shutil.rmtree(root, ignore_errors=True)


def run(n, corpus, queries):
    root = tempfile.mkdtemp(prefix="zelkor-subjects-")
    try:
        store = Store(root)
        rate = store.load(n, corpus)
        print(f"# n={n}: remembered {rate:.0f}/s, load {os.getloadavg()[0]:.1f}", flush=True)
        times = {}
        for label, subject in SUBJECTS:
            for mode, fusion in MODES:
                times[(label, mode)] = e2e.timed(lambda q: store.search(subject, fusion, q), queries)[0]
        firsts = []
        for i in range(REOPENS):
            opened = store.reopen()
            t = time.perf_counter()
            store.search("alice", "rrf", queries[i])
            firsts.append((opened, (time.perf_counter() - t) * 1000.0))
        store.close()
        return times, firsts
    finally:
        shutil.rmtree(root, ignore_errors=True)


def report(n, times, firsts, peer):
    load = os.getloadavg()[0]
    for mode, _ in MODES:
        for stat, f in (("p50", e2e.p50), ("p99", e2e.p99)):
            base = f(times[("owner-of-all", mode)])
            for label, _ in SUBJECTS:
                ours = f(times[(label, mode)])
                line = f"e2e subjects n={n} find_similar {mode} {label} {stat} ms: zelkor {ours:.3f}"
                line += f" (x{ours / base:.3g} of owner-of-all's {base:.3f})"
                if mode in peer:
                    theirs = f(peer[mode])
                    name = e2e.Sqlite.names[mode]
                    line += f", {name} {theirs:.3f} (zelkor x{theirs / ours:.3g})"
                print(line + f", load {load:.1f}", flush=True)
    warm = e2e.p50(times[("owner-of-all", "rrf")])
    first = e2e.p50([f for _, f in firsts])
    opened = e2e.p50([o for o, _ in firsts])
    print(f"e2e subjects n={n} first find_similar rrf after open ms (median of {len(firsts)}): zelkor {first:.3f}"
          f" (open {opened:.1f}), x{first / warm:.3g} of the warm p50 {warm:.3f}", flush=True)


TURNS = (1, 2, 8, 9, 16, 64)
TURNS_K = 5


def turns_size():
    return int(os.environ.get("ZELKOR_BENCH_TURNS_SIZE", 20_000))


def run_turns(n, corpus, queries):
    """The rrf p50 of each count of readers taking turns."""
    root = tempfile.mkdtemp(prefix="zelkor-turns-")
    try:
        db = e2e._zelkor.zelkor(os.path.join(root, "db"))
        readers = [f"reader{i}" for i in range(max(TURNS))]
        for t in sorted(set(corpus.types[:n])):
            db.remember("root", "zelkor:policy",
                        {"target_type": t,
                         "rules": [{"principal": r, "action": "read", "effect": "allow"} for r in readers]},
                        roles=["admin"])
        for i in range(n):
            db.remember("alice", corpus.types[i], {"body": corpus.texts[i], "i": i},
                        semantic={"embedding": corpus.vectors[i].tolist()})
        probe = corpus.vectors[0].tolist()
        while db.find_similar("alice", vector=probe, k=1, fusion="vector_only")[0]["index_lag_ms"]:
            time.sleep(0.05)
        out = {}
        for count in TURNS:
            # Every reader of the rotation searches once before the timing.
            for i in range(count):
                db.find_similar(readers[i], text=queries[0][0], vector=queries[0][2], k=TURNS_K, fusion="rrf")
            turn = iter(range(len(queries) * 2))
            out[count] = e2e.timed(
                lambda q: db.find_similar(readers[next(turn) % count], text=q[0], vector=q[2], k=TURNS_K,
                                          fusion="rrf"), queries)[0]
        del db
        e2e.gc.collect()
        return out
    finally:
        shutil.rmtree(root, ignore_errors=True)


def report_turns(n, times):
    one = e2e.p50(times[1])
    each = ", ".join(f"{c} {e2e.p50(times[c]):.3f}" for c in TURNS)
    last = e2e.p50(times[max(TURNS)])
    print(f"e2e subjects in turn n={n} find_similar rrf k={TURNS_K} p50 ms by readers: {each};"
          f" {max(TURNS)} readers x{last / one:.3g} of one, load {os.getloadavg()[0]:.1f}", flush=True)


def main_turns(corpus, queries):
    n = turns_size()
    report_turns(n, run_turns(n, corpus, queries))


def main():
    if os.environ.get("ZELKOR_BENCH_TURNS_ONLY") == "1":
        corpus = e2e.Corpus(turns_size())
        text, vectors = corpus.queries()
        count = query_count()
        main_turns(corpus, [(t, v, v.tolist()) for t, v in list(zip(text, vectors))[:count]])
        return
    ns = sizes()
    corpus = e2e.Corpus(max(ns) + OWNED_BY_BOB)
    text, vectors = corpus.queries()
    count = query_count()
    queries = [(t, v, v.tolist()) for t, v in list(zip(text, vectors))[:count]]
    for n in ns:
        times, firsts = run(n, corpus, queries)
        peer = peer_times(n, corpus, queries)
        report(n, times, firsts, peer)
    main_turns(e2e.Corpus(turns_size()) if turns_size() > max(ns) else corpus, queries)


if __name__ == "__main__":
    main()
