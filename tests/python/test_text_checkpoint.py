"""The text index's checkpoint across restarts: it loads without a full
replay of the journal, its answers equal a full replay's, and a damaged one
is refused, so the start replays the journal and nothing is lost.

Whether a start loaded the text checkpoint or replayed the whole journal is
seen from outside: the tests pair a `text` folder written before a
sentinel object with a water mark written after it, and list the folder's
files in the checkpoint's digest list as if the checkpoint had written them
(a start serves no file the list does not vouch for). A start that loads
the folder misses the sentinel (it scores 0 on text); a full replay finds
it. A start serves no text folder that lacks an object with a vector, so
the sentinel has none, or the `vectors` folder of the same time goes with
the `text` folder.
"""
import gc
import hashlib
import json
import os
import random
import shutil
import struct
import threading
import zlib

import pytest

import _zelkor

WORDS = [f"w{i}" for i in range(40)]
QUERIES = ["w1", "w2 w3", "w4 w5 w6 w7", "w0 w39"]
STAND_IN_FILE = "memory-text-index.v1"


def released():
    gc.collect()


def body(rng):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 9)))


def add(db, rng, text=None):
    emb = [rng.uniform(-1.0, 1.0) for _ in range(4)]
    return db.remember("alice", "doc", {"body": text or body(rng)}, semantic={"embedding": emb})["koid"]


def text_scores(db, query):
    """Every object's text score for `query`, ranked (k covers the store)."""
    hits = db.find_similar("alice", text=query, fusion="text_only", k=100000)
    return [(h["ko"]["koid"], round(h["score"], 4)) for h in hits]


def text_results(db):
    return {q: text_scores(db, q) for q in QUERIES}


def sentinel_score(db, koid, token):
    return dict(text_scores(db, token))[koid]


def settle(db, koid, text):
    """Waits until the maintainer has indexed `koid`, whose text is `text`,
    and so every write before it."""
    for _ in range(500):
        if sentinel_score(db, koid, text) > 0:
            return
    pytest.fail("the maintainer never indexed the object")


def copy_store(path, to, with_checkpoint=True):
    shutil.copytree(path, to)
    if with_checkpoint:
        shutil.copytree(path + ".ckpt", to + ".ckpt")


def replayed_results(path, to):
    """The text answers of a full replay of the journal of the store at
    `path` (released), read from a copy without its checkpoint."""
    copy_store(path, to, with_checkpoint=False)
    db = _zelkor.zelkor(to)
    found = text_results(db)
    del db
    released()
    return found


def reseal(ckpt):
    """Rewrites the checkpoint's digest list to vouch for the files it holds
    now: a digest, a size and a path per file but the list and COMPLETE, in
    path order."""
    lines = []
    for root, _, files in os.walk(ckpt):
        for name in files:
            rel = os.path.relpath(os.path.join(root, name), ckpt).replace(os.sep, "/")
            if rel in ("COMPLETE", "digests.txt"):
                continue
            with open(os.path.join(root, name), "rb") as f:
                data = f.read()
            lines.append((rel.encode(), hashlib.sha256(data).hexdigest(), len(data)))
    with open(os.path.join(ckpt, "digests.txt"), "wb") as f:
        f.write(b"".join(f"{d}  {n}  ".encode() + rel + b"\n" for rel, d, n in sorted(lines)))


def install_text(path, folder, vectors=None):
    text = os.path.join(path + ".ckpt", "text")
    shutil.rmtree(text)
    shutil.copytree(folder, text)
    if vectors:
        shutil.rmtree(os.path.join(path + ".ckpt", "vectors"))
        shutil.copytree(vectors, os.path.join(path + ".ckpt", "vectors"))
    reseal(path + ".ckpt")


def writes_stand_in_checkpoints(path):
    return os.path.exists(os.path.join(path + ".ckpt", "text", STAND_IN_FILE))


def base_store(path, rng, n=12):
    """A released store of `n` objects with embeddings, all of them in its
    checkpoint."""
    db = _zelkor.zelkor(path)
    texts = [body(rng) for _ in range(n)]
    koids = [add(db, rng, t) for t in texts]
    # Indexed before the release, so that the checkpoint holds them.
    settle(db, koids[-1], texts[-1])
    del db
    released()
    return koids


def test_restarts_under_writes_load_the_text_checkpoint(tmp_path):
    path = str(tmp_path / "db")
    rng = random.Random(5)
    base_store(path, rng)
    expected = None
    for r in range(4):
        loaded = str(tmp_path / f"text{r}")
        shutil.copytree(os.path.join(path + ".ckpt", "text"), loaded)
        loaded_vectors = str(tmp_path / f"vectors{r}")
        shutil.copytree(os.path.join(path + ".ckpt", "vectors"), loaded_vectors)
        db = _zelkor.zelkor(path)
        if expected is not None:
            assert text_results(db) == expected, f"round {r}"
        token = f"sentinel{r}"
        sentinel = add(db, rng, token)
        settle(db, sentinel, token)

        # Writers share the instance; the last one to finish releases it,
        # right after its last write, while the maintainer may still be
        # applying the writes before it.
        errors = []

        def write(d, seed):
            try:
                wrng = random.Random(seed)
                for _ in range(10):
                    add(d, wrng)
            except BaseException as e:  # noqa: B902 - reported below
                errors.append(e)

        threads = [threading.Thread(target=write, args=(db, r * 10 + t)) for t in range(3)]
        for t in threads:
            t.start()
        del db
        for t in threads:
            t.join()
        released()
        assert not errors

        # The folders this round loaded, under the water mark this round
        # wrote, hold no sentinel: a start that loads them scores it 0.
        probe = str(tmp_path / f"probe{r}")
        copy_store(path, probe)
        install_text(probe, loaded, loaded_vectors)
        db = _zelkor.zelkor(probe)
        assert sentinel_score(db, sentinel, token) == 0, f"round {r}: the text checkpoint did not load"
        del db
        released()

        expected = replayed_results(path, str(tmp_path / f"replay{r}"))
        assert dict(expected["w1"]).get(sentinel) is not None

    db = _zelkor.zelkor(path)
    assert text_results(db) == expected
    assert len(expected["w1"]) == 12 + 4 * 31


@pytest.fixture
def stale_text(tmp_path):
    """A released store whose checkpoint holds a `text` folder from before
    its sentinel object under a water mark past it; returns the store's
    path, that folder, the sentinel's KOID and token, and every KOID."""
    path = str(tmp_path / "db")
    rng = random.Random(9)
    koids = base_store(path, rng)
    older = str(tmp_path / "older-text")
    shutil.copytree(os.path.join(path + ".ckpt", "text"), older)
    db = _zelkor.zelkor(path)
    token = "sentinel"
    sentinel = db.remember("alice", "doc", {"body": token})["koid"]  # no vector: see above
    settle(db, sentinel, token)
    koids.append(sentinel)
    del db
    released()
    return path, older, sentinel, token, koids


def test_an_older_text_folder_loads_as_it_is(stale_text, tmp_path):
    path, older, sentinel, token, _ = stale_text
    install_text(path, older)
    db = _zelkor.zelkor(path)
    assert sentinel_score(db, sentinel, token) == 0


def test_the_same_folder_without_its_digests_is_not_loaded(stale_text, tmp_path):
    path, older, sentinel, token, _ = stale_text
    install_text(path, older)
    os.remove(os.path.join(path + ".ckpt", "digests.txt"))  # as an earlier build wrote checkpoints
    db = _zelkor.zelkor(path)
    assert sentinel_score(db, sentinel, token) > 0


def test_a_store_without_embeddings_restarts_from_its_checkpoint(tmp_path):
    """No object has an embedding, so the vector index never gets a
    dimension: its checkpoint loads all the same, and the start replays
    nothing (the older text folder shows it)."""
    path = str(tmp_path / "db")
    rng = random.Random(13)
    db = _zelkor.zelkor(path)
    texts = [body(rng) for _ in range(20)]
    koids = [db.remember("alice", "doc", {"body": t})["koid"] for t in texts]
    settle(db, koids[-1], texts[-1])
    expected = text_results(db)
    del db
    released()
    older = str(tmp_path / "older-text")
    shutil.copytree(os.path.join(path + ".ckpt", "text"), older)

    db = _zelkor.zelkor(path)
    assert text_results(db) == expected
    token = "sentinel"
    sentinel = db.remember("alice", "doc", {"body": token})["koid"]
    settle(db, sentinel, token)
    del db
    released()
    install_text(path, older)
    db = _zelkor.zelkor(path)
    assert sentinel_score(db, sentinel, token) == 0, "the start replayed the journal"


def segment_files(folder, kind):
    return sorted(n for n in os.listdir(folder) if n.endswith("." + kind) and len(n.split(".")[0]) == 32)


def flip_byte(p, at):
    with open(p, "r+b") as f:
        f.seek(at)
        b = f.read(1)
        f.seek(at)
        f.write(bytes([b[0] ^ 0x5A]))


def flip_in_kind(kind, where):
    def damage(folder):
        names = segment_files(folder, kind)
        assert names, f"no .{kind} file in the text checkpoint"
        p = os.path.join(folder, names[0])
        size = os.path.getsize(p)
        flip_byte(p, size // 2 if where == "middle" else size - 1)

    return damage


def truncate_largest(folder):
    p = max((os.path.join(folder, n) for n in os.listdir(folder)), key=os.path.getsize)
    with open(p, "r+b") as f:
        f.truncate(os.path.getsize(p) // 2)


def stand_in_bytes(docs):
    """The stand-in text index's checkpoint file: magic, documents in KOID
    order with their sorted tokens, zlib's CRC-32 of all before it."""
    out = bytearray(b"ZKMTXI01")
    out += struct.pack("<Q", len(docs))
    for koid, tokens in sorted(docs.items()):
        out += koid
        out += struct.pack("<I", len(tokens))
        for t in sorted(tokens):
            out += struct.pack("<I", len(t)) + t
    out += struct.pack("<I", zlib.crc32(bytes(out)))
    return bytes(out)


def remove_kind(kind):
    def damage(folder):
        names = segment_files(folder, kind)
        assert names, f"no .{kind} file in the text checkpoint"
        os.remove(os.path.join(folder, names[0]))

    return damage


def cut_kind(kind):
    def damage(folder):
        names = segment_files(folder, kind)
        assert names, f"no .{kind} file in the text checkpoint"
        p = os.path.join(folder, names[0])
        with open(p, "r+b") as f:
            f.truncate(os.path.getsize(p) // 2)

    return damage


def edit_meta(change):
    def damage(folder):
        p = os.path.join(folder, "meta.json")
        with open(p) as f:
            meta = json.load(f)
        change(meta)
        with open(p, "w") as f:
            json.dump(meta, f, indent=2)

    return damage


def unindexed_tokens(meta):
    meta["schema"][1]["options"]["indexing"] = None


def renamed_field(meta):
    meta["schema"][1]["name"] = "words"


def extra_field(meta):
    meta["schema"].append(dict(meta["schema"][0], name="extra"))


def write_managed(names):
    def damage(folder):
        with open(os.path.join(folder, ".managed.json"), "w") as f:
            json.dump(names, f)

    return damage


def remove_file(name):
    def damage(folder):
        os.remove(os.path.join(folder, name))

    return damage


SEGMENT_KINDS = ["idx", "pos", "fast", "fieldnorm", "term", "store"]
DAMAGE = {f"flipped byte in .{kind} ({where})": flip_in_kind(kind, where)
          for kind in SEGMENT_KINDS for where in ("middle", "footer")}
DAMAGE["truncated file"] = truncate_largest
DAMAGE.update({f"deleted .{kind}": remove_kind(kind) for kind in SEGMENT_KINDS})
DAMAGE.update({f"cut .{kind}": cut_kind(kind) for kind in SEGMENT_KINDS})
DAMAGE["deleted meta.json"] = remove_file("meta.json")
DAMAGE["tokens not indexed in meta.json"] = edit_meta(unindexed_tokens)
DAMAGE["renamed field in meta.json"] = edit_meta(renamed_field)
DAMAGE["extra field in meta.json"] = edit_meta(extra_field)
DAMAGE[".managed.json naming a file outside"] = write_managed(["meta.json", "../water.txt"])


@pytest.mark.parametrize("damage", sorted(DAMAGE) + ["stand-in checkpoint"])
def test_a_damaged_text_checkpoint_is_replayed(stale_text, tmp_path, damage):
    path, older, sentinel, token, koids = stale_text
    stand_in = writes_stand_in_checkpoints(path)
    if damage.startswith("flipped") and stand_in:
        pytest.skip("this build's text checkpoint has no segment files")
    if damage == "stand-in checkpoint":
        if stand_in:
            pytest.skip("this build's text index is the stand-in")
        db = _zelkor.zelkor(path)
        docs = {}
        for k in koids[:-1]:
            words = db.get("alice", k)["properties"]["body"].split()
            docs[bytes.fromhex(k)] = {w.encode() for w in words}
        del db
        released()
        shutil.rmtree(older)
        os.mkdir(older)
        with open(os.path.join(older, STAND_IN_FILE), "wb") as f:
            f.write(stand_in_bytes(docs))
    else:
        DAMAGE[damage](older)
    expected = replayed_results(path, str(tmp_path / "replay"))
    install_text(path, older)

    db = _zelkor.zelkor(path)
    assert sentinel_score(db, sentinel, token) > 0, "the damaged text checkpoint was loaded"
    assert text_results(db) == expected
    found = {h["ko"]["koid"] for q in WORDS + [token]
             for h in db.find_similar("alice", text=q, fusion="text_only", k=1000) if h["score"] > 0}
    assert found == set(koids)
    del db
    released()
    # The release wrote a sound checkpoint again.
    assert os.path.exists(os.path.join(path + ".ckpt", "COMPLETE"))
