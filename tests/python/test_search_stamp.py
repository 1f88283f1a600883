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


BM25_STATEMENTS = [
    'MATCH {t} SIMILAR TO "kiwi" SCORE BM25 RETURN *',
    'MATCH {t} SIMILAR TO "kiwi" SCORE BM25 WHERE team == "a" RETURN *',
    'MATCH {t} SIMILAR TO "kiwi" SCORE BM25 WHERE team == "a" LIMIT 8 RETURN *',
    'MATCH {t} SIMILAR TO "kiwi" SCORE BM25 USING EMBEDDING RETURN *',
]


def test_bm25_rows_score_the_versions_they_name(db):
    """Object X of each type flips between "kiwi x1 x2" and "plum x1 x2"
    while readers run BM25 statements over the type (one type with a
    property index on the WHERE's property, one without). Every row of X
    scores above 0 exactly when the version it names holds "kiwi"."""
    flipping = {}
    for t in ("T", "V"):
        for i in range(3):
            db.remember("u", t, {"t": f"kiwi y{i}", "team": "a"})
            db.remember("u", t, {"t": f"fig w{i}", "team": "a"})
        flipping[t] = db.remember("u", t, {"t": "kiwi x1 x2", "team": "a"})["koid"]
    db.create_index("t_team", "T", ["team"])
    texts = {(k, db.get("u", k)["version"]): "kiwi x1 x2" for k in flipping.values()}
    lock = threading.Lock()
    deadline = time.monotonic() + 2.0
    done = threading.Event()
    rows_seen = []

    def writer():
        i = 0
        while time.monotonic() < deadline:
            text = "plum x1 x2" if i % 2 == 0 else "kiwi x1 x2"
            for t, k in flipping.items():
                version = db.remember("u", t, {"t": text, "team": "a"}, koid=k)["version"]
                with lock:
                    texts[(k, version)] = text
            i += 1
        done.set()

    def reader(offset):
        n = offset
        while not done.is_set():
            t = "TV"[n % 2]
            statement = BM25_STATEMENTS[(n // 2) % len(BM25_STATEMENTS)].format(t=t)
            n += 1
            for row in db.zelkor(statement, "u"):
                if row["koid"] == flipping[t]:
                    rows_seen.append((statement, row))

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader, args=(i,)) for i in range(3)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    bad = [(s, r, texts.get((r["koid"], r["version"]))) for s, r in rows_seen
           if (r["score"] > 0) != ("kiwi" in texts.get((r["koid"], r["version"]), ""))]
    assert bad == []
    # Both kinds of version were ranked, under every statement.
    assert {s for s, r in rows_seen if r["score"] > 0} == {s.format(t=t) for s in BM25_STATEMENTS for t in "TV"}
    assert any(r["score"] == 0 for _, r in rows_seen)
