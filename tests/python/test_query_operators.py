import hashlib
import time

import pytest


def q(db, text, subject="alice"):
    return db.zelkor(text, subject)


@pytest.fixture
def library(db):
    docs = {
        name: db.remember("alice", "Doc", {"title": title, "team": team}, semantic={"embedding": [1.0, 0.0]})["koid"]
        for name, title, team in [
            ("solar", "solar wind power", "a"),
            ("panel", "solar panel", "a"),
            ("tidal", "tidal power", "b"),
            ("moss", "moss", "a"),
        ]
    }
    db.remember("alice", "Note", {"title": "solar wind power", "team": "a"})
    return db, docs


def test_similar_to_token_overlap_bm25_and_embedding(library):
    db, d = library
    rows = q(db, 'MATCH Doc SIMILAR TO "solar wind" RETURN *')
    assert [r["koid"] for r in rows[:2]] == [d["solar"], d["panel"]]
    assert rows[0]["score"] == pytest.approx(2 / 4)  # {solar, wind} of {solar, wind, power, a}
    assert {r["koid"] for r in rows[2:]} == {d["tidal"], d["moss"]}
    assert all(r["score"] == 0 for r in rows[2:])
    assert all(r["type_name"] == "Doc" for r in rows)

    # Run at once after the writes: the statement lets the indexes catch up,
    # and ranks by BM25 (solar holds both words, panel one, moss none).
    rows = q(db, 'MATCH Doc SIMILAR TO "solar wind" SCORE BM25 WHERE team == "a" RETURN *')
    assert [r["koid"] for r in rows][:2] == [d["solar"], d["panel"]]
    assert rows[0]["score"] > rows[1]["score"] > 0
    assert {r["koid"] for r in rows} <= {d["solar"], d["panel"], d["moss"]}
    assert all(r["score"] == 0 for r in rows[2:])
    bm25 = {h["ko"]["koid"]: h["score"] for h in db.find_similar("alice", text="solar wind", fusion="text_only", k=10)}
    assert [r["score"] for r in rows[:2]] == [pytest.approx(bm25[d["solar"]]), pytest.approx(bm25[d["panel"]])]

    rows = q(db, 'MATCH Doc SIMILAR TO "solar wind" USING EMBEDDING RETURN *')
    assert [r["koid"] for r in rows] == [d["solar"], d["panel"]]
    assert rows[0]["score"] == pytest.approx(1 / 62)
    assert rows[1]["score"] == pytest.approx(1 / 63)
    rows = q(db, 'MATCH Doc SIMILAR TO "solar wind" USING EMBEDDING SCORE BM25 RETURN *')
    assert [r["koid"] for r in rows][:2] == [d["solar"], d["panel"]]
    assert all(r["score"] > 0 for r in rows)


def test_as_of_in_both_forms_and_historical_with_epistemic(db):
    k = db.remember("alice", "Doc", {"v": 1})["koid"]
    time.sleep(0.002)
    t = int(time.time() * 1000)
    time.sleep(0.002)
    db.remember("alice", "Doc", {"v": 2}, koid=k)
    db.forget("alice", k)
    assert q(db, "MATCH Doc RETURN *") == []
    [then] = q(db, f"MATCH Doc AS_OF {t} RETURN *")
    assert then["koid"] == k and then["properties"] == {"v": 1}
    assert q(db, 'MATCH Doc AS_OF "2000-01-01" RETURN *') == []
    assert q(db, 'MATCH Doc AS_OF "9999-12-31T23:59:59" RETURN *') == []
    versions = q(db, "MATCH Doc HISTORICAL EPISTEMIC asserted RETURN *")
    assert [v["properties"] for v in versions] == [{"v": 1}, {"v": 2}]
    assert q(db, "MATCH Doc HISTORICAL EPISTEMIC Asserted RETURN *") == []


def test_traverse_depth_two(db):
    a, b, c, e = (db.remember("alice", "P" if i == 0 else "Q", {"n": i})["koid"] for i in range(4))
    db.relate("alice", a, b, "knows")
    db.relate("alice", b, c, "knows")
    db.relate("alice", c, e, "knows")
    hits = q(db, "MATCH P TRAVERSE knows DEPTH 2 RETURN *")
    assert hits == [{"koid": b, "rel_type": "knows", "depth": 1}, {"koid": c, "rel_type": "knows", "depth": 2}]
    assert [set(h) for h in hits] == [{"koid", "rel_type", "depth"}] * 2
    rows = q(db, "MATCH P TRAVERSE knows DEPTH 2 RETURN n")
    assert [r["properties"] for r in rows] == [{"n": 1}, {"n": 2}]


def test_ingest_twice_is_one_document(db, tmp_path):
    f = tmp_path / "q1.pdf"
    f.write_bytes(b"quarterly figures")
    [doc] = q(db, f'INGEST "{f}"')
    assert doc["type_name"] == "zelkor:document"
    assert doc["properties"]["filename"] == "q1.pdf"
    assert doc["properties"]["sha256"] == hashlib.sha256(b"quarterly figures").hexdigest()
    assert doc["properties"]["size_bytes"] == len(b"quarterly figures")
    assert db.get("alice", doc["koid"])["koid"] == doc["koid"]
    g = tmp_path / "copy.pdf"
    g.write_bytes(b"quarterly figures")
    [again] = q(db, f'INGEST "{g}"')
    assert again["koid"] == doc["koid"] and again["version"] == doc["version"]
    # Another subject ingesting the same bytes gets a document of its own.
    [bobs] = q(db, f'INGEST "{f}"', "bob")
    assert bobs["koid"] != doc["koid"] and db.get("bob", bobs["koid"])["koid"] == bobs["koid"]
    assert q(db, f'INGEST "{g}"', "bob")[0]["koid"] == bobs["koid"]
    with pytest.raises(RuntimeError, match="^STORE: INGEST read /dev/zero: not a regular file$"):
        q(db, 'INGEST "/dev/zero"')


def test_an_equality_query_returns_the_same_rows_with_an_index(db):
    for i in range(40):
        db.remember("alice", "Item", {"k": i % 4, "i": i})
    statement = "MATCH Item WHERE k == 2 RETURN *"
    before = q(db, statement)
    assert len(before) == 10
    db.create_index("by_k", "Item", ["k"])
    assert q(db, statement) == before


def test_limit_without_order_by_keeps_the_first_objects_that_pass(db):
    # Owned mostly by bob, so alice reads a few; carol reads none. "p" holds
    # 1 in one object of 40, "h" in half, "a" in all, "z" in none; each has
    # an indexed twin, and the objects are written in KOID order.
    shares = {"p": lambda i: i % 40 == 0, "h": lambda i: i % 2 == 0, "a": lambda i: True, "z": lambda i: False}
    kept = []
    for i in range(300):
        owner = "alice" if i % 7 == 0 else "bob"
        props = {}
        for name, holds in shares.items():
            props[name] = props[name + "i"] = 1 if holds(i) else 2
        koid = db.remember(owner, "Item", props)["koid"]
        if i % 9 == 4:
            db.forget(owner, koid)
        else:
            kept.append((owner, i, koid))
    for name in shares:
        db.create_index("by_" + name, "Item", [name + "i"])
    for subject in ("alice", "bob", "carol"):
        for name, holds in shares.items():
            passing = [koid for owner, i, koid in kept if owner == subject and holds(i)]
            for limit, offset in ((1, 0), (5, 0), (3, 4), (60, 2)):
                want = passing[offset:offset + limit]
                for prop in (name, name + "i"):
                    rows = q(db, f"MATCH Item WHERE {prop} == 1 LIMIT {limit} OFFSET {offset} RETURN *", subject)
                    assert [r["koid"] for r in rows] == want, (subject, prop, limit, offset)
