"""bench/tb_writer_bench.py, bench/tb_embedding_bench.py, bench/tb_follow_bench.py
and bench/tb_url_bench.py still run: every workload at tiny sizes, each section
written into a Markdown file (the figures themselves are for `make bench`, not
for tests)."""

import json
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_tb_bench_smoke_runs_every_workload(tmp_path):
    report = tmp_path / "RESULTS.md"
    report.write_text("# Benchmark results\n\nearlier sections\n")
    proc = subprocess.run([sys.executable, str(ROOT / "bench" / "tb_writer_bench.py"), "--smoke", "--markdown", str(report)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    text = report.read_text()
    assert text.startswith("# Benchmark results\n\nearlier sections\n")
    for row in ["| add_scalar (vs plotwick.EventWriter) |", "| add_histogram of 10,000 float32 |",
                "| add_image 512x512x3 uint8 HWC (noise) |", "| add_text |", "| training loop, 200 steps |",
                "| training loop killed (-9) after the last call, 200 steps | 0 |"]:
        assert row in text, row


def test_embedding_bench_smoke_keeps_the_other_sections(tmp_path):
    report = tmp_path / "RESULTS.md"
    report.write_text("# Benchmark results\n\n## an earlier section\n\ntext\n")
    for _ in range(2):  # the second run replaces its own section
        proc = subprocess.run([sys.executable, str(ROOT / "bench" / "tb_embedding_bench.py"), "--smoke",
                               "--markdown", str(report)], capture_output=True, text=True, timeout=300)
        assert proc.returncode == 0, proc.stdout + proc.stderr
    text = report.read_text()
    assert text.startswith("# Benchmark results\n\n## an earlier section\n\ntext\n")
    assert text.count("## plotwick_tb.SummaryWriter.add_embedding against torch's") == 1
    for row in ["| 100 x 8 with 100 label images 3x28x28 (noise) |", "| 100 x 8 with 100 label images 3x28x28 (smooth) |"]:
        assert row in text, row


def test_follow_bench_smoke_runs_every_workload(tmp_path):
    report = tmp_path / "RESULTS.md"
    proc = subprocess.run([sys.executable, str(ROOT / "bench" / "tb_follow_bench.py"), "--smoke", "--markdown",
                           str(report)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    text = report.read_text()
    for row in ["| F1 poll after 10 new records, 4,000 already polled |",
                "| F2 poll that finds nothing, 4,000 already polled |",
                "| S1 SummaryReader(...).scalars, 2,000 scalars, pivot=False |",
                "| S1 SummaryReader(...).scalars, 2,000 scalars, pivot=True |"]:
        assert row in text, row


def test_url_bench_smoke_measures_both_writers_on_moto(tmp_path):
    section = "## plotwick_tb.SummaryWriter to S3 against tensorboardX's S3 writer"
    report = tmp_path / "RESULTS.md"
    report.write_text(f"# Benchmark results\n\n## before\n\ntext\n\n{section}\n\nold figures\n\n## after\n\nmore\n")
    raw = tmp_path / "raw.json"
    proc = subprocess.run([sys.executable, str(ROOT / "bench" / "tb_url_bench.py"), "--smoke", "--markdown",
                           str(report), "--json", str(raw)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    text = report.read_text()
    assert text.startswith("# Benchmark results\n\n## before\n\ntext\n\n" + section)
    assert text.endswith("\n## after\n\nmore\n") and "old figures" not in text and text.count(section) == 1
    for row in ["| 0.02 h | plotwick_tb | 72 |", "| 0.2 h | tensorboardX | 720 |", "| s3:// (moto) |"]:
        assert row in text, row
    data = json.loads(raw.read_text())
    assert len(data["logging"]) == 4
    for run in data["logging"]:
        # Everything logged was stored and reads back; the proxy saw every upload.
        assert run["read_back"]["scalars"] == run["steps"], run
        assert run["body_bytes"] >= run["read_back"]["stored_bytes"] > 0, run
        if run["writer"] == "plotwick_tb":  # sealed segments: each byte put once, none rewritten
            assert run["body_bytes"] == run["read_back"]["stored_bytes"], run
            assert run["read_back"]["objects"] == run["requests"]["PUT"], run
        else:  # tensorboardX re-uploads its whole file at each flush
            assert run["body_bytes"] > run["read_back"]["stored_bytes"] and run["read_back"]["objects"] == 1, run
    assert set(data["add_scalar_seconds"]) == {"local", "memory", "s3"}
