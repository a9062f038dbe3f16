"""SummaryWriter: torch.utils.tensorboard's writer on plotwick's native core.

Every add_* call has handed its event to the operating system when it
returns; nothing is queued. The per-call paths (add_scalar, add_histogram,
add_image(s), add_text, add_audio, add_pr_curve(_raw), add_video) are the
native base class's methods; this module holds the glue that torch writes in
Python: the run directory's name, add_scalars' runs, add_hparams,
add_figure, add_image_with_boxes' labels, close and the context manager;
the methods whose messages _proto encodes (graphs, meshes, custom-scalar
layouts, raw tensors and histograms) or whose files _projector writes
(embeddings), each written through the native _write_event; and torch's
FileWriter, which hands serialized protobuf messages to _write_event too.
"""

from __future__ import annotations

import math
import numbers
import os
import socket
import threading
import time
import warnings
from datetime import datetime
from typing import Any, Dict, List, Optional, SupportsIndex, SupportsInt, Tuple, Type, Union

from plotwick_tb import _graph, _native, _projector, _proto, _segments, _summaries, readers

__all__ = ["FileWriter", "SummaryWriter"]

_PathLike = Union[str, "os.PathLike[str]"]


def _path_text(path: Any, name: str) -> str:
    try:
        text = os.fspath(path)
    except TypeError:
        raise TypeError(f"argument '{name}': expected str or os.PathLike, got '{type(path).__name__}'") from None
    return os.fsdecode(text)


def _hparam_value(value: Any, what: str) -> Union[bool, float, str]:
    """A bool, a number (as float) or a str, as the hparams plugin stores it."""
    if isinstance(value, (bool, str)):
        return value
    if isinstance(value, numbers.Real):
        return float(value)
    if hasattr(value, "item") and callable(value.item):  # a one-element tensor or array
        try:
            return _hparam_value(value.item(), what)
        except (TypeError, ValueError):
            pass
    raise ValueError(f"{what} is {type(value).__name__!r}; expected None, a bool, a number or a str")


def _serialized(message: Any, kind: str, check_kind: bool = True) -> bytes:
    """A protobuf message named `kind` ("Event", "Summary", ...) from torch, TensorBoard or
    tensorboardX (whatever has SerializeToString), or its serialized bytes, as bytes."""
    if isinstance(message, (bytes, bytearray, memoryview)):
        return bytes(message)
    serialize = getattr(message, "SerializeToString", None)
    if serialize is None:
        raise TypeError(f"expected the protobuf message {kind} or its serialized bytes, got '{type(message).__name__}'")
    # Refused as torch refuses it: another message's fields could decode as a wrong event.
    name = getattr(getattr(message, "DESCRIPTOR", None), "name", kind)
    if check_kind and name != kind:
        raise TypeError(f"expected the protobuf message {kind}, got {name}")
    data = serialize()
    if not isinstance(data, bytes):
        raise TypeError(f"{type(message).__name__}.SerializeToString() returned '{type(data).__name__}', not bytes")
    return data


def _default_bins() -> List[float]:
    """torch's default_bins: +-1e-12 growing by 1.1 up to 1e20, and 0 (TensorFlow's histogram buckets)."""
    v = 1e-12
    buckets = []
    while v < 1e20:
        buckets.append(v)
        v *= 1.1
    return [-b for b in reversed(buckets)] + [0] + buckets


def _absolute(log_dir: str) -> str:
    """``log_dir`` as another process finds it whatever its working directory
    (not normalized: ``..`` after a symbolic link is the OS's to resolve)."""
    if readers._is_url(log_dir) or os.path.isabs(log_dir):
        return log_dir
    return os.path.join(os.getcwd(), log_dir)


class FileWriter:
    """torch's FileWriter: writes protobuf messages to an event file in ``log_dir``.

    Messages may come from torch, TensorBoard or tensorboardX (anything with
    ``SerializeToString()``) or be their serialized bytes; no protobuf package
    is imported. Each event is in the operating system when its call returns,
    so ``flush`` has nothing to do, and after ``close`` the next event goes into
    a new event file in the same directory (torch's raises instead). A
    ``SummaryWriter``'s ``file_writer`` writes into that writer's own event file.
    ``on_error`` is SummaryWriter's.

    It pickles as SummaryWriter does: unpickled, it writes into a new event
    file of its own in the same directory, created by its first event. A
    ``SummaryWriter``'s ``file_writer`` is pickled with that writer, so one
    pickled beside it is its unpickled copy's ``file_writer`` again.
    """

    __slots__ = ("_log_dir", "_native")

    def __init__(
        self,
        log_dir: _PathLike,
        max_queue: int = 10,
        flush_secs: int = 120,
        filename_suffix: str = "",
        *,
        on_error: str = "raise",
    ) -> None:
        native = _segments.Writer()
        native._open_at(_path_text(log_dir, "log_dir"), filename_suffix, on_error, flush_secs=flush_secs)
        self._native = native
        self._log_dir = str(log_dir)  # torch's: a str whatever was given

    @classmethod
    def _over(cls, native: _segments.Writer, log_dir: str) -> "FileWriter":
        """The FileWriter of an open native writer's event file."""
        fw = cls.__new__(cls)
        fw._native = native
        fw._log_dir = log_dir
        return fw

    def get_logdir(self) -> str:
        """Return the directory where the event file is written."""
        return self._log_dir

    def add_event(self, event: Any, step: Optional[SupportsInt] = None, walltime: Optional[float] = None) -> None:
        """Add an ``Event``, stamped with ``walltime`` (default: now) and ``step``
        (default: the event's own)."""
        self._native._write_event(_serialized(event, "Event"), step, walltime)

    def add_summary(
        self, summary: Any, global_step: Optional[SupportsInt] = None, walltime: Optional[float] = None
    ) -> None:
        """Add a ``Summary`` as an event of its own at ``global_step`` (default 0)."""
        self._native._write_event(_proto.summary_message_event(_serialized(summary, "Summary")), global_step, walltime)

    def add_graph(self, graph_profile: Any, walltime: Optional[float] = None) -> None:
        """Add a ``(GraphDef, RunMetadata)`` pair: the graph and its step stats (tag "step1"),
        as torch's ``torch.utils.tensorboard._pytorch_graph.graph`` returns them."""
        graph, stepstats = graph_profile[0], graph_profile[1]
        # Any message, as torch takes any: it only serializes them.
        self._native._write_event(_proto.graph_event(_serialized(graph, "GraphDef", False)), None, walltime)
        run_metadata = _serialized(stepstats, "RunMetadata", False)
        self._native._write_event(_proto.tagged_run_metadata_event("step1", run_metadata), None, walltime)

    def add_onnx_graph(self, graph: Any, walltime: Optional[float] = None) -> None:
        """Add a ``GraphDef`` (torch's ``load_onnx_graph`` makes one of an ONNX model)."""
        self._native._write_event(_proto.graph_event(_serialized(graph, "GraphDef", False)), None, walltime)

    def flush(self) -> None:
        """Every event is in the OS when its call returns; at a URL, stores the open segment."""
        self._native.flush()

    def close(self) -> None:
        """Close the event file; a later event goes into a new one in the same directory."""
        self._native._close_file()

    def reopen(self) -> None:
        """Nothing to do: after ``close`` the next event goes into a new event file."""

    def __reduce__(self) -> Tuple[Any, ...]:
        if isinstance(self._native, SummaryWriter):
            return (_file_writer_of, (self._native,))
        log_dir, suffix, on_error = self._native._settings()
        flush_secs, segment_bytes = _segment_settings(self._native)
        return (_reopened_file_writer, (type(self), _absolute(log_dir), suffix, on_error, flush_secs, segment_bytes))


def _file_writer_of(writer: "SummaryWriter") -> FileWriter:
    return writer.file_writer


def _segment_settings(native: _segments.Writer) -> Tuple[float, int]:
    """flush_secs and segment_bytes of a writer at a URL (the defaults for a local one)."""
    store = native._store
    if store is None or store._flush_secs is None:
        return 120, _segments.SEGMENT_BYTES
    return store._flush_secs, store._segment_bytes


def _reopened_file_writer(
    cls: Type[FileWriter], log_dir: str, filename_suffix: str, on_error: str, flush_secs: float, segment_bytes: int
) -> FileWriter:
    """A new FileWriter on ``log_dir`` whose first event creates its file."""
    native = _segments.Writer()
    native._defer_open()
    native._open_at(log_dir, filename_suffix, on_error, flush_secs=flush_secs, segment_bytes=segment_bytes)
    return cls._over(native, log_dir)


class SummaryWriter(_segments.Writer):
    """Writes entries directly to event files in ``log_dir`` for TensorBoard.

    The drop-in for ``torch.utils.tensorboard.SummaryWriter``: the same
    methods, arguments and events, with each event in the operating system
    when its call returns. ``max_queue`` and ``flush_secs`` are accepted and
    have nothing to do. A failed write raises ``OSError`` with its ``errno``
    and the file's name, as torch's writer and Python's files do; with
    ``on_error="log"`` it is reported on standard error instead, as
    ``plotwick.EventWriter`` reports it. One writer may be shared by threads.

    torch's writer surface is here too, for code that reaches past the add_*
    methods: ``file_writer`` and ``_get_file_writer()`` (a ``FileWriter``
    over this writer's own event file), ``all_writers`` (that one and
    add_scalars' runs, keyed by log dir) and ``default_bins``.

    ``log_dir`` may be an fsspec URL (``s3://bucket/run``, ``memory://``,
    ``file://``, ...). Its events collect in memory, in one open segment,
    and are durable once the segment is stored: sealed and stored as a new
    event file (one put, never rewritten) on ``flush()``, ``close()``, every
    ``flush_secs`` seconds, at exit, and when it reaches ``segment_bytes``.
    A store's error follows ``on_error`` ("log": warned once); the segment
    is kept and stored before the next one. ``add_embedding`` needs a local
    log dir.

    Beyond torch, it pickles, so it can be handed to another process
    (``multiprocessing`` under any start method, a ``DataLoader`` worker
    through its dataset). The unpickled copy is a new writer on the same log
    dir (made absolute, so a change of working directory does not move it)
    with the same ``filename_suffix``, ``max_queue``, ``flush_secs``,
    ``on_error`` and ``segment_bytes``; its first event creates an event file
    of its own there (at a URL, segments of its own), as a forked child's
    writer does. Nothing else is carried, so nothing is written twice: not
    the parent's unstored segment, not ``purge_step`` (its events are in the
    first file already), not add_scalars' runs (the copy makes its own files
    for them). A closed writer pickles the same way. Unpickled in the same
    process, or copied with ``copy.copy``, it is a second writer with a file
    of its own. A subclass carries attributes of its own by extending
    ``__getstate__`` and ``__setstate__``.
    """

    default_bins: List[float] = _default_bins()

    def __init__(
        self,
        log_dir: Optional[_PathLike] = None,
        comment: str = "",
        purge_step: Optional[SupportsInt] = None,
        max_queue: int = 10,
        flush_secs: int = 120,
        filename_suffix: str = "",
        *,
        logdir: Optional[_PathLike] = None,
        on_error: str = "raise",
        segment_bytes: int = _segments.SEGMENT_BYTES,
    ) -> None:
        if logdir is not None:
            if log_dir is not None:
                raise TypeError("give log_dir or logdir, not both")
            log_dir = logdir
        if not log_dir:
            current_time = datetime.now().strftime("%b%d_%H-%M-%S")
            log_dir = os.path.join("runs", current_time + "_" + socket.gethostname() + comment)
        if not isinstance(filename_suffix, str):
            raise TypeError(f"argument 'filename_suffix': expected str, got '{type(filename_suffix).__name__}'")
        self.log_dir = log_dir
        self.purge_step = purge_step
        self.max_queue = max_queue
        self.flush_secs = flush_secs
        self.filename_suffix = filename_suffix
        self._dir = _path_text(log_dir, "log_dir")
        self._on_error = on_error
        self._children: Dict[str, FileWriter] = {}  # add_scalars' runs, by log dir
        self._children_lock = threading.Lock()
        self._open_at(self._dir, filename_suffix, on_error, purge_step, flush_secs, segment_bytes)
        self.purge_step = None  # as torch: written into the first file only

    def get_logdir(self) -> Any:
        """Return the directory where event files will be written."""
        return self.log_dir

    @property
    def file_writer(self) -> FileWriter:
        """torch's FileWriter over this writer's own event file."""
        # Made on each use: a FileWriter held here would make a cycle that keeps the file open until a GC pass.
        return FileWriter._over(self, self._dir)

    def _get_file_writer(self) -> FileWriter:
        """Return the FileWriter of this writer's own event file (a new file after close())."""
        return self.file_writer

    @property
    def all_writers(self) -> Dict[str, FileWriter]:
        """The FileWriters of this writer's event files, keyed by log dir: its own and add_scalars' runs."""
        with self._children_lock:
            return {self._dir: self.file_writer, **self._children}

    def add_scalars(
        self,
        main_tag: str,
        tag_scalar_dict: Dict[str, Any],
        global_step: Optional[SupportsInt] = None,
        walltime: Optional[float] = None,
    ) -> None:
        """Add many scalar data to summary: one run per key, named
        ``<log_dir>/<main_tag with "/" as "_">_<key>``, each with tag ``main_tag``."""
        if not isinstance(main_tag, str):
            raise TypeError(f"argument 'main_tag': expected str, got '{type(main_tag).__name__}'")
        if not isinstance(tag_scalar_dict, dict):
            raise TypeError(f"argument 'tag_scalar_dict': expected a dict, got '{type(tag_scalar_dict).__name__}'")
        values: List[Tuple[str, float]] = []
        for key, value in tag_scalar_dict.items():
            if not isinstance(key, str):
                raise TypeError(f"argument 'tag_scalar_dict': keys must be str, got '{type(key).__name__}'")
            values.append((key, _native._to_number(value, "tag_scalar_dict")))
        walltime = time.time() if walltime is None else walltime
        for key, value in values:
            path = self._dir + "/" + main_tag.replace("/", "_") + "_" + key
            with self._children_lock:
                child = self._children.get(path)
                if child is None:
                    child = FileWriter(path, flush_secs=self.flush_secs, filename_suffix=self.filename_suffix,
                                       on_error=self._on_error)
                    self._children[path] = child
            child._native.add_scalar(main_tag, value, global_step, walltime)

    def add_figure(
        self,
        tag: str,
        figure: Any,
        global_step: Optional[SupportsInt] = None,
        close: bool = True,
        walltime: Optional[float] = None,
    ) -> None:
        """Render a matplotlib figure (or a list of them, tiled) into an image and add it."""
        if isinstance(figure, list):
            if not figure:
                raise ValueError("argument 'figure': expected at least one figure, got an empty list")
            import numpy as np

            image = np.stack([_render(f, close) for f in figure])
            self.add_image(tag, image, global_step, walltime, dataformats="NHWC")
        else:
            self.add_image(tag, _render(figure, close), global_step, walltime, dataformats="HWC")

    def add_hparams(
        self,
        hparam_dict: Dict[str, Any],
        metric_dict: Dict[str, Any],
        hparam_domain_discrete: Optional[Dict[str, List[Any]]] = None,
        run_name: Optional[str] = None,
        global_step: Optional[SupportsInt] = None,
    ) -> None:
        """Add a set of hyperparameters and their metrics, compared in TensorBoard's HPARAMS tab.

        As torch, they go into a run named ``str(time.time())`` under log_dir,
        or ``run_name``; ``run_name="."`` writes them into this writer's own
        event file. A bool is written as a bool (torch writes it as 1.0 or 0.0).
        """
        if type(hparam_dict) is not dict:
            raise TypeError(f"argument 'hparam_dict': expected a dict, got '{type(hparam_dict).__name__}'")
        if type(metric_dict) is not dict:
            raise TypeError(f"argument 'metric_dict': expected a dict, got '{type(metric_dict).__name__}'")
        domains = hparam_domain_discrete or {}
        if not isinstance(domains, dict):
            raise TypeError(
                f"argument 'hparam_domain_discrete': expected a dict, got '{type(hparam_domain_discrete).__name__}'"
            )
        for k, v in domains.items():
            if k not in hparam_dict or not isinstance(v, list) or not all(isinstance(d, type(hparam_dict[k])) for d in v):
                raise TypeError(
                    f"argument 'hparam_domain_discrete': hparam_domain_discrete[{k!r}] should be a list of"
                    f" the type of hparam_dict[{k!r}]"
                )
        params: List[Tuple[str, Union[bool, float, str], Optional[List[Union[bool, float, str]]]]] = []
        for k, v in hparam_dict.items():
            if not isinstance(k, str):
                raise TypeError(f"argument 'hparam_dict': keys must be str, got '{type(k).__name__}'")
            if v is None:
                continue
            value = _hparam_value(v, f"argument 'hparam_dict': the value of {k!r}")
            domain = None
            if k in domains:
                domain = [_hparam_value(d, f"argument 'hparam_domain_discrete': a value of {k!r}") for d in domains[k]]
            params.append((k, value, domain))
        metrics: List[Tuple[str, float]] = []
        for k, v in metric_dict.items():
            if not isinstance(k, str):
                raise TypeError(f"argument 'metric_dict': keys must be str, got '{type(k).__name__}'")
            metrics.append((k, _native._to_number(v, "metric_dict")))
        if run_name is not None and not isinstance(run_name, str):
            raise TypeError(f"argument 'run_name': expected str or None, got '{type(run_name).__name__}'")
        if not run_name:
            run_name = str(time.time())
        target: _native.Writer = self
        if run_name != ".":
            target = _segments.Writer()
            target._open_at(os.path.join(self._dir, run_name), "", self._on_error, timed=False)
        try:
            target._write_hparams(params, [k for k, _ in metrics], global_step)
            for tag, number in metrics:
                target.add_scalar(tag, number, global_step)
        finally:
            if target is not self:
                target._close_file()

    def close(self) -> None:
        """Close the event files; a later call opens a new one in the same directory."""
        self._close_file()
        with self._children_lock:
            children, self._children = self._children, {}
        for child in children.values():
            child.close()

    def __enter__(self) -> "SummaryWriter":
        return self

    def __exit__(self, exc_type: Any, exc_val: Any, exc_tb: Any) -> None:
        self.close()

    # ---- pickling: a new writer on the same log dir ----

    def __getstate__(self) -> Dict[str, Any]:
        # Settings only: no file, no segment, no add_scalars runs, no purge_step.
        return {
            "log_dir": _absolute(self._dir),
            "filename_suffix": self.filename_suffix,
            "max_queue": self.max_queue,
            "flush_secs": self.flush_secs,
            "on_error": self._on_error,
            "segment_bytes": _segment_settings(self)[1],
        }

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self._defer_open()  # no empty file from a process that never logs
        SummaryWriter.__init__(
            self,
            state["log_dir"],
            max_queue=state["max_queue"],
            flush_secs=state["flush_secs"],
            filename_suffix=state["filename_suffix"],
            on_error=state["on_error"],
            segment_bytes=state["segment_bytes"],
        )

    def __reduce_ex__(self, protocol: SupportsIndex) -> Union[str, Tuple[Any, ...]]:
        # Protocol 2's reduction (__new__, then __setstate__) for every protocol: 0 and 1 would build the native
        # base apart.
        return super().__reduce_ex__(max(protocol.__index__(), 2))

    # ---- graphs, embeddings, meshes, custom scalars, raw tensors and histograms ----

    def add_graph(
        self, model: Any, input_to_model: Any = None, verbose: bool = False, use_strict_trace: bool = True
    ) -> None:
        """Add the graph of a torch model, traced with torch.jit on ``input_to_model``
        (a tensor or a tuple of them), and the run metadata torch writes with it.

        The GraphDef's nodes (names, ops, inputs, devices, attributes) are
        torch's; no tensorboard or protobuf package is needed. ``verbose``
        prints the traced graph; ``use_strict_trace`` is torch.jit.trace's
        ``strict``.
        """
        graph_def, run_metadata = _graph.torch_graph(model, input_to_model, verbose, use_strict_trace)
        self._write_event(_proto.graph_event(graph_def), None, None)
        self._write_event(_proto.tagged_run_metadata_event("step1", run_metadata), None, None)

    def add_onnx_graph(self, prototxt: Any) -> None:
        """Add the graph of an ONNX model file (needs the onnx package; ImportError naming it otherwise)."""
        self._write_event(_proto.graph_event(_graph.onnx_graph(prototxt)), None, None)

    def add_embedding(
        self,
        mat: Any,
        metadata: Optional[List[Any]] = None,
        label_img: Any = None,
        global_step: Optional[SupportsInt] = None,
        tag: str = "default",
        metadata_header: Optional[List[Any]] = None,
    ) -> None:
        """Add embedding projector data: ``mat`` (N, D), a label per row
        (``metadata``, or rows of columns named by ``metadata_header``) and
        label images (N, C, H, W), as torch's files under
        ``log_dir/<step>/<tag>/`` and an entry in ``log_dir/projector_config.pbtxt``.

        Beyond torch: writers sharing a log_dir, in this process or others,
        each add their entries to projector_config.pbtxt (torch's overwrites
        the others'); an entry for the same tag and step replaces the older
        one. label_img may be a numpy array; uint8 label images are taken as
        0..255 (torch saturates them); sprites whose rows of images are taller
        than the grid is wide are made tall enough (torch fails). Tabs and
        newlines in metadata are replaced with spaces, with a warning; a
        tensor of labels is written as its numbers (torch writes "tensor(3)").
        Mismatched lengths raise AssertionError as torch's; a ragged row of
        metadata raises ValueError. A log dir at a URL raises NotImplementedError: the
        projector's files are kept up to date under a lock only a local file system gives.
        """
        if self._store is not None:
            raise NotImplementedError(f"add_embedding needs a local log dir, not {self._dir!r}: the projector's "
                                      f"config is updated under a lock that only a local file system gives")
        step = 0 if global_step is None else global_step
        if isinstance(step, bool) or not hasattr(step, "__index__"):
            raise TypeError(f"argument 'global_step': expected an int or None, got '{type(step).__name__}'")
        step = step.__index__()
        _summaries.check_tag(tag)
        mat = _summaries.to_numpy(mat, "mat")
        if mat.ndim != 2:
            raise AssertionError(f"argument 'mat': expected a 2-D matrix (a row per data point), got shape {mat.shape}")
        metadata_bytes = None
        if metadata is not None:
            if hasattr(metadata, "detach"):  # a tensor of labels: its numbers, not "tensor(3)" each
                metadata = metadata.detach().cpu().tolist()
            if isinstance(metadata, (str, bytes)) or not hasattr(metadata, "__len__"):
                raise TypeError(f"argument 'metadata': expected a list, got '{type(metadata).__name__}'")
            if mat.shape[0] != len(metadata):
                raise AssertionError(f"argument 'metadata': #labels ({len(metadata)}) should equal #data points ({mat.shape[0]})")
            metadata_bytes = _projector.metadata_tsv(metadata, metadata_header)
        sprite = None
        if label_img is not None:
            label_img = _summaries.to_numpy(label_img, "label_img")
            if label_img.ndim != 4 or mat.shape[0] != label_img.shape[0]:
                raise AssertionError(
                    f"argument 'label_img': expected (N, C, H, W) images, one per data point ({mat.shape[0]}),"
                    f" got shape {label_img.shape}"
                )
        if label_img is None:
            tensors = _native._tensors_tsv(mat)
        else:
            import concurrent.futures  # here: it brings logging, which a plain import need not pay for

            # Both release the interpreter lock: the sprite is built on a second thread meanwhile.
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                building = pool.submit(_native._sprite_png, label_img)
                tensors = _native._tensors_tsv(mat)
                sprite = building.result()

        sub = _projector.subdir(step, tag)
        save_path = os.path.join(self._dir, sub)
        if os.path.isdir(save_path):
            warnings.warn("Embedding dir exists, did you set global_step for add_embedding()?", stacklevel=2)
        elif os.path.exists(save_path):
            raise NotADirectoryError(f"Path: `{save_path}` exists, but is a file. Cannot proceed.")
        else:
            os.makedirs(save_path, exist_ok=True)  # another thread may have made it meanwhile
        if metadata_bytes is not None:
            _projector.write_file(os.path.join(save_path, "metadata.tsv"), metadata_bytes)
        if sprite is not None:
            _projector.write_file(os.path.join(save_path, "sprite.png"), sprite)
        _projector.write_file(os.path.join(save_path, "tensors.tsv"), tensors)
        sprite_dim = None if label_img is None else (label_img.shape[3], label_img.shape[2])
        _projector.add_to_config(
            self._dir, _projector.embedding_entry(tag, step, sub, metadata is not None, sprite_dim)
        )

    def add_mesh(
        self,
        tag: str,
        vertices: Any,
        colors: Any = None,
        faces: Any = None,
        config_dict: Optional[Dict[str, Any]] = None,
        global_step: Optional[SupportsInt] = None,
        walltime: Optional[float] = None,
    ) -> None:
        """Add a mesh or point cloud: vertices (B, N, 3), colors (B, N, 3) and
        faces (B, F, 3) of vertex indices, with a ThreeJS ``config_dict``.

        Beyond torch: colors of another shape than vertices, faces of another
        batch size or indices outside the vertices raise ValueError (torch
        writes a mesh TensorBoard cannot draw).
        """
        values = _summaries.mesh_values(tag, vertices, colors, faces, config_dict)
        self._write_event(_proto.summary_event(values), global_step, walltime)

    def add_custom_scalars(self, layout: Dict[str, Dict[str, List[Any]]]) -> None:
        """Lay out the custom-scalars dashboard: ``{category: {chart title: [kind, tags]}}``,
        kind "Multiline" (any tags) or "Margin" (value, lower and upper tags).
        Each call writes a whole layout, which replaces the earlier ones (as torch)."""
        self._write_event(_proto.summary_event([_summaries.custom_scalars_value(layout)]), None, None)

    def add_custom_scalars_multilinechart(
        self, tags: List[str], category: str = "default", title: str = "untitled"
    ) -> None:
        """A layout of one multiline chart of ``tags`` (add_custom_scalars' shorthand)."""
        self.add_custom_scalars(_summaries.chart_layout(tags, category, title, "Multiline"))

    def add_custom_scalars_marginchart(
        self, tags: List[str], category: str = "default", title: str = "untitled"
    ) -> None:
        """A layout of one margin chart of three ``tags``: value, lower and upper bound."""
        self.add_custom_scalars(_summaries.chart_layout(tags, category, title, "Margin"))

    def add_tensor(
        self, tag: str, tensor: Any, global_step: Optional[SupportsInt] = None, walltime: Optional[float] = None
    ) -> None:
        """Add a tensor as it is (plugin "tensor").

        Beyond torch: float16 and bfloat16 values are written as their 16-bit
        patterns (half_val) and uint8 values into int_val, where TensorBoard
        reads them (torch writes float32 bit patterns, and uint8 into
        uint32_val, which TensorBoard does not read; TensorBoard without
        TensorFlow has no bfloat16 type, TensorFlow's make_ndarray and
        read_tensors read it). numpy arrays are taken too.
        """
        self._write_event(_proto.summary_event([_summaries.tensor_value(tag, tensor)]), global_step, walltime)

    def add_histogram_raw(
        self,
        tag: str,
        min: Any,
        max: Any,
        num: Any,
        sum: Any,
        sum_squares: Any,
        bucket_limits: Any,
        bucket_counts: Any,
        global_step: Optional[SupportsInt] = None,
        walltime: Optional[float] = None,
    ) -> None:
        """Add a histogram from its statistics and buckets (upper limit and count of each)."""
        value = _summaries.histogram_raw_value(tag, min, max, num, sum, sum_squares, bucket_limits, bucket_counts)
        self._write_event(_proto.summary_event([value]), global_step, walltime)
    # ---- images with boxes ----

    def add_image_with_boxes(
        self,
        tag: str,
        img_tensor: Any,
        box_tensor: Any,
        global_step: Optional[SupportsInt] = None,
        walltime: Optional[float] = None,
        rescale: float = 1,
        dataformats: str = "CHW",
        labels: Optional[Union[str, List[str]]] = None,
    ) -> None:
        """Add an image and draw bounding boxes on it: box_tensor is (N, 4), xmin, ymin, xmax, ymax in pixels.

        The same pixels as torch's: red outlines of width 2 as Pillow draws them (natively here, no
        Pillow needed), then the image resized by ``rescale`` as Pillow's LANCZOS resizes it. Labels
        (one str per box; a str for a single box; ignored when their number differs, as torch does) are
        drawn with Pillow and its default font, so they need Pillow: ImportError naming pillow without
        it. Unlike torch's, the height and width fields describe the PNG written, after ``rescale``;
        non-finite box coordinates raise ValueError (torch draws at undefined places).
        """
        draw = None
        if labels is not None:
            if isinstance(labels, str):
                labels = [labels]
            try:
                boxes = len(box_tensor)
            except TypeError:
                what = type(box_tensor).__name__
                raise TypeError(f"argument 'box_tensor': expected (N, 4) boxes, got '{what}'") from None
            if len(labels) == boxes:
                draw = _label_drawer(list(labels))
        self._write_boxed_image(tag, img_tensor, box_tensor, global_step, walltime, rescale, dataformats, draw)


def _label_drawer(labels: List[str]) -> Any:
    """Draws each box and its label with Pillow, as torch's _draw_single_box does."""
    try:
        from PIL import Image, ImageDraw, ImageFont
    except ImportError:
        raise ImportError("add_image_with_boxes draws labels with Pillow: pip install pillow") from None

    def draw(pixels: bytes, height: int, width: int, channels: int, boxes: List[Tuple[float, ...]]) -> bytes:
        mode = {2: "LA", 3: "RGB", 4: "RGBA"}[channels]
        image = Image.frombytes(mode, (width, height), pixels)
        font = ImageFont.load_default()
        canvas = ImageDraw.Draw(image)
        for (left, top, right, bottom), text in zip(boxes, labels):
            canvas.line([(left, top), (left, bottom), (right, bottom), (right, top), (left, top)], width=2, fill="Red")
            if text:
                _left, _top, _right, _bottom = font.getbbox(text)
                text_width, text_height = _right - _left, _bottom - _top
                margin = math.ceil(0.05 * text_height)
                canvas.rectangle([(left, bottom - text_height - 2 * margin), (left + text_width, bottom)], fill="Red")
                canvas.text((left + margin, bottom - text_height - margin), text, fill="black", font=font)
        return image.tobytes()

    return draw


def _render(figure: Any, close: bool) -> Any:
    """The figure drawn by Agg, as an H x W x 3 uint8 array (alpha dropped)."""
    import matplotlib.backends.backend_agg as plt_backend_agg
    import matplotlib.pyplot as plt
    import numpy as np

    canvas: Any = plt_backend_agg.FigureCanvasAgg(figure)
    canvas.draw()
    image = np.asarray(canvas.buffer_rgba())[:, :, :3]
    if close:
        plt.close(figure)
    return image
