"""What writes racing a search cost find_similar, beside peers that race too.

A search answers as of one moment: it holds the indexes still from its
stamp until it has read them, and the maintainer takes the writes made
meanwhile in once it has. This measures what racing writes cost, as a
Python caller sees it: find_similar first gives the indexes time to reach
the journal head (holding the interpreter lock, so the writing thread waits
too; the maintainer applies what is pending at once for it), and (b) holds
that wait as well as any wait for a piece of writes going into the indexes.

The store: N objects (10,000 by default, --n) of bench_e2e_fusion's
spread128 corpus, a 128-float embedding and a short text each, remembered
one by one, the indexes let catch up. Then, for vector_only, text_only and
rrf, top 10, the spread queries in a loop: (a) alone, (b) while one thread keeps
writing: remembers a new object of the corpus (the objects past N, taken
again when used up) and forgets the oldest live one, so that the store
keeps N objects; as fast as it goes, or at most --rate writes a second
(a write: one remember and one forget, two commits).

The peers in the same run: numpy's exact search (`vecs @ q`, argpartition,
argsort of the ten) for vector_only, FTS5's bm25 best 10 of the words
joined by OR for text_only, and FTS5's best 100 glued with
numpy's exact best 100 by rrf in Python for rrf (bench_e2e_fusion's
"fts5+numpy"). Their data: the live rows of an array with room to append
(a full array is copied into a new one, so that a search in flight keeps
the rows it took); the glue's texts in a SQLite file in WAL mode,
synchronous=FULL, written by the writer's own connection. The peer's writer
appends a row and drops the oldest (and, for the glue, inserts a row into
FTS5 and deletes the oldest, one commit each), paced to the rate zelkor's
writer reached in the same round, so that both race the same number of
writes a second.

Each of the 4 conditions of a mode runs --seconds (6 by default) in 3
rounds, alternated (zelkor alone, zelkor writing, peer alone, peer writing),
the indexes let catch up before each of zelkor's; numpy on one OpenBLAS
thread. Summary lines per mode: p50 and p99 alone and while writing,
zelkor's and the peer's, with zelkor's ratio (above 1: zelkor is faster);
writing over alone for each (the cost of racing writes); zelkor's slowest
search while writing, and the most CPU time one took then, each over the
median CPU time of the same mode's searches alone; the most CPU time a
search took while writing over the median of the same query's searches
alone (the queries differ in cost: a few read several times the median);
the writes a second each writer made and the searches each condition ran;
the TLB shootdown interrupts a second while zelkor searched, alone and
writing (counted over the whole machine: a thread that unmaps memory
interrupts every CPU running a thread of its process, and the interrupt's
time is charged to whatever runs there).

Paced searching (--every 50,150): each search is followed by a pause
drawn between the two bounds in ms, so searches meet the writer at a random
phase, as an application's do, rather than back to back. --text-bytes
lengthens every text to about that many bytes with sentences of the
texts after it (1 KB texts beside a writer at --rate 100: the check that
each fusion's p50 writing stays within 2 ms of its p50 alone). A summary
line per mode gives both p50s, their difference, the peer's, the ratio
and how many of zelkor's answers were lagged (index_lag_ms above 0).

The machine's own share of those CPU times: after each of zelkor's
searches the searching thread also times a fixed piece of pure Python
work (about as long as a text_only search alone), holding the
interpreter lock, waiting for nothing; its line gives that work's worst
CPU time over its median alone, over as many pieces as there were
searches. On a shared virtual machine the same work is at times charged
several times its median (a virtual CPU the host stalls keeps counting
as the thread's time).
"""
import argparse
import collections
import os
import random
import shutil
import sqlite3
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_e2e_fusion as fusion  # noqa: E402  (sets numpy to one thread first)
import bench_e2e_peers as e2e  # noqa: E402
from bench_e2e_peers import np  # noqa: E402

import _zelkor  # noqa: E402

DIM = 128
POOL = 5_000  # objects past N the writers remember
ROUNDS = 3
MODES = {"vector_only": "numpy", "text_only": "fts5", "rrf": "fts5+numpy"}
SUBJECT = e2e.SUBJECT


def lengthen(texts, size):
    """Each text followed by the texts after it until it holds about
    `size` bytes; the same texts for zelkor and the peers."""
    out = []
    for i, t in enumerate(texts):
        j = i
        while len(t) < size:
            j = (j + 1) % len(texts)
            t = t + " " + texts[j]
        out.append(t)
    return out


class Zelkor:
    def __init__(self, root, n, corpus):
        self.db = _zelkor.zelkor(os.path.join(root, "db"))
        self.corpus = corpus
        self.lists = [v.tolist() for v in corpus.vectors]
        self.live = collections.deque()
        for i in range(n):
            self.write(i)
        self.next = n
        self.catch_up()

    def write(self, i):
        c = self.corpus
        self.live.append(self.db.remember(SUBJECT, c.types[i], {"body": c.texts[i], "i": i},
                                          semantic={"embedding": self.lists[i]})["koid"])

    def churn(self):
        """One new object, the oldest forgotten."""
        self.write(self.next)
        self.next = self.next + 1 if self.next + 1 < len(self.lists) else len(self.lists) - POOL
        self.db.forget(SUBJECT, self.live.popleft())

    def catch_up(self):
        while self.db.find_similar(SUBJECT, vector=self.lists[0], k=1, fusion="vector_only")[0]["index_lag_ms"]:
            time.sleep(0.02)

    def search(self, mode, q):
        if mode == "vector_only":
            return self.db.find_similar(SUBJECT, vector=q[2], k=e2e.K, fusion=mode)
        if mode == "text_only":
            return self.db.find_similar(SUBJECT, text=q[0], k=e2e.K, fusion=mode)
        return self.db.find_similar(SUBJECT, text=q[0], vector=q[2], k=e2e.K, fusion=mode)

    def close(self):
        del self.db


class Rows:
    """Normalized rows with room to append; `window` (rows, ids) is replaced
    whole, so a search holds the rows it took while the writer goes on."""

    def __init__(self, vectors, n):
        self.vectors = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
        self.cap = 2 * n
        self.buf = np.empty((self.cap, vectors.shape[1]), dtype=np.float32)
        self.buf[:n] = self.vectors[:n]
        self.ids = np.empty(self.cap, dtype=np.int64)
        self.ids[:n] = np.arange(n)
        self.lo, self.hi = 0, n
        self.window = (self.buf[:n], self.ids[:n])

    def append_drop(self, i, serial):
        """Appends object `i` under its write's `serial`, drops the oldest row."""
        if self.hi == self.cap:
            live = self.hi - self.lo
            buf, ids = np.empty_like(self.buf), np.empty_like(self.ids)
            buf[:live], ids[:live] = self.buf[self.lo:self.hi], self.ids[self.lo:self.hi]
            self.buf, self.ids, self.lo, self.hi = buf, ids, 0, live
        self.buf[self.hi], self.ids[self.hi] = self.vectors[i], serial
        self.hi += 1
        self.lo += 1
        self.window = (self.buf[self.lo:self.hi], self.ids[self.lo:self.hi])

    def best(self, q, k):
        rows, ids = self.window
        scores = rows @ (q / np.linalg.norm(q))
        top = np.argpartition(-scores, k)[:k]
        return ids[top[np.argsort(-scores[top], kind="stable")]].tolist()


class Peer:
    """numpy's exact search for vector_only, FTS5 + numpy glued by rrf; a
    fresh one per mode. Rows and FTS5 rows are named by their write's serial
    (the first n: the objects' numbers), as zelkor's by their koid."""

    def __init__(self, root, n, corpus, mode):
        self.corpus, self.n, self.mode = corpus, n, mode
        self.rows = Rows(corpus.vectors, n)
        path = os.path.join(root, f"glue-{mode}.db")
        self.writer = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        for stmt in ("PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                     "CREATE VIRTUAL TABLE fts USING fts5(body)"):
            self.writer.execute(stmt)
        self.writer.execute("BEGIN")
        self.writer.executemany("INSERT INTO fts(rowid, body) VALUES(?, ?)",
                                ((i + 1, corpus.texts[i]) for i in range(n)))
        self.writer.execute("COMMIT")
        self.reader = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        self.serial = n
        self.next = n

    def churn(self):
        i, serial = self.next, self.serial
        self.next = i + 1 if i + 1 < len(self.corpus.texts) else len(self.corpus.texts) - POOL
        self.serial += 1
        self.rows.append_drop(i, serial)
        if self.mode != "vector_only":
            self.writer.execute("INSERT INTO fts(rowid, body) VALUES(?, ?)", (serial + 1, self.corpus.texts[i]))
            self.writer.execute("DELETE FROM fts WHERE rowid = ?", (serial - self.n + 1,))

    def catch_up(self):
        pass

    def _text(self, words, depth=fusion.DEPTH):
        return [r[0] - 1 for r in self.reader.execute(
            "SELECT rowid FROM fts WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT ?",
            (" OR ".join(words.split()), depth))]

    def search(self, mode, q):
        if mode == "vector_only":
            return self.rows.best(q[1], e2e.K)
        if mode == "text_only":
            return self._text(q[0], e2e.K)
        score = {}
        for hits in (self._text(q[0]), self.rows.best(q[1], fusion.DEPTH)):
            for rank, i in enumerate(hits):
                score[i] = score.get(i, 0.0) + 1.0 / (rank + 61)
        return sorted(score, key=lambda i: (-score[i], i))[:e2e.K]

    def close(self):
        self.reader.close()
        self.writer.close()


def writer(store, stop, rate, done):
    """Churns until `stop`; at most `rate` writes a second when given."""
    t0 = time.perf_counter()
    count = 0
    while not stop.is_set():
        if rate:
            wait = t0 + count / rate - time.perf_counter()
            if wait > 0:
                time.sleep(wait)
                continue
        store.churn()
        count += 1
    done.append(count / (time.perf_counter() - t0))


def fixed_work():
    """The same work every time: no allocation, no wait, no lock let go."""
    x = 0
    for i in range(4000):
        x = (x * 31 + i) & 0xFFFF
    return x


def shootdowns():
    """TLB shootdown interrupts so far, summed over the CPUs (Linux x86's
    /proc/interrupts; None elsewhere). They count every process's."""
    try:
        with open("/proc/interrupts") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name.strip() == "TLB":
                    return sum(int(x) for x in rest.split() if x.isdigit())
    except OSError:
        pass
    return None


def lagged(hits):
    """Whether an answer of zelkor's trailed the journal (peers' never do)."""
    return bool(hits) and isinstance(hits[0], dict) and hits[0]["index_lag_ms"] > 0


def run(store, mode, queries, seconds, at, writing, rate=None, probes=None, every=None, lags=None, tlb=None):
    """Searches in a loop for `seconds`: (their ms, their CPU ms as (query,
    ms) pairs, writes a second, next query). With `probes`, each search
    is followed by fixed_work, its CPU ms appended there; with `every`
    (ms, ms), by a pause drawn between the two; with `lags`, whether each
    answer was lagged is appended there; with `tlb`, the TLB shootdowns
    and the seconds they were counted over."""
    store.catch_up()
    tlb_start, t_start = shootdowns(), time.perf_counter()
    pause = random.Random(at)
    stop, done, thread = threading.Event(), [], None
    if writing:
        thread = threading.Thread(target=writer, args=(store, stop, rate, done))
        thread.start()
    times, cpu = [], []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        q = queries[at % len(queries)]
        at += 1
        t, c = time.perf_counter(), time.thread_time()
        hits = store.search(mode, q)
        times.append((time.perf_counter() - t) * 1000.0)
        if lags is not None:
            lags.append(lagged(hits))
        cpu.append(((at - 1) % len(queries), (time.thread_time() - c) * 1000.0))
        if probes is not None:
            c = time.thread_time()
            fixed_work()
            probes.append((time.thread_time() - c) * 1000.0)
        if every:
            time.sleep(pause.uniform(*every) / 1000.0)
    tlb_end = shootdowns()
    if tlb is not None and tlb_start is not None and tlb_end is not None:
        tlb.append((tlb_end - tlb_start, time.perf_counter() - t_start))
    if thread:
        stop.set()
        thread.join()
    return times, cpu, (done[0] if done else 0.0), at


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--n", type=int, default=10_000)
    ap.add_argument("--seconds", type=float, default=6.0, help="per mode, store and condition")
    ap.add_argument("--rate", type=float, default=0.0,
                    help="zelkor's writer at most this many writes a second (0: as fast as it goes)")
    ap.add_argument("--every", default="",
                    help="a pause between searches drawn between these ms, e.g. 50,150 (default: none)")
    ap.add_argument("--text-bytes", type=int, default=0, help="texts lengthened to about this many bytes")
    args = ap.parse_args()
    n = args.n
    every = tuple(float(x) for x in args.every.split(",")) if args.every else None
    corpus = fusion.SpreadCorpus(n + POOL, DIM)
    if args.text_bytes:
        corpus.texts = lengthen(corpus.texts, args.text_bytes)
    text, vectors = corpus.queries()
    queries = [(t, v, v.tolist()) for t, v in zip(text, vectors)]
    root = tempfile.mkdtemp(prefix="zelkor-racing-")
    try:
        t = time.perf_counter()
        ours = Zelkor(root, n, corpus)
        print(f"# zelkor: {n} objects remembered and indexed in {time.perf_counter() - t:.1f} s", flush=True)
        slice_s = args.seconds / ROUNDS
        for mode, peer_name in MODES.items():
            peer = Peer(root, n, corpus, mode)
            times = {k: [] for k in ("za", "zw", "pa", "pw")}
            cpu_alone, cpu_writing = [], []
            probes = {"alone": [], "writing": []}
            rates = {"z": [], "p": []}
            lags = []
            tlb = {"alone": [], "writing": []}
            at = 0
            for _ in range(ROUNDS):
                got, cpu, _, at = run(ours, mode, queries, slice_s, at, False, probes=probes["alone"], every=every,
                                      tlb=tlb["alone"])
                times["za"] += got
                cpu_alone += cpu
                got, cpu, rate, at = run(ours, mode, queries, slice_s, at, True, args.rate, probes["writing"],
                                         every=every, lags=lags, tlb=tlb["writing"])
                times["zw"] += got
                cpu_writing += cpu
                rates["z"].append(rate)
                got, _, _, at = run(peer, mode, queries, slice_s, at, False, every=every)
                times["pa"] += got
                got, _, peer_rate, at = run(peer, mode, queries, slice_s, at, True, rate, every=every)
                times["pw"] += got
                rates["p"].append(peer_rate)
            peer.close()
            report(n, mode, peer_name, times, cpu_alone, cpu_writing, rates, probes, tlb)
            za, zw, pa, pw = (e2e.p50(times[k]) for k in ("za", "zw", "pa", "pw"))
            print(f"racing n={n} find_similar {mode} beside a writer at {sum(rates['z']) / ROUNDS:.0f}/s"
                  f"{' paced ' + args.every + ' ms' if every else ''}: p50 writing ms: zelkor {zw:.3f} "
                  f"(alone {za:.3f}, +{zw - za:.3f}), {peer_name} {pw:.3f} (alone {pa:.3f}, +{pw - pa:.3f}) "
                  f"({e2e.ratio_text(zw, pw, False)}); zelkor lagged {sum(lags)} of {len(lags)}", flush=True)
        ours.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def report(n, mode, peer_name, times, cpu_alone, cpu_writing, rates, probes, tlb):
    label = f"racing n={n} find_similar {mode}"
    # Each search's CPU over the median of the same query's searches alone.
    alone_of = collections.defaultdict(list)
    for q, ms in cpu_alone:
        alone_of[q].append(ms)
    own = [(ms / max(e2e.p50(alone_of[q]), 1e-3), ms, e2e.p50(alone_of[q])) for q, ms in cpu_writing if q in alone_of]
    cpu_alone = [ms for _, ms in cpu_alone]
    cpu_writing = [ms for _, ms in cpu_writing]
    for stat, f in (("p50", e2e.p50), ("p99", e2e.p99)):
        s = {k: f(v) for k, v in times.items()}
        for cond, z, p in (("alone", "za", "pa"), ("writing", "zw", "pw")):
            print(f"{label} {cond} {stat} ms: zelkor {s[z]:.3f}, {peer_name} {s[p]:.3f} "
                  f"({e2e.ratio_text(s[z], s[p], False)})", flush=True)
        print(f"{label} writing/alone {stat}: zelkor x{s['zw'] / s['za']:.3g}, "
              f"{peer_name} x{s['pw'] / s['pa']:.3g}", flush=True)
    slowest, alone = max(times["zw"]), max(e2e.p50(cpu_alone), 1e-3)
    print(f"{label} writing max ms: zelkor {slowest:.1f}, {peer_name} {max(times['pw']):.1f}; zelkor's CPU alone "
          f"p50 {alone:.3f} ms, writing p50 {e2e.p50(cpu_writing):.3f} max {max(cpu_writing):.3f} ms "
          f"(worst CPU x{max(cpu_writing) / alone:.3g}, worst wall x{slowest / alone:.3g} of CPU alone)", flush=True)
    if own:
        worst = max(own)
        print(f"{label} writing worst CPU over the same query's alone: x{worst[0]:.3g} ({worst[1]:.3f} ms, "
              f"its p50 alone {worst[2]:.3f} ms; {len(own)} of {len(cpu_writing)} searches with the query alone)",
              flush=True)
    if probes["alone"] and probes["writing"]:
        base = max(e2e.p50(probes["alone"]), 1e-3)
        print(f"{label} writing fixed work in the searching thread: CPU alone p50 {base:.3f} max "
              f"{max(probes['alone']):.3f} ms, writing p50 {e2e.p50(probes['writing']):.3f} max "
              f"{max(probes['writing']):.3f} ms (worst CPU x{max(probes['writing']) / base:.3g} of alone; "
              f"{len(probes['writing'])} pieces)", flush=True)
    if tlb["alone"] and tlb["writing"]:
        per_s = {k: sum(c for c, _ in v) / max(sum(t for _, t in v), 1e-9) for k, v in tlb.items()}
        print(f"{label} TLB shootdowns/s on the machine while zelkor searched: alone {per_s['alone']:.0f}, "
              f"writing {per_s['writing']:.0f}", flush=True)
    counts = ", ".join(f"{k} {len(v)}" for k, v in times.items())
    print(f"{label} writes/s while searching: zelkor {sum(rates['z']) / ROUNDS:.0f}, "
          f"{peer_name} {sum(rates['p']) / ROUNDS:.0f} (searches za/zw/pa/pw: {counts})", flush=True)


if __name__ == "__main__":
    main()
