"""A closed store whose CURRENT, manifest or log mark was replaced by what the
store never writes there: a FIFO, a link to /dev/zero, a huge sparse file.
Opening it raises an ordinary exception naming the file, at once and
without reading without bound, and leaves the store as it was. Each open
runs in a process of its own, with a time limit (a hang fails the row
instead of the run) and an address-space cap (reading the huge file
whole would fail the row on memory)."""
import gc
import os
import resource
import shutil
import subprocess
import sys
import textwrap

import pytest

import _zelkor

OPEN_LIMIT_S = 60
ADDRESS_SPACE_CAP = 2 << 30
HUGE = 3 << 30

OPEN = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, sys.argv[2])
    from _zelkor import zelkor
    try:
        zelkor(sys.argv[1])
    except Exception as e:
        print(type(e).__name__ + ": " + str(e))
    else:
        print("opened")
    """
)


def open_elsewhere(path):
    def cap():
        # AddressSanitizer reserves far more address space than it uses.
        if "asan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_CAP, ADDRESS_SPACE_CAP))

    module_dir = os.path.dirname(_zelkor.__file__)
    done = subprocess.run([sys.executable, "-c", OPEN, path, module_dir], capture_output=True, text=True,
                          timeout=OPEN_LIMIT_S, preexec_fn=cap)
    # A BaseException (the bindings' panic) would end the process with a
    # traceback and no line printed.
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def listing(path):
    out = {}
    for name in sorted(os.listdir(path)):
        p = os.path.join(path, name)
        if os.path.islink(p):
            out[name] = "link to " + os.readlink(p)
        elif os.path.isfile(p) and os.path.getsize(p) > (1 << 20):
            out[name] = "file of %d" % os.path.getsize(p)
        elif os.path.isfile(p):
            with open(p, "rb") as f:
                out[name] = f.read()
        else:
            out[name] = "fifo" if not os.path.isdir(p) else "folder"
    return out


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("store") / "db")
    db = _zelkor.zelkor(path)
    db.remember("alice", "doc", {"body": "apple"})
    del db
    gc.collect()
    return path


def fifo(p):
    os.mkfifo(p)


def dev_zero_link(p):
    os.symlink("/dev/zero", p)


def huge_sparse(p):
    with open(p, "wb") as f:
        f.truncate(HUGE)


FILES = {
    "CURRENT": lambda names: "CURRENT",
    "manifest": lambda names: next(n for n in names if n.startswith("MANIFEST-")),
    "log mark": lambda names: next(n for n in names if n.startswith("WAL-") and n.endswith(".mark")),
}
KINDS = {
    "FIFO": (fifo, "not a regular file"),
    "link to /dev/zero": (dev_zero_link, "Too many levels of symbolic links"),
    "huge sparse file": (huge_sparse, "File too large"),
}


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("file", sorted(FILES))
def test_an_own_file_of_another_kind_refuses_the_open(store, tmp_path, file, kind):
    path = str(tmp_path / "db")
    shutil.copytree(store, path, symlinks=True)
    name = FILES[file](os.listdir(path))
    make, reason = KINDS[kind]
    os.remove(os.path.join(path, name))
    make(os.path.join(path, name))
    before = listing(path)

    answer = open_elsewhere(path)

    if file == "CURRENT" and kind != "huge sparse file":
        # What is not a regular file at CURRENT is no store at all.
        assert answer == "RuntimeError: STORE: %s is a directory but not an zelkor-v2 database (no CURRENT)" % path
    else:
        assert answer.startswith("RuntimeError: STORE: zelkor-v2: io: read "), answer
        assert answer.endswith("%s: %s" % (os.path.join(path, name), reason)), answer
    assert listing(path) == before
