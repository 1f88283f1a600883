import os
import sys

# `make test` points ZELKOR_MODULE_DIR at the CMake build's module, so the
# tests use the very build the C++ tests ran against.
_dir = os.environ.get("ZELKOR_MODULE_DIR")
if _dir:
    sys.path.insert(0, _dir)
