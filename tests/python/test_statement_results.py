"""What statements hand back, against an expectation built here in plain
Python from what was remembered: random stores with every kind of value,
names and shapes that repeat from object to object and change, updates,
relations and forgotten objects. Types, keys, key order and values must
match exactly (floats to the bit, NaN included)."""

import gc
import math
import random
import struct

import pytest

INTS = [0, 1, -1, 255, 256, 257, -5, -6, 2**31, -(2**31), 2**63 - 1, -(2**63)]
BEYOND_64_BITS = [2**63, -(2**63) - 1, 2**64, 2**70]
FLOATS = [0.0, -0.0, 1.0, -1.5, 0.1, 5e-324, 1.7976931348623157e308, math.inf, -math.inf, math.nan]
TEXTS = ["", "a", "\u00e9", "caf\u00e9", "\u65e5\u672c\u8a9e", "\U0001f600!", "nul\x00inside", "x" * 300]
BYTES = [b"", b"\x00", b"\xff\xfe", bytes(range(256))]
AS_BYTES = [bytearray(b"ab"), (1, 2, 255), range(3), [0, 255], [], [True, False]]
NAMES = ["a", "b", "z", "\u00e9", "\u540d\u524d", "", "nul\x00name", "long_" * 10]
OBJECT_KEYS = ["koid", "version", "commit_ts", "type_name", "schema_version", "properties", "lifecycle", "origin"]


def random_value(rng, depth=0):
    kind = rng.randrange(10 if depth < 3 else 8)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.choice(INTS + [rng.randrange(-(2**63), 2**63)])
    if kind == 3:
        return rng.choice(BEYOND_64_BITS + FLOATS + [rng.uniform(-1e6, 1e6)])
    if kind == 4:
        return rng.choice(TEXTS)
    if kind == 5:
        return rng.choice(BYTES)
    if kind == 6:
        return rng.choice(AS_BYTES)
    if kind == 7:
        return rng.randrange(-300, 300)
    if kind == 8:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(1, 4))]
    return {rng.choice(NAMES): random_value(rng, depth + 1) for _ in range(rng.randrange(0, 4))}


def stored(v):
    """The value as the store gives it back."""
    if v is None or isinstance(v, (bool, float, str)):
        return v
    if isinstance(v, int):
        return v if -(2**63) <= v < 2**63 else float(v)
    if isinstance(v, (bytes, bytearray, tuple, range)):
        return bytes(v)
    if isinstance(v, list):
        if all(isinstance(x, int) and 0 <= x <= 255 for x in v):
            return bytes(v)
        return [stored(x) for x in v]
    return {k: stored(v[k]) for k in sorted(v)}


def same(got, want):
    if type(got) is not type(want):
        return False
    if isinstance(want, float):
        return struct.pack("<d", got) == struct.pack("<d", want) or (math.isnan(got) and math.isnan(want))
    if isinstance(want, dict):
        return list(got) == list(want) and all(same(got[k], want[k]) for k in want)
    if isinstance(want, list):
        return len(got) == len(want) and all(same(g, w) for g, w in zip(got, want))
    return got == want


def assert_same(got, want, what):
    assert same(got, want), f"{what}:\n got {got!r}\nwant {want!r}"


class Store:
    """Remembers random objects into `db` and keeps what each one should
    read back as."""

    def __init__(self, db, seed, objects):
        self.db = db
        self.rng = random.Random(seed)
        self.live = {}  # koid -> expected object dictionary
        names = []
        for i in range(objects):
            type_name = "A" if i % 3 else "B"
            # Mostly the names of the object before, sometimes new ones.
            if not names or self.rng.random() < 0.3:
                names = self.rng.sample(NAMES, self.rng.randrange(0, 5))
            props = {n: random_value(self.rng) for n in names}
            props["k"] = i // 3 if type_name == "B" else i
            self.write(type_name, props)
        for koid in self.rng.sample(sorted(self.live), objects // 5):
            if koid not in self.live:
                continue
            ko = self.live[koid]
            step = self.rng.randrange(3)
            if step == 0:
                props = {n: random_value(self.rng) for n in self.rng.sample(NAMES, 2)}
                props["k"] = ko["properties"]["k"]
                self.write(ko["type_name"], props, koid)
            elif step == 1:
                other = self.rng.choice(sorted(self.live))
                self.track(koid, db.relate("alice", koid, other, "r"), ko["properties"])
            else:
                db.forget("alice", koid)
                del self.live[koid]

    def write(self, type_name, props, koid=None):
        r = self.db.remember("alice", type_name, props, koid=koid)
        self.live[r["koid"]] = {"type_name": type_name}
        self.track(r["koid"], r, {k: stored(props[k]) for k in sorted(props)})

    def track(self, koid, receipt, properties):
        type_name = self.live[koid]["type_name"]
        values = [koid, receipt["version"], receipt["commit_ts"], type_name, 1, properties, "draft", "Human"]
        self.live[koid] = dict(zip(OBJECT_KEYS, values))

    def of_type(self, type_name):
        return sorted((ko for ko in self.live.values() if ko["type_name"] == type_name),
                      key=lambda ko: ko["properties"]["k"])


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_statement_results_are_the_remembered_objects(db, seed):
    store = Store(db, seed, 150)
    a, b = store.of_type("A"), store.of_type("B")
    assert_same(db.zelkor("MATCH A ORDER BY k RETURN *", "alice"), a, "ordered scan")
    assert_same(db.zelkor("MATCH B ORDER BY k DESC RETURN *", "alice"), b[::-1], "descending")
    middle = a[len(a) // 2]["properties"]["k"]
    got = db.zelkor(f"MATCH A WHERE k >= {middle} RETURN *", "alice")
    assert_same(sorted(got, key=lambda ko: ko["properties"]["k"]), [ko for ko in a if ko["properties"]["k"] >= middle],
                "range filter")
    # Pairs make object dictionaries of both types in one result.
    by_k = {ko["properties"]["k"]: ko for ko in b}
    pairs = db.zelkor("MATCH A LEFT JOIN B ON k == k RETURN *", "alice")
    assert_same(sorted(pairs, key=lambda p: p["left"]["properties"]["k"]),
                [{"left": ko, "right": by_k.get(ko["properties"]["k"])} for ko in a], "left join")
    for ko in a + b:
        assert_same(db.get("alice", ko["koid"]), ko, "get")
    assert db.zelkor("MATCH A RETURN *", "bob") == []


def test_grouped_rows_have_their_columns_in_order(db):
    rng = random.Random(5)
    want = {}
    for i in range(200):
        g = rng.choice([None, 0, 1, "x", "\u00e9", -(2**63)])
        db.remember("alice", "G", {"g": g, "n": i})
        count, total = want.get(repr(g), (0, 0))
        want[repr(g)] = (count + 1, total + i)
    rows = db.zelkor("MATCH G GROUP BY g, COUNT(*), SUM(n) RETURN *", "alice")
    assert all(list(row) == ["g", "count", "sum(n)"] for row in rows)
    assert {repr(row["g"]): (row["count"], row["sum(n)"]) for row in rows} == want


def test_results_share_no_dictionaries(db):
    for i in range(4):
        db.remember("alice", "S", {"k": i, "t": "same names"})
    first = db.zelkor("MATCH S ORDER BY k RETURN *", "alice")
    again = db.zelkor("MATCH S ORDER BY k RETURN *", "alice")
    first[0]["properties"]["added"] = 1
    first[1]["version"] = -1
    del first[2]["koid"]
    assert all(len(ko) == 8 and ko["properties"] == {"k": i, "t": "same names"} for i, ko in enumerate(first[3:], 3))
    assert db.zelkor("MATCH S ORDER BY k RETURN *", "alice") == again
    assert [ko["properties"] for ko in again] == [{"k": i, "t": "same names"} for i in range(4)]


@pytest.mark.parametrize("enabled", [True, False])
def test_the_collector_is_left_as_it_was(db, enabled):
    for i in range(2000):
        db.remember("alice", "C", {"k": i})
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        assert len(db.zelkor("MATCH C RETURN *", "alice")) == 2000
        assert gc.isenabled() == enabled
    finally:
        (gc.enable if was else gc.disable)()


def test_names_kept_between_results_are_the_names_read(db):
    # The texts one result shares are kept for the next; past a few
    # thousand they are dropped between results, and a name is never
    # answered with another's text.
    for i in range(3):
        db.remember("alice", "N", {f"p{i}_{j}": j for j in range(2500)} | {"k": i})
    for _ in range(2):
        for i in range(3):
            (ko,) = db.zelkor(f"MATCH N WHERE k == {i} RETURN *", "alice")
            assert ko["properties"] == {f"p{i}_{j}": j for j in range(2500)} | {"k": i}
            assert ko["type_name"] == "N"


def test_scored_rows_and_traversal_hits_name_their_own_objects(db):
    made = {}
    for i in range(12):
        type_name = "A" if i % 3 else "B"
        made[db.remember("alice", type_name, {"t": f"kiwi word{i}"})["koid"]] = type_name
    a = [k for k, t in made.items() if t == "A"]
    for i, to in enumerate(made):
        if to != a[0]:
            db.relate("alice", a[0], to, "cites" if i % 2 else "likes")
    for statement in ("MATCH A SIMILAR TO \"kiwi\" RETURN *", "MATCH A SIMILAR TO \"kiwi\" SCORE BM25 RETURN *"):
        rows = db.zelkor(statement, "alice")
        assert rows, statement
        for row in rows:
            assert list(row) == ["koid", "score", "type_name", "version"]
            assert row["type_name"] == made[row["koid"]], statement
            assert row["version"] == db.get("alice", row["koid"])["version"], statement
            assert isinstance(row["score"], float)
    for rel in ("cites", "likes"):
        hits = db.zelkor(f"MATCH A TRAVERSE {rel} RETURN *", "alice")
        assert hits and all(list(hit) == ["koid", "rel_type", "depth"] for hit in hits)
        assert all(hit["rel_type"] == rel and hit["koid"] in made and hit["depth"] == 1 for hit in hits)
