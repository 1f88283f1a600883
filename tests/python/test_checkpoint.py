import errno
import gc
import os
import random
import shutil
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _zelkor


def fill(path):
    """A store with embedded objects, an edge, a forgotten object and a
    property index; returns what it should answer."""
    db = _zelkor.zelkor(path)
    k = [
        db.remember("alice", "doc", {"body": body, "n": i}, semantic={"embedding": emb})["koid"]
        for i, (body, emb) in enumerate(
            [("apple banana", [1.0, 0.0, 0.0]), ("apple pie", [0.8, 0.6, 0.0]), ("cherry", [0.0, 0.0, 1.0])]
        )
    ]
    db.relate("alice", k[0], k[1], "near")
    gone = db.remember("alice", "doc", {"body": "apple gone"}, semantic={"embedding": [1.0, 0.1, 0.0]})["koid"]
    db.forget("alice", gone)
    db.create_index("by_n", "doc", ["n"])
    expected = answers(db, k)
    return k, expected


def answers(db, k):
    def ranked(**kw):
        return [(h["ko"]["koid"], round(h["score"], 5)) for h in db.find_similar("alice", k=10, **kw)]

    found = {
        "vector": ranked(vector=[1.0, 0.0, 0.0], fusion="vector_only"),
        "text": [koid for koid, _ in ranked(text="apple banana", fusion="text_only")][:2],
        "rrf": ranked(text="apple banana", vector=[1.0, 0.0, 0.0]),
        "get": [db.get("alice", x) for x in k],
        "walk": db.traverse("alice", k[1]),
        "rows": db.create_index("by_n", "doc", ["n"])["rows"],
    }
    # The analysis commits after the declaration's wait: let the maintainer
    # apply it, so that a release now records the journal head.
    db.find_similar("alice", text="apple")
    return found


def journal_mark(ckpt):
    with open(os.path.join(ckpt, "water.txt")) as f:
        return int(f.read())


def test_release_writes_the_checkpoint_at_the_journal_head(path):
    k, expected = fill(path)
    ckpt = path + ".ckpt"
    assert open(os.path.join(ckpt, "COMPLETE")).read() == "1"
    assert sorted(os.listdir(ckpt)) == [
        "COMPLETE", "chain.txt", "digests.txt", "properties", "text", "vectors", "water.txt"
    ]
    water = journal_mark(ckpt)
    assert not os.path.exists(ckpt + ".tmp")

    db = _zelkor.zelkor(path)
    assert answers(db, k) == expected
    del db
    gc.collect()
    # Answering wrote the same-shape declaration's rebuild and analysis; one
    # more object moves the mark by exactly its commit.
    db = _zelkor.zelkor(path)
    water2 = journal_mark(ckpt)
    assert water2 >= water
    db.remember("alice", "doc", {"body": "new"})
    # The search lets the maintainer catch up; release stops it first and
    # records only what the indexes hold.
    db.find_similar("alice", text="new")
    del db
    gc.collect()
    assert journal_mark(ckpt) == water2 + 1


def test_full_replay_reaches_the_same_mark(path):
    fill(path)
    ckpt = path + ".ckpt"
    _zelkor.zelkor(path)
    water = journal_mark(ckpt)
    shutil.rmtree(ckpt)
    _zelkor.zelkor(path)
    assert journal_mark(ckpt) == water


def checkpoint_entries(ckpt):
    """Every file and folder of the checkpoint: its bytes (files), inode and
    times. A rewrite, even of the same bytes, changes the times; one through
    a staging folder and a rename changes the inodes too."""
    out = {}
    for folder, dirs, files in os.walk(ckpt):
        for name in [None] + dirs + files:
            p = folder if name is None else os.path.join(folder, name)
            st = os.stat(p)
            data = None
            if os.path.isfile(p):
                with open(p, "rb") as f:
                    data = f.read()
            out[os.path.relpath(p, ckpt)] = (data, st.st_ino, st.st_mtime_ns, st.st_ctime_ns)
    return out


def searches(db, k):
    """Reads only: searches of every kind, reads, a walk and a statement.
    Text hits by KOID alone: a replay counts the forgotten object's document
    in BM25's statistics, a checkpoint's index does not."""
    def ranked(**kw):
        return [(h["ko"]["koid"], round(h["score"], 5)) for h in db.find_similar("alice", k=10, **kw)]

    return {
        "vector": ranked(vector=[1.0, 0.0, 0.0], fusion="vector_only"),
        "text": [koid for koid, _ in ranked(text="apple", fusion="text_only")],
        "rrf": ranked(text="apple banana", vector=[1.0, 0.0, 0.0]),
        "get": [db.get("alice", x) for x in k],
        "walk": db.traverse("alice", k[0]),
        "rows": sorted(r["koid"] for r in db.zelkor("MATCH doc WHERE n == 1 RETURN *", "alice")),
    }


def test_release_of_an_unchanged_store_keeps_the_checkpoint_and_one_change_writes_it(path):
    k, _ = fill(path)
    ckpt = path + ".ckpt"
    kept = checkpoint_entries(ckpt)
    found = None
    for _ in range(2):
        db = _zelkor.zelkor(path)
        found = found or searches(db, k)
        assert searches(db, k) == found
        db.close()
        del db
        gc.collect()
        assert checkpoint_entries(ckpt) == kept
    assert not os.path.exists(ckpt + ".tmp")

    db = _zelkor.zelkor(path)
    added = db.remember("alice", "doc", {"body": "apple tart", "n": 1}, semantic={"embedding": [0.9, 0.0, 0.1]})
    db.find_similar("alice", text="apple")  # lets the maintainer catch up
    del db
    gc.collect()
    written = checkpoint_entries(ckpt)
    assert journal_mark(ckpt) == journal_mark_of(kept) + 1
    assert all(written[p] != kept.get(p) for p in written)

    # The next open starts from it: released unchanged, it stays; and it
    # answers as the same store opened without a checkpoint.
    k = k + [added["koid"]]
    db = _zelkor.zelkor(path)
    found = searches(db, k)
    assert added["koid"] in found["text"]
    del db
    gc.collect()
    assert checkpoint_entries(ckpt) == written
    shutil.copytree(path, path + "-plain")
    db = _zelkor.zelkor(path + "-plain")
    assert searches(db, k) == found
    del db
    gc.collect()


def journal_mark_of(entries):
    return int(entries["water.txt"][0])


def embedded(db, n):
    return [
        db.remember("alice", "doc", {"body": f"e{i}"}, semantic={"embedding": [1.0, float(i)]})["koid"]
        for i in range(n)
    ]


def all_forgotten(n):
    def build(db):
        for k in embedded(db, n):
            db.forget("alice", k)

    return build


def one_vector_left(db):
    db.forget("alice", embedded(db, 2)[0])


def updated_without_embedding(db):
    db.remember("alice", "doc", {"body": "plain now"}, koid=embedded(db, 1)[0])


def no_vector_ever(db):
    for i in range(5):
        db.remember("alice", "doc", {"body": f"t{i}", "n": i})


def property_index_declared(db):
    no_vector_ever(db)
    db.create_index("by_n", "doc", ["n"])


# state: (what the first run writes, released right after; the suffix the
# store is opened with; the dimension its vector index keeps, if any)
STATES = {
    "no vector ever": (no_vector_ever, "", None),
    "one vector left": (one_vector_left, "", 2),
    "its one vector forgotten": (all_forgotten(1), "", 2),
    "all of 2 vectors forgotten": (all_forgotten(2), "", 2),
    "all of 100 vectors forgotten": (all_forgotten(100), "", 2),
    "its only embedded object updated without an embedding": (updated_without_embedding, "", 2),
    "released right after 30 writes with embeddings": (lambda db: embedded(db, 30), "", 2),
    "a property index declared in an earlier run": (property_index_declared, "", None),
    "opened as s/": (lambda db: embedded(db, 3), "/", 2),
}


def replayed_mark(path, copy):
    """The water mark a replay of the whole journal reaches: the journal
    head of the released store at `path`."""
    shutil.copytree(path, copy)
    db = _zelkor.zelkor(copy)
    del db
    gc.collect()
    return journal_mark(copy + ".ckpt")


def store_and_checkpoint(path):
    return {"store": checkpoint_entries(path), "checkpoint": checkpoint_entries(path + ".ckpt")}


@pytest.mark.parametrize("state", sorted(STATES))
def test_each_state_keeps_its_checkpoint_through_unchanged_cycles_and_a_change_writes_one_that_loads(tmp_path, state):
    """A release keeps the checkpoint only when its open started from it
    and replayed nothing: three kept cycles are three opens without replay.
    Every release here follows its writes at once."""
    build, suffix, dim = STATES[state]
    path = str(tmp_path / "db")
    db = _zelkor.zelkor(path + suffix)
    build(db)
    del db
    gc.collect()
    assert journal_mark(path + ".ckpt") == replayed_mark(path, str(tmp_path / "replay"))
    assert not os.path.exists(os.path.join(path, ".ckpt"))

    kept = store_and_checkpoint(path)
    for cycle in range(3):
        db = _zelkor.zelkor(path + suffix)
        db.find_similar("alice", text="e1 t1")
        del db
        gc.collect()
        assert store_and_checkpoint(path) == kept, f"cycle {cycle}"

    db = _zelkor.zelkor(path + suffix)
    if dim:
        with pytest.raises(RuntimeError, match=f"embedding has {dim + 1} dimensions but the vector index holds {dim}"):
            db.remember("alice", "doc", {"body": "longer"}, semantic={"embedding": [0.0] * dim + [1.0]})
    added = db.remember("alice", "doc", {"body": "added"}, semantic={"embedding": [0.0, 1.0]})["koid"]
    del db
    gc.collect()
    written = store_and_checkpoint(path)["checkpoint"]
    assert all(written[p] != kept["checkpoint"].get(p) for p in written)
    assert journal_mark(path + ".ckpt") == replayed_mark(path, str(tmp_path / "replay-after"))

    db = _zelkor.zelkor(path + suffix)
    hits = db.find_similar("alice", vector=[0.0, 1.0], fusion="vector_only", k=1)
    assert [h["ko"]["koid"] for h in hits] == [added]
    del db
    gc.collect()
    assert store_and_checkpoint(path)["checkpoint"] == written


def write(p, data):
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(data)


def garbage_every_file(d):
    for name in os.listdir(d):
        write(os.path.join(d, name), b"\x00garbage\xff" * 3)


DAMAGE = {
    "no index.hnsw": lambda c: os.remove(os.path.join(c, "vectors", "index.hnsw")),
    "garbage text": lambda c: garbage_every_file(os.path.join(c, "text")),
    "garbage properties": lambda c: garbage_every_file(os.path.join(c, "properties")),
    "empty water.txt": lambda c: write(os.path.join(c, "water.txt"), b""),
    "garbage water.txt": lambda c: write(os.path.join(c, "water.txt"), b"forty-two"),
    "COMPLETE without water.txt": lambda c: os.remove(os.path.join(c, "water.txt")),
    "water past the head": lambda c: write(os.path.join(c, "water.txt"), b"1000000"),
    "water.txt a directory": lambda c: (os.remove(os.path.join(c, "water.txt")), os.mkdir(os.path.join(c, "water.txt"))),
    "no COMPLETE": lambda c: os.remove(os.path.join(c, "COMPLETE")),
    "no chain.txt, as before it was written": lambda c: os.remove(os.path.join(c, "chain.txt")),
    "chain.txt of another store": lambda c: write(os.path.join(c, "chain.txt"), b"0" * 64),
}


@pytest.mark.parametrize("damage", sorted(DAMAGE))
def test_damaged_checkpoint_falls_back_to_a_full_replay(path, damage):
    k, expected = fill(path)
    DAMAGE[damage](path + ".ckpt")
    db = _zelkor.zelkor(path)
    assert answers(db, k) == expected
    del db
    gc.collect()
    assert open(os.path.join(path + ".ckpt", "COMPLETE")).read() == "1"


def test_trailing_slashes_name_the_store_and_its_checkpoint_beside_it(tmp_path):
    store = str(tmp_path / "db")
    koids, marks = [], []
    for spelling in [store + "/", store + "//", store, store + "/"]:
        db = _zelkor.zelkor(spelling)
        assert [db.get("alice", k)["koid"] for k in koids] == koids
        koids.append(db.remember("alice", "doc", {"body": "x"}, semantic={"embedding": [1.0]})["koid"])
        del db
        gc.collect()
        assert not os.path.exists(os.path.join(store, ".ckpt"))
        marks.append(journal_mark(store + ".ckpt"))
    # One checkpoint, moved on by each commit whatever the spelling.
    assert marks == list(range(marks[0], marks[0] + len(marks)))


# Spellings of the store "s" in the folder "base", from "base" as the
# working directory; "link" and "up" are symbolic links to "s" and "base".
SPELLINGS = ["s", "s/", "s//", "s/.", "./s", "s/../s", "link", "link/", "up/s", "{base}/s", "{base}/./s/"]


def test_every_spelling_of_a_store_shares_its_one_checkpoint_beside_it(tmp_path, monkeypatch):
    """Writes through each spelling in turn; after each, an unchanged
    open and release through every other spelling replays nothing and
    rewrites nothing (store and checkpoint keep every file, inode and
    time), and "s.ckpt" is the only checkpoint there is."""
    base = tmp_path / "base"
    base.mkdir()
    monkeypatch.chdir(base)
    os.symlink("s", "link")
    os.symlink(str(base), "up")
    store = str(base / "s")
    spellings = [s.format(base=base) for s in SPELLINGS]
    koids = []
    for writer in spellings:
        db = _zelkor.zelkor(writer)
        koids.append(db.remember("alice", "doc", {"body": writer}, semantic={"embedding": [1.0, 0.5]})["koid"])
        del db
        gc.collect()
        kept = store_and_checkpoint(store)
        assert journal_mark_of(kept["checkpoint"]) == replayed_mark(store, str(tmp_path / f"replay-{len(koids)}"))
        for reader in spellings:
            if reader == writer:
                continue
            db = _zelkor.zelkor(reader)
            assert [db.get("alice", k)["properties"]["body"] for k in koids] == spellings[: len(koids)]
            del db
            gc.collect()
            assert store_and_checkpoint(store) == kept, f"written as {writer!r}, opened as {reader!r}"
        assert sorted(os.listdir(base)) == ["link", "s", "s.ckpt", "up"]
        assert not any(name.endswith("ckpt") for name in os.listdir(store))


def test_a_checkpoint_an_older_build_left_inside_the_store_is_left_alone(tmp_path):
    """An older build opened as "s/" kept its checkpoint in "s/.ckpt". The
    store still opens as "s/" with nothing lost, its checkpoint now goes to
    "s.ckpt", and the old folder is neither read nor written: the storage
    engine passes over entries it does not know."""
    store = str(tmp_path / "db")
    k, expected = fill(store)
    os.rename(store + ".ckpt", os.path.join(store, ".ckpt"))
    inside = checkpoint_entries(os.path.join(store, ".ckpt"))
    db = _zelkor.zelkor(store + "/")
    assert answers(db, k) == expected
    db.remember("alice", "doc", {"body": "after"})
    del db
    gc.collect()
    assert checkpoint_entries(os.path.join(store, ".ckpt")) == inside
    assert journal_mark(store + ".ckpt") > journal_mark_of(inside)


# Writes objects "new 0".."new {n-1}" into a new store and ends without
# releasing it, as a crash would: no checkpoint of its own is written.
CRASHING_WRITER = textwrap.dedent(
    """
    import os, sys
    sys.path.insert(0, sys.argv[2])
    import _zelkor
    db = _zelkor.zelkor(sys.argv[1])
    for i in range(int(sys.argv[3])):
        k = db.remember("alice", "doc", {"body": f"new {i}"}, semantic={"embedding": [1.0, float(i)]})["koid"]
        print(k, flush=True)
    os._exit(0)
    """
)


def test_a_checkpoint_left_by_a_removed_store_is_not_adopted(path):
    db = _zelkor.zelkor(path)
    for i in range(20):
        db.remember("alice", "doc", {"body": f"old {i}"}, semantic={"embedding": [0.0, float(i)]})
    db.find_similar("alice", text="old")
    del db
    gc.collect()
    shutil.rmtree(path)  # the store goes, its checkpoint stays
    module_dir = os.path.dirname(_zelkor.__file__)
    out = subprocess.run(
        [sys.executable, "-c", CRASHING_WRITER, path, module_dir, "30"], capture_output=True, text=True, check=True
    ).stdout
    new = set(out.split())
    assert len(new) == 30 and journal_mark(path + ".ckpt") < 30  # below the new journal head
    db = _zelkor.zelkor(path)
    by_vector = db.find_similar("alice", vector=[1.0, 0.0], fusion="vector_only", k=100)
    assert {h["ko"]["koid"] for h in by_vector} == new
    by_text = db.find_similar("alice", text="new", fusion="text_only", k=100)
    assert {h["ko"]["koid"] for h in by_text if h["score"] > 0} == new


def test_many_objects_sharing_one_embedding_are_found_alike_after_rebuilds(tmp_path):
    """500 objects, 150 of them then updated to one shared embedding: the
    live store, a restart from its checkpoint and three replays of the whole
    journal rank the best object first for every query, and the replays
    answer exactly alike."""
    import math
    import random

    rng = random.Random(1)
    path = str(tmp_path / "db")
    db = _zelkor.zelkor(path)
    vectors = {}
    for i in range(500):
        v = [rng.gauss(0, 1) for _ in range(16)]
        vectors[db.remember("alice", "doc", {"n": i}, semantic={"embedding": v})["koid"]] = v
    shared = [rng.gauss(0, 1) for _ in range(16)]
    for koid in list(vectors)[:150]:
        db.remember("alice", "doc", {"n": -1}, semantic={"embedding": shared}, koid=koid)
        vectors[koid] = shared
    queries = [[rng.gauss(0, 1) for _ in range(16)] for _ in range(50)] + [shared]

    def cosine(a, b):
        return sum(x * y for x, y in zip(a, b)) / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))

    best = [max(cosine(q, v) for v in vectors.values()) for q in queries]

    def ranked(d):
        out = []
        for q, top in zip(queries, best):
            hits = d.find_similar("alice", vector=q, fusion="vector_only", k=10)
            assert hits and hits[0]["score"] == pytest.approx(top, abs=1e-4)
            out.append([(h["ko"]["koid"], round(h["score"], 6)) for h in hits])
        return out

    ranked(db)
    del db
    gc.collect()
    ranked(_zelkor.zelkor(path))
    gc.collect()
    replays = []
    for r in range(3):
        copy = str(tmp_path / f"replay{r}")
        shutil.copytree(path, copy)
        d = _zelkor.zelkor(copy)
        replays.append(ranked(d))
        del d
        gc.collect()
    assert replays[0] == replays[1] == replays[2]


def wait_parked(child, ack, step):
    """Waits until the child's checkpoint reports it is parked at `step`."""
    for _ in range(6000):
        if os.path.exists(ack) and open(ack).read() == f"parked {step}\n":
            return
        assert child.poll() is None, "the release ended without parking"
        time.sleep(0.01)
    pytest.fail("the release never parked")


# Opens the store, writes one object, lets the indexes take it and releases
# the store, whose checkpoint then parks at CHECKPOINT_PARK_AT; the test
# kills it there.
PARKED_RELEASE = textwrap.dedent(
    """
    import gc, sys
    sys.path.insert(0, sys.argv[2])
    import _zelkor
    db = _zelkor.zelkor(sys.argv[1])
    k = db.remember("alice", "doc", {"body": "apple late", "n": 1}, semantic={"embedding": [0.6, 0.8, 0.0]})["koid"]
    print(k, flush=True)
    db.find_similar("alice", text="apple")
    del db
    gc.collect()
    """
)

# step: (the checkpoint the next open reads, beside the store; whether it is
# the new one)
KILLED_AT = {
    "water": (".ckpt", False),
    "hnsw-manifest": (".ckpt", False),
    "vectors": (".ckpt", False),
    "text": (".ckpt", False),
    "properties": (".ckpt", False),
    "finalize": (".ckpt", False),
    "publish": (".ckpt.old", False),
    "retire": (".ckpt", True),
}


@pytest.mark.parametrize("step", list(KILLED_AT))
def test_a_release_killed_at_any_step_of_its_checkpoint_leaves_one_that_the_next_open_reads(tmp_path, step):
    path = str(tmp_path / "db")
    k, _ = fill(path)
    ckpt = path + ".ckpt"
    old_water = journal_mark(ckpt)
    ack, never = str(tmp_path / "ack"), str(tmp_path / "never")
    env = dict(os.environ, CHECKPOINT_PARK_AT=step, CHECKPOINT_PARK_ACK=ack, CHECKPOINT_PARK_RELEASE=never)
    module_dir = os.path.dirname(_zelkor.__file__)
    child = subprocess.Popen([sys.executable, "-c", PARKED_RELEASE, path, module_dir], env=env,
                             stdout=subprocess.PIPE, text=True)
    late = child.stdout.readline().strip()
    wait_parked(child, ack, step)
    child.kill()
    child.wait()

    suffix, replaced = KILLED_AT[step]
    read = path + suffix
    assert open(os.path.join(read, "COMPLETE")).read() == "1"
    assert (journal_mark(read) > old_water) == replaced

    k = k + [late]
    shutil.copytree(path, path + "-plain")
    db = _zelkor.zelkor(path + "-plain")
    expected = searches(db, k)
    del db
    gc.collect()
    db = _zelkor.zelkor(path)
    assert searches(db, k) == expected
    assert late in expected["text"]
    del db
    gc.collect()
    # One checkpoint is left, at the journal head, and the next unchanged
    # cycle keeps it.
    assert [n for n in os.listdir(tmp_path) if n.startswith("db.ckpt")] == ["db.ckpt"]
    kept = checkpoint_entries(ckpt)
    db = _zelkor.zelkor(path)
    del db
    gc.collect()
    assert checkpoint_entries(ckpt) == kept


def test_an_unchanged_release_removes_what_a_cut_checkpoint_left_and_keeps_the_checkpoint(path):
    """A staging folder and an aside copy left beside a complete checkpoint
    (a release killed after writing its staging folder, or after the new
    checkpoint took the old one's place) go at the next release, also one
    that changes nothing and keeps the checkpoint file for file."""
    fill(path)
    ckpt = path + ".ckpt"
    db = _zelkor.zelkor(path)
    del db
    gc.collect()
    kept = checkpoint_entries(ckpt)
    shutil.copytree(ckpt, ckpt + ".old")
    write(os.path.join(ckpt + ".tmp", "vectors", "meta.json"), b"{}")
    db = _zelkor.zelkor(path)
    del db
    gc.collect()
    assert checkpoint_entries(ckpt) == kept
    assert not os.path.exists(ckpt + ".tmp") and not os.path.exists(ckpt + ".old")


# Writes 100 embedded objects (and a property index, so that every park
# point is reached) and releases the store, whose checkpoint then parks at
# CHECKPOINT_PARK_AT until the test lets it go on.
MOVED_RELEASE = textwrap.dedent(
    """
    import gc, sys
    sys.path.insert(0, sys.argv[2])
    import _zelkor
    db = _zelkor.zelkor(sys.argv[1])
    for i in range(100):
        k = db.remember("u", "doc", {"text": "t%d" % i, "n": i}, semantic={"embedding": [float(i), 1.0]})["koid"]
        print(k, flush=True)
    db.create_index("by_n", "doc", ["n"])
    db.find_similar("u", text="t1")
    del db
    gc.collect()
    """
)


def _tree(root):
    """Every file and folder under `root` with its bytes and inode."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(folder, name)
            st = os.lstat(p)
            with open(p, "rb") if os.path.isfile(p) else open(os.devnull, "rb") as f:
                out[os.path.relpath(p, root)] = (st.st_ino, f.read())
    return out


@pytest.mark.parametrize("checkpointed", [False, True], ids=["new store", "checkpointed store"])
@pytest.mark.parametrize("step", list(KILLED_AT))
def test_a_store_moved_while_its_release_is_parked_leaves_its_old_name_as_it_was(tmp_path, step, checkpointed):
    """Moved from "s" to "s2" while its release is parked at `step`: beside
    the old name stands exactly what stood there before (nothing for a new
    store; for one released before, its old checkpoint, as it was) and the
    moved store reopens with all 100 objects."""
    stores, sync = tmp_path / "stores", tmp_path / "sync"
    stores.mkdir()
    sync.mkdir()
    s, s2 = str(stores / "s"), str(stores / "s2")
    if checkpointed:
        db = _zelkor.zelkor(s)
        db.remember("u", "doc", {"text": "first"})
        del db
        gc.collect()
        assert os.path.isdir(s + ".ckpt")
    before = {n: _tree(stores / n) for n in os.listdir(stores) if n != "s"}
    ack, go = str(sync / "ack"), str(sync / "go")
    env = dict(os.environ, CHECKPOINT_PARK_AT=step, CHECKPOINT_PARK_ACK=ack, CHECKPOINT_PARK_RELEASE=go)
    module_dir = os.path.dirname(_zelkor.__file__)
    child = subprocess.Popen([sys.executable, "-c", MOVED_RELEASE, s, module_dir], env=env,
                             stdout=subprocess.PIPE, text=True)
    written = [child.stdout.readline().strip() for _ in range(100)]
    wait_parked(child, ack, step)
    os.rename(s, s2)
    open(go, "w").close()
    assert child.wait(timeout=120) == 0

    assert {n: _tree(stores / n) for n in os.listdir(stores) if n != "s2"} == before
    db = _zelkor.zelkor(s2)
    assert [db.get("u", k)["properties"] for k in written] == [{"text": "t%d" % i, "n": i} for i in range(100)]
    hits = db.find_similar("u", text="t42", k=1, fusion="text_only")
    assert [h["ko"]["koid"] for h in hits] == [written[42]]
    hits = db.find_similar("u", vector=[7.0, 1.0], k=1, fusion="vector_only")
    assert [h["ko"]["koid"] for h in hits] == [written[7]]
    del db
    gc.collect()


# MOVED_RELEASE, which waits for a line on its input before it releases the
# store.
RELEASE_ON_CUE = MOVED_RELEASE.replace("del db\n", "sys.stdin.readline()\ndel db\n")
assert RELEASE_ON_CUE != MOVED_RELEASE


def log_mark(store):
    """(sequence, length) that the log's mark records."""
    with open(os.path.join(store, "WAL-000001.mark"), "rb") as f:
        mark = f.read()
    assert mark[:4] == b"ZLWM"
    return int.from_bytes(mark[6:14], "little"), int.from_bytes(mark[14:22], "little")


@pytest.mark.parametrize("during", [False, True], ids=["before its release", "while its release is parked"])
def test_a_store_whose_folder_is_renamed_closes_its_log_where_it_went(tmp_path, during):
    """The folder holding "s" renamed while s is open, and a new store made
    at s's old path: s's release closes its log in the renamed folder (the
    mark records the whole log, its room trimmed) without a word about it,
    and the new store keeps every file. Renamed before the release, s saves
    no checkpoint and says why; renamed while the release writes it, s saves
    it beside itself, and the next open starts from it and replays nothing,
    so that its release keeps it."""
    folder, renamed, sync = tmp_path / "folder", tmp_path / "renamed", tmp_path / "sync"
    folder.mkdir()
    sync.mkdir()
    s = os.path.realpath(folder / "s")
    ack, go = str(sync / "ack"), str(sync / "go")
    env = dict(os.environ, CHECKPOINT_PARK_AT="text", CHECKPOINT_PARK_ACK=ack, CHECKPOINT_PARK_RELEASE=go)
    module_dir = os.path.dirname(_zelkor.__file__)
    child = subprocess.Popen([sys.executable, "-c", RELEASE_ON_CUE, s, module_dir], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    written = [child.stdout.readline().strip() for _ in range(100)]

    def rename_and_put_a_store_at_the_old_path():
        os.rename(folder, renamed)
        other = _zelkor.zelkor(s)
        bob = other.remember("bob", "N", {"t": "bee"})["koid"]
        return other, bob, _tree(folder)

    if not during:
        other, bob, at_old_path = rename_and_put_a_store_at_the_old_path()
    child.stdin.write("release\n")
    child.stdin.flush()
    if during:
        wait_parked(child, ack, "text")
        other, bob, at_old_path = rename_and_put_a_store_at_the_old_path()
    open(go, "w").close()
    _, err = child.communicate(timeout=120)
    assert child.returncode == 0, err

    said = [line for line in err.splitlines() if line.startswith("zelkor-v2: ")]
    if during:
        assert said == []
    else:
        assert said == [f"zelkor-v2: index checkpoint not written: {s} is no longer the directory the store "
                        "opened (moved or replaced)"]
    assert _tree(folder) == at_old_path
    del other
    gc.collect()
    assert _zelkor.zelkor(s).get("bob", bob)["properties"] == {"t": "bee"}
    gc.collect()

    moved = str(renamed / "s")
    assert log_mark(moved)[1] == os.path.getsize(os.path.join(moved, "WAL-000001.log"))
    assert os.path.exists(moved + ".ckpt") == during
    if during:
        assert journal_mark(moved + ".ckpt") == replayed_mark(moved, str(tmp_path / "replay"))
    kept = checkpoint_entries(moved + ".ckpt") if during else None
    db = _zelkor.zelkor(moved)
    assert [db.get("u", k)["properties"]["n"] for k in written] == list(range(100))
    hits = db.find_similar("u", text="t42", k=1, fusion="text_only")
    assert [h["ko"]["koid"] for h in hits] == [written[42]]
    del db
    gc.collect()
    if during:
        assert checkpoint_entries(moved + ".ckpt") == kept


# Where a user puts a note while the release is parked at a step, what the
# release then says on standard error, and whether it saved its checkpoint.
NOT_OURS = "checkpoint path holds what no checkpoint writes"
NOTES_DURING_RELEASE = [
    (".ckpt.old", "text", "index checkpoint not written: " + NOT_OURS, False),
    (".ckpt", "text", "index checkpoint not written: " + NOT_OURS, False),
    (".ckpt.tmp", "text", "index checkpoint not written: " + NOT_OURS, False),
    (".ckpt.tmp", "publish", "index checkpoint not written: " + NOT_OURS, False),
    (".ckpt.old", "retire", "old index checkpoint not removed: " + NOT_OURS, True),
]


@pytest.mark.parametrize("where,step,said,saved", NOTES_DURING_RELEASE)
def test_a_note_put_beside_a_store_while_it_is_released_stays_and_is_never_published(
        tmp_path, where, step, said, saved):
    """A note put at one of the checkpoint's names while the release runs
    stays, the release says why it left it, no checkpoint is published with
    it, and the next open finds every object. Once the note is taken back,
    the next release saves its checkpoint and leaves nothing beside it."""
    stores, sync = tmp_path / "stores", tmp_path / "sync"
    stores.mkdir()
    sync.mkdir()
    s = os.path.realpath(stores / "s")
    db = _zelkor.zelkor(s)
    db.remember("u", "doc", {"text": "first"})
    del db
    gc.collect()
    old_water = journal_mark(s + ".ckpt")
    ack, go = str(sync / "ack"), str(sync / "go")
    env = dict(os.environ, CHECKPOINT_PARK_AT=step, CHECKPOINT_PARK_ACK=ack, CHECKPOINT_PARK_RELEASE=go)
    module_dir = os.path.dirname(_zelkor.__file__)
    child = subprocess.Popen([sys.executable, "-c", MOVED_RELEASE, s, module_dir], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    written = [child.stdout.readline().strip() for _ in range(100)]
    wait_parked(child, ack, step)
    note = os.path.join(s + where, "my-notes.txt")
    os.makedirs(s + where, exist_ok=True)
    write(note, b"mine")
    open(go, "w").close()
    _, err = child.communicate(timeout=120)
    assert child.returncode == 0

    assert f"zelkor-v2: {said}: {note}\n" in err
    assert open(note, "rb").read() == b"mine"
    # The release's own staging folder goes with it, unless it holds the note.
    assert os.path.exists(s + ".ckpt.tmp") == (where == ".ckpt.tmp" and not saved)
    read = s + ".ckpt" if os.path.exists(os.path.join(s + ".ckpt", "COMPLETE")) else s + ".ckpt.old"
    assert (journal_mark(read) > old_water) == saved
    if read != s + where:
        assert "my-notes.txt" not in os.listdir(read)
    db = _zelkor.zelkor(s)
    hits = db.find_similar("u", text="t42", k=1, fusion="text_only")
    assert [h["ko"]["koid"] for h in hits] == [written[42]]
    assert [db.get("u", k)["properties"]["n"] for k in written] == list(range(100))
    del db
    gc.collect()

    os.remove(note)
    db = _zelkor.zelkor(s)
    db.remember("u", "doc", {"text": "after"})
    del db
    gc.collect()
    assert sorted(n for n in os.listdir(stores) if n != "s") == ["s.ckpt"]
    assert journal_mark(s + ".ckpt") > old_water


# Writes one object and releases the store with no file allowed to grow:
# every write of the checkpoint fails, as on a full disk.
FULL_DISK_RELEASE = textwrap.dedent(
    """
    import gc, resource, signal, sys
    sys.path.insert(0, sys.argv[2])
    import _zelkor
    db = _zelkor.zelkor(sys.argv[1])
    k = db.remember("u", "doc", {"text": "late"}, semantic={"embedding": [1.0, 0.0]})["koid"]
    print(k, flush=True)
    db.find_similar("u", text="late")
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.RLIM_INFINITY))
    del db
    gc.collect()
    """
)


@pytest.mark.parametrize("name,saved", [
    ("i" * 127, True),
    ("\u00e9" * 63 + "a", True),  # 127 bytes of UTF-8
    ("i" * 128, False),
    ("\u00e9" * 64, False),  # 128 bytes
    ("i" * 200, False),
])
def test_an_index_name_is_saved_at_release_or_refused_before_anything_is_written(path, name, saved):
    db = _zelkor.zelkor(path)
    koid = db.remember("alice", "doc", {"n": 1})["koid"]
    if saved:
        db.create_index(name, "doc", ["n"])
    else:
        with pytest.raises(RuntimeError, match=rf"index name too long: {len(name.encode())} bytes of UTF-8, at most 127"):
            db.create_index(name, "doc", ["n"])
    del db
    gc.collect()
    ckpt = path + ".ckpt"
    assert os.path.exists(os.path.join(ckpt, "COMPLETE"))
    assert os.listdir(os.path.join(ckpt, "properties")) == ([name.encode().hex()] if saved else [])
    db = _zelkor.zelkor(path)
    assert [r["koid"] for r in db.zelkor("MATCH doc WHERE n == 1 RETURN *", "alice")] == [koid]
    del db
    gc.collect()


def test_a_release_that_cannot_write_its_checkpoint_says_so_and_why(path):
    db = _zelkor.zelkor(path)
    db.remember("u", "doc", {"text": "first"}, semantic={"embedding": [0.0, 1.0]})
    del db
    gc.collect()
    old_water = journal_mark(path + ".ckpt")
    module_dir = os.path.dirname(_zelkor.__file__)
    done = subprocess.run([sys.executable, "-c", FULL_DISK_RELEASE, path, module_dir],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    late = done.stdout.strip()
    said = [line for line in done.stderr.splitlines() if "index checkpoint" in line]
    assert said == [f"zelkor-v2: index checkpoint not written: checkpoint vectors: STORE: hnsw save: "
                    f"{os.strerror(errno.EFBIG)} (os error {errno.EFBIG})"]
    assert journal_mark(path + ".ckpt") == old_water
    assert not os.path.exists(path + ".ckpt.tmp")
    db = _zelkor.zelkor(path)
    hits = db.find_similar("u", text="late", k=1, fusion="text_only")
    assert [h["ko"]["koid"] for h in hits] == [late]
    del db
    gc.collect()


def test_a_release_with_much_text_to_index_returns_and_the_next_open_finds_the_last_write(path):
    """Four threads write 100 documents of about 84 KB and the instance is
    released at once: the checkpoint holds what the indexes took in within
    the release's bound, up to the end of a piece, and the next open indexes
    the rest from its water mark, the last write and every document once.
    How long such a release takes is measured in bench/ (the text measure of
    bench_e2e_release.py); that it waits for one piece, not for the rest of
    the batch, is tested where the maintainer lives."""
    rng = random.Random(5)
    words = [f"w{i}" for i in range(5000)]
    docs = ["every " + " ".join(rng.choices(words, k=14000)) for _ in range(100)]
    db = _zelkor.zelkor(path)
    # One embedding, so that the checkpoint's vector index can be loaded.
    db.remember("alice", "doc", {"body": "first"}, semantic={"embedding": [1.0, 0.0, 0.0]})
    # The first 4 MB of text, a piece's work, written and waited for.
    piece = 0
    while sum(len(d) for d in docs[:piece]) < 4 << 20:
        db.remember("alice", "doc", {"body": docs[piece], "i": piece})
        piece += 1
    db.find_similar("alice", text="w1", fusion="text_only")

    def write(first):
        for i in range(piece + first, len(docs), 4):
            db.remember("alice", "doc", {"body": docs[i], "i": i})

    writers = [threading.Thread(target=write, args=(t,)) for t in range(4)]
    for w in writers:
        w.start()
    for w in writers:
        w.join()
    last = db.remember("alice", "doc", {"body": "every zzlast"})["koid"]
    del db, writers
    gc.collect()
    left_at = journal_mark(path + ".ckpt")

    db = _zelkor.zelkor(path)
    hits = db.find_similar("alice", text="zzlast", k=1, fusion="text_only")
    assert hits[0]["ko"]["koid"] == last and hits[0]["score"] > 0
    every = db.find_similar("alice", text="every", k=1000, fusion="text_only")
    assert len(every) == len(docs) + 2
    assert sum(h["score"] > 0 for h in every) == len(docs) + 1
    # A release with nothing left to take in, after one change, moves the
    # mark past where the first one left it.
    db.remember("alice", "doc", {"body": "one more"})
    db.find_similar("alice", text="more", fusion="text_only")
    del db
    gc.collect()
    assert journal_mark(path + ".ckpt") > left_at
