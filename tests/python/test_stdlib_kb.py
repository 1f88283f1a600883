"""examples/stdlib_kb.py on one package of the standard library (json): it
loads, reports what it loaded truthfully, and its searches and statements
find what they should."""
import gc
import importlib.util
import pathlib

import _zelkor

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "stdlib_kb.py"


def load_example():
    spec = importlib.util.spec_from_file_location("stdlib_kb", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_json_package(tmp_path, capsys):
    path = str(tmp_path / "kb")
    assert load_example().main([path, "--only", "json"]) == 0
    out, err = capsys.readouterr()
    lines = out.splitlines()
    assert "loading 5/5 modules" in err

    db = _zelkor.zelkor(path)
    try:
        counted = {
            t: db.zelkor(f"MATCH {t} GROUP BY COUNT(*) RETURN *", "librarian")[0]["count"]
            for t in ("module", "class", "function")
        }
        modules = sorted(r["properties"]["name"] for r in db.zelkor("MATCH module RETURN name", "librarian"))
        [json] = db.zelkor('MATCH module WHERE name == "json" RETURN *', "librarian")
        members = db.traverse("librarian", json["koid"], rel_type="member_of")
    finally:
        del db
        gc.collect()
    assert modules == ["json", "json.decoder", "json.encoder", "json.scanner", "json.tool"]
    assert lines[0].startswith(
        f"{counted['module']} modules, {counted['class']} classes, {counted['function']} functions, "
    )
    assert counted["class"] >= 3 and counted["function"] >= 10
    assert all(m["direction"] == "inbound" and m["depth"] == 1 for m in members)
    assert f"json has {len(members)} members (traverse, inbound member_of)" in lines

    bm25 = lines[lines.index('find_similar text="json decode" (BM25):') + 1 :][:5]
    assert any(line.endswith(" json.loads") for line in bm25), bm25
    traversed = lines[lines.index("modules json reaches through imports, two steps (TRAVERSE):") + 1]
    assert traversed.strip() == "json.decoder, json.encoder, json.scanner"
    classes = lines[lines.index("classes of the json package, through an index on their package (WHERE ==):") + 1]
    assert {"json.decoder.JSONDecoder", "json.encoder.JSONEncoder"} <= set(classes.strip().split(", "))
    assert any(line.startswith("functions per module (GROUP BY)") for line in lines)


def test_embeddings_are_deterministic_unit_vectors_near_for_shared_words():
    embed = load_example().embed
    a, b, c = embed("decode json text"), embed("json decode"), embed("socket server thread")
    assert embed("decode json text") == a and len(a) == 64
    assert abs(sum(v * v for v in a) - 1.0) < 1e-9
    assert sum(x * y for x, y in zip(a, b)) > sum(x * y for x, y in zip(a, c))
