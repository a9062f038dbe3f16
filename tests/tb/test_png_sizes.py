"""add_image's PNG against the one torch's SummaryWriter writes (Pillow's
default encoding) on the same image: never larger, and the same pixels, as
Pillow decodes both."""

import sys
from pathlib import Path

import numpy as np
import pytest
from torch.utils.tensorboard import SummaryWriter as TorchWriter

from plotwick_tb import SummaryWriter
from tbread import pixels
from test_writer_vs_torch import _write

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
from png_images import dataformats, image_kinds  # noqa: E402

KINDS = image_kinds()


@pytest.mark.parametrize("kind", KINDS)
def test_png_never_larger_than_pillows(tmp_path, kind):
    image = KINDS[kind]

    def call(w):
        w.add_image("i", image, 1, dataformats=dataformats(image))

    theirs = _write(TorchWriter, tmp_path / "torch", call)["."][0].summary.value[0].image.encoded_image_string
    ours = _write(SummaryWriter, tmp_path / "ours", call)["."][0].summary.value[0].image.encoded_image_string
    assert np.array_equal(pixels(ours), pixels(theirs))
    assert len(ours) <= len(theirs), f"ours {len(ours):,} bytes, Pillow's {len(theirs):,}"
