"""The access guard: Python code that runs during argument conversion
(__float__, __index__, iteration of pcm_data) and re-enters the same
instance meets RuntimeError, nothing is written, and the guard is released."""

import pytest

from module_helpers import file_size, read_all


class Hook:
    """Runs `action(writer)` from __float__, __index__ or while being iterated."""

    def __init__(self, action):
        self.action = action
        self.writer = None

    def __float__(self):
        self.action(self.writer)
        return 1.0

    def __index__(self):
        self.action(self.writer)
        return 1

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i > 0:
            raise IndexError
        self.action(self.writer)
        return 0.0


EXCLUSIVE = "Already borrowed"
SHARED = "Already mutably borrowed"

ACTIONS = [
    (lambda w: w.flush(), EXCLUSIVE),
    (lambda w: w.add_scalar("inner", 1.0), EXCLUSIVE),
    (lambda w: w.add_audio("inner", [0.0], 8000), EXCLUSIVE),
    (lambda w: w.logdir, SHARED),
    (lambda w: w.filename, SHARED),
]

# Where the hook sits in the outer call.
CALLS = [
    lambda w, h: w.add_scalar("x", h),
    lambda w, h: w.add_scalar("x", 1.0, h),
    lambda w, h: w.add_audio("a", h, 8000),  # iteration of a general sequence
    lambda w, h: w.add_audio("a", [0.0, h], 8000),  # an element of a list
    lambda w, h: w.add_audio("a", (h,), 8000),  # an element of a tuple
    lambda w, h: w.add_audio("a", [0.0], h),
    lambda w, h: w.add_audio("a", [0.0], 8000, h),
]


@pytest.mark.parametrize("action, text", ACTIONS)
@pytest.mark.parametrize("call", CALLS)
def test_reentrance_is_refused(writer, call, action, text):
    hook = Hook(action)
    hook.writer = writer
    before = file_size(writer)
    with pytest.raises(RuntimeError) as e:
        call(writer, hook)
    assert type(e.value) is RuntimeError and str(e.value) == text  # not turned into a prefixed TypeError
    assert file_size(writer) == before
    # released on the failing path: every entry point works again
    assert writer.logdir and writer.filename and writer.flush() is None
    writer.add_scalar("after", 1.0)
    assert read_all(writer.filename)[-1]["what"][0]["tag"] == "after"


def test_hooks_on_another_instance_are_fine(tmp_path, writer):
    import plotwick

    other = plotwick.EventWriter(str(tmp_path / "other"))
    hook = Hook(lambda w: w.add_scalar("inner", 1.0))
    hook.writer = other
    writer.add_scalar("outer", hook)
    assert read_all(other.filename)[-1]["what"][0]["tag"] == "inner"
    assert read_all(writer.filename)[-1]["what"][0]["tag"] == "outer"

