"""bench_annforge's usearch side, run by bench_annforge in the benchmark
peers' virtualenv (bench/install-peers installs usearch there).

It answers commands on standard input, one line each, with one line on
standard output, so that bench_annforge can interleave its query passes with
those of the libraries it runs itself. Its first line is "ready", or
"missing WHY" when usearch or numpy does not import.

  data BASE QUERIES DIM      load the normalised vectors (raw f32 files)
  build M EF_CONSTRUCTION    build on one thread: "CPU_S RSS_GROWTH MEMORY_USAGE"
  search EF K OUT            one pass over every query on one thread: the
                             ids go to OUT (u32, K per query, 0xffffffff
                             where fewer were found); answers "CPU_S"
  save PATH                  answers the file's size
  load PATH                  loads the file three times: the median seconds

Times are the process's CPU time, the equivalent of bench_annforge's thread
CPU time for a library asked to use one thread. Memory is the growth of the
resident set over the build: usearch keeps part of its memory outside the
allocator that bench_annforge measures for the libraries it links.
"""

import gc
import os
import sys
import time


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def main():
    try:
        import numpy as np
        from usearch.index import Index
    except Exception as e:  # noqa: BLE001 - any failure means the peer is absent
        print(f"missing {type(e).__name__}: {e}", flush=True)
        return
    print("ready", flush=True)

    base = queries = index = None
    dim = 0
    for line in sys.stdin:
        cmd, *args = line.split()
        if cmd == "data":
            dim = int(args[2])
            base = np.fromfile(args[0], dtype=np.float32).reshape(-1, dim)
            queries = np.fromfile(args[1], dtype=np.float32).reshape(-1, dim)
            index = None
            gc.collect()
            answer = "ok"
        elif cmd == "build":
            index = None
            gc.collect()
            before = resident_bytes()
            t = time.process_time()
            index = Index(ndim=dim, metric="ip", dtype="f32", connectivity=int(args[0]), expansion_add=int(args[1]))
            index.add(np.arange(len(base), dtype=np.uint64), base, threads=1)
            took = time.process_time() - t
            answer = f"{took} {resident_bytes() - before} {index.memory_usage}"
        elif cmd == "search":
            ef, k = int(args[0]), int(args[1])
            index.expansion_search = ef
            t = time.process_time()
            found = index.search(queries, k, threads=1)
            took = time.process_time() - t
            ids = np.full((len(queries), k), 0xFFFFFFFF, dtype=np.uint32)
            keys = np.asarray(found.keys).reshape(len(queries), -1)
            counts = np.asarray(found.counts).reshape(-1)
            for q in range(len(queries)):
                c = min(int(counts[q]), k)
                ids[q, :c] = keys[q, :c]
            ids.tofile(args[2])
            answer = f"{took}"
        elif cmd == "save":
            index.save(args[0])
            answer = f"{os.path.getsize(args[0])}"
        elif cmd == "load":
            loads = []
            for _ in range(3):
                t = time.perf_counter()
                Index.restore(args[0])
                loads.append(time.perf_counter() - t)
            answer = f"{sorted(loads)[1]}"
        else:
            answer = f"unknown command {cmd}"
        print(answer, flush=True)


if __name__ == "__main__":
    main()
