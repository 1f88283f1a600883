"""The repaired wheel in a fresh virtualenv: it carries the libraries it
needs and its metadata, installs without a compiler, runs the quickstart,
and mypy finds its stubs. `make wheel` builds the wheel and runs this file
with ZELKOR_WHEEL naming it; elsewhere the tests skip."""
import email.parser
import importlib.util
import os
import pathlib
import subprocess
import sys
import zipfile

import pytest

WHEEL = os.environ.get("ZELKOR_WHEEL")
ROOT = pathlib.Path(__file__).resolve().parents[2]
pytestmark = pytest.mark.skipif(not WHEEL, reason="`make wheel` runs these (ZELKOR_WHEEL names the wheel)")

BUNDLED = ["libicuuc", "libicudata", "libre2", "libfmt", "libzstd", "liblz4", "libstemmer", "libcrypto"]


def clean_env():
    """The environment without anything that points at the build tree."""
    drop = {"ZELKOR_MODULE_DIR", "PYTHONPATH", "LD_PRELOAD", "LD_LIBRARY_PATH", "PYTHONHOME"}
    return {k: v for k, v in os.environ.items() if k not in drop}


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    root = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", str(root)], check=True, env=clean_env())
    python = root / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-index", "--no-deps", WHEEL], check=True,
                   env=clean_env())
    return python


def test_the_wheel_is_manylinux_with_its_libraries_and_metadata():
    name = pathlib.Path(WHEEL).name
    assert name.startswith("zelkor-") and "-manylinux_" in name and name.endswith("_x86_64.whl")
    with zipfile.ZipFile(WHEEL) as z:
        files = z.namelist()
        [metadata] = [f for f in files if f.endswith(".dist-info/METADATA")]
        meta = email.parser.Parser().parsestr(z.read(metadata).decode())
    libs = [f for f in files if f.startswith("zelkor.libs/")]
    for lib in BUNDLED:
        assert any(f.startswith(f"zelkor.libs/{lib}-") for f in libs), lib
    assert {"_zelkor.pyi", "_zelkor-stubs/__init__.pyi", "_zelkor-stubs/py.typed"} <= set(files)
    assert meta["Summary"] == "An embedded knowledge store for Python"
    assert meta["Requires-Python"] == ">=3.11"
    assert meta["Description-Content-Type"] == "text/markdown"
    assert "Typing :: Typed" in meta.get_all("Classifier")
    assert meta.get_payload().startswith("# zelkor\n")


def test_quickstart_runs_from_the_installed_wheel(venv, tmp_path):
    result = subprocess.run([str(venv), str(ROOT / "examples" / "quickstart.py"), str(tmp_path / "db")],
                            capture_output=True, text=True, env=clean_env(), cwd=tmp_path, timeout=300)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "zelkor 0.2.0"
    assert lines[-1] == "reopened Ada Lovelace"


def test_the_module_loads_the_bundled_libraries(venv, tmp_path):
    probe = (
        "import _zelkor, pathlib\n"
        "print(_zelkor.__file__)\n"
        "for line in open('/proc/self/maps'):\n"
        "    if '.so' in line: print(line.split()[-1])\n"
    )
    result = subprocess.run([str(venv), "-c", probe], capture_output=True, text=True, env=clean_env(),
                            cwd=tmp_path, check=True)
    module, *maps = result.stdout.splitlines()
    assert str(venv.parent.parent) in module
    for lib in BUNDLED:
        loaded = {m for m in maps if pathlib.Path(m).name.startswith(lib)}
        assert loaded and all("/zelkor.libs/" in m for m in loaded), (lib, loaded)


def test_mypy_finds_the_installed_stubs(venv, tmp_path):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed (scripts/install-deps installs it)")
    program = tmp_path / "program.py"
    program.write_text("from _zelkor import zelkor\n\nreceipt = zelkor('db').forget('alice', 'k')\n"
                       "version: str = receipt['version']\n")
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
                             "--python-executable", str(venv), str(program)],
                            capture_output=True, text=True, env=clean_env(), cwd=tmp_path)
    # Found, the stub types the receipt: assigning its int to a str is the one error.
    assert result.returncode == 1
    assert 'Incompatible types in assignment (expression has type "int", variable has type "str")' in result.stdout
    assert result.stdout.count(": error:") == 1, result.stdout
