"""Type stubs for plotwick: log scalars and audio for TensorBoard, and read
TensorBoard event files back with every checksum verified."""

from typing import Any, Iterator, List, Literal, Optional, Protocol, Sequence, SupportsFloat, SupportsIndex, Union, final

from typing_extensions import NotRequired, TypedDict

__all__ = ["EventReader", "EventWriter"]

# One summary value: "value" for a simple value (a float) or a value with no
# member (None); images, histograms, audio and tensors have no "value" key.
class _Value(TypedDict):
    tag: str
    node_name: str
    value: NotRequired[Optional[float]]

# The dict form of one event. "wall_time", "step", "source_metadata" and
# "what" are always present; "kind" and the member's own keys only when the
# event has a member set. "what" lists one dict per summary value (empty for
# any other kind).
class _Event(TypedDict):
    wall_time: float
    step: int
    source_metadata: Optional[str]
    kind: NotRequired[
        Literal[
            "file_version",
            "graph_def",
            "summary",
            "log_message",
            "session_log",
            "tagged_run_metadata",
            "meta_graph_def",
        ]
    ]
    file_version: NotRequired[str]
    graph_def: NotRequired[bytes]
    level: NotRequired[int]
    message: NotRequired[str]
    status: NotRequired[int]
    msg: NotRequired[str]
    checkpoint_path: NotRequired[str]
    tag: NotRequired[str]
    run_metadata: NotRequired[List[int]]
    meta_graph_def: NotRequired[bytes]
    what: List[_Value]

_Sample = Union[SupportsFloat, SupportsIndex]

# What add_audio takes besides a sequence: a one-dimensional array of numbers
# (numpy's ndarray, which typing does not count as a Sequence). float32 and
# float64 buffers are copied directly, others element by element.
class _SampleArray(Protocol):
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> Any: ...
    def __iter__(self) -> Iterator[_Sample]: ...

@final
class EventWriter:
    """Appends events to a new event file in `logdir`. Every record has been
    handed to the operating system when a call returns."""

    def __new__(cls, logdir: str, on_error: Literal["raise", "log"] = "raise") -> "EventWriter": ...
    def add_scalar(self, tag: str, scalar_value: _Sample, global_step: SupportsIndex = 0) -> None: ...
    def add_audio(
        self,
        tag: str,
        pcm_data: Union[Sequence[_Sample], _SampleArray],
        sample_rate: SupportsIndex,
        global_step: SupportsIndex = 0,
    ) -> None: ...
    def flush(self) -> None: ...
    @property
    def logdir(self) -> str: ...
    @property
    def filename(self) -> str: ...

@final
class EventReader:
    """Names one event file; each iteration opens it anew and yields its
    events as dicts."""

    def __new__(cls, filename: str) -> "EventReader": ...
    # Returns an EventIter (not a module attribute): an iterator that reads
    # one record per next(), and after StopIteration reads on if the file grew.
    def __iter__(self) -> Iterator[_Event]: ...
