"""The peer benchmark still runs: every workload at tiny sizes, each
contender's events counted back (the script asserts the counts), the
Markdown report written. tbparse and the chart need the bench-only
requirements, so they are left to `make bench`."""

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_bench_smoke_runs_every_workload(tmp_path):
    report = tmp_path / "RESULTS.md"
    proc = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "bench_peers.py"), "--smoke", "--no-tbparse",
         "--markdown", str(report)],
        capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    text = report.read_text()
    for row in ["| W1 scalars | plotwick: caller thread |", "| W1 scalars | os.write floor: all in OS |",
                "| W2 audio from numpy | tensorboardX |", "| W2 audio from list | EventFileWriter |",
                "| R1 read 500 scalars | dict floor |", "| R1 read 500 scalars | EventFileLoader |",
                "| R2 read mixed", "| C floor |",
                "| W1a caller vs os.write floor |", "| R2 vs C floor |"]:
        assert row in text, row
    # Events lost at kill -9: plotwick's count is asserted zero by the script.
    assert "plotwick lost 0 events" in text
    assert "Python " in text and "command: `" in text
