"""The release of a store whose indexes lag behind its writes.

4 threads remember 12,000 objects, each a number and an embedding of 384
floats drawn uniformly from [0, 1) (ZELKOR_BENCH_RELEASE_WRITES changes the
count), and the instance is released at once: the release gives the indexes
at most two seconds to take in the last writes, stops the maintainer and
writes the index checkpoint. The store is then opened again (it indexes
what the checkpoint left out), given one more object, let catch up and
released again: a release that waits for nothing, so its time is the
checkpoint's own write.

Two cases, ZELKOR_BENCH_RUNS runs each (5 by default), each run in a fresh
directory: the releases alone, and the releases beside 2 processes that
spin on the CPUs this one may use (started just before each release), as
other work on a shared core slows the maintainer. Run it on one core, as
`taskset -c 0 python3 bench/e2e/bench_e2e_release.py`: the writers, the
maintainer, the release and the spinning processes then share it.

Summary lines per case: the first release's p50 and slowest, the
checkpoint write's p50, and the ratio of the first release's p50 to what
the release promises, two seconds plus the checkpoint's write (at most 1
keeps it); then in how many runs the checkpoint stood behind the journal
head and by how many events at most (the next open indexes them from the
store).
"""
import gc
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_e2e_peers as peers  # noqa: E402
import numpy as np  # noqa: E402

DIM = 384
SETTLE_S = 2.0  # what a release gives the indexes
THREADS = 4
SPINNING = 2
SUBJECT = peers.SUBJECT


def water(path):
    with open(path + ".ckpt/water.txt") as f:
        return int(f.read())


def no_lag(db, probe):
    while db.find_similar(SUBJECT, vector=probe, k=1, fusion="vector_only")[0]["index_lag_ms"]:
        time.sleep(0.01)


def write(db, vectors, first):
    """Remembers objects first, first + THREADS, ..."""
    for i in range(first, len(vectors), THREADS):
        db.remember(SUBJECT, "note", {"i": i}, semantic={"embedding": vectors[i].tolist()})


def timed_release(held, spinning):
    """The seconds the release of the instance in `held`, its only
    reference, takes while `spinning` processes spin."""
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(spinning)]
    try:
        time.sleep(0.1 if spinning else 0)  # let them start
        t = time.perf_counter()
        held.clear()
        gc.collect()
        return time.perf_counter() - t
    finally:
        for p in spinners:
            p.kill()
            p.wait()


def run(path, vectors, spinning):
    held = [peers._zelkor.zelkor(path)]
    writers = [threading.Thread(target=write, args=(held[0], vectors, t)) for t in range(THREADS)]
    t = time.perf_counter()
    for w in writers:
        w.start()
    for w in writers:
        w.join()
    written = time.perf_counter() - t
    del writers
    release = timed_release(held, spinning)
    left_at = water(path)

    held = [peers._zelkor.zelkor(path)]
    held[0].remember(SUBJECT, "note", {"i": len(vectors)}, semantic={"embedding": vectors[0].tolist()})
    no_lag(held[0], vectors[0].tolist())
    checkpoint = timed_release(held, spinning)
    head = water(path) - 1  # the journal head at the first release: one object since
    return {"written": written, "release": release, "checkpoint": checkpoint, "behind": head - left_at}


def case(root, vectors, runs, spinning):
    name = "alone" if not spinning else f"beside {spinning} spinning processes"
    results = []
    for r in range(runs):
        path = os.path.join(root, f"s{r}")
        res = run(path, vectors, spinning)
        results.append(res)
        print(f"# {name}, run {r + 1}: {len(vectors)} writes in {res['written']:.2f} s, release "
              f"{res['release']:.2f} s, checkpoint write {res['checkpoint']:.2f} s, checkpoint {res['behind']} "
              f"events behind the head, load {os.getloadavg()[0]:.1f}", flush=True)
        shutil.rmtree(path)
        shutil.rmtree(path + ".ckpt", ignore_errors=True)
    release = statistics.median(r["release"] for r in results)
    checkpoint = statistics.median(r["checkpoint"] for r in results)
    promise = SETTLE_S + checkpoint
    behind = [r["behind"] for r in results if r["behind"] > 0]
    print(f"release after {len(vectors)} writes from {THREADS} threads, {name}: p50 {release:.2f} s, slowest "
          f"{max(r['release'] for r in results):.2f} s over {runs} runs; promise {SETTLE_S:.0f} s + checkpoint write "
          f"p50 {checkpoint:.2f} s = {promise:.2f} s; ratio {release / promise:.2f}")
    print(f"checkpoint behind the journal head, {name}: {len(behind)} of {runs} runs"
          + (f", by at most {max(behind)} events" if behind else ""), flush=True)


def main():
    n = int(os.environ.get("ZELKOR_BENCH_RELEASE_WRITES", 12000))
    runs = int(os.environ.get("ZELKOR_BENCH_RUNS", 5))
    vectors = np.random.default_rng(7).random((n, DIM), dtype=np.float32)
    root = tempfile.mkdtemp(prefix="zelkor-bench-release-")
    try:
        for spinning in (0, SPINNING):
            case(root, vectors, runs, spinning)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
