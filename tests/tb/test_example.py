"""examples/torch_training.py writes, with plotwick_tb, what the same script
writes with torch's SummaryWriter (its import line switched back)."""

import subprocess
import sys
from pathlib import Path

from tbread import runs
from test_writer_vs_torch import _normalize

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "torch_training.py"
OURS = "from plotwick_tb import SummaryWriter"
TORCH = "from torch.utils.tensorboard import SummaryWriter"


def test_example_writes_what_torch_writes(tmp_path):
    source = EXAMPLE.read_text()
    assert OURS in source
    torch_version = tmp_path / "torch_training.py"
    torch_version.write_text(source.replace(OURS, TORCH, 1))
    for script, logdir in ((EXAMPLE, tmp_path / "ours"), (torch_version, tmp_path / "torch")):
        subprocess.run([sys.executable, str(script), str(logdir)], check=True, capture_output=True)

    def normalized(logdir):
        # Wall times differ between the two runs; everything else must not.
        return {run: [_normalize(e, False) for e in events] for run, events in runs(logdir).items()}

    got, want = normalized(tmp_path / "ours"), normalized(tmp_path / "torch")
    assert sorted(got) == [".", "grad_norm_bias", "grad_norm_weight", "hparams"]
    assert got == want
