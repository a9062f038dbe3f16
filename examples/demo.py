"""plotwick demo: log a loss curve, a learning rate and a one-second audio
clip for TensorBoard, then read the event file back and show what it holds.

    python examples/demo.py [LOGDIR]      (default: runs/demo in the repository)
"""

import array
import math
import os
import sys

import plotwick

STEPS = 300
RATE = 16000


def main():
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    logdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(repo, "runs", "demo")

    writer = plotwick.EventWriter(logdir)
    for step in range(STEPS):
        loss = 2.0 * math.exp(-step / 60) + 0.05 * math.sin(step / 3) + 0.1
        lr = 0.5 * 1e-3 * (1 + math.cos(math.pi * step / STEPS))  # cosine decay
        writer.add_scalar("train/loss", loss, step)
        writer.add_scalar("train/learning_rate", lr, step)
    # One second of a 440 Hz tone that fades out; array.array('f') is copied
    # as a buffer, a plain list of floats works just as well.
    tone = array.array("f", (0.5 * math.sin(2 * math.pi * 440 * i / RATE) * (1 - i / RATE) for i in range(RATE)))
    writer.add_audio("sound/a440", tone, RATE, STEPS)

    # Read it back: one dict per event, every checksum verified.
    rows = {}
    kinds = {}
    clips = []
    for event in plotwick.EventReader(writer.filename):
        kinds[event.get("kind")] = kinds.get(event.get("kind"), 0) + 1
        for value in event["what"]:
            if "value" in value:
                rows.setdefault(event["step"], {})[value["tag"]] = value["value"]
            else:
                clips.append((value["tag"], event["step"]))

    print(f"wrote and read {writer.filename}")
    print("events by kind: " + ", ".join(f"{k}={n}" for k, n in kinds.items()))
    print()
    print(f"{'step':>6}  {'train/loss':>12}  {'train/learning_rate':>20}")
    shown = sorted(rows)[::50] + [max(rows)]
    for step in shown:
        r = rows[step]
        print(f"{step:>6}  {r['train/loss']:>12.6f}  {r['train/learning_rate']:>20.3e}")
    for tag, step in clips:
        print(f"audio clip {tag!r} at step {step}")
    print()
    shown = os.path.relpath(logdir)
    print("To view it:")
    print(f"    tensorboard --logdir {logdir if shown.startswith('..') else shown}")


if __name__ == "__main__":
    main()
