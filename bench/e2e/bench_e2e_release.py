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

A second measure, of text: 4 threads remember documents of 14,000 words
drawn uniformly from a vocabulary of 50,000 (about 100 KB each; 200 MB in
all, ZELKOR_BENCH_RELEASE_TEXT_MB changes it), then the main thread one
more holding a word of its own, and the instance is released at once: most
of the text is still to be indexed. Then the store is opened again (timed:
it indexes what the checkpoint left out), searched for the last document,
which must be found, and released once more (the write of a checkpoint of
everything). Summary lines: the release's p50 and slowest against the 6 s
the owner accepts, the checkpoint's distance behind the journal head, and
the reopen's and the full checkpoint's p50. ZELKOR_BENCH_RELEASE_CASES
picks the measures ("vectors,text" by default).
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
VOCAB_WORDS = 50_000
DOC_WORDS = 14_000
LAST_WORD = "zzlastwritten"
TEXT_ACCEPTED_S = 6.0  # what the owner accepts for a release with 200 MB of text to index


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


def documents(megabytes):
    """Documents of DOC_WORDS words drawn uniformly from VOCAB_WORDS words
    of 2 to 12 letters, about 100 KB each, `megabytes` in all."""
    rng = np.random.default_rng(11)
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz"))
    vocab = ["".join(rng.choice(letters, size=rng.integers(2, 13))) for _ in range(VOCAB_WORDS)]
    docs, size = [], 0
    while size < megabytes * 1_000_000:
        doc = " ".join(vocab[i] for i in rng.integers(0, VOCAB_WORDS, DOC_WORDS))
        docs.append(doc)
        size += len(doc)
    return docs


def write_text(db, docs, first):
    """Remembers documents first, first + THREADS, ..."""
    for i in range(first, len(docs), THREADS):
        db.remember(SUBJECT, "doc", {"body": docs[i], "i": i})


def text_run(path, docs, spinning):
    held = [peers._zelkor.zelkor(path)]
    writers = [threading.Thread(target=write_text, args=(held[0], docs, t)) for t in range(THREADS)]
    t = time.perf_counter()
    for w in writers:
        w.start()
    for w in writers:
        w.join()
    held[0].remember(SUBJECT, "doc", {"body": f"{LAST_WORD} last", "i": len(docs)})
    written = time.perf_counter() - t
    del writers
    release = timed_release(held, spinning)
    left_at = water(path)

    t = time.perf_counter()
    held = [peers._zelkor.zelkor(path)]
    reopen = time.perf_counter() - t
    hits = held[0].find_similar(SUBJECT, text=LAST_WORD, k=1, fusion="text_only")
    found = bool(hits) and hits[0]["ko"]["properties"]["i"] == len(docs) and hits[0]["score"] > 0
    full = timed_release(held, 0)
    head = water(path)  # the open indexed every write, and nothing came since
    return {"written": written, "release": release, "reopen": reopen, "full": full, "behind": head - left_at,
            "found": found}


def text_case(root, docs, runs, spinning):
    name = "alone" if not spinning else f"beside {spinning} spinning processes"
    mb = sum(len(d) for d in docs) / 1e6
    results = []
    for r in range(runs):
        path = os.path.join(root, f"t{r}")
        res = text_run(path, docs, spinning)
        results.append(res)
        print(f"# text, {name}, run {r + 1}: {mb:.0f} MB in {len(docs)} documents written in {res['written']:.2f} s, "
              f"release {res['release']:.2f} s, checkpoint {res['behind']} events behind the head, reopen "
              f"{res['reopen']:.2f} s, last document {'found' if res['found'] else 'MISSING'}, full checkpoint "
              f"{res['full']:.2f} s, load {os.getloadavg()[0]:.1f}", flush=True)
        shutil.rmtree(path)
        shutil.rmtree(path + ".ckpt", ignore_errors=True)
    release = statistics.median(r["release"] for r in results)
    print(f"release after {mb:.0f} MB of text from {THREADS} threads, {name}: p50 {release:.2f} s, slowest "
          f"{max(r['release'] for r in results):.2f} s over {runs} runs; accepted {TEXT_ACCEPTED_S:.0f} s; ratio "
          f"{release / TEXT_ACCEPTED_S:.2f}")
    behind = [r["behind"] for r in results]
    print(f"checkpoint behind the journal head after the text release, {name}: p50 {statistics.median(behind):.0f} "
          f"of {len(docs) + 1} documents, most {max(behind)}")
    print(f"reopen after the text release, {name}: p50 {statistics.median(r['reopen'] for r in results):.2f} s; last "
          f"document found in {sum(r['found'] for r in results)} of {runs} runs; checkpoint of everything p50 "
          f"{statistics.median(r['full'] for r in results):.2f} s", flush=True)


def main():
    runs = int(os.environ.get("ZELKOR_BENCH_RUNS", 5))
    cases = os.environ.get("ZELKOR_BENCH_RELEASE_CASES", "vectors,text").split(",")
    root = tempfile.mkdtemp(prefix="zelkor-bench-release-")
    try:
        if "vectors" in cases:
            n = int(os.environ.get("ZELKOR_BENCH_RELEASE_WRITES", 12000))
            vectors = np.random.default_rng(7).random((n, DIM), dtype=np.float32)
            for spinning in (0, SPINNING):
                case(root, vectors, runs, spinning)
        if "text" in cases:
            docs = documents(float(os.environ.get("ZELKOR_BENCH_RELEASE_TEXT_MB", 200)))
            for spinning in (0, SPINNING):
                text_case(root, docs, runs, spinning)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
