"""Every file of an index checkpoint is served only when it is the one that
checkpoint wrote. One row per file kind and damage: a flipped byte, a cut,
a deleted file, and the same file taken from a fork of the store, from an
unrelated store and from an older checkpoint of the same store. Each row
answers exactly like the same store opened without its checkpoint, and so
does the open after it (which reads the checkpoint the first one wrote)."""
import gc
import hashlib
import json
import os
import random
import shutil

import pytest

import _zelkor

DIM = 4
WORDS = [f"w{i}" for i in range(30)]
VECTOR_QUERIES = [[1.0, 0.0, 0.0, 0.0], [0.3, -0.5, 0.8, 0.1], [-1.0, 1.0, 0.5, 0.0]]
TEXT_QUERIES = ["w1", "w2 w3", "w4 w5 w6 w7"]
GROUPS = [f"g{i}" for i in range(5)]


def released():
    gc.collect()


def add_objects(db, rng, n):
    """Creations only: a replay and a load then count the same documents,
    so their text scores agree to the last digit. Then both property
    indexes are declared again, which analyses the type: with statistics
    as fresh as the journal, equality queries probe the indexes."""
    for _ in range(n):
        body = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 7)))
        props = {"body": body, "grp": rng.choice(GROUPS), "n": rng.randrange(8)}
        semantic = {"embedding": [rng.uniform(-1, 1) for _ in range(DIM)]} if rng.random() < 0.8 else None
        db.remember("alice", "doc", props, semantic=semantic)
    db.create_index("by_grp", "doc", ["grp"])
    db.create_index("by_n", "doc", ["n"])
    db.find_similar("alice", text="w1")  # lets the maintainer catch up


def answers(db):
    def ranked(**kw):
        return [(h["ko"]["koid"], round(h["score"], 5)) for h in db.find_similar("alice", k=1000, **kw)]

    def koids(statement):
        return sorted(r["koid"] for r in db.zelkor(statement, "alice"))

    return {
        "vector": [ranked(vector=q, fusion="vector_only") for q in VECTOR_QUERIES],
        "text": [ranked(text=t, fusion="text_only") for t in TEXT_QUERIES],
        "rrf": [ranked(text=t, vector=q) for t, q in zip(TEXT_QUERIES, VECTOR_QUERIES)],
        "grp": [koids(f'MATCH doc WHERE grp == "{g}" RETURN *') for g in GROUPS],
        "n": [koids(f"MATCH doc WHERE n == {i} RETURN *") for i in range(8)],
    }


def build(path, seed, n, more=0):
    """A released store of `n` objects with two property indexes; with
    `more`, released again after that many more objects. Returns the
    checkpoint the first release wrote, copied aside."""
    rng = random.Random(seed)
    db = _zelkor.zelkor(path)
    add_objects(db, rng, n)
    del db
    released()
    first = path + ".first-ckpt"
    shutil.copytree(path + ".ckpt", first)
    if more:
        db = _zelkor.zelkor(path)
        add_objects(db, rng, more)
        del db
        released()
    return first


class Stores:
    pass


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    base = tmp_path_factory.mktemp("stores")
    s = Stores()
    s.path = str(base / "db")
    s.older = build(s.path, 1, 40)
    # The fork starts as a copy of the store at its first checkpoint; each
    # then writes objects of its own.
    fork = str(base / "fork")
    shutil.copytree(s.path, fork)
    shutil.copytree(s.path + ".ckpt", fork + ".ckpt")
    db = _zelkor.zelkor(s.path)
    add_objects(db, random.Random(2), 25)
    del db
    released()
    db = _zelkor.zelkor(fork)
    add_objects(db, random.Random(3), 18)
    del db
    released()
    s.fork = fork + ".ckpt"
    unrelated = str(base / "unrelated")
    build(unrelated, 4, 55)
    s.unrelated = unrelated + ".ckpt"

    plain = str(base / "plain")
    shutil.copytree(s.path, plain)
    db = _zelkor.zelkor(plain)
    s.expected = answers(db)
    del db
    released()
    assert all(s.expected["vector"]) and all(s.expected["text"]) and any(s.expected["grp"])
    return s


def text_file(ckpt, suffix):
    """The one file of the text folder with this name or suffix."""
    folder = os.path.join(ckpt, "text")
    names = [n for n in os.listdir(folder) if n == suffix or n.endswith("." + suffix) and len(n.split(".")[0]) == 32]
    assert len(names) == 1, f"{suffix} in {sorted(os.listdir(folder))}"
    return os.path.join("text", names[0])


KINDS = {
    "property index grp": lambda c: os.path.join("properties", "by_grp".encode().hex()),
    "property index n": lambda c: os.path.join("properties", "by_n".encode().hex()),
    "HNSW graph": lambda c: os.path.join("vectors", "index.hnsw"),
    "vector meta": lambda c: os.path.join("vectors", "meta.json"),
    "vector manifest": lambda c: os.path.join("vectors", "manifest.json"),
    "water": lambda c: "water.txt",
    "chain": lambda c: "chain.txt",
    "digest list": lambda c: "digests.txt",
    "text meta.json": lambda c: os.path.join("text", "meta.json"),
    "text .managed.json": lambda c: os.path.join("text", ".managed.json"),
    "text writer lock": lambda c: os.path.join("text", ".quarlen-writer.lock"),
    "text meta lock": lambda c: os.path.join("text", ".quarlen-meta.lock"),
}
for _suffix in ["idx", "pos", "fast", "fieldnorm", "term", "store"]:
    KINDS[f"text .{_suffix}"] = lambda c, s=_suffix: text_file(c, s)

DAMAGES = ["flipped byte", "cut", "deleted", "from a fork", "from an unrelated store", "from an older checkpoint"]


def damage(stores, ckpt, kind, how):
    """Applies the damage to the row's file; False when it would leave the
    file as it is (the other store's file is the same)."""
    rel = KINDS[kind](ckpt)
    p = os.path.join(ckpt, rel)
    with open(p, "rb") as f:
        before = f.read()
    if how == "deleted":
        os.remove(p)
        return True
    if how == "flipped byte":
        after = bytearray(before)
        if after:
            after[len(after) // 2] ^= 0x01
    elif how == "cut":
        after = before[: len(before) // 2]
    else:
        source = {"from a fork": stores.fork, "from an unrelated store": stores.unrelated,
                  "from an older checkpoint": stores.older}[how]
        with open(os.path.join(source, KINDS[kind](source)), "rb") as f:
            after = f.read()
    if bytes(after) == before:
        return False
    with open(p, "wb") as f:
        f.write(after)
    return True


@pytest.mark.parametrize("how", DAMAGES)
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_a_checkpoint_file_not_its_own_answers_like_no_checkpoint(stores, tmp_path, kind, how):
    path = str(tmp_path / "db")
    shutil.copytree(stores.path, path)
    shutil.copytree(stores.path + ".ckpt", path + ".ckpt")
    if not damage(stores, path + ".ckpt", kind, how):
        pytest.skip("the damage leaves this file as it is (an empty file, or the same bytes elsewhere)")
    for attempt in ("damaged", "rewritten at release"):
        db = _zelkor.zelkor(path)
        assert answers(db) == stores.expected, attempt
        del db
        released()


def test_an_intact_checkpoint_answers_alike(stores, tmp_path):
    path = str(tmp_path / "db")
    shutil.copytree(stores.path, path)
    shutil.copytree(stores.path + ".ckpt", path + ".ckpt")
    db = _zelkor.zelkor(path)
    assert answers(db) == stores.expected


def reseal(ckpt):
    """Rewrites the digest list to vouch for the files the checkpoint holds
    now: a digest, a size and a path per file."""
    lines = []
    for root, _, files in os.walk(ckpt):
        for name in files:
            rel = os.path.relpath(os.path.join(root, name), ckpt).replace(os.sep, "/")
            if rel not in ("COMPLETE", "digests.txt"):
                with open(os.path.join(root, name), "rb") as f:
                    data = f.read()
                lines.append((rel, hashlib.sha256(data).hexdigest(), len(data)))
    with open(os.path.join(ckpt, "digests.txt"), "w") as f:
        f.write("".join(f"{d}  {n}  {rel}\n" for rel, d, n in sorted(lines)))


def edit_json(p, change):
    with open(p) as f:
        data = json.load(f)
    change(data)
    with open(p, "w") as f:
        json.dump(data, f, separators=(",", ":"))


def copy_from(source, rel):
    def go(stores, ckpt):
        shutil.copy(os.path.join(getattr(stores, source), rel), os.path.join(ckpt, rel))
    return go


def vector_meta(change):
    return lambda stores, ckpt: edit_json(os.path.join(ckpt, "vectors", "meta.json"), lambda m: change(stores, m))


def one_more_node(stores, m):
    m["physical"] += 1


def entry_without_node(stores, m):
    """Lists under no model an object of the store that has no embedding,
    so no node of the graph holds it; the text index does."""
    with_vector = {koid for koid, _ in stores.expected["vector"][0]}
    plain = sorted({koid for hits in stores.expected["text"] for koid, _ in hits} - with_vector)
    m["models"] = dict(sorted({**m["models"], plain[0]: [""]}.items()))


def text_meta(change):
    return lambda stores, ckpt: edit_json(os.path.join(ckpt, "text", "meta.json"), lambda m: change(stores, ckpt, m))


def no_segments(stores, ckpt, m):
    m["segments"] = []


def older_segments_too(stores, ckpt, m):
    older = os.path.join(stores.older, "text")
    for name in os.listdir(older):
        if len(name.split(".")[0]) == 32:
            shutil.copy(os.path.join(older, name), os.path.join(ckpt, "text"))
    with open(os.path.join(older, "meta.json")) as f:
        m["segments"] += json.load(f)["segments"]


# Files of a checkpoint changed, each with the digest list then recomputed
# over them, so that only the checkpoint's two counts of the same thing
# tell the change: the graph's nodes and meta.json's "physical"; meta.json's
# entries and the nodes that hold them; the text index's live documents and
# its KOIDs; the KOIDs with a vector and those with a text document.
RESEALED = {
    "HNSW graph of an older checkpoint": copy_from("older", os.path.join("vectors", "index.hnsw")),
    "HNSW graph of a fork": copy_from("fork", os.path.join("vectors", "index.hnsw")),
    "HNSW graph of an unrelated store": copy_from("unrelated", os.path.join("vectors", "index.hnsw")),
    "vector meta of a fork": copy_from("fork", os.path.join("vectors", "meta.json")),
    "vector meta counting one node more": vector_meta(one_more_node),
    "vector meta listing an entry no node holds": vector_meta(entry_without_node),
    "text meta listing no segment": text_meta(no_segments),
    "text meta listing an older checkpoint's segment too": text_meta(older_segments_too),
}


@pytest.mark.parametrize("change", sorted(RESEALED))
def test_a_checkpoint_whose_two_counts_disagree_is_not_served(stores, tmp_path, change):
    path = str(tmp_path / "db")
    shutil.copytree(stores.path, path)
    shutil.copytree(stores.path + ".ckpt", path + ".ckpt")
    RESEALED[change](stores, path + ".ckpt")
    reseal(path + ".ckpt")
    with open(os.path.join(path + ".ckpt", "digests.txt")) as f:
        resealed = f.read()
    db = _zelkor.zelkor(path)
    assert answers(db) == stores.expected
    del db
    released()
    # Not served: the open replayed the whole journal, and its release wrote
    # a checkpoint of its own.
    with open(os.path.join(path + ".ckpt", "digests.txt")) as f:
        assert f.read() != resealed
