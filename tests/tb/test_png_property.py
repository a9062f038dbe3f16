"""add_image's PNG against Pillow's default encoding of the same pixels (what
torch's and tensorboardX's add_image write), on images drawn from families:
gradients at any angle and period; sines along rows, columns and the pixel
order; noise blocks on smooth ground; flat blocks; text-like strokes;
matplotlib figures; photo-like noise; 1 to 4 channels, 1x1 to 1024x1024.

Every image decodes, in Pillow, to the pixels logged. Its size is held to a
bound above Pillow's; the strict bound (never larger) is not met yet and is
recorded as an expected failure, so that the day it holds the suite says so.
"""

import io
import tempfile

import numpy as np
import pytest
from hypothesis import HealthCheck, Phase, event, given, settings, target
from hypothesis import strategies as st
from PIL import Image, ImageDraw

import plotwick_tb

# Above the largest ratio ours / Pillow's these examples reach (1.38: smooth
# images and text strokes; see CHANGELOG); a regression past it fails.
SIZE_BOUND = 1.4


def _grid(h, w):
    y, x = np.mgrid[0:h, 0:w]
    return y.astype(np.float64), x.astype(np.float64)


def _gradient(rng, h, w, c):
    y, x = _grid(h, w)
    angle = rng.uniform(0, 2 * np.pi)
    period = np.exp(rng.uniform(np.log(2), np.log(4096)))
    t = (x * np.cos(angle) + y * np.sin(angle)) / period
    return np.stack([255 * np.mod(t + phase, 1.0) for phase in rng.uniform(0, 1, c)], axis=2)


def _sine(rng, h, w, c):
    y, x = _grid(h, w)
    t = [x, y, y * w + x][rng.integers(3)]  # along rows, columns, the pixel order
    period = np.exp(rng.uniform(np.log(2), np.log(4096)))
    amplitude = rng.uniform(5, 127.5)
    middle = rng.uniform(amplitude, 255 - amplitude)
    return np.stack([middle + amplitude * np.sin(2 * np.pi * t / period + phase)
                     for phase in rng.uniform(0, 2 * np.pi, c)], axis=2)


def _smooth(rng, h, w, c):
    return (_gradient if rng.integers(2) else _sine)(rng, h, w, c)


def _rectangles(rng, h, w, count):
    for _ in range(count):
        y0, x0 = rng.integers(h), rng.integers(w)
        yield slice(y0, rng.integers(y0, h) + 1), slice(x0, rng.integers(x0, w) + 1)


def _noise_blocks(rng, h, w, c):
    image = _smooth(rng, h, w, c)
    for ys, xs in _rectangles(rng, h, w, rng.integers(1, 4)):
        image[ys, xs] = rng.integers(0, 256, image[ys, xs].shape)
    return image


def _flat_blocks(rng, h, w, c):
    image = np.empty((h, w, c))
    image[:] = rng.integers(0, 256, c)
    for ys, xs in _rectangles(rng, h, w, rng.integers(1, 30)):
        image[ys, xs] = rng.integers(0, 256, c)
    return image


def _strokes(rng, h, w, c):
    paper = tuple(int(v) for v in rng.integers(200, 256, 3))
    ink = tuple(int(v) for v in rng.integers(0, 80, 3))
    im = Image.new("RGB", (w, h), paper)
    draw = ImageDraw.Draw(im)
    if rng.integers(2):  # lines of text
        for y in range(0, h, int(rng.integers(10, 20))):
            text = "".join(chr(int(v)) for v in rng.integers(33, 127, max(1, w // 6)))
            draw.text((int(rng.integers(0, 8)), y), text, fill=ink)
    else:  # pen strokes
        for _ in range(int(rng.integers(1, 200))):
            x0, y0 = int(rng.integers(w)), int(rng.integers(h))
            draw.line((x0, y0, x0 + int(rng.integers(-12, 13)), y0 + int(rng.integers(-12, 13))), fill=ink,
                      width=int(rng.integers(1, 3)))
    rgb = np.asarray(im, np.float64)
    return np.concatenate([rgb, rgb[..., :1]], axis=2)[..., :c]


def _figure(rng, h, w, c):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    dpi = 50
    fig, ax = plt.subplots(figsize=(max(w, 20) / dpi, max(h, 20) / dpi), dpi=dpi)
    t = np.linspace(0, 10, 200)
    for _ in range(rng.integers(1, 4)):
        ax.plot(t, np.sin(t * rng.uniform(0.5, 3)) + rng.normal(0, rng.uniform(0, 0.3), t.size))
    ax.grid(bool(rng.integers(2)))
    ax.set_title("loss")
    fig.canvas.draw()
    rgba = np.asarray(fig.canvas.buffer_rgba()).astype(np.float64)[:h, :w]
    plt.close(fig)
    return rgba[..., {1: [0], 2: [0, 3], 3: [0, 1, 2], 4: [0, 1, 2, 3]}[c]]


def _photo(rng, h, w, c):
    image = _smooth(rng, h, w, c)
    return image + rng.normal(0, rng.uniform(0.5, 12), image.shape)


FAMILIES = {"gradient": _gradient, "sine": _sine, "noise blocks": _noise_blocks, "flat blocks": _flat_blocks,
            "strokes": _strokes, "figure": _figure, "photo-like": _photo}


@st.composite
def images(draw):
    """(family, an (H, W, C) uint8 image): sides log-uniform in 1..1024, so
    that small, middling and large images all come up."""
    family = draw(st.sampled_from(sorted(FAMILIES)))
    height, width = (int(round(2 ** draw(st.floats(0, 10)))) for _ in range(2))
    channels = draw(st.integers(1, 4))
    alpha = draw(st.sampled_from(["family", "opaque", "smooth"]))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    image = FAMILIES[family](rng, height, width, channels)
    if channels in (2, 4) and alpha != "family":
        image[..., -1] = 255 if alpha == "opaque" else _smooth(rng, height, width, 1)[..., 0]
    return family, np.clip(np.rint(image), 0, 255).astype(np.uint8)


def ours_and_pillows(image):
    """Our PNG as add_image writes it, the pixels written (one channel becomes
    three, as torch writes it), and Pillow's default encoding of them."""
    with tempfile.TemporaryDirectory() as d:
        with plotwick_tb.SummaryWriter(d) as w:
            w.add_image("i", image, 0, dataformats="HWC")
        (ours,) = plotwick_tb.read_images(d)["image"]
    written = np.repeat(image, 3, axis=2) if image.shape[2] == 1 else image
    theirs = io.BytesIO()
    Image.fromarray(written).save(theirs, "PNG")
    return ours, written, theirs.getvalue()


PROPERTY = settings(max_examples=400, derandomize=True, deadline=None, print_blob=True,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


@PROPERTY
@given(images())
def test_png_decodes_to_its_pixels_within_the_bound_of_pillows_size(drawn):
    family, image = drawn
    ours, written, theirs = ours_and_pillows(image)
    decoded = np.asarray(Image.open(io.BytesIO(ours)))
    np.testing.assert_array_equal(decoded, written)
    ratio = len(ours) / len(theirs)
    event(f"{family}, {'small' if image.size <= 4096 else 'middling' if image.size <= 65536 else 'large'}")
    event("ours larger than Pillow's" if ratio > 1 else "ours no larger")
    target(ratio, label="size ours / Pillow's")
    assert ratio <= SIZE_BOUND, f"{family} {image.shape}: ours {len(ours):,} bytes, Pillow's {len(theirs):,}"


@pytest.mark.xfail(strict=True, reason="libdeflate at the levels the speed floor allows codes some smooth gradients, "
                                        "figures and small noisy images larger than zlib's level 6 (Pillow's)")
@settings(PROPERTY, max_examples=100, phases=[Phase.explicit, Phase.generate])
@given(images())
def test_png_never_larger_than_pillows(drawn):
    family, image = drawn
    ours, _, theirs = ours_and_pillows(image)
    assert len(ours) <= len(theirs), f"{family} {image.shape}: ours {len(ours):,} bytes, Pillow's {len(theirs):,}"
