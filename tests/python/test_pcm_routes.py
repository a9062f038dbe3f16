"""pcm_data given as a float buffer (numpy arrays, array.array) is copied
directly; it must give exactly the bytes that the element-by-element route
gives for the same numbers."""

import array
import math

import numpy as np
import pytest

import eventfile

EDGES = [0.0, -0.0, 1.0, -1.0, 1 / 32767, 0.00003, 2.0, -2.0, math.inf, -math.inf, math.nan, 1e-45, 0.9999999, 3.4e38, 1e300]


def samples_f64():
    rng = np.random.default_rng(7)
    return np.concatenate([np.array(EDGES), rng.uniform(-1.5, 1.5, 5000), rng.normal(0, 1e-3, 1000)])


def f32(x):
    with np.errstate(over="ignore"):  # 1e300 becomes infinity, as intended
        return x.astype(np.float32)


def last_two_payloads(path):
    with open(path, "rb") as f:
        first, second = eventfile.split_records(f.read())[-2:]
    # Everything but the 8 wall_time bytes after the key byte 0x09.
    assert first[0] == second[0] == 0x09
    return first[9:], second[9:]


@pytest.mark.parametrize(
    "fast",
    [
        f32,
        lambda x: x,  # float64
        lambda x: array.array("f", f32(x).tolist()),
        lambda x: array.array("d", x.tolist()),
        lambda x: memoryview(x),
    ],
    ids=["numpy-f32", "numpy-f64", "array-f", "array-d", "memoryview-d"],
)
@pytest.mark.parametrize("slow", [list, tuple], ids=["list", "tuple"])
def test_buffer_route_matches_element_route(writer, fast, slow):
    buffer_obj = fast(samples_f64())
    elements = slow(buffer_obj.tolist())
    assert all(type(e) is float for e in elements)
    writer.add_audio("clip", buffer_obj, 22050, 3)
    writer.add_audio("clip", elements, 22050, 3)
    a, b = last_two_payloads(writer.filename)
    assert len(a) > 2 * len(elements)
    assert a == b


def test_numpy_scalars_take_the_general_route_with_the_same_result(writer):
    x = f32(samples_f64())
    writer.add_audio("clip", list(x), 8000)  # a list of numpy float32 objects
    writer.add_audio("clip", x, 8000)
    a, b = last_two_payloads(writer.filename)
    assert a == b
