"""A checkpoint file replaced by what no checkpoint writes there: a link to
/dev/zero, a FIFO, a folder, a huge file. Each is a damaged checkpoint:
the store opens at once, without reading without bound or waiting on the
FIFO, and answers exactly like the same store opened without its
checkpoint. Each open runs in a process of its own with a time limit, so a
hang fails the row instead of the run."""
import gc
import json
import os
import resource
import shutil
import subprocess
import sys
import textwrap

import pytest

import _zelkor

DIM = 3
OPEN_LIMIT_S = 60

ANSWERS = textwrap.dedent(
    """
    import json, sys
    sys.path.insert(0, sys.argv[2])
    from _zelkor import zelkor
    db = zelkor(sys.argv[1])
    def ranked(**kw):
        return [(h["ko"]["koid"], round(h["score"], 5)) for h in db.find_similar("alice", k=100, **kw)]
    print(json.dumps({
        "vector": ranked(vector=[1.0, 0.2, 0.0], fusion="vector_only"),
        "text": ranked(text="apple", fusion="text_only"),
        "grp": sorted(r["koid"] for r in db.zelkor('MATCH doc WHERE grp == "g1" RETURN *', "alice")),
    }))
    """
)


def answers(path, address_cap=None):
    """The store's answers, from a process of its own, with at most
    `address_cap` bytes of address space when given (not under
    AddressSanitizer, which reserves far more address space than it uses)."""
    module_dir = os.path.dirname(_zelkor.__file__)
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        address_cap = None

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (address_cap, address_cap))

    done = subprocess.run([sys.executable, "-c", ANSWERS, path, module_dir], capture_output=True, text=True,
                          timeout=OPEN_LIMIT_S, preexec_fn=cap if address_cap else None)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    base = tmp_path_factory.mktemp("store")
    path = str(base / "db")
    db = _zelkor.zelkor(path)
    for i in range(30):
        words = ["apple", "pear", "plum"][i % 3] + f" w{i}"
        db.remember("alice", "doc", {"body": words, "grp": f"g{i % 3}"},
                    semantic={"embedding": [float(i % 5), 1.0, float(i % 2)]})
    db.create_index("by_grp", "doc", ["grp"])
    db.find_similar("alice", text="apple")
    del db
    gc.collect()
    assert os.path.exists(os.path.join(path + ".ckpt", "COMPLETE"))
    plain = str(base / "plain")
    shutil.copytree(path, plain)
    expected = answers(plain)
    assert expected["vector"] and expected["text"] and expected["grp"]
    return path, expected


def text_file(ckpt, suffix):
    names = [n for n in os.listdir(os.path.join(ckpt, "text")) if n == suffix or n.endswith("." + suffix)]
    return os.path.join("text", sorted(names)[0])


FILES = {
    "water": lambda c: "water.txt",
    "chain": lambda c: "chain.txt",
    "digest list": lambda c: "digests.txt",
    "marker": lambda c: "COMPLETE",
    "vector meta": lambda c: os.path.join("vectors", "meta.json"),
    "vector manifest": lambda c: os.path.join("vectors", "manifest.json"),
    "HNSW graph": lambda c: os.path.join("vectors", "index.hnsw"),
    "text meta.json": lambda c: os.path.join("text", "meta.json"),
    "text .managed.json": lambda c: os.path.join("text", ".managed.json"),
    "text segment": lambda c: text_file(c, "store"),
    "property index": lambda c: os.path.join("properties", "by_grp".encode().hex()),
}

# Far past anything these files hold, and past what the capped process
# below may map: each is refused from its size, before a byte is read.
HUGE = 3 << 30


def link_to_dev_zero(p, kind):
    os.symlink("/dev/zero", p)


def fifo(p, kind):
    os.mkfifo(p)


def folder(p, kind):
    os.mkdir(p)


def huge(p, kind):
    with open(p, "wb") as f:
        f.truncate(HUGE)  # sparse: no disk


REPLACEMENTS = {"link to /dev/zero": link_to_dev_zero, "FIFO": fifo, "folder": folder, "huge file": huge}


@pytest.mark.parametrize("how", sorted(REPLACEMENTS))
@pytest.mark.parametrize("kind", sorted(FILES))
def test_a_checkpoint_file_that_is_not_a_file_it_wrote_costs_the_replay(store, tmp_path, kind, how):
    source, expected = store
    path = str(tmp_path / "db")
    shutil.copytree(source, path)
    shutil.copytree(source + ".ckpt", path + ".ckpt")
    p = os.path.join(path + ".ckpt", FILES[kind](path + ".ckpt"))
    os.remove(p)
    REPLACEMENTS[how](p, kind)
    assert answers(path) == expected
    # The release left what it did not write as it was, and the next open
    # answers alike.
    assert answers(path) == expected


@pytest.mark.parametrize("kind", ["text segment", "property index", "vector meta", "HNSW graph"])
def test_a_huge_checkpoint_file_is_refused_within_a_small_address_space(store, tmp_path, kind):
    """Under a 4 GiB address cap, a checkpoint file grown to 3 GiB neither
    fails the open (no PanicException from running out of memory) nor is
    read: the store answers as without its checkpoint."""
    source, expected = store
    path = str(tmp_path / "db")
    shutil.copytree(source, path)
    shutil.copytree(source + ".ckpt", path + ".ckpt")
    huge(os.path.join(path + ".ckpt", FILES[kind](path + ".ckpt")), kind)
    assert answers(path, address_cap=4 << 30) == expected


def test_a_users_folder_at_the_checkpoints_name_is_kept_whatever_the_depth_of_its_own_file(tmp_path):
    """Its top level holds only a checkpoint's names; a file of the user's
    lies deeper. The release leaves the folder exactly as it was."""
    path = str(tmp_path / "s")
    folder = os.path.join(path + ".ckpt", "vectors")
    os.makedirs(folder)
    mine = os.path.join(folder, "mine.txt")
    with open(mine, "w") as f:
        f.write("my notes")
    db = _zelkor.zelkor(path)
    db.remember("alice", "doc", {"body": "kiwi"}, semantic={"embedding": [1.0, 0.0]})
    del db
    gc.collect()
    assert sorted(os.listdir(path + ".ckpt")) == ["vectors"]
    assert os.listdir(folder) == ["mine.txt"]
    with open(mine) as f:
        assert f.read() == "my notes"
    db = _zelkor.zelkor(path)
    assert [h["ko"]["properties"]["body"] for h in db.find_similar("alice", text="kiwi")] == ["kiwi"]
