"""The installed type stubs agree with the module (mypy's stubtest), and a
type checker finds them and accepts what the module accepts at run time."""

import subprocess
import sys
import textwrap

import pytest


def test_stubs_match_the_runtime_module():
    pytest.importorskip("mypy")
    out = subprocess.run([sys.executable, "-m", "mypy.stubtest", "plotwick"], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr


# The README's examples, with numpy and the other sample routes, plus lines
# that must be flagged: every "# E" line, and no other, gets an error.
USE = textwrap.dedent(
    """\
    import array
    import numpy as np
    import plotwick

    w = plotwick.EventWriter("d", on_error="log")
    w.add_scalar("loss", 0.5, 1)
    w.add_audio("a", np.zeros(16000, dtype=np.float32), 16000, global_step=2)
    w.add_audio("a", array.array("d", [0.0, 0.5]), 8000)
    w.add_audio("a", memoryview(array.array("f", [0.25])), 8000)
    w.add_audio("a", [0.0, 1, -1.0], 8000)
    path: str = w.filename
    rows = [
        {"wall_time": e["wall_time"], "step": e["step"], "tag": v["tag"], "value": v["value"]}
        for e in plotwick.EventReader(path)
        for v in e["what"]
        if "value" in v
    ]
    for event in plotwick.EventReader(path):
        reveal_type(event["what"][0])
        reveal_type(event.get("kind"))
    w.add_scalar(1, 2.0)  # E
    w.add_audio("a", "not samples", 8000)  # E
    w.add_audio("a", {0.5}, 8000)  # E
    plotwick.EventWriter("d", on_error="ignore")  # E
    for event in plotwick.EventReader(path):
        event["walltime"]  # E
    """
)


def test_type_checker_uses_the_stubs(tmp_path):
    pytest.importorskip("mypy")
    pytest.importorskip("numpy")
    (tmp_path / "use.py").write_text(USE)
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "use.py"],
        capture_output=True, text=True, cwd=tmp_path,
    )
    lines = out.stdout.splitlines()
    flagged = sorted({int(l.split(":")[1]) for l in lines if ": error:" in l})
    expected = [n for n, line in enumerate(USE.splitlines(), 1) if line.endswith("# E")]
    assert flagged == expected, out.stdout
    notes = [l.split("Revealed type is ")[1] for l in lines if "Revealed type is" in l]
    assert "plotwick._Value" in notes[0] and "'value'?: " in notes[0], out.stdout
    assert "Literal['summary']" in notes[1] and notes[1].endswith((' | None"', ', None]"')), out.stdout
