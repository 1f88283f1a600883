"""Two builds of the module side by side, query by query, on a kept store.

The machine is shared and virtual: the same code runs up to twice as slow
for seconds at a time (a fixed loop's CPU time swings with it, while the
load average and steal time say nothing), so medians from separate
processes can differ by a quarter with no change in the code. Here each
build runs in a process of its own, and the two search query by query in
turn, one waiting while the other searches, so they meet the same pace.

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

The builds are not loaded into one process: the loader binds a unique
symbol (inline variables, std::variant's dispatch tables) once per process,
so build B would run parts of A's code.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MODES = ("text", "vector", "rrf")


def wait_until_idle(limit_s=60.0):
    """Until the process spends under a tenth of a core for 0.2 s."""
    end = time.perf_counter() + limit_s
    while time.perf_counter() < end:
        c = time.process_time()
        time.sleep(0.2)
        if time.process_time() - c < 0.02:
            return


def child(root, kept, n):
    """One build (ZELKOR_MODULE_DIR) serving the parent's requests, a JSON
    line each way: {"warm": mode} runs every query untimed; {"mode", "i",
    "keep"} times query i and answers its wall and CPU ms (and its hits)."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import bench_e2e_peers as peers

    texts, vectors = peers.Corpus(n).queries()
    queries = [(t, v.tolist()) for t, v in zip(texts, vectors)]
    for name in ("db", "db.ckpt"):
        shutil.copytree(os.path.join(kept, name), os.path.join(root, name))
    db = peers._zelkor.zelkor(os.path.join(root, "db"))

    def search(mode, q):
        if mode == "text":
            return db.find_similar(peers.SUBJECT, text=q[0], k=peers.K, fusion="text_only")
        if mode == "vector":
            return db.find_similar(peers.SUBJECT, vector=q[1], k=peers.K, fusion="vector_only")
        return db.find_similar(peers.SUBJECT, text=q[0], vector=q[1], k=peers.K, fusion="rrf")

    while db.find_similar(peers.SUBJECT, vector=queries[0][1], k=1, fusion="vector_only")[0]["index_lag_ms"]:
        time.sleep(0.05)
    wait_until_idle()
    print(json.dumps({"queries": len(queries)}), flush=True)
    for line in sys.stdin:
        ask = json.loads(line)
        if "warm" in ask:
            for q in queries:
                search(ask["warm"], q)
            print("{}", flush=True)
            continue
        c = time.thread_time()
        t = time.perf_counter()
        hits = search(ask["mode"], queries[ask["i"]])
        out = {"wall": (time.perf_counter() - t) * 1000.0, "cpu": (time.thread_time() - c) * 1000.0}
        if ask["keep"]:
            out["answer"] = [[h["ko"]["koid"], h["score"]] for h in hits]
        print(json.dumps(out), flush=True)
    del db


class Build:
    def __init__(self, directory, root, kept, n):
        env = dict(os.environ, ZELKOR_MODULE_DIR=directory)
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", root, kept, str(n)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.wall = {m: [] for m in MODES}
        self.cpu = {m: [] for m in MODES}
        self.answers = {m: [] for m in MODES}

    def answer(self):
        line = self.proc.stdout.readline()
        if not line:
            sys.exit(f"a build's process ended: {self.proc.wait()}")
        return json.loads(line)

    def ask(self, request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        return self.answer()

    def ready(self):
        return self.answer()["queries"]

    def timed(self, mode, i, keep):
        out = self.ask({"mode": mode, "i": i, "keep": keep})
        self.wall[mode].append(out["wall"])
        self.cpu[mode].append(out["cpu"])
        if keep:
            self.answers[mode].append(out["answer"])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def p50(xs):
    return statistics.median(xs)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    builds_dirs = os.environ.get("ZELKOR_AB_BUILDS", "").split(",")
    kept = os.environ.get("ZELKOR_BENCH_STORE")
    if len(builds_dirs) != 2 or not all(builds_dirs) or not kept or \
            not os.path.exists(os.path.join(kept, "built-zelkor")):
        # bench/run runs every driver: without two builds and a kept store there is nothing to compare.
        print("# e2e-ab skipped: set ZELKOR_AB_BUILDS=A,B (two builds' python directories) and "
              "ZELKOR_BENCH_STORE (a store kept by bench_e2e_store.py)", flush=True)
        return
    with open(os.path.join(kept, "built-zelkor")) as f:
        n = int(f.read())
    rounds = int(os.environ.get("ZELKOR_AB_ROUNDS", "5"))
    root = tempfile.mkdtemp(prefix="zelkor-ab-")
    builds = []
    try:
        for label, directory in zip("AB", builds_dirs):
            os.makedirs(os.path.join(root, label))
            builds.append(Build(directory, os.path.join(root, label), kept, n))
        count = [b.ready() for b in builds][0]
        load = os.getloadavg()[0]
        for mode in MODES:
            for b in builds:
                b.ask({"warm": mode})
            for r in range(rounds):
                order = builds if r % 2 == 0 else builds[::-1]
                for i in range(count):
                    for b in order:
                        b.timed(mode, i, r == 0)
        print(f"# A {builds_dirs[0]}, B {builds_dirs[1]}, store {kept} (n={n}), {rounds} rounds, "
              f"load {load:.1f} -> {os.getloadavg()[0]:.1f}", flush=True)
        for mode in MODES:
            figures = []
            for b in builds:
                cpu = b.cpu[mode]
                least = [min(cpu[r * count + i] for r in range(rounds)) for i in range(count)]
                figures.append((p50(b.wall[mode]), p50(cpu), p50(least)))
            (aw, ac, al), (bw, bc, bl) = figures
            alike = "same answers" if builds[0].answers[mode] == builds[1].answers[mode] else "ANSWERS DIFFER"
            print(f"e2e-ab n={n} find_similar {mode} ms: A wall p50 {aw:.3f}, CPU p50 {ac:.3f}, least CPU p50 "
                  f"{al:.3f}; B wall p50 {bw:.3f}, CPU p50 {bc:.3f}, least CPU p50 {bl:.3f}; B/A wall x{bw / aw:.3f}, "
                  f"CPU x{bc / ac:.3f}, least CPU x{bl / al:.3f}; {alike}", flush=True)
    finally:
        # Closed before their copies are removed.
        for b in builds:
            b.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
