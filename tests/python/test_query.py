import threading

import pytest

PEOPLE = [
    ("ann", 34, "ber"),
    ("bob", 17, "par"),
    ("cat", 52, "ber"),
    ("dan", 25, "rom"),
    ("eve", 17, "par"),
    ("fay", 41, "ber"),
    ("gus", 68, "osl"),
    ("hal", 29, "rom"),
]
CITIES = [("ber", "Berlin"), ("par", "Paris"), ("rom", "Rome")]


@pytest.fixture
def town(db):
    people = [db.remember("alice", "Person", {"name": n, "age": a, "city": c})["koid"] for n, a, c in PEOPLE]
    cities = [db.remember("alice", "City", {"code": c, "name": n})["koid"] for c, n in CITIES]
    return db, people, cities


def q(db, text):
    return db.zelkor(text, "alice")


def test_where_order_limit_offset(town):
    db, _, _ = town
    rows = q(db, "MATCH Person WHERE age >= 18 ORDER BY age DESC LIMIT 3 OFFSET 1 RETURN name, age")
    assert [r["properties"] for r in rows] == [
        {"age": 52, "name": "cat"},
        {"age": 41, "name": "fay"},
        {"age": 34, "name": "ann"},
    ]
    assert all(r["type_name"] == "Person" and r["version"] == 1 for r in rows)


def test_order_by_a_field_return_omits(town):
    db, _, _ = town
    rows = q(db, "MATCH Person ORDER BY age, name DESC RETURN name")
    assert [r["properties"] for r in rows] == [
        {"name": n} for n in ["eve", "bob", "dan", "hal", "ann", "fay", "cat", "gus"]
    ]
    # A field named twice is returned once, with its value.
    rows = q(db, 'MATCH Person WHERE name == "ann" RETURN name, age, name')
    assert [r["properties"] for r in rows] == [{"name": "ann", "age": 34}]
    rows = q(db, "MATCH Person ORDER BY age DESC LIMIT 1 RETURN name, name")
    assert [r["properties"] for r in rows] == [{"name": "gus"}]


def test_group_by_rows_in_column_order(town):
    db, _, _ = town
    rows = q(db, "MATCH Person GROUP BY city, COUNT(*), SUM(age) RETURN *")
    assert rows == [
        {"city": "ber", "count": 3, "sum(age)": 127},
        {"city": "par", "count": 2, "sum(age)": 34},
        {"city": "rom", "count": 2, "sum(age)": 54},
        {"city": "osl", "count": 1, "sum(age)": 68},
    ]
    assert [list(r) for r in rows] == [["city", "count", "sum(age)"]] * 4
    assert q(db, "MATCH Person GROUP BY AVG(age), MIN(name), MAX(age) RETURN *") == [
        {"avg(age)": 35.375, "min(name)": "ann", "max(age)": 68}
    ]


def test_left_join_pairs(town):
    db, people, cities = town
    pairs = q(db, "MATCH Person LEFT JOIN City ON city == code RETURN *")
    assert [(p["left"]["koid"], p["right"] and p["right"]["koid"]) for p in pairs] == [
        (people[0], cities[0]),
        (people[1], cities[1]),
        (people[2], cities[0]),
        (people[3], cities[2]),
        (people[4], cities[1]),
        (people[5], cities[0]),
        (people[6], None),
        (people[7], cities[2]),
    ]
    assert pairs[0]["right"]["properties"] == {"code": "ber", "name": "Berlin"}
    inner = q(db, "MATCH Person JOIN City ON city == code RETURN name")
    assert len(inner) == 7
    assert inner[0]["left"]["properties"] == {"name": "ann"}
    assert inner[0]["right"]["properties"] == {"name": "Berlin"}


def test_return_explain_returns_the_objects(town):
    db, people, _ = town
    assert [r["koid"] for r in q(db, "MATCH Person RETURN EXPLAIN")] == people
    assert q(db, "MATCH Person WHERE name == \"gus\" RETURN EXPLAIN")[0]["properties"] == {
        "age": 68,
        "city": "osl",
        "name": "gus",
    }


def test_forgotten_objects_and_other_subjects_see_nothing(town):
    db, people, _ = town
    db.forget("alice", people[0])
    assert [r["koid"] for r in q(db, "MATCH Person RETURN *")] == people[1:]
    assert db.zelkor("MATCH Person RETURN *") == []  # "query-user" reads none of alice's objects
    with pytest.raises(TypeError):
        db.zelkor("MATCH Person RETURN *", None)


@pytest.mark.parametrize(
    "statement, kind",
    [
        ("CREATE Person age == 41", "CREATE"),
        ("UPDATE Person \"00112233445566778899aabbccddeeff\" age == 1", "UPDATE"),
        ("DELETE Person \"00112233445566778899aabbccddeeff\"", "DELETE"),
    ],
)
def test_writing_statements_are_refused_and_write_nothing(town, statement, kind):
    db, people, _ = town
    before = q(db, "MATCH Person RETURN *")
    with pytest.raises(RuntimeError) as e:
        q(db, statement)
    assert str(e.value) == (
        f"UNSUPPORTED_OPERATION: {kind} statements are not executed: use remember() to create or update "
        "objects and forget() to delete them"
    )
    assert q(db, "MATCH Person RETURN *") == before


@pytest.mark.parametrize(
    "statement, prefix",
    [
        ("MATCH Person WHERE age == 1 OR age == 2 RETURN *", "ZELKOR1016: OR is not supported"),
        ("MATCH zelkor:role RETURN *", "ZELKOR1035: security type 'zelkor:role' cannot be queried via MATCH"),
        ("MATCH Person RETURN", "ZELKOR1011"),
    ],
)
def test_compile_diagnostics(town, statement, prefix):
    db, _, _ = town
    with pytest.raises(RuntimeError) as e:
        q(db, statement)
    assert str(e.value).startswith(prefix)


@pytest.mark.parametrize(
    "statement, text",
    [
        ("MATCH Person GROUP BY SUM(big) RETURN *", "INVALID_QUERY: aggregate overflow: sum(big) exceeds the 64-bit integer range"),
        ("MATCH Person JOIN City ON city == code ORDER BY name RETURN *", "INVALID_QUERY: Sort requires Object or Grouped input"),
    ],
)
def test_run_time_errors(town, statement, text):
    db, _, _ = town
    db.remember("alice", "Person", {"big": (1 << 63) - 1})
    db.remember("alice", "Person", {"big": 1})
    with pytest.raises(RuntimeError) as e:
        q(db, statement)
    assert str(e.value) == text


def test_queries_from_several_threads(town):
    db, _, _ = town
    statements = [
        "MATCH Person WHERE age >= 18 ORDER BY age DESC LIMIT 3 OFFSET 1 RETURN name, age",
        "MATCH Person GROUP BY city, COUNT(*), SUM(age) RETURN *",
        "MATCH Person LEFT JOIN City ON city == code RETURN name",
    ]
    expected = [q(db, s) for s in statements]
    failures = []

    def worker(i):
        try:
            for n in range(20):
                s = (i + n) % len(statements)
                if q(db, statements[s]) != expected[s]:
                    failures.append((i, n))
                if n % 5 == 0:
                    db.remember("alice", "Other", {"n": n})
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_returned_objects_are_the_dictionaries_get_returns(db):
    # Statements hand back only the parts an object dictionary shows, read
    # and converted apart from get's way: both give the same dictionaries.
    made = [
        db.remember("alice", "Doc", {"n": 1, "t": "x" * 40, "f": 0.5, "b": b"\x00\x01", "nul\x00key": None}),
        db.remember("alice", "Doc", {"n": 2, "deep": {"l": [1, [2.5, {"k": True}]], "e": {}}}),
        db.remember("alice", "Doc", {"n": 3}, semantic={"summary": "s", "embedding": [0.1, 0.2]}),
    ]
    db.remember("alice", "Doc", {"n": 4, "later": "v2"}, koid=made[0]["koid"])
    for statement in ["MATCH Doc RETURN *", "MATCH Doc WHERE n >= 1 RETURN *",
                      "MATCH Doc ORDER BY n DESC LIMIT 2 RETURN *"]:
        rows = q(db, statement)
        assert rows, statement
        for row in rows:
            assert row == db.get("alice", row["koid"]), statement
    pairs = q(db, "MATCH Doc JOIN Doc ON n == n RETURN *")
    assert len(pairs) == 3
    for pair in pairs:
        assert pair["left"] == pair["right"] == db.get("alice", pair["left"]["koid"])
