"""The open of a store whose index checkpoint holds a file grown far past
the data it held, against the open of the same store without a checkpoint.

A store of 20,000 objects (ZELKOR_BENCH_DAMAGED_OBJECTS changes it), each a
short text, a group and an embedding of 32 floats, with a property index
on the group, is released once, which writes its checkpoint. Each run
copies the store with its checkpoint into a fresh directory, changes the
checkpoint as its case says, and opens it in a process of its own, which
answers one text search; the process reports the open's seconds and its
peak resident memory. Cases, alternated within each of ZELKOR_BENCH_RUNS
runs (5 by default):

- the checkpoint intact;
- no checkpoint: the whole journal is replayed (the peer: what the real
  data costs);
- a text segment file, the property index's file or the vector meta.json
  made a sparse file of 3, 2 or 3 GiB (no disk), and the segment file so
  again in a process capped at 4 GiB of address space.

Summary lines: each case's p50 seconds and peak memory, and the damaged
cases' ratio of seconds to the replay's (about 1: the damage costs the
replay and nothing more).
"""
import gc
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile

import _zelkor

OBJECTS = int(os.environ.get("ZELKOR_BENCH_DAMAGED_OBJECTS", "20000"))
RUNS = int(os.environ.get("ZELKOR_BENCH_RUNS", "5"))
DIM = 32

OPEN = """
import resource, sys, time
sys.path.insert(0, sys.argv[2])
from _zelkor import zelkor
start = time.monotonic()
db = zelkor(sys.argv[1])
hits = db.find_similar("alice", text="apple", k=3, fusion="text_only")
assert len(hits) == 3, hits
print(time.monotonic() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
"""


def grow(rel_of, size):
    def change(ckpt):
        with open(os.path.join(ckpt, rel_of(ckpt)), "r+b") as f:
            f.truncate(size)
    return change


def segment_file(ckpt):
    return os.path.join("text", sorted(n for n in os.listdir(os.path.join(ckpt, "text")) if n.endswith(".store"))[0])


GIB = 1 << 30
CASES = {
    "intact checkpoint": (None, None),
    "no checkpoint": (shutil.rmtree, None),
    "3 GiB sparse text segment": (grow(segment_file, 3 * GIB), None),
    "3 GiB sparse text segment, 4 GiB address cap": (grow(segment_file, 3 * GIB), 4 * GIB),
    "2 GiB sparse property file": (grow(lambda c: os.path.join("properties", b"by_grp".hex()), 2 * GIB), None),
    "3 GiB sparse vectors/meta.json": (grow(lambda c: os.path.join("vectors", "meta.json"), 3 * GIB), None),
}


def make_store(path):
    db = _zelkor.zelkor(path)
    for i in range(OBJECTS):
        emb = [float((i * 7 + d * 13) % 31) / 31.0 + 0.01 for d in range(DIM)]
        db.remember("alice", "doc", {"body": f"{['apple', 'pear', 'plum'][i % 3]} w{i} n{i % 97}", "grp": f"g{i % 3}"},
                    semantic={"embedding": emb})
    db.create_index("by_grp", "doc", ["grp"])
    db.find_similar("alice", text="apple")
    del db
    gc.collect()
    assert os.path.exists(os.path.join(path + ".ckpt", "COMPLETE"))


def open_once(root, source, change, cap):
    path = os.path.join(root, "run")
    shutil.rmtree(path, ignore_errors=True)
    shutil.rmtree(path + ".ckpt", ignore_errors=True)
    shutil.copytree(source, path)
    shutil.copytree(source + ".ckpt", path + ".ckpt")
    if change:
        change(path + ".ckpt")

    def limit():
        if cap:
            resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

    done = subprocess.run([sys.executable, "-c", OPEN, path, os.path.dirname(_zelkor.__file__)],
                          capture_output=True, text=True, preexec_fn=limit)
    if done.returncode != 0:
        raise SystemExit(f"open failed: {done.stderr.strip()[-400:]}")
    seconds, mb = done.stdout.split()
    return float(seconds), float(mb)


def main():
    with tempfile.TemporaryDirectory() as root:
        source = os.path.join(root, "store")
        make_store(source)
        results = {name: [] for name in CASES}
        for r in range(RUNS):
            for name, (change, cap) in CASES.items():
                results[name].append(open_once(root, source, change, cap))
                print(f"# run {r + 1}, {name}: {results[name][-1][0]:.3f} s, {results[name][-1][1]:.0f} MB",
                      flush=True)
    p50 = {name: (statistics.median(s for s, _ in runs), max(mb for _, mb in runs)) for name, runs in results.items()}
    replay_s, replay_mb = p50["no checkpoint"]
    for name, (s, mb) in p50.items():
        against = "" if name in ("intact checkpoint", "no checkpoint") else (
            f" (replay of the journal: p50 {replay_s:.3f} s, {replay_mb:.0f} MB); ratio {s / replay_s:.2f}")
        print(f"open of {OBJECTS} objects, {name}: p50 {s:.3f} s, peak {mb:.0f} MB{against}", flush=True)


if __name__ == "__main__":
    main()
