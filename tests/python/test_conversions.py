import numpy
import pytest

import _zelkor

ZERO = "0" * 32
UNSUPPORTED = "unsupported Python value type for zelkor property"
NOT_STR = "'int' object cannot be converted to 'str'"


class MinusOne:
    def __float__(self):
        return -1.0


class Key(str):
    """Equal to its text, but hashed apart from it: a dict holds it beside
    the plain str of the same text."""

    def __hash__(self):
        return 12345

    def __eq__(self, other):
        return str.__eq__(self, other)


class Text(str):
    pass


class IndexText(str):
    def __index__(self):
        return 7


class FloatText(str):
    def __float__(self):
        return 2.5


def nested(depth):
    """A value `depth` levels deep, a property's own value being level 1."""
    v = "x"
    for _ in range(depth - 1):
        v = [v]
    return v


def same_kinds(got, back):
    """Of one type at every level (True == 1 == 1.0 otherwise), dict keys in
    ascending order."""
    if type(got) is not type(back):
        return False
    if isinstance(back, dict):
        return list(got) == sorted(back) and all(same_kinds(got[k], back[k]) for k in back)
    if isinstance(back, list):
        return all(same_kinds(g, b) for g, b in zip(got, back))
    return True


def round_trip(db, value):
    r = db.remember("alice", "t", {"v": value})
    return db.get("alice", r["koid"])["properties"]["v"]


@pytest.mark.parametrize(
    "value, back",
    [
        (None, None),
        (True, True),
        (False, False),
        (1, 1),
        (-(2**63), -(2**63)),
        (1.0, 1.0),
        (2**64, float(2**64)),
        (2**70, float(2**70)),
        ("t\u00e9", "t\u00e9"),
        (b"\x00b", b"\x00b"),
        (bytearray(b"ab"), b"ab"),
        ([1, 2, 3], b"\x01\x02\x03"),
        ((1, 2), b"\x01\x02"),
        (range(3), b"\x00\x01\x02"),
        ([], b""),
        ([1, "a"], [1, "a"]),
        ([256], [256]),
        ([-1], [-1]),
        (["a", [2.5, None]], ["a", [2.5, None]]),
        ({"b": 1, "a": {"y": 2, "x": 3}}, {"a": {"x": 3, "y": 2}, "b": 1}),
        (MinusOne(), -1.0),
        (numpy.True_, True),
        (numpy.False_, False),
        ([numpy.True_, 1], [True, 1]),
        ({"a": numpy.False_}, {"a": False}),
        (Text("7"), "7"),
        (Key("x"), "x"),
        # Numbers are tried before texts.
        (IndexText("x"), 7),
        (FloatText("x"), 2.5),
    ],
)
def test_value_round_trip(db, value, back):
    got = round_trip(db, value)
    assert got == back and same_kinds(got, back)


@pytest.mark.parametrize(
    "value, exc, text",
    [
        (10**400, ValueError, UNSUPPORTED),
        (("a",), ValueError, UNSUPPORTED),
        ({1, 2}, ValueError, UNSUPPORTED),
        (object(), ValueError, UNSUPPORTED),
        ({1: "x"}, TypeError, f"key 1 in property 'v' is not a str: {NOT_STR}"),
        (nested(129), ValueError, "value nesting deeper than 128"),
        (nested(10**5), ValueError, "value nesting deeper than 128"),
    ],
)
def test_refused_values_write_nothing(db, value, exc, text):
    before = db.find_similar("alice", text="x", k=100)
    with pytest.raises(exc) as e:
        db.remember("alice", "t", {"v": value})
    assert str(e.value) == text
    assert db.find_similar("alice", text="x", k=100) == before


@pytest.mark.parametrize(
    "properties, text",
    [
        ({Key("x"): 1, "x": 2}, "property name 'x' is given twice"),
        ({"x": 1, Key("x"): 2}, "property name 'x' is given twice"),
        ({"m": {Key("x"): 1, "x": 2}}, "key 'x' in property 'm' is given twice"),
        ({"m": [0, {"a": {"x": [], Key("x"): None}}]}, "key 'x' in property 'm' at [1]['a'] is given twice"),
    ],
)
def test_a_key_given_twice_is_refused_and_writes_nothing(db, properties, text):
    with pytest.raises(ValueError) as e:
        db.remember("alice", "t", properties)
    assert str(e.value) == text
    assert db.zelkor("MATCH t RETURN *", "alice") == []


class Huge:
    def __index__(self):
        return 10**400


class NoRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


@pytest.mark.parametrize(
    "properties, text",
    [
        ({1: "x"}, f"property name 1 is not a str: {NOT_STR}"),
        ({"meta": {"a": [0, {2: 3}]}}, f"key 2 in property 'meta' at ['a'][1] is not a str: {NOT_STR}"),
        ({"v": {NoRepr(): 1}}, "key in property 'v' is not a str: 'NoRepr' object cannot be converted to 'str'"),
    ],
)
def test_key_not_a_str_names_the_key_and_the_property(db, properties, text):
    with pytest.raises(TypeError) as e:
        db.remember("alice", "t", properties)
    assert str(e.value) == text


@pytest.mark.parametrize(
    "properties, note",
    [
        ({"v": 10**400}, "property 'v': int out of range (too large for a float)"),
        ({"v": [1, "a", -(10**400)]}, "property 'v' at [2]: int out of range (too large for a float)"),
        ({"meta": {"a": {"b c": Huge()}}},
         "property 'meta' at ['a']['b c']: Huge out of range (too large for a float)"),
        ({"ok": 1, "meta": {"a": (1, "x")}}, "property 'meta' at ['a']: 'tuple' object"),
        ({"s": {1, 2}}, "property 's': 'set' object"),
    ],
)
def test_unsupported_value_notes_the_property_and_what_is_wrong(db, properties, note):
    with pytest.raises(ValueError) as e:
        db.remember("alice", "t", properties)
    assert str(e.value) == UNSUPPORTED
    assert e.value.__notes__ == [note]


def test_deepest_value_the_store_reads_back(db):
    assert round_trip(db, nested(128)) == nested(128)


def test_properties_come_back_in_key_order(db):
    r = db.remember("alice", "t", {"b": 1, "a": 2})
    ko = db.get("alice", r["koid"])
    assert list(ko) == ["koid", "version", "commit_ts", "type_name", "schema_version", "properties", "lifecycle", "origin"]
    assert list(ko["properties"]) == ["a", "b"]
    assert (ko["type_name"], ko["schema_version"], ko["lifecycle"], ko["origin"]) == ("t", 1, "draft", "Human")


def test_object_without_properties_has_every_key(db):
    ko = db.get("alice", db.remember("alice", "t", {})["koid"])
    assert len(ko) == 8 and ko["properties"] == {}


def test_dict_changed_during_conversion_raises_the_panic(db):
    props = {}

    class Grows:
        def __index__(self):
            props["z"] = 1
            return 5

    props["a"] = Grows()
    with pytest.raises(BaseException) as e:
        db.remember("alice", "t", props)
    assert not isinstance(e.value, Exception)
    assert str(e.value) == "dictionary changed size during iteration"


def test_koid_texts(db):
    r = db.remember("alice", "t", {})
    assert db.get("alice", "  " + r["koid"].upper() + " ")["koid"] == r["koid"]
    with pytest.raises(ValueError, match=r"^INVALID_OBJECT: koid hex must be 32 chars, got 31 \(value: '0{31}'\)$"):
        db.get("alice", "0" * 31)
    with pytest.raises(ValueError, match="^INVALID_OBJECT: koid hex contains non-hex char$"):
        db.get("alice", "g" * 32)


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda db: db.get("a"), "zelkor.get() missing 1 required positional argument: 'koid'"),
        (
            lambda db: db.remember(),
            "zelkor.remember() missing 3 required positional arguments: 'subject', 'type_name', and 'properties'",
        ),
        (lambda db: db.relate("a", "b"), "zelkor.relate() missing 2 required positional arguments: 'to_koid' and 'rel_type'"),
        (lambda db: db.get("a", ZERO, subject="b"), "zelkor.get() got multiple values for argument 'subject'"),
        (lambda db: db.get("a", ZERO, foo=1), "zelkor.get() got an unexpected keyword argument 'foo'"),
        (lambda db: db.get("a", ZERO, 3), "zelkor.get() takes 2 positional arguments but 3 were given"),
        (lambda db: db.traverse(1, 2, 3, 4, 5), "zelkor.traverse() takes from 2 to 4 positional arguments but 5 were given"),
    ],
)
def test_binding_texts(db, call, text):
    with pytest.raises(TypeError) as e:
        call(db)
    assert str(e.value) == text


@pytest.mark.parametrize(
    "call, exc, note",
    [
        (lambda db, k: db.remember("alice", "t", {}, roles="admin"), TypeError, "roles"),
        (lambda db, k: db.remember("alice", "t", [("a", 1)]), TypeError, "properties"),
        (lambda db, k: db.remember(None, "t", {}), TypeError, "subject"),
        (lambda db, k: db.remember("alice", "t", {}, semantic={"embedding": "abc"}), TypeError, "embedding"),
        (lambda db, k: db.traverse("alice", k, depth=-1), OverflowError, "depth"),
        (lambda db, k: db.traverse("alice", k, depth=None), TypeError, "depth"),
        (lambda db, k: db.traverse("alice", k, depth=2**64), OverflowError, "depth"),
        (lambda db, k: db.find_similar("alice", text="a", k=None), TypeError, "k"),
        (lambda db, k: db.find_similar("alice", text="a", fusion=None), TypeError, "fusion"),
        (lambda db, k: db.find_similar("alice", vector="abc"), TypeError, "vector"),
        (lambda db, k: db.create_index("i", "t", "a"), TypeError, "properties"),
    ],
)
def test_argument_conversion_errors(db, call, exc, note):
    k = db.remember("alice", "t", {})["koid"]
    with pytest.raises(exc, match=f"while processing '{note}'$"):
        call(db, k)


def test_semantic_text_entry_of_another_type(db):
    with pytest.raises(TypeError, match="^'int' object cannot be converted to 'str'$"):
        db.remember("alice", "t", {}, semantic={"summary": 3})


def test_kernel_errors_are_runtime_errors(db):
    with pytest.raises(RuntimeError, match=f"^NOT_FOUND: {ZERO}$"):
        db.get("alice", ZERO)
    with pytest.raises(RuntimeError, match=f"^NOT_FOUND: {ZERO}$"):
        db.remember("alice", "t", {}, koid=ZERO)
    k = db.remember("alice", "t", {"a": 1})["koid"]
    with pytest.raises(RuntimeError, match=f"^ACCESS_DENIED: bob cannot read {k}$"):
        db.get("bob", k)
    with pytest.raises(RuntimeError, match="^ACCESS_DENIED: bob cannot "):
        db.forget("bob", k)
    assert db.get("alice", k)["version"] == 1


def test_fusion_names_match_exactly(db):
    for name in ("RRF", "rrf ", "weighted"):
        with pytest.raises(ValueError, match="^fusion must be one of: vector_only, text_only, rrf$"):
            db.find_similar("alice", text="a", fusion=name)


def test_malformed_target_koid_writes_nothing(db):
    a = db.remember("alice", "t", {})["koid"]
    with pytest.raises(ValueError):
        db.relate("alice", a, "xyz", "r")
    assert db.get("alice", a)["version"] == 1
