"""Two builds of the module side by side in one process, on a kept store.

The machine is shared and virtual: the same code runs up to twice as slow
for seconds at a time (a fixed loop's CPU time swings with it, while the
load average and steal time say nothing), so medians from separate
processes can differ by a quarter with no change in the code. Here both
builds search in the same process, query by query in turn, so they meet the
same pace and the same neighbours.

ZELKOR_AB_BUILDS=A,B: the python directories of two builds (for instance
build/main/python of two worktrees). ZELKOR_BENCH_STORE=DIR: a store kept
by bench_e2e_store.py; each build opens a copy of its own (the kept store
is never opened), waits until its indexes have no lag and the process is
idle again (the indexes' work after an open), and answers one warming round.
Then ZELKOR_AB_ROUNDS rounds (default 5) of bench_e2e_peers.py's queries per
mode; the build asked first alternates between rounds.

One summary line per mode: each build's median wall ms and calling-thread
CPU ms over all rounds, the median over queries of each query's least CPU
ms across rounds (what is left once contention is taken out), B's time as a
multiple of A's, and whether both gave the same objects and scores.

Both builds are loaded into one process, so an inline variable of a header
that both define (the vector index's knobs, for instance) takes the value
of A's: compare builds whose knobs differ in separate processes.
"""
import importlib.machinery
import importlib.util
import os
import shutil
import statistics
import sys
import tempfile
import time

_builds = os.environ.get("ZELKOR_AB_BUILDS", "").split(",")
_kept = os.environ.get("ZELKOR_BENCH_STORE")
if len(_builds) != 2 or not all(_builds) or not _kept or not os.path.exists(os.path.join(_kept, "built-zelkor")):
    # bench/run runs every driver: without two builds and a kept store there is nothing to compare.
    print("# e2e-ab skipped: set ZELKOR_AB_BUILDS=A,B (two builds' python directories) and "
          "ZELKOR_BENCH_STORE (a store kept by bench_e2e_store.py)", flush=True)
    sys.exit(0)
# bench_e2e_peers imports the module from ZELKOR_MODULE_DIR: build A.
os.environ["ZELKOR_MODULE_DIR"] = _builds[0]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_e2e_peers as peers  # noqa: E402

MODES = ("text", "vector", "rrf")


def load_module(directory):
    names = [f for f in os.listdir(directory) if f.startswith("_zelkor.") and f.endswith(".so")]
    if len(names) != 1:
        sys.exit(f"{directory}: no single _zelkor module")
    path = os.path.join(directory, names[0])
    loader = importlib.machinery.ExtensionFileLoader("_zelkor", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_file_location("_zelkor", path, loader=loader))
    loader.exec_module(module)
    return module


def wait_until_idle(limit_s=60.0):
    """Until the process spends under a tenth of a core for 0.2 s."""
    end = time.perf_counter() + limit_s
    while time.perf_counter() < end:
        c = time.process_time()
        time.sleep(0.2)
        if time.process_time() - c < 0.02:
            return


class Build:
    def __init__(self, module, root, kept):
        for name in ("db", "db.ckpt"):
            shutil.copytree(os.path.join(kept, name), os.path.join(root, name))
        self.db = module.zelkor(os.path.join(root, "db"))
        self.wall = {m: [] for m in MODES}
        self.cpu = {m: [] for m in MODES}
        self.answers = {m: [] for m in MODES}

    def search(self, mode, q):
        if mode == "text":
            return self.db.find_similar(peers.SUBJECT, text=q[0], k=peers.K, fusion="text_only")
        if mode == "vector":
            return self.db.find_similar(peers.SUBJECT, vector=q[1], k=peers.K, fusion="vector_only")
        return self.db.find_similar(peers.SUBJECT, text=q[0], vector=q[1], k=peers.K, fusion="rrf")

    def timed(self, mode, q, keep):
        c = time.thread_time()
        t = time.perf_counter()
        hits = self.search(mode, q)
        self.wall[mode].append((time.perf_counter() - t) * 1000.0)
        self.cpu[mode].append((time.thread_time() - c) * 1000.0)
        if keep:
            self.answers[mode].append([(h["ko"]["koid"], h["score"]) for h in hits])


def main():
    with open(os.path.join(_kept, "built-zelkor")) as f:
        n = int(f.read())
    rounds = int(os.environ.get("ZELKOR_AB_ROUNDS", "5"))
    texts, vectors = peers.Corpus(n).queries()
    queries = [(t, v.tolist()) for t, v in zip(texts, vectors)]
    root = tempfile.mkdtemp(prefix="zelkor-ab-")
    builds = []
    try:
        for label, module in (("A", peers._zelkor), ("B", load_module(_builds[1]))):
            os.makedirs(os.path.join(root, label))
            builds.append(Build(module, os.path.join(root, label), _kept))
        probe = queries[0][1]
        for b in builds:
            while b.db.find_similar(peers.SUBJECT, vector=probe, k=1, fusion="vector_only")[0]["index_lag_ms"]:
                time.sleep(0.05)
        wait_until_idle()
        load = os.getloadavg()[0]
        for mode in MODES:
            for b in builds:
                for q in queries:
                    b.search(mode, q)
            for r in range(rounds):
                order = builds if r % 2 == 0 else builds[::-1]
                for q in queries:
                    for b in order:
                        b.timed(mode, q, r == 0)
        print(f"# A {_builds[0]}, B {_builds[1]}, store {_kept} (n={n}), {rounds} rounds, "
              f"load {load:.1f} -> {os.getloadavg()[0]:.1f}", flush=True)
        for mode in MODES:
            figures = []
            for b in builds:
                cpu = b.cpu[mode]
                least = [min(cpu[r * len(queries) + i] for r in range(rounds)) for i in range(len(queries))]
                figures.append((peers.p50(b.wall[mode]), peers.p50(cpu), peers.p50(least)))
            (aw, ac, al), (bw, bc, bl) = figures
            alike = "same answers" if builds[0].answers[mode] == builds[1].answers[mode] else "ANSWERS DIFFER"
            print(f"e2e-ab n={n} find_similar {mode} ms: A wall p50 {aw:.3f}, CPU p50 {ac:.3f}, least CPU p50 "
                  f"{al:.3f}; B wall p50 {bw:.3f}, CPU p50 {bc:.3f}, least CPU p50 {bl:.3f}; B/A wall x{bw / aw:.3f}, "
                  f"CPU x{bc / ac:.3f}, least CPU x{bl / al:.3f}; {alike}", flush=True)
    finally:
        # Closed before their copies are removed.
        for b in builds:
            del b.db
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
