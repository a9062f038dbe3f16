from typing import Any, Callable, Dict, List, Literal, Optional, SupportsInt, Tuple, Union, final, overload

from typing_extensions import disjoint_base

_HParam = Union[bool, float, str]

@disjoint_base
class Writer:
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    def _open(
        self,
        logdir: str,
        filename_suffix: str,
        on_error: str,
        purge_step: Optional[SupportsInt] = None,
        segment_bytes: Optional[int] = None,
    ) -> None: ...
    # A log dir at a URL: the open segment (a whole event file) if it holds an event; None otherwise.
    def _take_segment(self) -> Optional[bytes]: ...
    def add_scalar(
        self,
        tag: str,
        scalar_value: Any,
        global_step: Optional[SupportsInt] = None,
        walltime: Optional[float] = None,
        new_style: bool = False,
        double_precision: bool = False,
    ) -> None: ...
    def add_histogram(
        self,
        tag: str,
        values: Any,
        global_step: Optional[SupportsInt] = None,
        bins: Any = "tensorflow",
        walltime: Optional[float] = None,
        max_bins: Optional[int] = None,
    ) -> None: ...
    def add_image(
        self,
        tag: str,
        img_tensor: Any,
        global_step: Optional[SupportsInt] = None,
        walltime: Optional[float] = None,
        dataformats: str = "CHW",
    ) -> None: ...
    def add_images(
        self,
        tag: str,
        img_tensor: Any,
        global_step: Optional[SupportsInt] = None,
        walltime: Optional[float] = None,
        dataformats: str = "NCHW",
    ) -> None: ...
    def add_text(
        self, tag: str, text_string: str, global_step: Optional[SupportsInt] = None, walltime: Optional[float] = None
    ) -> None: ...
    def add_audio(
        self,
        tag: str,
        snd_tensor: Any,
        global_step: Optional[SupportsInt] = None,
        sample_rate: int = 44100,
        walltime: Optional[float] = None,
    ) -> None: ...
    def add_pr_curve(
        self,
        tag: str,
        labels: Any,
        predictions: Any,
        global_step: Optional[SupportsInt] = None,
        num_thresholds: int = 127,
        weights: Any = None,
        walltime: Optional[float] = None,
    ) -> None: ...
    def add_pr_curve_raw(
        self,
        tag: str,
        true_positive_counts: Any,
        false_positive_counts: Any,
        true_negative_counts: Any,
        false_negative_counts: Any,
        precision: Any,
        recall: Any,
        global_step: Optional[SupportsInt] = None,
        num_thresholds: int = 127,
        weights: Any = None,
        walltime: Optional[float] = None,
    ) -> None: ...
    def add_video(
        self,
        tag: str,
        vid_tensor: Any,
        global_step: Optional[SupportsInt] = None,
        fps: float = 4,
        walltime: Optional[float] = None,
    ) -> None: ...
    def _write_boxed_image(
        self,
        tag: str,
        img_tensor: Any,
        box_tensor: Any,
        global_step: Optional[SupportsInt],
        walltime: Optional[float],
        rescale: float,
        dataformats: str,
        draw: Optional[Callable[[bytes, int, int, int, List[Tuple[float, float, float, float]]], Any]],
    ) -> None: ...
    def _write_hparams(
        self,
        params: List[Tuple[str, _HParam, Optional[List[_HParam]]]],
        metric_tags: List[str],
        global_step: Optional[SupportsInt],
    ) -> None: ...
    # An encoded Event, written stamped with global_step (None: the event's
    # own step) and walltime (None: now).
    def _write_event(self, event: bytes, global_step: Optional[SupportsInt], walltime: Optional[float]) -> None: ...
    def flush(self) -> None: ...
    def _close_file(self) -> None: ...
    def _defer_open(self) -> None: ...
    def _settings(self) -> Tuple[str, str, str]: ...
    @property
    def _file_path(self) -> Optional[str]: ...

def _to_number(value: Any, name: str, /) -> float: ...

# add_embedding's files: tensors.tsv of a 2-D array, the sprite PNG of (N, C, H, W) label images.
def _tensors_tsv(mat: Any, /) -> bytes: ...
def _sprite_png(label_img: Any, /) -> bytes: ...

# The column readers (readers.py turns the result into DataFrames).
# The kinds read_columns reads, each with the plugin whose tags it reads
# (None: every tag).
COLUMN_KINDS: Dict[str, Optional[str]]
# TensorFlow's DataType values, each with numpy's name for its elements.
DATA_TYPES: Dict[int, str]

@final
class Column:
    """A column of a read_columns() result, read through the buffer protocol."""

# The files under root whose names hold needle: (path relative to root, path) pairs, unsorted.
@overload
def find_files(root: str, needle: str, threads: int, with_dirs: Literal[False] = ...) -> List[Tuple[str, str]]: ...
@overload
def find_files(
    root: str, needle: str, threads: int, with_dirs: Literal[True]
) -> Tuple[List[Tuple[str, str]], List[str]]: ...
def read_columns(
    kind: str,
    files: List[Tuple[int, Any]],
    threads: int,
    purge: bool,
    stop_at_damage: bool,
    legacy_forms: bool = ...,
    legacy_purge: bool = ...,
) -> Dict[str, Any]: ...

# The follower's reader: files are (run, source, offset) triples, known holds
# (run, tag, plugin) triples learned by earlier reads; never purges.
def read_columns_at(
    kind: str,
    files: List[Tuple[int, Any, int]],
    threads: int,
    stop_at_damage: bool,
    known: List[Tuple[int, str, str]],
) -> Dict[str, Any]: ...

# What PNG's deflate runs on: "libdeflate", or "zlib module" in a build without it.
_deflate: str

# An 8-bit PNG's (height, width, channels, pixels); ValueError for other forms.
def decode_png(data: Union[bytes, bytearray, memoryview], /) -> Tuple[int, int, int, bytes]: ...

# The hparams plugin's content: "version" and the one member set
# ("experiment", "session_start_info" or "session_end_info") as a dict.
def decode_hparams_plugin_data(data: Union[bytes, bytearray, memoryview], /) -> Dict[str, Any]: ...
