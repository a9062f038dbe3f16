"""Round trip through an installed plotwick: write scalars and audio from
every sample route, read the file back and compare; plotwick_tb reports the
distribution's version, and its SummaryWriter writes one value of each kind
(the image as PNG), read back by
plotwick.EventReader. Run with the interpreter of the venv
under test, from outside the source tree (`make test-wheels`, `make
test-sdist`)."""

import array
import glob
import importlib.metadata
import math
import struct
import sys
import tempfile

import numpy as np
import plotwick
import plotwick_tb


def main():
    assert plotwick.__file__.startswith(sys.prefix), f"plotwick imported from {plotwick.__file__}"
    version = importlib.metadata.version("plotwick")
    assert plotwick_tb.__version__ == version, (plotwick_tb.__version__, version)

    tone = [0.5 * math.sin(2 * math.pi * 440 * i / 8000) for i in range(8000)]
    routes = {"list": tone, "float32": array.array("f", tone), "float64": array.array("d", tone)}
    with tempfile.TemporaryDirectory() as logdir:
        writer = plotwick.EventWriter(logdir)
        for step in range(100):
            writer.add_scalar("loss", 1.0 / (step + 1), step)
        for name, samples in routes.items():
            writer.add_audio(f"audio/{name}", samples, 8000, 100)
        events = list(plotwick.EventReader(writer.filename))

    assert events[0]["kind"] == "file_version" and events[0]["file_version"] == "brain.Event:2"
    scalars = [(e["step"], v["value"]) for e in events for v in e["what"] if v["tag"] == "loss"]
    assert scalars == [(s, struct.unpack("f", struct.pack("f", 1.0 / (s + 1)))[0]) for s in range(100)]
    clips = [v for e in events for v in e["what"] if v["tag"].startswith("audio/")]
    assert [c["tag"] for c in clips] == [f"audio/{n}" for n in routes] and all("value" not in c for c in clips)
    with tempfile.TemporaryDirectory() as logdir:
        writer = plotwick_tb.SummaryWriter(logdir)
        writer.add_scalar("tb/scalar", 0.25, 1)
        writer.add_histogram("tb/histogram", np.linspace(-1.0, 1.0, 101), 1)
        writer.add_image("tb/image", np.arange(48, dtype=np.uint8).reshape(3, 4, 4), 1)
        writer.add_audio("tb/audio", np.array(tone, dtype=np.float32), 1, sample_rate=8000)
        writer.add_text("tb/text", "hello", 1)
        writer.close()
        (path,) = glob.glob(f"{logdir}/events.out.tfevents.*")
        tags = [v["tag"] for e in plotwick.EventReader(path) for v in e["what"]]
    kinds = ["scalar", "histogram", "image", "audio", "text"]
    assert tags == ["tb/scalar", "tb/histogram", "tb/image", "tb/audio", "tb/text/text_summary"], tags

    print(f"plotwick {version} on Python {sys.version.split()[0]}: {len(events)} events written and read back; plotwick_tb wrote {', '.join(kinds)}")


if __name__ == "__main__":
    main()
