"""A tour of zelkor: run as `python3 examples/quickstart.py DB_DIR`."""
import os
import sys

_dir = os.environ.get("ZELKOR_MODULE_DIR")
if _dir:
    sys.path.insert(0, _dir)

import _zelkor  # noqa: E402


def main(path):
    print("zelkor", _zelkor.__version__)
    try:
        db = _zelkor.zelkor(path)
    except RuntimeError as e:
        print("opening a store is not available yet:", e)
        return 0
    db.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "zelkor-demo-db"))
