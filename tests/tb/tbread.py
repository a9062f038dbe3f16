"""Reading event files back with TensorBoard's own loader, for comparisons."""

import glob
import io
import os

import numpy as np
from PIL import Image
from tensorboard.backend.event_processing.event_file_loader import LegacyEventFileLoader


def runs(logdir):
    """{run directory relative to logdir: [Event, ...]} over every event file,
    files of one run concatenated in name order, version records left out.
    The events as written (TensorBoard's loader without its read-time
    migrations), so that every field can be compared."""
    out = {}
    for path in sorted(glob.glob(os.path.join(str(logdir), "**", "events.out.tfevents.*"), recursive=True)):
        run = os.path.relpath(os.path.dirname(path), str(logdir))
        events = [e for e in LegacyEventFileLoader(path).Load() if not e.HasField("file_version") or e.step != 0]
        out.setdefault(run, []).extend(events)
    return out


def pixels(png_bytes):
    return np.asarray(Image.open(io.BytesIO(png_bytes)))
