"""Searches racing with writes answer as the store stood at their stamp.

A writer keeps one or two objects of type H live at every moment, each
nearer the query than any other object, replacing the oldest by creating
a new one and then forgetting the old one; readers search meanwhile. A
search whose indexes had applied every write (index lag 0) must have an H
on top: at any one moment one is live. A search judging some object by
its state at the stamp and another by a later state can find none.
"""
import threading
import time

import _zelkor

QUERY = [0.0, 0.0, 1.0]


def race(path, fusion, text=None, seconds=1.0):
    db = _zelkor.zelkor(path)
    for i in range(200):
        db.remember("u", "B", {"i": i, "body": "plain"}, semantic={"embedding": [1.0, 0.0, i / 200]})
    prev = db.remember("u", "H", {"body": "marked"}, semantic={"embedding": QUERY})["koid"]
    bad = []
    searched = [0]
    done = threading.Event()
    deadline = time.monotonic() + seconds

    def writer():
        nonlocal prev
        while time.monotonic() < deadline:
            new = db.remember("u", "H", {"body": "marked"}, semantic={"embedding": QUERY})["koid"]
            db.forget("u", prev)
            prev = new
        done.set()

    def reader():
        while not done.is_set():
            top = db.find_similar("u", vector=QUERY, text=text, k=1, fusion=fusion)
            searched[0] += 1
            if top and top[0]["index_lag_ms"] == 0 and top[0]["ko"]["type_name"] != "H":
                bad.append(top[0]["ko"]["type_name"])

    threads = [threading.Thread(target=f) for f in (writer, reader, reader)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    del db
    return bad, searched[0]


def test_vector_only_search_has_the_live_object_on_top(tmp_path):
    bad, searched = race(str(tmp_path / "v"), "vector_only")
    assert searched > 0
    assert bad == []


def test_fused_search_has_the_live_object_on_top(tmp_path):
    bad, searched = race(str(tmp_path / "r"), "rrf", text="marked")
    assert searched > 0
    assert bad == []
