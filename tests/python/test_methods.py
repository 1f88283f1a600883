import gc
import threading

import pytest

import _zelkor


def test_create_get_update_keeps_edges(db):
    a = db.remember("alice", "doc", {"title": "first"})
    b = db.remember("alice", "doc", {"title": "second"})
    assert a["version"] == 1 and a["koid"] != b["koid"]
    rel = db.relate("alice", a["koid"], b["koid"], "cites")
    assert (rel["koid"], rel["version"]) == (a["koid"], 2) and rel["commit_ts"] > a["commit_ts"]

    up = db.remember("alice", "doc", {"title": "first, revised"}, koid=a["koid"])
    assert (up["koid"], up["version"]) == (a["koid"], 3)
    ko = db.get("alice", a["koid"])
    assert (ko["version"], ko["commit_ts"], ko["properties"]) == (3, up["commit_ts"], {"title": "first, revised"})
    assert db.traverse("alice", a["koid"]) == [
        {"koid": b["koid"], "depth": 1, "rel_type": "cites", "direction": "outbound"}
    ]
    assert db.traverse("alice", b["koid"]) == [
        {"koid": a["koid"], "depth": 1, "rel_type": "cites", "direction": "inbound"}
    ]
    assert db.traverse("alice", b["koid"], rel_type="other") == []
    assert db.traverse("alice", b["koid"], depth=0) == []


def test_traverse_depth(db):
    k = [db.remember("alice", "n", {"i": i})["koid"] for i in range(4)]
    for x, y in zip(k, k[1:]):
        db.relate("alice", x, y, "next")
    assert [(h["koid"], h["depth"]) for h in db.traverse("alice", k[0], depth=2)] == [(k[1], 1), (k[2], 2)]
    assert [h["koid"] for h in db.traverse("alice", k[0], depth=10)] == k[1:]


def test_forget_twice(db):
    k = db.remember("alice", "doc", {"title": "gone"})["koid"]
    first = db.forget("alice", k)
    second = db.forget("alice", k)
    assert (first["koid"], first["version"], second["version"]) == (k, 2, 3)
    ko = db.get("alice", k)
    assert (ko["version"], ko["lifecycle"], ko["origin"], ko["properties"]) == (3, "deleted", "System", {"title": "gone"})
    # Remembering into it again is refused: it is gone, and stays as it was.
    with pytest.raises(RuntimeError, match=f"^NOT_FOUND: {k}$"):
        db.remember("alice", "doc", {"title": "back"}, koid=k)
    assert db.get("alice", k) == ko


def test_semantic_and_roles(db):
    r = db.remember("alice", "doc", {}, semantic={"confidence": 1 / 3, "summary": "s"})
    assert r["version"] == 1
    # A role is only passed by remember: an admin may update another's object.
    k = db.remember("bob", "doc", {"x": 1})["koid"]
    with pytest.raises(RuntimeError, match="^ACCESS_DENIED: "):
        db.remember("alice", "doc", {"x": 2}, koid=k)
    assert db.remember("alice", "doc", {"x": 2}, koid=k, roles=["admin"])["version"] == 2
    assert db.remember("alice", "doc", {"x": 3}, koid=k, roles=("admin",))["version"] == 3


# Three documents whose rankings agree under every scoring: A holds both
# query words and points along the query vector, B one word and 0.8 of it,
# C neither.
def three_docs(db):
    a = db.remember("alice", "doc", {"body": "apple banana"}, semantic={"embedding": [1.0, 0.0, 0.0]})
    b = db.remember("alice", "doc", {"body": "apple pie"}, semantic={"embedding": [0.8, 0.6, 0.0]})
    c = db.remember("alice", "doc", {"body": "cherry"}, semantic={"embedding": [0.0, 0.0, 1.0]})
    return a["koid"], b["koid"], c["koid"]


def ranked(hits):
    return [(h["ko"]["koid"], h["score"]) for h in hits]


def test_find_similar_by_vector(db):
    a, b, c = three_docs(db)
    hits = db.find_similar("alice", vector=[2.0, 0.0, 0.0], fusion="vector_only", k=2)
    assert [k for k, _ in ranked(hits)] == [a, b]
    assert [s for _, s in ranked(hits)] == pytest.approx([1.0, 0.8], abs=1e-5)
    assert list(hits[0]) == ["ko", "score", "index_lag_ms"] and hits[0]["index_lag_ms"] == 0
    assert hits[0]["ko"]["properties"] == {"body": "apple banana"}


# BM25 (k1 1.2, b 0.75) over token sets, by hand: three documents of 2, 2
# and 1 tokens; "apple" in two of them, "banana" in one.
def bm25_by_hand():
    import math

    idf = lambda n: math.log(1 + (3 - n + 0.5) / (n + 0.5))  # noqa: E731
    tf = 2.2 / (1 + 1.2 * (0.25 + 0.75 * 2 / (5 / 3)))
    return (idf(2) + idf(1)) * tf, idf(2) * tf


A_TEXT, B_TEXT = bm25_by_hand()
TEXT = {"text": "banana apple"}
VECTOR = {"vector": [1.0, 0.0, 0.0]}
BOTH = dict(TEXT, **VECTOR)


# Expected scores of A, B and C, best first. A half without its input scores
# nothing; RRF adds 1/(61 + rank) for each half in which an object scores.
@pytest.mark.parametrize(
    "query, fusion, scores",
    [
        (TEXT, "vector_only", [0.0, 0.0, 0.0]),
        (TEXT, "text_only", [A_TEXT, B_TEXT, 0.0]),
        (TEXT, "rrf", [1 / 61, 1 / 62, 0.0]),
        (VECTOR, "vector_only", [1.0, 0.8, 0.0]),
        (VECTOR, "text_only", [0.0, 0.0, 0.0]),
        (VECTOR, "rrf", [1 / 61, 1 / 62, 0.0]),
        (BOTH, "vector_only", [1.0, 0.8, 0.0]),
        (BOTH, "text_only", [A_TEXT, B_TEXT, 0.0]),
        (BOTH, "rrf", [2 / 61, 2 / 62, 0.0]),
    ],
)
def test_find_similar_under_each_fusion(db, query, fusion, scores):
    docs = three_docs(db)
    hits = ranked(db.find_similar("alice", k=5, fusion=fusion, **query))
    assert [k for k, _ in hits] == list(docs)
    assert [s for _, s in hits] == pytest.approx(scores, abs=1e-5)


def test_find_similar_hides_what_the_subject_cannot_read(db):
    three_docs(db)
    assert db.find_similar("bob", text="apple", k=5) == []
    with pytest.raises(RuntimeError):
        db.find_similar("alice", text="apple", k=0)


def test_retyped_policy_and_role_decide_as_a_reopened_store(path):
    """A policy letting carol read Docs and a role "ops" inheriting admin, each
    retyped by an admin to Note and back: after every commit, carol's scan,
    search and get and bob's write with the role decide as they do once the
    store is reopened."""
    rules = {"target_type": "Doc", "rules": [{"principal": "carol", "action": "read", "effect": "allow"}]}
    ops = {"name": "ops", "parents": ["admin"]}
    db = _zelkor.zelkor(path)
    doc = db.remember("alice", "Doc", {"body": "quarterly report"}, semantic={"embedding": [1.0, 0.0]})["koid"]
    policy = db.remember("root", "zelkor:policy", rules, roles=["admin"])["koid"]
    role = db.remember("root", "zelkor:role", ops, roles=["admin"])["koid"]

    def allowed(call):
        try:
            call()
            return True
        except RuntimeError as e:
            assert str(e).startswith("ACCESS_DENIED"), e
            return False

    def decisions(db):
        hits = db.find_similar("carol", text="quarterly report", vector=[1.0, 0.0], k=5)
        return (
            [o["koid"] for o in db.zelkor("MATCH Doc RETURN *", "carol")] == [doc],
            doc in [h["ko"]["koid"] for h in hits],
            allowed(lambda: db.get("carol", doc)),
            allowed(lambda: db.remember("bob", "Doc", {"body": "quarterly report"}, roles=["ops"], koid=doc)),
        )

    steps = [
        ("as created", None, None, None, (True, True, True, True)),
        ("policy to Note", policy, "Note", rules, (False, False, False, True)),
        ("role to Note", role, "Note", ops, (False, False, False, False)),
        ("policy back", policy, "zelkor:policy", rules, (True, True, True, False)),
        ("role back", role, "zelkor:role", ops, (True, True, True, True)),
    ]
    for what, koid, type_name, props, want in steps:
        if koid:
            db.remember("root", type_name, props, roles=["admin"], koid=koid)
        live = decisions(db)
        del db
        gc.collect()
        db = _zelkor.zelkor(path)
        assert (live, decisions(db)) == (want, want), what
    del db
    gc.collect()


def test_create_index(db):
    for i in range(3):
        db.remember("alice", "doc", {"a": i, "b": -i})
    expect = {"name": "i", "type_name": "doc", "properties": ["a", "b"], "rows": 3}
    assert db.create_index("i", "doc", ["a", "b"]) == expect
    db.remember("alice", "doc", {"a": 9, "b": 9})
    assert db.create_index("i", "doc", ("a", "b")) == dict(expect, rows=4)
    with pytest.raises(ValueError, match="^index 'i' already declared with a different shape$"):
        db.create_index("i", "doc", ["b", "a"])
    with pytest.raises(ValueError, match="^index 'i' already declared with a different shape$"):
        db.create_index("i", "other", ["a", "b"])
    assert db.create_index("empty", "nothing", ["a"])["rows"] == 0


def test_concurrent_declarations_agree(db):
    db.remember("alice", "doc", {"a": 1, "b": 2})
    shapes = [["a"], ["b"]] * 4
    results = [None] * len(shapes)

    def declare(i):
        try:
            results[i] = db.create_index("race", "doc", shapes[i])["properties"]
        except ValueError as e:
            results[i] = str(e)

    threads = [threading.Thread(target=declare, args=(i,)) for i in range(len(shapes))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    won = [r for r in results if isinstance(r, list)]
    assert won and all(r == won[0] for r in won)
    assert len(won) == shapes.count(won[0])
    assert all(r == "index 'race' already declared with a different shape" for r in results if not isinstance(r, list))


def test_eight_threads_on_one_instance(db):
    errors = []
    made = [[] for _ in range(8)]

    def work(t):
        try:
            prev = None
            for i in range(12):
                r = db.remember(f"user{t}", "item", {"t": t, "i": i, "text": f"thread{t} item{i}"},
                                semantic={"embedding": [float(t + 1), float(i + 1), 1.0]})
                assert db.get(f"user{t}", r["koid"])["properties"]["i"] == i
                if prev:
                    db.relate(f"user{t}", prev, r["koid"], "next")
                prev = r["koid"]
                made[t].append(r["koid"])
                assert db.find_similar(f"user{t}", text=f"thread{t}", k=3)
        except BaseException as e:  # noqa: B902 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for t, koids in enumerate(made):
        walk = db.traverse(f"user{t}", koids[0], depth=100)
        assert [h["koid"] for h in walk] == koids[1:]
        hits = db.find_similar(f"user{t}", text=f"thread{t}", fusion="text_only", k=100)
        assert sorted(h["ko"]["koid"] for h in hits) == sorted(koids)
