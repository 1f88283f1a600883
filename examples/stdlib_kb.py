"""A searchable knowledge base of this interpreter's standard library.

    python3 examples/stdlib_kb.py DB_DIR [--only PACKAGE ...]

Every importable public module of the standard library becomes a "module"
object, its public classes, functions and methods "class" and "function"
objects with their docstrings as text; "member_of" relates each class and
function to its module and each method to its class, "imports" a module to the standard-library modules it holds
in its namespace, and "submodule_of" a submodule to its package. Each
object gets a deterministic embedding hashed from its words, so searches by
vector need no model. Then it runs a few searches and statements. It works
offline; the whole library took about 100 s on a busy 8-core machine (the
README gives the measure), `--only json` about a second.
"""
import argparse
import ast
import gc
import hashlib
import importlib
import inspect
import math
import os
import pkgutil
import re
import sys
import time
import warnings

_dir = os.environ.get("ZELKOR_MODULE_DIR")
if _dir:
    sys.path.insert(0, _dir)

from _zelkor import zelkor  # noqa: E402

SUBJECT = "librarian"
DIMENSIONS = 64
# Modules whose import does something (opens a browser, prints, starts a
# GUI) or that only exist for tests and tools.
SKIPPED = {"antigravity", "this", "idlelib", "tkinter", "turtle", "turtledemo", "test", "lib2to3", "ensurepip",
           "pydoc_data", "xxlimited", "xxsubtype", "__main__"}
WORD = re.compile(r"[a-z][a-z0-9]+")


def embed(text):
    """A unit vector hashed from the words of `text`: texts sharing words
    point in similar directions (feature hashing, signed buckets)."""
    vector = [0.0] * DIMENSIONS
    for word in WORD.findall(text.lower()):
        digest = hashlib.blake2b(word.encode(), digest_size=8).digest()
        bucket = int.from_bytes(digest[:4], "little") % DIMENSIONS
        vector[bucket] += 1.0 if digest[4] & 1 else -1.0
    norm = math.sqrt(sum(v * v for v in vector)) or 1.0
    return [v / norm for v in vector]


def doc_of(obj):
    """The docstring, at most 2,000 characters of it."""
    return (inspect.getdoc(obj) or "")[:2000]


def module_names(only):
    """Public standard-library module names, packages with their submodules."""
    tops = sorted(only or (n for n in sys.stdlib_module_names if not n.startswith("_") and n not in SKIPPED))
    for top in tops:
        module = load(top)
        if module is None:
            continue
        yield top
        for info in pkgutil.walk_packages(getattr(module, "__path__", []), prefix=top + "."):
            parts = info.name.split(".")
            if not any(p.startswith("_") or p in SKIPPED or p == "tests" for p in parts[1:]):
                yield info.name


def load(name):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return importlib.import_module(name)
    except Exception:  # noqa: BLE001 - platform modules and optional parts fail here
        return None


def imports_of(name, module):
    """The modules the source of `module` imports (import statements
    anywhere in it, relative ones resolved); none for a built-in module."""
    path = getattr(module, "__file__", None)
    if not path or not path.endswith(".py"):
        return set()
    try:
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read())
    except (OSError, SyntaxError, UnicodeDecodeError):
        return set()
    package = name if hasattr(module, "__path__") else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")[: len(package.split(".")) - node.level + 1]
                base = ".".join(anchor + ([base] if base else []))
            found.add(base)
            found.update(f"{base}.{alias.name}" for alias in node.names)
    return found


def methods_of(cls):
    """The public methods a class defines itself, as (name, function)."""
    for attr, value in sorted(vars(cls).items()):
        if isinstance(value, (staticmethod, classmethod)):
            value = value.__func__
        if not attr.startswith("_") and (inspect.isroutine(value)):
            yield attr, value


def signature(fn):
    try:
        return str(inspect.signature(fn))
    except (TypeError, ValueError):
        return ""


class Loader:
    def __init__(self, db):
        self.db = db
        self.koid = {}  # qualified name -> KOID
        self.counts = {"module": 0, "class": 0, "function": 0, "relationship": 0}
        self.started = time.monotonic()

    def add(self, type_name, qualname, properties, text):
        properties = {"qualname": qualname, **properties, "doc": text}
        first_line = text.splitlines()[0] if text else ""
        receipt = self.db.remember(SUBJECT, type_name, properties,
                                   semantic={"summary": first_line, "embedding": embed(qualname + " " + text)})
        self.koid[qualname] = receipt["koid"]
        self.counts[type_name] += 1

    def relate(self, source, target, rel_type):
        self.db.relate(SUBJECT, self.koid[source], self.koid[target], rel_type)
        self.counts["relationship"] += 1

    def load_module(self, name, module):
        self.add("module", name, {"name": name, "package": name.split(".")[0]}, doc_of(module))
        members = []
        for attr, value in sorted(vars(module).items()):
            if attr.startswith("_") or getattr(value, "__module__", None) != name:
                continue
            if inspect.isclass(value):
                members.append(("class", attr, value, {}))
            elif inspect.isfunction(value) or inspect.isbuiltin(value):
                members.append(("function", attr, value, {"signature": signature(value)}))
        package = name.split(".")[0]
        for type_name, attr, value, extra in members:
            qualname = f"{name}.{attr}"
            properties = {"name": attr, "module": name, "package": package, **extra}
            self.add(type_name, qualname, properties, doc_of(value))
            self.relate(qualname, name, "member_of")
            if type_name == "class":
                for method, fn in methods_of(value):
                    method_name = f"{qualname}.{method}"
                    properties = {"name": method, "module": name, "package": package, "class": attr,
                                  "signature": signature(fn)}
                    self.add("function", method_name, properties, doc_of(fn))
                    self.relate(method_name, qualname, "member_of")

    def progress(self, done, total, final=False):
        c = self.counts
        line = (f"loading {done}/{total} modules: {c['class']} classes, {c['function']} functions, "
                f"{c['relationship']} relationships, {time.monotonic() - self.started:.0f} s")
        if sys.stderr.isatty():
            print("\r" + line, end="\n" if final else "", file=sys.stderr, flush=True)
        elif final or done % 50 == 0:
            print(line, file=sys.stderr, flush=True)


def build(db, only):
    loader = Loader(db)
    names = list(dict.fromkeys(module_names(only)))
    modules = {}
    for i, name in enumerate(names, 1):
        module = load(name)
        if module is not None:
            modules[name] = module
            loader.load_module(name, module)
        loader.progress(i, len(names))
    # Relationships between modules once every module is an object.
    for name, module in modules.items():
        parent = name.rpartition(".")[0]
        if parent in modules:
            loader.relate(name, parent, "submodule_of")
        for other in sorted(imports_of(name, module) & modules.keys() - {name}):
            loader.relate(name, other, "imports")
    loader.progress(len(names), len(names), final=True)
    return loader


def show_hits(title, hits):
    print(title)
    for h in hits:
        print(f"  {h['score']:8.4f}  {h['ko']['type_name']:<8} {h['ko']['properties']['qualname']}")


def explore(db, loader, only):
    c = loader.counts
    print(f"{c['module']} modules, {c['class']} classes, {c['function']} functions, "
          f"{c['relationship']} relationships")
    query = "json decode"
    show_hits(f'find_similar text="{query}" (BM25):',
              db.find_similar(SUBJECT, text=query, k=5, fusion="text_only"))
    show_hits(f'find_similar text and hashed vector of "{query}" (reciprocal-rank fusion):',
              db.find_similar(SUBJECT, text=query, vector=embed(query), k=5, fusion="rrf"))

    print("functions per module (GROUP BY), the largest five:")
    for row in db.zelkor("MATCH function GROUP BY module, COUNT(*) ORDER BY count DESC LIMIT 5 RETURN *", SUBJECT):
        print(f"  {row['count']:5}  {row['module']}")

    start = only[0] if only else "json"
    print(f"modules {start} reaches through imports, two steps (TRAVERSE):")
    rows = db.zelkor(f'MATCH module WHERE name == "{start}" TRAVERSE imports DEPTH 2 RETURN name', SUBJECT)
    print("  " + (", ".join(sorted(r["properties"]["name"] for r in rows)) or "(none)"))

    print(f"classes of the {start} package, through an index on their package (WHERE ==):")
    db.create_index("class_by_package", "class", ["package"])
    rows = db.zelkor(f'MATCH class WHERE package == "{start}" ORDER BY qualname RETURN qualname', SUBJECT)
    print("  " + (", ".join(r["properties"]["qualname"] for r in rows) or "(none)"))

    members = db.traverse(SUBJECT, loader.koid[start], rel_type="member_of")
    print(f"{start} has {len(members)} members (traverse, inbound member_of)")
    rows = db.zelkor('MATCH function SIMILAR TO "decode" SCORE BM25 LIMIT 3 RETURN *', SUBJECT)
    names = {koid: name for name, koid in loader.koid.items()}
    print('functions most about "decode" (SIMILAR TO ... SCORE BM25): '
          + ", ".join(names[r["koid"]] for r in rows))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("path", help="the store's directory (made when missing; should be new)")
    parser.add_argument("--only", nargs="*", default=[], help="these packages only (e.g. json)")
    args = parser.parse_args(argv)
    db = zelkor(args.path)
    loader = build(db, args.only)
    explore(db, loader, args.only)
    del db
    gc.collect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
