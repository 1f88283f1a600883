"""Writes the docstrings of the stub's class zelkor and of its methods as a
C header of string macros, so that the module shows in help() the texts the
stub gives editors and type checkers, written once.

    python3 stub_docstrings.py _zelkor.pyi docstrings.h

ZELKOR_DOC_CLASS is the class's docstring, ZELKOR_DOC_<METHOD> a method's,
each as inspect.cleandoc leaves it. A method of the class without one is
refused, so that none shows an empty help().
"""
import ast
import pathlib
import sys


def c_literal(text):
    """text as a C string literal: printable ASCII as is, every other byte
    of its UTF-8 octal-escaped (three digits, so no digit after one joins it)."""
    out = []
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch == "\n":
            out.append("\\n")
        elif ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= byte < 0x7F:
            out.append(ch)
        else:
            out.append(f"\\{byte:03o}")
    return '"' + "".join(out) + '"'


def docstrings(stub_text):
    """[(macro suffix, docstring)] of the class zelkor and its methods."""
    cls = next(n for n in ast.parse(stub_text).body if isinstance(n, ast.ClassDef) and n.name == "zelkor")
    found = [("CLASS", ast.get_docstring(cls))]
    for node in cls.body:
        if isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
            found.append((node.name.upper(), ast.get_docstring(node)))
    missing = [name for name, doc in found if not doc]
    if missing:
        raise SystemExit(f"stub_docstrings.py: no docstring in the stub for {', '.join(missing)}")
    return found


def main(stub, header):
    lines = ["// Made by src/python/stub_docstrings.py from _zelkor.pyi; not edited by hand.", "#pragma once"]
    for name, doc in docstrings(pathlib.Path(stub).read_text(encoding="utf-8")):
        lines.append(f"#define ZELKOR_DOC_{name} {c_literal(doc)}")
    path = pathlib.Path(header)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main(*sys.argv[1:])
