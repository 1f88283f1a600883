"""Integer literals in statements keep their exact value where a 64-bit float
would round them (2^53 + 1 and up), with and without a property index."""

import pytest

# name, Int "id", Float "f" (None: absent)
OBJECTS = [
    ("a", 2**53, float(2**53)),
    ("b", 2**53 + 1, 1.5),
    ("c", 2**53 + 2, None),
    ("d", 1234567890123456789, float(2**63)),
    ("e", 2**63 - 2, None),
    ("g", 2**63 - 1, None),
    ("h", 7, 7.0),
]

# WHERE clause, names of the objects it keeps.
CASES = [
    ("id == 9007199254740993", "b"),
    ("id == 9007199254740992", "a"),
    ("id == 9007199254740994", "c"),
    ("id == 1234567890123456789", "d"),
    ("id == 1234567890123456788", ""),
    ("id == 9223372036854775806", "e"),
    ("id == 9223372036854775807", "g"),
    ("id != 9007199254740993", "acdegh"),
    ("id > 9007199254740992", "bcdeg"),
    ("id >= 9007199254740993", "bcdeg"),
    ("id < 9007199254740993", "ah"),
    ("id <= 9007199254740993", "abh"),
    ("id > 1234567890123456788", "deg"),
    ("id >= 9223372036854775807", "g"),
    ("id < 9223372036854775807", "abcdeh"),
    ("id == 7", "h"),
    # Beyond i64 a literal is a float, and an Int never compares with one.
    ("id == 9223372036854775808", ""),
    ("id < 18446744073709551615", ""),
    ("id != 99999999999999999999", "abcdegh"),
    ("id < 99999999999999999999", ""),
    # Float properties: a float literal compares, an integer one never does.
    ("f == 9223372036854775808", "d"),
    ("f >= 9223372036854775808", "d"),
    ("f == 9007199254740992", ""),
    ("f > 1", ""),
    ("f == 7.0", ""),
    ("f == 1.5", "b"),
    ("f > 1.5", "adh"),
    ("f != 9007199254740993", "abcdegh"),
    # An exact integer beside another comparison.
    ("id >= 9007199254740993 AND id <= 9007199254740994", "bc"),
    ("id == 9007199254740993 AND f == 1.5", "b"),
]


@pytest.fixture(params=[False, True], ids=["scan", "indexed"])
def store(request, db):
    for name, i, f in OBJECTS:
        props = {"name": name, "id": i}
        if f is not None:
            props["f"] = f
        db.remember("alice", "N", props)
    if request.param:
        db.create_index("by_id", "N", ["id"])
        db.create_index("by_f", "N", ["f"])
    return db


def names(db, statement):
    return "".join(sorted(r["properties"]["name"] for r in db.zelkor(statement, "alice")))


def test_where_table(store):
    got = {where: names(store, f"MATCH N WHERE {where} RETURN *") for where, _ in CASES}
    assert got == dict(CASES)


def test_as_of_a_commit_ts(store):
    stamp = store.remember("alice", "N", {"name": "z", "id": 2**53 + 1})["commit_ts"]
    assert stamp > 2**53
    with pytest.raises(RuntimeError) as e:
        store.zelkor(f"MATCH N AS_OF {stamp} RETURN *", "alice")
    column = len(f"MATCH N AS_OF {stamp} ") + 1
    assert str(e.value) == (
        f"ZELKOR1011: expected epoch millis (non-negative integer), got {stamp} at line 1, column {column}."
    )
    # Its millisecond, exact, is a time: seen after it, not before it.
    ms = stamp >> 16
    assert names(store, f"MATCH N AS_OF {ms + 1} WHERE id == 9007199254740993 RETURN *") == "bz"
    assert "z" not in names(store, f"MATCH N AS_OF {ms - 1} WHERE id == 9007199254740993 RETURN *")
    with pytest.raises(RuntimeError) as e:
        store.zelkor(f"MATCH N BETWEEN 1 AND {2**48 + 1} RETURN *", "alice")
    assert f"expected epoch millis below 281474976710656, got {2**48 + 1} at" in str(e.value)

