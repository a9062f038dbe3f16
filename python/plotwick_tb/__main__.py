"""python -m plotwick_tb inspect SOURCE | export SOURCE -o OUT [--kind KIND] [--tags REGEX] | tail LOGDIR"""

from __future__ import annotations

import argparse
import base64
import datetime
import json
import re
import sys
import warnings
from typing import List, Optional

from plotwick_tb import readers

KINDS = ("scalars", "histograms", "images", "audio", "text", "tensors", "pr_curves")

# How `inspect` groups tags: by the plugin of their first metadata, as
# TensorBoard's dashboards do.
_PLUGIN_KINDS = {"scalars": "scalars", "histograms": "histograms", "images": "images", "audio": "audio",
                 "text": "text", "hparams": "hparams", "pr_curves": "pr_curves", "graphs": "graphs",
                 "graph_run_metadata": "graphs"}


def _time(t: float) -> str:
    try:
        return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).isoformat(timespec="milliseconds")
    except (OverflowError, OSError, ValueError):
        return repr(t)


def inspect(source, out=sys.stdout) -> None:
    import numpy as np

    files = readers.event_files(source)
    c = readers._read("inventory", source, tags=None, runs=None, threads=None, on_damage="ignore", purge=False,
                      files=files)
    res = c.res
    run = np.asarray(res["run"])
    tag = np.asarray(res["tag"])
    step = np.frombuffer(res["step"], dtype=np.int64)
    wall = np.frombuffer(res["wall_time"], dtype=np.float64)
    plugin = {(r, t): p for r, t, p in res["plugins"]}
    stats = {}
    for f, (records, damages, offset, text, _io) in zip(files, res["reports"]):
        s = stats.setdefault(f.run, {"files": 0, "records": 0, "damages": [], "tags": {}})
        s["files"] += 1
        s["records"] += records
        if damages:
            s["damages"].append(f"{f.name}: {damages} damaged region{'s' if damages > 1 else ''}, the first at byte "
                                f"{offset}: {text}")
    run_name = {i: name for i, name in enumerate(c.runs)}
    for r in range(len(c.runs)):
        rows = np.flatnonzero(run == r)
        s = stats[run_name[r]]
        s["values"] = len(rows)
        if len(rows):
            s["steps"] = (int(step[rows].min()), int(step[rows].max()))
            s["times"] = (float(wall[rows].min()), float(wall[rows].max()))
        for t in np.unique(tag[rows]).tolist():
            p = plugin.get((r, t), "")
            kind = _PLUGIN_KINDS.get(p, f"other ({p})" if p else "no plugin")
            n = int(np.count_nonzero(tag[rows] == t))
            s["tags"].setdefault(kind, []).append((c.tags[t], n))
    for name, s in stats.items():
        print(f"run {name}", file=out)
        print(f"  files: {s['files']}  records: {s['records']}  summary values: {s.get('values', 0)}", file=out)
        if "steps" in s:
            print(f"  steps: {s['steps'][0]} .. {s['steps'][1]}", file=out)
            print(f"  wall time: {_time(s['times'][0])} .. {_time(s['times'][1])}", file=out)
        for kind in sorted(s["tags"]):
            tags = s["tags"][kind]
            print(f"  {kind}: {len(tags)} tag{'s' if len(tags) != 1 else ''}", file=out)
            for t, n in tags:
                print(f"    {t}  ({n} value{'s' if n != 1 else ''})", file=out)
        print(f"  damaged: {len(s['damages'])} file{'s' if len(s['damages']) != 1 else ''}", file=out)
        for d in s["damages"]:
            print(f"    {d}", file=out)


def _portable(df, fmt: str):
    """Bytes, arrays and tuples in a form CSV and JSON lines can hold."""
    import numpy as np

    df = df.copy()
    for col in df.columns:
        if df[col].dtype != object or len(df) == 0:
            continue
        first = df[col].iloc[0]
        if isinstance(first, (bytes, bytearray)):
            df[col] = [base64.b64encode(x).decode("ascii") for x in df[col]]
        elif isinstance(first, (np.ndarray, tuple)):
            lists = [np.asarray(x).tolist() if isinstance(x, np.ndarray) else list(x) for x in df[col]]
            if any(isinstance(v, (bytes, bytearray)) for x in lists for v in np.ravel(np.asarray(x, dtype=object))):
                lists = [json.loads(json.dumps(x, default=lambda b: base64.b64encode(b).decode("ascii")))
                         for x in lists]
            df[col] = [json.dumps(x) for x in lists] if fmt == "csv" else lists
    return df


def export(source, output: str, kind: str = "scalars", tags: Optional[str] = None, progress: bool = False) -> int:
    read = getattr(readers, f"read_{kind}")
    df = read(source, tags=re.compile(tags) if tags else None, progress=progress or None)
    lower = output.lower()
    if lower.endswith(".parquet"):
        df.to_parquet(output, index=False)
    elif lower.endswith(".csv"):
        _portable(df, "csv").to_csv(output, index=False)
    elif lower.endswith(".jsonl"):
        _portable(df, "jsonl").to_json(output, orient="records", lines=True, double_precision=15)
    else:
        raise SystemExit(f"cannot tell the format of {output!r}: name it .csv, .parquet or .jsonl")
    return len(df)


def tail(source, tags: Optional[str] = None, runs: Optional[List[str]] = None, interval: float = 0.5,
         out=sys.stdout) -> None:
    """Prints new scalar rows (run, tag, step, value) as they arrive, until interrupted."""
    import time

    from plotwick_tb.follow import follow

    with follow(source, "scalars", tags=re.compile(tags) if tags else None, runs=runs) as f:
        while True:
            df = f.poll()
            for run, tag, step, value in zip(df["run"].tolist(), df["tag"].tolist(), df["step"].tolist(),
                                             df["value"].tolist()):
                print(f"{run}\t{tag}\t{step}\t{value:.6g}", file=out)
            out.flush()
            time.sleep(interval)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m plotwick_tb", description="Read TensorBoard logs.")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("inspect", help="per run: tags by kind, counts, steps and times, damaged records")
    p.add_argument("source", help="an event file, a log directory or an fsspec URL")
    p = sub.add_parser("export", help="write one kind of data as .csv, .parquet or .jsonl")
    p.add_argument("source", help="an event file, a log directory or an fsspec URL")
    p.add_argument("-o", "--output", required=True, help="the file to write; its suffix picks the format")
    p.add_argument("--kind", choices=KINDS, default="scalars")
    p.add_argument("--tags", help="only tags matching this regular expression (re.search)")
    p = sub.add_parser("tail", help="print new scalars (run, tag, step, value) as they are written, until Ctrl-C")
    p.add_argument("source", help="a log directory or an event file")
    p.add_argument("--tags", help="only tags matching this regular expression (re.search)")
    p.add_argument("--runs", nargs="+", help="only these runs (directories relative to the source)")
    p.add_argument("--interval", type=float, default=0.5, help="seconds between looks for new records")
    args = parser.parse_args(argv)
    # Damaged files are reported in one line each, without Python's source line.
    warnings.showwarning = lambda message, *_args, **_kw: print(f"warning: {message}", file=sys.stderr)
    try:
        if args.command == "inspect":
            inspect(args.source)
        elif args.command == "tail":
            try:
                tail(args.source, args.tags, args.runs, args.interval)
            except KeyboardInterrupt:
                pass
        else:
            n = export(args.source, args.output, args.kind, args.tags, progress=sys.stderr.isatty())
            print(f"wrote {n} rows to {args.output}", file=sys.stderr)
    except (OSError, ValueError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
