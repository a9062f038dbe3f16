"""plotwick_tb's types: the native stub matches the extension, and user code
written against SummaryWriter passes mypy --strict (and a wrong call fails)."""

import subprocess
import sys

USER_CODE = '''
import pathlib
import numpy as np
from plotwick_tb import SummaryWriter

with SummaryWriter(pathlib.Path("runs/x"), comment="c", purge_step=None, filename_suffix=".s") as w:
    w.add_scalar("loss", 0.5, 1, walltime=1.0, new_style=True, double_precision=True)
    w.add_scalar("loss", np.float32(0.5), np.int64(2))
    w.add_scalars("m", {"a": 1.0, "b": 2}, 3)
    w.add_histogram("h", np.zeros(10), 4, bins="tensorflow", max_bins=3)
    w.add_image("i", np.zeros((3, 2, 2)), 5, dataformats="CHW")
    w.add_images("b", np.zeros((2, 3, 2, 2)), 6)
    w.add_text("t", "hello", 7)
    w.add_audio("a", np.zeros(10), 8, sample_rate=16000)
    w.add_hparams({"lr": 0.1, "opt": "adam", "aug": True}, {"acc": 0.5}, run_name=".", global_step=1)
    w.add_tensor("t", np.zeros(3), 9, walltime=1.0)
    w.add_histogram_raw("hr", 0, 1, 2, 1.0, 1.0, [1.0], [2.0], global_step=1)
    w.add_custom_scalars({"c": {"chart": ["Multiline", ["loss"]]}})
    w.add_custom_scalars_multilinechart(["loss"], category="c", title="t")
    w.add_custom_scalars_marginchart(["v", "lo", "hi"])
    w.add_mesh("m", np.zeros((1, 3, 3)), colors=None, faces=None, config_dict={"camera": {}}, global_step=1)
    w.add_embedding(np.zeros((2, 2)), ["a", "b"], np.zeros((2, 3, 4, 4)), 1, "emb", None)
    w.add_pr_curve("pr", np.array([0, 1]), np.array([0.2, 0.9]), 9, num_thresholds=50, weights=[1.0, 2.0])
    w.add_pr_curve_raw("raw", [1], [2], [3], [4], [0.5], [0.2], 10, num_thresholds=1)
    w.add_video("v", np.zeros((1, 2, 3, 4, 4)), 11, fps=2.5)
    w.add_image_with_boxes("b", np.zeros((3, 4, 4)), np.zeros((1, 4)), 12, rescale=2, labels=["x"])
    w.flush()
    logdir = w.get_logdir()
    reveal_type(w.add_scalar("x", 1.0))
'''


def run_mypy(tmp_path, code):
    src = tmp_path / "use.py"
    src.write_text(code)
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(src)],
                          capture_output=True, text=True, cwd=tmp_path)


def test_user_code_passes_mypy_strict(tmp_path):
    out = run_mypy(tmp_path, USER_CODE)
    assert 'Revealed type is "None"' in out.stdout
    assert "error" not in out.stdout, out.stdout


def test_mypy_flags_a_wrong_call(tmp_path):
    out = run_mypy(tmp_path, 'from plotwick_tb import SummaryWriter\nSummaryWriter("d").add_text("t", 5)\n')
    assert 'Argument 2 to "add_text" of "Writer" has incompatible type "int"; expected "str"' in out.stdout


def test_native_stub_matches_the_extension():
    out = subprocess.run([sys.executable, "-m", "mypy.stubtest", "plotwick_tb._native"], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
