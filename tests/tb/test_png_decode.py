"""The native PNG decoder of the image readers against Pillow: the same pixels, or a clear error."""

import io
import zlib

import numpy as np
import pytest
from PIL import Image

import plotwick_tb
from plotwick_tb import _native

MODES = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}


def pillow_png(pixels, mode, **save):
    out = io.BytesIO()
    Image.fromarray(pixels, mode=mode).save(out, format="PNG", **save)
    return out.getvalue()


def decoded(data):
    height, width, channels, pixels = _native.decode_png(data)
    return np.frombuffer(pixels, dtype=np.uint8).reshape(height, width, channels)


def pillow_pixels(data):
    a = np.asarray(Image.open(io.BytesIO(data)))
    return a[:, :, None] if a.ndim == 2 else a


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("shape", [(1, 1), (3, 7), (64, 33)])
@pytest.mark.parametrize("save", [dict(), dict(compress_level=0), dict(optimize=True)])
@pytest.mark.parametrize("content", ["noise", "smooth"])
def test_pillow_encoded_pngs_decode_to_pillows_pixels(mode, shape, save, content):
    rng = np.random.default_rng(sum(shape))
    c = MODES[mode]
    if content == "noise":
        pixels = rng.integers(0, 256, size=(*shape, c), dtype=np.uint8)
    else:  # gradients: every filter type wins somewhere
        y, x = np.mgrid[0:shape[0], 0:shape[1]]
        pixels = np.stack([(x * 7 + y * 3 + 11 * k) % 256 for k in range(c)], axis=-1).astype(np.uint8)
    data = pillow_png(pixels[:, :, 0] if c == 1 else pixels, mode, **save)
    np.testing.assert_array_equal(decoded(data), pillow_pixels(data))


@pytest.mark.parametrize("channels", [1, 3, 4])
def test_plotwick_written_images_decode_to_pillows_pixels(tmp_path, channels):
    rng = np.random.default_rng(channels)
    with plotwick_tb.SummaryWriter(tmp_path) as w:
        w.add_image("img", rng.integers(0, 256, size=(channels, 20, 31), dtype=np.uint8), 0)
    (data,) = plotwick_tb.read_images(tmp_path)["image"]
    np.testing.assert_array_equal(decoded(data), pillow_pixels(data))


def chunk(kind: bytes, body: bytes) -> bytes:
    return len(body).to_bytes(4, "big") + kind + body + zlib.crc32(kind + body).to_bytes(4, "big")


def png(width, height, depth=8, color=2, interlace=0, idat=b"", extra=b""):
    ihdr = width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes([depth, color, 0, 0, interlace])
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


def broken_cases():
    good = pillow_png(np.arange(48, dtype=np.uint8).reshape(4, 4, 3), "RGB")
    flipped = bytearray(good)
    flipped[len(good) // 2] ^= 0x10
    return [
        (b"GIF89a", "not a PNG file"),
        (good[:-20], "PNG chunk"),
        (bytes(flipped), "CRC mismatch"),
        # A header claiming 2^31-1 x 2^31-1 RGB pixels over a few bytes of data: refused before any allocation.
        (png(0x7FFFFFFF, 0x7FFFFFFF, idat=zlib.compress(b"\x00" * 16)), "more pixels than its data"),
        (png(2, 2, idat=zlib.compress(b"\x00" * 5)), "does not inflate"),
        (png(1, 1, idat=zlib.compress(b"\x09\x00\x00\x00")), "unknown filter"),
        (png(0, 1, idat=b""), "bad PNG header"),
        (png(2, 2, depth=16, idat=zlib.compress(b"\x00" * 26)), "unsupported PNG"),
        (png(2, 2, color=3, idat=zlib.compress(b"\x00" * 6), extra=chunk(b"PLTE", b"\x00" * 3)), "unsupported PNG"),
        (png(2, 2, interlace=1, idat=zlib.compress(b"\x00" * 14)), "unsupported PNG"),
    ]


@pytest.mark.parametrize("data, text", broken_cases())
def test_what_it_does_not_decode_is_a_value_error(data, text):
    with pytest.raises(ValueError, match=text):
        _native.decode_png(data)


def test_other_forms_come_from_pillow_in_summary_reader(tmp_path):
    """A palette PNG (not decoded natively) in an image summary: SummaryReader gives Pillow's pixels."""
    from tb_helpers import write_events
    from tensorboard.compat.proto import event_pb2, summary_pb2

    out = io.BytesIO()
    Image.fromarray(np.arange(12, dtype=np.uint8).reshape(3, 4), mode="L").convert("P").save(out, format="PNG")
    e = event_pb2.Event(wall_time=1.0, step=1)
    e.summary.value.add(tag="p", image=summary_pb2.Summary.Image(height=3, width=4, colorspace=1,
                                                                 encoded_image_string=out.getvalue()))
    write_events(tmp_path / "events.out.tfevents.1.x", [e])
    (value,) = plotwick_tb.SummaryReader(str(tmp_path)).images["value"]
    np.testing.assert_array_equal(value, pillow_pixels(out.getvalue()))


def test_plotwick_written_pngs_have_every_chunk_crc_right(tmp_path):
    """zlib's CRC-32 over each chunk's type and data, as PNG defines it (IEND's included)."""
    with plotwick_tb.SummaryWriter(tmp_path) as w:
        w.add_image("img", np.zeros((3, 2, 2), np.uint8), 0)
    (data,) = plotwick_tb.read_images(tmp_path)["image"]
    pos, kinds = 8, []
    while pos < len(data):
        n = int.from_bytes(data[pos:pos + 4], "big")
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        assert int.from_bytes(data[pos + 8 + n:pos + 12 + n], "big") == zlib.crc32(kind + body), kind
        kinds.append(kind)
        pos += 12 + n
    assert kinds[0] == b"IHDR" and kinds[-1] == b"IEND"
