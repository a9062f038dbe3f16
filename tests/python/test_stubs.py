"""The installed type stubs agree with the module (mypy's stubtest), and a
type checker finds them."""

import subprocess
import sys

import pytest


def test_stubs_match_the_runtime_module():
    pytest.importorskip("mypy")
    out = subprocess.run([sys.executable, "-m", "mypy.stubtest", "plotwick"], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr


def test_type_checker_uses_the_stubs(tmp_path):
    pytest.importorskip("mypy")
    src = tmp_path / "use.py"
    src.write_text('import plotwick\nw = plotwick.EventWriter("d")\nw.add_scalar(1, 2.0)\nreveal_type(w.filename)\n')
    out = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", str(src)], capture_output=True, text=True, cwd=tmp_path)
    assert 'Argument 1 to "add_scalar" of "EventWriter" has incompatible type "int"; expected "str"' in out.stdout
    assert "Revealed type is \"str | None\"" in out.stdout or "Revealed type is \"Union[builtins.str, None]\"" in out.stdout
