"""The drop-ins' chart: plotwick_tb's SummaryWriter and readers against the
peers they replace, drawn from the tables the plotwick_tb benchmarks wrote
into bench/RESULTS.md in their last run (`make bench` runs them, then this).

    python bench/dropins_chart.py bench/RESULTS.md bench/dropins.png

Each bar is the peer's time divided by plotwick_tb's, both measured side by
side in that run; a row the run did not produce is left out and named.
"""

import re
import sys
from pathlib import Path

NUMBER = re.compile(r"[-+]?\d[\d,]*(?:\.\d+)?")


def tables(markdown):
    """{section heading: [row dicts keyed by the table's header cells]}."""
    out, section, header = {}, None, None
    for line in markdown.splitlines():
        if line.startswith("## "):
            section, header = line[3:].strip(), None
            out.setdefault(section, [])
        elif line.startswith("|") and section is not None:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if header is None:
                header = cells
            elif not set("".join(cells)) <= set("-: "):
                out[section].append(dict(zip(header, cells)))
        else:
            header = None
    return out


def number(cell):
    """The first number in a cell ("tensorboardX: 50.5" -> 50.5, "97.69 ms" -> 97.69)."""
    m = NUMBER.search(cell.split(":", 1)[-1] if ":" in cell else cell)
    return float(m.group().replace(",", "")) if m else None


def reader_row(rows, workload, contender):
    return next((float(r["median time (s)"]) for r in rows
                 if r["workload"].startswith(workload) and r["contender"] == contender), None)


def picks(t):
    """(label, peer's time / plotwick_tb's time) for every bar the tables allow."""
    readers = t.get("plotwick_tb readers", [])
    ours = reader_row(readers, "R3", "plotwick_tb.read_scalars")
    for peer, label in (("tbparse SummaryReader.scalars", "read_scalars vs tbparse, 1M scalars"),
                        ("EventAccumulator -> DataFrame", "read_scalars vs EventAccumulator, 1M scalars")):
        theirs = reader_row(readers, "R3", peer)
        yield label, theirs / ours if ours and theirs else None

    for r in t.get("plotwick_tb.follow and SummaryReader", []):
        if r["workload"].startswith("S1") and r["workload"].endswith("pivot=False"):
            yield "SummaryReader vs tbparse, 200k scalars", number(r["its time"]) / number(r["plotwick_tb"])

    writer = {r["workload"]: r for r in t.get("plotwick_tb.SummaryWriter against tensorboardX", [])}
    for workload, label in (("training loop, 10,000 steps", "training loop vs tensorboardX"),
                            ("add_histogram of 1,000,000 float32", "add_histogram vs tensorboardX, 1M"),
                            ("add_image 512x512x3 uint8 HWC (photo-like)", "add_image vs tensorboardX, 512x512"),
                            ("add_text", "add_text vs tensorboardX")):
        r = writer.get(workload)
        # "result" holds the speed-up from unrounded times ("56.8x faster").
        yield label, number(r["result"]) if r and "faster" in r["result"] else None

    for r in t.get("plotwick_tb.SummaryWriter.add_embedding against torch's", [])[:1]:
        yield "add_embedding vs torch, 10k x 128", float(r["torch (s)"]) / float(r["plotwick_tb (s)"])
    for r in t.get("plotwick_tb.SummaryWriter's PR curves and video against torch and Pillow", []):
        if r["workload"].startswith("add_pr_curve") and "int64" in r["workload"]:
            yield "add_pr_curve vs torch, 1M", number(r["theirs"]) / number(r["plotwick_tb"])


def main():
    results, chart = Path(sys.argv[1]), Path(sys.argv[2])
    bars = list(picks(tables(results.read_text())))
    missing = [label for label, s in bars if s is None]
    bars = [(label, s) for label, s in bars if s is not None]
    if missing:
        print("not in this run's tables, left out of the chart:", ", ".join(missing))
    if not bars:
        sys.exit(f"{results} holds none of the drop-ins' rows: run the plotwick_tb benchmarks first")

    from speedup_chart import speedup_chart

    labels, speedups = zip(*bars)
    speedup_chart(chart, labels, speedups,
                  ["tab:orange" if "read" in label or "Reader" in label else "tab:blue" for label in labels],
                  "speed-up of plotwick_tb (peer's time / plotwick_tb's time; log scale)",
                  "plotwick_tb's drop-ins: writing (blue) and reading (orange), from bench/RESULTS.md")
    print(f"wrote {chart}")


if __name__ == "__main__":
    main()
