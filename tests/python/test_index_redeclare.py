"""An equality lookup finds every object that holds its value while two
indexes over that property are declared again and again beside a writer.

The writer gives each object of type T a new value of g in turn (every
value is held by one object at a time); a declarer re-declares the two
indexes on T.g in a loop; readers look values up. A value that its object
held from before the lookup until after it must be found: an index changes
plans, never answers.
"""
import random
import threading
import time

import _zelkor

N = 300


def test_lookups_beside_redeclared_indexes_find_every_held_value(tmp_path):
    db = _zelkor.zelkor(str(tmp_path / "db"))
    koids = [db.remember("u", "T", {"g": v})["koid"] for v in range(N)]
    done = {v: 0.0 for v in range(N)}  # value -> when its write returned
    began = {}  # value -> when its write began
    misses = []
    lookups = [0]
    stop = threading.Event()

    def writer():
        v = N
        while not stop.is_set():
            began[v] = time.perf_counter()
            db.remember("u", "T", {"g": v}, koid=koids[v % N])
            done[v] = time.perf_counter()
            v += 1

    def declarer():
        while not stop.is_set():
            db.create_index("t_g", "T", ["g"])
            db.create_index("t_g_b", "T", ["g"])

    def reader(seed):
        r = random.Random(seed)
        while not stop.is_set():
            x = r.randrange(max(0, len(done) - 3 * N), len(done))
            a = time.perf_counter()
            got = len(db.zelkor(f"MATCH T WHERE g == {x} RETURN *", "u"))
            b = time.perf_counter()
            lookups[0] += 1
            # Held throughout: written before the lookup began, and the
            # object's next value not begun before it ended.
            if done.get(x, 1e18) < a and began.get(x + N, 1e18) > b and got != 1:
                misses.append((x, got))

    threads = [threading.Thread(target=writer), threading.Thread(target=declarer)]
    threads += [threading.Thread(target=reader, args=(i,)) for i in range(3)]
    for t in threads:
        t.start()
    time.sleep(4.0)
    stop.set()
    for t in threads:
        t.join()
    del db
    assert lookups[0] > 0
    assert len(done) > N
    assert misses == []
