"""A tour of zelkor: run as `python3 examples/quickstart.py DB_DIR`."""
import gc
import os
import sys

_dir = os.environ.get("ZELKOR_MODULE_DIR")
if _dir:
    sys.path.insert(0, _dir)

import _zelkor  # noqa: E402


def main(path):
    print("zelkor", _zelkor.__version__)
    db = _zelkor.zelkor(path)

    # Objects are typed records of properties, with an optional semantic
    # block (summary, embedding, ...). Every change is a new version.
    ada = db.remember(
        "alice", "person", {"name": "Ada Lovelace", "born": 1815, "topics": ["mathematics", "engines"]},
        semantic={"summary": "wrote the first program", "embedding": [0.9, 0.1, 0.0]},
    )
    engine = db.remember(
        "alice", "machine", {"name": "Analytical Engine"},
        semantic={"summary": "a general-purpose mechanical computer", "embedding": [0.7, 0.7, 0.0]},
    )
    loom = db.remember("alice", "machine", {"name": "Jacquard loom"}, semantic={"embedding": [0.0, 0.2, 0.9]})
    print("remembered", ada)

    # An update names the object and replaces its properties and semantic
    # block whole (leaving `semantic` out drops it). A list, tuple or range
    # of integers 0-255, or an empty list, is stored and returned as bytes.
    db.remember(
        "alice", "person", {"name": "Ada Lovelace", "born": 1815, "code": [1, 2, 3]},
        semantic={"summary": "wrote the first program", "embedding": [0.9, 0.1, 0.0]}, koid=ada["koid"],
    )
    print("get", db.get("alice", ada["koid"]))

    # Relationships, walked from either end.
    db.relate("alice", ada["koid"], engine["koid"], "programmed")
    db.relate("alice", engine["koid"], loom["koid"], "inspired_by")
    print("traverse", db.traverse("alice", ada["koid"], depth=2))
    print("inbound", db.traverse("alice", engine["koid"], rel_type="programmed"))

    # Similarity by text, by vector, or both (reciprocal-rank fusion).
    for fusion, kw in (("text_only", {"text": "mechanical computer"}),
                       ("vector_only", {"vector": [1.0, 0.0, 0.0]}),
                       ("rrf", {"text": "program", "vector": [1.0, 0.0, 0.0]})):
        hits = db.find_similar("alice", k=2, fusion=fusion, **kw)
        print(fusion, [(h["ko"]["properties"]["name"], round(h["score"], 4)) for h in hits])

    # A property index; declaring the same shape again rebuilds it.
    print("index", db.create_index("machines_by_name", "machine", ["name"]))

    # Access is checked for every call: bob may not read alice's objects.
    try:
        db.get("bob", ada["koid"])
    except RuntimeError as e:
        print("refused:", e)

    print("forget", db.forget("alice", loom["koid"]), db.get("alice", loom["koid"])["lifecycle"])

    # close() does nothing; the store closes (and the indexes are saved) when
    # the object is released.
    db.close()
    del db
    gc.collect()
    db = _zelkor.zelkor(path)
    print("reopened", db.get("alice", ada["koid"])["properties"]["name"])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "zelkor-demo-db"))
