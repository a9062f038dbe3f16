"""Type stubs for plotwick: log scalars and audio for TensorBoard, and read
TensorBoard event files back with every checksum verified."""

from typing import Any, Dict, Iterator, Literal, Optional, Sequence, SupportsFloat, SupportsIndex, Union, final

__all__ = ["EventReader", "EventWriter"]

# The dict form of one event. "wall_time", "step", "source_metadata" and
# "what" are always present; "kind" and the member's own keys only when the
# event has a member set ("file_version", "graph_def", "level", "message",
# "status", "msg", "checkpoint_path", "tag", "run_metadata", "meta_graph_def").
# "what" lists one dict per summary value: "tag", "node_name" and, for a
# simple value or a value with no member, "value" (float or None).
_Event = Dict[str, Any]

@final
class EventWriter:
    """Appends events to a new event file in `logdir`. Every record has been
    handed to the operating system when a call returns."""

    def __new__(cls, logdir: str, on_error: Literal["raise", "log"] = "raise") -> "EventWriter": ...
    def add_scalar(self, tag: str, scalar_value: Union[SupportsFloat, SupportsIndex], global_step: SupportsIndex = 0) -> None: ...
    def add_audio(
        self,
        tag: str,
        pcm_data: Sequence[Union[SupportsFloat, SupportsIndex]],
        sample_rate: SupportsIndex,
        global_step: SupportsIndex = 0,
    ) -> None: ...
    def flush(self) -> None: ...
    @property
    def logdir(self) -> str: ...
    @property
    def filename(self) -> Optional[str]: ...

@final
class EventReader:
    """Names one event file; each iteration opens it anew and yields its
    events as dicts."""

    def __new__(cls, filename: str) -> "EventReader": ...
    # Returns an EventIter (not a module attribute): an iterator that reads
    # one record per next(), and after StopIteration reads on if the file grew.
    def __iter__(self) -> Iterator[_Event]: ...
