import gc
import os
import sys

import pytest

# `make test` points ZELKOR_MODULE_DIR at the CMake build's module, so the
# tests use the very build the C++ tests ran against.
_dir = os.environ.get("ZELKOR_MODULE_DIR")
if _dir:
    sys.path.insert(0, _dir)

import _zelkor  # noqa: E402


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "db")


@pytest.fixture
def db(path):
    d = _zelkor.zelkor(path)
    yield d
    del d
    gc.collect()
