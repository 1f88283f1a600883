import gc
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import _zelkor


def test_second_instance_on_a_held_directory(path):
    first = _zelkor.zelkor(path)
    with pytest.raises(RuntimeError, match="database directory is held by another process"):
        _zelkor.zelkor(path)
    k = first.remember("alice", "t", {"a": 1})["koid"]
    del first
    gc.collect()
    assert _zelkor.zelkor(path).get("alice", k)["properties"] == {"a": 1}


def test_a_plain_file_is_refused(tmp_path):
    p = tmp_path / "file"
    p.write_bytes(b"legacy")
    with pytest.raises(RuntimeError, match="^STORE: "):
        _zelkor.zelkor(str(p))
    assert p.read_bytes() == b"legacy"


def test_a_store_whose_log_was_deleted_is_refused(path):
    db = _zelkor.zelkor(path)
    k = db.remember("alice", "t", {"a": 1})["koid"]
    del db
    gc.collect()
    os.remove(os.path.join(path, "WAL-000001.log"))
    # The write lives only in the log: opening without it would lose it.
    with pytest.raises(RuntimeError, match="^STORE: .*open WAL .*WAL-000001.log"):
        _zelkor.zelkor(path)
    assert not os.path.exists(os.path.join(path, "WAL-000001.log"))
    assert k


def _frame_starts(log):
    """Offsets of the log's frames, read from their headers, and where they end."""
    starts, at = [], 0
    while at + 19 <= len(log) and log[at : at + 4] == b"ZLWF":
        starts.append(at)
        at += int.from_bytes(log[at + 15 : at + 19], "little") + 27
    return starts, at


def _closed_store(path, count):
    db = _zelkor.zelkor(path)
    koids = [db.remember("alice", "t", {"i": i})["koid"] for i in range(count)]
    del db
    gc.collect()
    wal = os.path.join(path, "WAL-000001.log")
    with open(wal, "rb") as f:
        log = f.read()
    starts, end = _frame_starts(log)
    assert end == len(log) and len(starts) >= count
    return koids, wal, log, starts


def test_a_flipped_frame_length_is_refused_not_cut(path):
    koids, wal, log, starts = _closed_store(path, 20)
    damaged = bytearray(log)
    damaged[starts[5] + 18] ^= 0x80  # the high byte of frame 5's length
    with open(wal, "wb") as f:
        f.write(damaged)
    text = f"WAL damage at offset {starts[5]} with valid frames after (next at {starts[6]})"
    with pytest.raises(RuntimeError, match="^STORE: .*" + re.escape(text)):
        _zelkor.zelkor(path)
    with open(wal, "rb") as f:
        assert f.read() == bytes(damaged)  # neither cut nor rewritten
    with open(wal, "wb") as f:
        f.write(log)
    db = _zelkor.zelkor(path)
    assert [db.get("alice", k)["properties"] for k in koids] == [{"i": i} for i in range(20)]


@pytest.mark.parametrize("frames_kept", [0, 1, 10])
def test_a_log_cut_after_acknowledged_writes_is_refused(path, frames_kept):
    koids, wal, log, starts = _closed_store(path, 20)
    kept = starts[frames_kept]
    os.truncate(wal, kept)
    with pytest.raises(RuntimeError, match="^STORE: .*WAL .*WAL-000001.log lost acknowledged frames"):
        _zelkor.zelkor(path)
    assert os.path.getsize(wal) == kept



def _files_under(path):
    """Every file under `path`, by its relative name, with its bytes."""
    out = {}
    for root, _, names in os.walk(path):
        for name in names:
            p = os.path.join(root, name)
            with open(p, "rb") as f:
                out[os.path.relpath(p, path)] = f.read()
    return out


def _cut_to_half(log, starts):
    return log[: len(log) // 2]


def _middle_flipped_then_torn(log, starts):
    damaged = bytearray(log)
    damaged[starts[len(starts) // 2] + 19 + 30] ^= 0x01  # a payload byte of a middle frame
    torn = log[starts[-1] :]
    return bytes(damaged) + torn[: len(torn) // 2]  # half of a frame that was never acknowledged


@pytest.mark.parametrize("damage", [_cut_to_half, _middle_flipped_then_torn])
def test_a_refused_store_is_refused_again_and_left_as_it_was(path, damage):
    koids, wal, log, starts = _closed_store(path, 300)
    with open(wal, "wb") as f:
        f.write(damage(log, starts))
    before = _files_under(path)
    errors = []
    for _ in range(3):
        with pytest.raises(RuntimeError, match="^STORE: .*WAL ") as refused:
            _zelkor.zelkor(path)
        errors.append(str(refused.value))
        assert _files_under(path) == before  # no file written, cut or removed
    assert errors == errors[:1] * 3
    # Nothing is missing for whoever puts the log back.
    with open(wal, "wb") as f:
        f.write(log)
    db = _zelkor.zelkor(path)
    assert [db.get("alice", k)["properties"] for k in koids] == [{"i": i} for i in range(300)]

WRITER = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, sys.argv[2])
    import _zelkor
    db = _zelkor.zelkor(sys.argv[1])
    prev = None
    i = 0
    while True:
        r = db.remember("alice", "log", {"i": i}, semantic={"embedding": [1.0, float(i), 0.5]})
        print("obj", r["koid"], i, flush=True)
        if prev:
            db.relate("alice", prev, r["koid"], "next")
            print("rel", prev, r["koid"], flush=True)
        prev = r["koid"]
        i += 1
    """
)


def test_acknowledged_writes_survive_sigkill(path):
    module_dir = os.path.dirname(_zelkor.__file__)
    child = subprocess.Popen([sys.executable, "-c", WRITER, path, module_dir], stdout=subprocess.PIPE, text=True)
    lines = []
    try:
        while len(lines) < 60:
            line = child.stdout.readline()
            assert line, "the writer ended early"
            lines.append(line.split())
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    lines += [l.split() for l in child.stdout.read().splitlines()]
    db = _zelkor.zelkor(path)
    objects = [(w[1], int(w[2])) for w in lines if w and w[0] == "obj"]
    for koid, i in objects:
        assert db.get("alice", koid)["properties"] == {"i": i}
    for w in lines:
        if len(w) == 3 and w[0] == "rel":
            assert {"koid": w[2], "depth": 1, "rel_type": "next", "direction": "outbound"} in db.traverse("alice", w[1])
    assert len(db.find_similar("alice", vector=[1.0, 0.0, 0.5], fusion="vector_only", k=1000)) >= len(objects)


EXITING = textwrap.dedent(
    """
    import os, sys, threading, time
    sys.path.insert(0, sys.argv[2])
    import _zelkor
    db = _zelkor.zelkor(sys.argv[1])

    def loop(name, searches):
        i = 0
        while True:
            r = db.remember("alice", "log", {"t": name, "i": i}, semantic={"embedding": [1.0, float(i), 0.5]})
            os.write(1, f"ack {r['koid']} {name} {i}\\n".encode())  # one write: lines never interleave
            if searches:
                db.find_similar("alice", vector=[1.0, 0.0, 0.5], k=3)
                db.zelkor("MATCH log LIMIT 3 RETURN i", "alice")
            i += 1

    threading.Thread(target=loop, args=("mixed", True), daemon=True).start()
    threading.Thread(target=loop, args=("writes", False), daemon=True).start()
    time.sleep(float(sys.argv[3]))
    """
)


@pytest.mark.parametrize("delay", [0, 0.003, 0.02, 0.06, 0.15])
def test_exit_while_daemon_threads_are_inside_methods(path, delay):
    # The interpreter finalises while the threads are inside remember,
    # find_similar and a query: the process exits cleanly, and every write
    # it acknowledged is in the store.
    module_dir = os.path.dirname(_zelkor.__file__)
    child = subprocess.run([sys.executable, "-c", EXITING, path, module_dir, str(delay)], capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert "terminate" not in child.stderr
    acks = [line.split() for line in child.stdout.splitlines() if line.startswith("ack ")]
    db = _zelkor.zelkor(path)
    for _, koid, name, i in acks:
        assert db.get("alice", koid)["properties"] == {"t": name, "i": int(i)}


KILLED_CREATOR = textwrap.dedent(
    """
    import os, signal, sys, time
    sys.path.insert(0, sys.argv[2])
    import _zelkor
    root = sys.argv[1]
    for n, delay_ms in enumerate(int(d) for d in sys.argv[3].split(",")):
        path = os.path.join(root, f"db-{n}-{delay_ms}")
        pid = os.fork()
        if pid == 0:
            db = _zelkor.zelkor(path)
            db.remember("alice", "t", {"first": True})
            del db  # writes the index checkpoint beside the store
            os._exit(0)
        time.sleep(delay_ms / 1000)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        print(path, flush=True)
    """
)


def test_a_store_killed_while_being_created_opens(tmp_path):
    # Each child is killed 0 to 12 ms into its first open of a new path, so
    # at every step of the store's creation, and a few later, up to its
    # first close, which writes the index checkpoint beside the store. Each
    # path then opens and works. The children are forked from one process
    # that has loaded the module (and started no thread), so that a child
    # begins its open at once.
    module_dir = os.path.dirname(_zelkor.__file__)
    delays = [d for d in range(13) for _ in range(3)] + list(range(20, 160, 20))
    killer = subprocess.run(
        [sys.executable, "-c", KILLED_CREATOR, str(tmp_path), module_dir, ",".join(map(str, delays))],
        capture_output=True, text=True, timeout=120)
    assert killer.returncode == 0, killer.stderr
    paths = killer.stdout.split()
    assert len(paths) == len(delays)
    for path in paths:
        db = _zelkor.zelkor(path)
        koid = db.remember("alice", "t", {"p": path})["koid"]
        assert db.get("alice", koid)["properties"] == {"p": path}
        del db
        gc.collect()


def _tree(path):
    """Every entry under `path`, by relative name: a file's bytes, None for a folder."""
    out = {}
    for root, dirs, names in os.walk(path):
        for name in dirs:
            out[os.path.relpath(os.path.join(root, name), path)] = None
        for name in names:
            p = os.path.join(root, name)
            with open(p, "rb") as f:
                out[os.path.relpath(p, path)] = f.read()
    return out


# What happens to the folder holding the store "s" while it is open; the
# release must then leave no folder where it stood (as a temporary
# directory's cleanup before the store is collected would).
FOLDER_GONE = {
    "removed": lambda folder: shutil.rmtree(folder),
    "moved": lambda folder: os.rename(folder, str(folder) + "-moved"),
}


@pytest.mark.parametrize("gone", list(FOLDER_GONE))
def test_a_release_after_the_stores_folder_went_does_not_recreate_it(tmp_path, gone):
    folder = tmp_path / "folder"
    db = _zelkor.zelkor(str(folder / "s"))
    db.remember("alice", "doc", {"body": "apple"}, semantic={"embedding": [1.0, 0.0]})
    db.find_similar("alice", text="apple")
    FOLDER_GONE[gone](folder)
    del db
    gc.collect()
    assert not folder.exists()


@pytest.mark.parametrize("name", ["s.ckpt", "s.ckpt.tmp", "s.ckpt.old"])
def test_a_store_named_as_anothers_checkpoint_is_never_removed_by_its_release(tmp_path, name):
    """A store whose name is one of the checkpoint names of the store "s"
    beside it keeps every object through s's releases; s then replays."""
    other = _zelkor.zelkor(str(tmp_path / name))
    kept = other.remember("bob", "N", {"t": "bee"})["koid"]
    del other
    gc.collect()
    for round in range(2):
        db = _zelkor.zelkor(str(tmp_path / "s"))
        k = db.remember("alice", "doc", {"body": f"apple {round}"}, semantic={"embedding": [1.0, 0.0]})["koid"]
        hits = db.find_similar("alice", text=f"apple {round}", k=1, fusion="text_only")
        assert [h["ko"]["koid"] for h in hits] == [k]
        del db
        gc.collect()
    assert _zelkor.zelkor(str(tmp_path / name)).get("bob", kept)["properties"] == {"t": "bee"}


# A user's own things at one of the checkpoint's names beside the store
# "u": (name, {relative path: bytes}), or bytes alone for a plain file.
USERS_THINGS = [
    ("u.ckpt.old", {"notes.txt": b"x"}),
    ("u.ckpt.tmp", {"notes.txt": b"x"}),
    ("u.ckpt", {"notes.txt": b"x"}),
    ("u.ckpt.tmp", {"vectors/meta.json": b"{}", "COMPLETE": b"1", "notes.txt": b"x"}),
    ("u.ckpt.old", {"water.txt/notes.txt": b"x"}),
    ("u.ckpt.tmp", b"a plain file"),
]


def _made(path, things):
    if isinstance(things, bytes):
        path.write_bytes(things)
        return
    for rel, data in things.items():
        (path / rel).parent.mkdir(parents=True, exist_ok=True)
        (path / rel).write_bytes(data)


@pytest.mark.parametrize("name, things", USERS_THINGS)
def test_a_users_things_at_a_checkpoint_name_are_kept_and_the_store_replays(tmp_path, name, things):
    """Only a folder a checkpoint wrote (or an empty one) is removed, moved
    aside or replaced at those names: anything else stays as it is, the
    checkpoint is not written, and every open replays."""
    at = tmp_path / name
    _made(at, things)
    kept = _tree(at) if at.is_dir() else at.read_bytes()
    for round in range(2):
        db = _zelkor.zelkor(str(tmp_path / "u"))
        k = db.remember("alice", "doc", {"body": f"apple {round}"}, semantic={"embedding": [1.0, 0.0]})["koid"]
        hits = db.find_similar("alice", text=f"apple {round}", k=1, fusion="text_only")
        assert [h["ko"]["koid"] for h in hits] == [k]
        del db
        gc.collect()
        assert (_tree(at) if at.is_dir() else at.read_bytes()) == kept
    if name != "u.ckpt":
        assert not (tmp_path / "u.ckpt").exists()


# What stands at a store's old name after it was moved while open.
AT_THE_OLD_NAME = {
    "nothing": lambda p: None,
    "an empty folder": lambda p: os.mkdir(p),
    "another live store": lambda p: _zelkor.zelkor(p),
}


@pytest.mark.parametrize("old", list(AT_THE_OLD_NAME))
def test_a_store_moved_while_open_writes_nothing_at_its_old_name_and_reopens_where_it_went(tmp_path, old):
    """Its release writes no log mark and no index checkpoint by the old
    name; the moved store opens with everything, replaying its indexes."""
    s, s2 = str(tmp_path / "s"), str(tmp_path / "s2")
    db = _zelkor.zelkor(s)
    written = [db.remember("u", "doc", {"text": "t%d" % i})["koid"] for i in range(100)]
    os.rename(s, s2)
    other = AT_THE_OLD_NAME[old](s)
    if other is not None:
        bob = other.remember("bob", "N", {"t": "bee"})["koid"]
    before = {n: _tree(tmp_path / n) for n in os.listdir(tmp_path) if n != "s2"}
    del db
    gc.collect()
    assert {n: _tree(tmp_path / n) for n in os.listdir(tmp_path) if n != "s2"} == before
    if other is not None:
        del other
        gc.collect()
        assert _zelkor.zelkor(s).get("bob", bob)["properties"] == {"t": "bee"}
    db = _zelkor.zelkor(s2)
    assert [db.get("u", k)["properties"] for k in written] == [{"text": "t%d" % i} for i in range(100)]
    hits = db.find_similar("u", text="t42", k=1, fusion="text_only")
    assert [h["ko"]["koid"] for h in hits] == [written[42]]


def test_a_store_opened_by_a_relative_path_keeps_its_files_after_the_program_moves(tmp_path, monkeypatch):
    """Opened as "s" in A, written to from B, which holds a store "s" of
    its own: writes enough to flush four memtables and compact them, and the
    release's checkpoint, all stay in A."""
    (tmp_path / "A").mkdir()
    (tmp_path / "B").mkdir()
    monkeypatch.chdir(tmp_path / "B")
    b = _zelkor.zelkor("s")
    bob = b.remember("bob", "N", {"t": "bee"})["koid"]
    del b
    gc.collect()
    other = _tree(tmp_path / "B")

    monkeypatch.chdir(tmp_path / "A")
    a = _zelkor.zelkor("s")
    written = [a.remember("alice", "N", {"t": "first"})["koid"]]
    monkeypatch.chdir(tmp_path / "B")
    body = "x" * 100_000  # 3,000 of them fill four 64 MiB memtables
    for i in range(3000):
        written.append(a.remember("alice", "N", {"t": f"ay {i} {body}"})["koid"])
    first_segment = tmp_path / "A" / "s" / "SEGMENT-000001.seg"
    deadline = time.monotonic() + 120
    while first_segment.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not first_segment.exists(), "no compaction ran"
    del a
    gc.collect()

    assert _tree(tmp_path / "B") == other
    assert sorted(os.listdir(tmp_path / "A")) == ["s", "s.ckpt"]
    monkeypatch.chdir(tmp_path / "A")
    a = _zelkor.zelkor("s")
    assert a.get("alice", written[0])["properties"] == {"t": "first"}
    for i, koid in enumerate(written[1:]):
        assert a.get("alice", koid)["properties"] == {"t": f"ay {i} {body}"}
    del a
    gc.collect()
    monkeypatch.chdir(tmp_path / "B")
    b = _zelkor.zelkor("s")
    assert b.get("bob", bob)["properties"] == {"t": "bee"}
    del b
    gc.collect()
    shutil.rmtree(tmp_path / "A")  # 300 MB
