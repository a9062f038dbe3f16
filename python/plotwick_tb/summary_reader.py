"""tbparse's SummaryReader, read by plotwick's columnar core.

A drop-in for tbparse 0.0.9: the same constructor, properties and methods,
and the same DataFrames (columns, their order and dtypes, row order, pivot's
merging), read natively instead of through TensorBoard's EventAccumulator.
"""

from __future__ import annotations

import os
from typing import Any, Dict, List, Optional, Union

from plotwick_tb import _native, readers

__all__ = ["SummaryReader"]

SCALARS, TENSORS, HISTOGRAMS, IMAGES, AUDIO, HPARAMS, TEXT = (
    "scalars", "tensors", "histograms", "images", "audio", "hparams", "text")
ALL_EVENT_TYPES = {SCALARS, TENSORS, HISTOGRAMS, IMAGES, AUDIO, HPARAMS, TEXT}
ALL_EXTRA_COLUMNS = {"dir_name", "file_name", "wall_time", "min", "max", "num", "sum", "sum_squares", "width",
                     "height", "content_type", "length_frames", "sample_rate"}
_RAW_EVENT_TYPES = {None, IMAGES, AUDIO, HISTOGRAMS, SCALARS, TENSORS, "graph", "meta_graph", "run_metadata",
                    HPARAMS, TEXT}
_TEXT_SUFFIX = "/text_summary"  # torch and tensorboardX name text tags so
_SESSION_START_INFO = "_hparams_/session_start_info"


class _Files:
    """The event files below a reader, in tbparse's order (names sorted directory by directory)."""

    def __init__(self, paths: List[str], dir_names: List[str]):
        self.paths = paths
        self.dir_names = dir_names  # relative to the reader's log_path ("" for its own files)
        self.file_names = [os.path.basename(p) for p in paths]


class _Meta:
    """What the rows of a frame refer to: their kind, and the names behind the tag and file codes.

    Never changed once made, so the copies pandas makes of a frame's attrs share it.
    """

    def __init__(self, kind: str, tags: List[str], files: _Files):
        self.kind = kind
        self.tags = tags
        self.dir_names = files.dir_names
        self.file_names = files.file_names

    def __deepcopy__(self, memo) -> "_Meta":
        return self


class SummaryReader:
    """Reads every event file below a directory, or one event file, into tbparse's DataFrames.

    A drop-in for tbparse 0.0.9's SummaryReader: the same arguments,
    properties, methods and exceptions, and DataFrames equal to tbparse's
    (columns and their order, dtypes, row order, pivot's merging of several
    values at one step into a list). Files are read by the native core in
    one pass, not one EventAccumulator per file.

    Beyond tbparse, which needs TensorFlow for them: images (uint8 [height,
    width, channels]; 8-bit PNGs decoded natively, with libdeflate
    inflating (Python's zlib module in a build without it), other forms by
    Pillow) and audio (the WAV's 16-bit
    samples / 32768 as float32 [frames, channels], as TensorFlow's
    decode_wav scales them), in the layout tbparse documents.

    Deliberate differences from tbparse 0.0.9, where it loses data or is
    not deterministic:

    - pivot sorts rows with a stable sort, so values merged into a list at
      one step keep the order they were written in (tbparse sorts by step
      alone with an unstable sort: an order that depends on the CPU);
    - pivot keeps real NaN values when it merges values into a list
      (tbparse drops them);
    - hparams tags come in the order the file stores them (tbparse's order
      changes from one interpreter to the next);
    - a damaged record is skipped with one DamagedFileWarning for the file,
      and every intact record after it is read (tbparse stops reading the
      file at its first damaged record);
    - integer, bool and complex tensors are read (tbparse raises on them
      with tensorboard 2.22), and a text tensor of several strings gives a
      row per string (tbparse raises);
    - files are read when a frame is asked for, not when the reader is made.

    Restarts are purged file by file as tbparse's accumulator purges them
    (TensorBoard's legacy EventAccumulator): in a file of version 2 every
    SessionLog START drops what came before it at its step or later, the
    file's first START too; in a file without a version a step that goes
    back drops its tags' later steps. So a job restarted from a checkpoint
    whose file's first START follows its first steps loses those steps, as
    in tbparse. plotwick_tb's read_* functions and follow use TensorBoard's
    current rule instead, which takes a file's first START for the start of
    the session and purges nothing there.

    raw_tags, raw_events, get_raw_tags and get_raw_events are tbparse's
    view of a single event file through TensorBoard's own EventAccumulator
    (its tags, and its ScalarEvent, TensorEvent, ... objects): they need
    the tensorboard package, and raise ValueError for a directory, as
    tbparse does.

    Kept from tbparse although it is wrong: the hparams frame holds no
    metrics (read_hparams gives them with each session), scalars are only
    simple_value summaries (TensorFlow 2's scalars are in .tensors), and an
    empty result is a DataFrame without columns.
    """

    def __init__(self, log_path: str, *, pivot: bool = False, extra_columns: Optional[set] = None,
                 event_types: Optional[set] = None):
        self._log_path = log_path
        self._extra_columns = (extra_columns or set()).copy()
        if not isinstance(self._extra_columns, set):
            raise ValueError(f"`columns` should be a {set} instead of {type(self._extra_columns)}")
        diff = self._extra_columns - ALL_EXTRA_COLUMNS
        if diff:
            raise KeyError(f"Invalid columns entries: {diff}")
        self._pivot = pivot
        self._event_types = (event_types or ALL_EVENT_TYPES).copy()
        if not isinstance(self._event_types, set):
            raise ValueError(f"`event_types` should be a {set} instead of {type(self._event_types)}")
        diff = self._event_types - ALL_EVENT_TYPES
        if diff:
            raise KeyError(f"Invalid event types: {diff}")
        if not os.path.exists(log_path):
            raise ValueError(f"File or directory not found: {log_path}")
        self._children: Dict[str, SummaryReader] = {}
        if os.path.isdir(log_path):
            for name in sorted(os.listdir(log_path)):
                self._children[name] = SummaryReader(os.path.join(log_path, name), pivot=pivot,
                                                     extra_columns=self._extra_columns,
                                                     event_types=self._event_types)

    # ---- tbparse's surface ----

    @property
    def log_path(self) -> str:
        """The directory or event file read."""
        return self._log_path

    @property
    def children(self) -> Dict[str, "SummaryReader"]:
        """{name: SummaryReader} of each entry of the directory (empty for a file)."""
        return self._children.copy()

    def __getitem__(self, child_idx) -> "SummaryReader":
        return self.children[child_idx]

    def __repr__(self) -> str:
        return f"SummaryReader(log_path='{self.log_path}')"

    @property
    def tags(self) -> Dict[str, List[str]]:
        """{event type: [tags]}."""
        return self.get_tags()  # type: ignore[return-value]

    def get_tags(self, event_type: Optional[str] = None) -> Union[List[str], Dict[str, List[str]]]:
        """The tags of one event type, or {event type: [tags]} for every type (None).

        Tags in order of their first event, file after file; hparams tags in
        the order each file stores them.
        """
        if event_type not in {None} | ALL_EVENT_TYPES:
            raise ValueError(f"Unknown event_type: {event_type}")
        types = [event_type] if event_type is not None else [IMAGES, AUDIO, HISTOGRAMS, SCALARS, TENSORS,
                                                              HPARAMS, TEXT]
        out = {}
        for t in types:
            out[t] = self._tags(t) if t in self._event_types else []
        return out[event_type] if event_type is not None else out

    def get_events(self, event_type: str):
        """A DataFrame of every `event_type` event below log_path."""
        import pandas as pd

        if event_type not in ALL_EVENT_TYPES:
            raise ValueError(f"Unknown event_type: {event_type}")
        if event_type not in self._event_types:
            raise ValueError(f"event_type is ignored by user: {event_type}")
        long = self._long(event_type)
        if long is None or len(long) == 0:
            return pd.DataFrame()
        return _pivot(long, self._extra_columns) if self._pivot else _sorted_long(long, self._extra_columns)

    @property
    def scalars(self):
        """Scalars (simple_value summaries): step, tag, value, and the extra columns asked for."""
        return self.get_events(SCALARS)

    @property
    def tensors(self):
        """Tensor summaries other than text and hparams: step, tag, value (a number for a 0-d tensor, else an array)."""
        return self.get_events(TENSORS)

    @property
    def histograms(self):
        """Histograms: step, tag, counts, limits (float64 arrays), and the extra columns asked for."""
        return self.get_events(HISTOGRAMS)

    @property
    def images(self):
        """Images: step, tag, value (the pixels, uint8 [height, width, channels])."""
        return self.get_events(IMAGES)

    @property
    def audio(self):
        """Audio: step, tag, value (float32 [frames, channels], samples scaled to -1.0 .. 1.0)."""
        return self.get_events(AUDIO)

    @property
    def hparams(self):
        """Hyperparameters of each session: tag, value (no step, no metrics: see read_hparams)."""
        return self.get_events(HPARAMS)

    @property
    def text(self):
        """Text: step, tag, value (str)."""
        return self.get_events(TEXT)

    # ---- TensorBoard's EventAccumulator's view of one event file ----

    @property
    def raw_tags(self) -> Dict[str, Any]:
        """{event type: tags} of the event file as TensorBoard's EventAccumulator lists them (ValueError for a directory)."""
        return self.get_raw_tags()  # type: ignore[return-value]

    def get_raw_tags(self, event_type: Optional[str] = None, event_acc: Any = None) -> Union[List[str], Dict[str, Any]]:
        """The EventAccumulator's tags of one raw event type, or {event type: tags} for all (None).

        event_type: None, "images", "audio", "histograms", "scalars", "tensors",
        "graph", "meta_graph", "run_metadata", "hparams" or "text" (else
        ValueError). event_acc: an EventAccumulator already loaded from this
        file, or None to load one.
        """
        if event_type not in _RAW_EVENT_TYPES:
            raise ValueError(f"Unknown event_type: {event_type}")
        acc = self._accumulator(event_acc)
        tags = acc.Tags()
        for plugin in (HPARAMS, TEXT):
            try:
                tags[plugin] = list(acc.PluginTagToContent(plugin).keys())
            except KeyError:  # no tag of that plugin
                tags[plugin] = []
        return tags if event_type is None else tags[event_type]

    @property
    def raw_events(self) -> Dict[str, Dict[str, List[Any]]]:
        """{event type: {tag: [events]}} of the event file, the EventAccumulator's objects (ValueError for a directory)."""
        return self.get_raw_events()  # type: ignore[return-value]

    def get_raw_events(self, event_type: Optional[str] = None, tag: Optional[str] = None,
                       event_acc: Any = None) -> Union[List[Any], Dict[str, Any]]:
        """The EventAccumulator's events of one tag, of every tag of one event type ({tag: [events]}), or of every type.

        An unknown event_type raises KeyError, as does a tag the file lacks;
        a tag without an event_type raises ValueError.
        """
        acc = self._accumulator(event_acc)
        if event_type is None:
            if tag is not None:
                raise ValueError("tag shouldn't be set if event_type is None")
            return {t: self.get_raw_events(t, None, acc) for t in (IMAGES, AUDIO, HISTOGRAMS, SCALARS, TENSORS,
                                                                      HPARAMS, TEXT)}
        events = {SCALARS: acc.Scalars, TENSORS: acc.Tensors, HISTOGRAMS: acc.Histograms, IMAGES: acc.Images,
                  AUDIO: acc.Audio, HPARAMS: lambda t: acc.PluginTagToContent(HPARAMS)[t],
                  TEXT: acc.Tensors}[event_type]
        if tag is not None:
            return events(tag)
        return {t: events(t) for t in self.get_raw_tags(event_type, acc)}

    def _accumulator(self, event_acc: Any) -> Any:
        """event_acc, or an EventAccumulator that has loaded everything of the event file."""
        if os.path.isdir(self._log_path):
            raise ValueError(f"Not an event file: {self._log_path}")
        if event_acc is not None:
            return event_acc
        try:
            from tensorboard.backend.event_processing.event_accumulator import (
                STORE_EVERYTHING_SIZE_GUIDANCE, EventAccumulator)
        except ImportError as e:
            raise ImportError("raw_tags and raw_events are TensorBoard's EventAccumulator's view: "
                              "they need the tensorboard package") from e
        acc = EventAccumulator(self._log_path, STORE_EVERYTHING_SIZE_GUIDANCE)
        acc.Reload()
        return acc

    @staticmethod
    def tensor_to_histogram(tensor) -> Dict[str, Any]:
        """A [k, 3] histogram tensor (left edge, right edge, count) as a histogram dict."""
        import numpy as np

        limits = [tensor[0][0]] + [x[1] for x in tensor]
        counts = [0] + [x[2] for x in tensor]
        return {"limits": np.array(limits), "counts": np.array(counts), "min": limits[0], "max": limits[-1],
                "num": np.sum(counts), "sum": np.nan, "sum_squares": np.nan}

    @staticmethod
    def buckets_to_histogram_dict(lst) -> Dict[str, Any]:
        """tensor_to_histogram's older name."""
        return SummaryReader.tensor_to_histogram(lst)

    @staticmethod
    def tensor_to_image(tensor) -> Dict[str, Any]:
        """A [width, height, encoded image, ...] string tensor as an image dict."""
        import numpy as np

        image = np.stack([_pixels(bytes(x)) for x in tensor[2:]], axis=0)
        if image.shape[0] == 1:
            image = image.squeeze(axis=0)
        return {"image": image, "width": int(tensor[0]), "height": int(tensor[1])}

    @staticmethod
    def tensor_to_audio(tensor) -> Dict[str, Any]:
        """A [k, 2] string tensor of (WAV clip, label) pairs as an audio dict."""
        import numpy as np

        clips = [_wav(bytes(x)) for x in tensor[:, 0]]
        audio = np.stack([samples for samples, _rate in clips], axis=0)
        sample_rate = np.stack([np.int32(rate) for _samples, rate in clips], axis=0)
        length = audio.shape[1]
        if audio.shape[0] == 1:
            audio = audio.squeeze(axis=0)
            sample_rate = sample_rate.squeeze(axis=0)
        return {"audio": audio, "content_type": "audio/wav", "length_frames": length, "sample_rate": sample_rate}

    @staticmethod
    def histogram_to_cdf(counts, limits, x):
        """The cumulative share of the values at each of the increasing points x, interpolated
        linearly within buckets (counts[0] must be 0; limits are the buckets' right edges, limits[0]
        the first bucket's left edge)."""
        import numpy as np

        counts, limits, x = np.array(counts), np.array(limits), np.array(x)
        if len(counts) != len(limits) or not np.all(np.diff(x) > 0):
            raise ValueError("counts and limits must have the same length, and x must increase")
        cumsum = np.cumsum(counts)
        y = []
        i = 0
        while i < len(x) and x[i] <= limits[0]:
            y.append(0)
            i += 1
        b = 0
        while i < len(x) and b + 1 < len(limits):
            if limits[b + 1] < x[i]:
                b += 1
                continue
            lower, upper = limits[b], limits[b + 1]
            y.append((cumsum[b] * (upper - x[i]) + cumsum[b + 1] * (x[i] - lower)) / (upper - lower))
            i += 1
        y.extend([np.sum(counts)] * (len(x) - i))
        return np.array(y) / np.sum(counts)

    @staticmethod
    def histogram_to_pdf(counts, limits, x):
        """(centres, densities) between the points x: the slopes of histogram_to_cdf."""
        y = SummaryReader.histogram_to_cdf(counts, limits, x)
        return (x[1:] + x[:-1]) / 2, (y[1:] - y[:-1]) / (x[1:] - x[:-1])

    @staticmethod
    def histogram_to_bins(counts, limits, lower_bound=None, upper_bound=None, n_bins: int = 30):
        """(centres, counts) of n_bins equal bins between the bounds, each bucket's count shared among
        the bins it overlaps, as TensorBoard's histogram dashboard bins them."""
        if len(counts) != len(limits) or counts[0] != 0:
            raise ValueError("counts and limits must have the same length, and counts[0] must be 0")
        if lower_bound is None or upper_bound is None:
            lower_bound = upper_bound = 0
        if upper_bound == lower_bound:  # a range of width 0 is widened to be seen
            upper_bound = lower_bound * 1.1 + 1
            lower_bound = lower_bound / 1.1 - 1
        width = (upper_bound - lower_bound) / n_bins
        bucket = 1
        centres, bins = [], []
        for i in range(n_bins):
            left = lower_bound + i * width
            right = left + width
            total = 0
            while bucket < len(counts):
                b_right = min(upper_bound, limits[bucket])
                b_left = max(lower_bound, limits[bucket - 1])
                if b_right - b_left > 0:
                    overlap = min(b_right, right) - max(b_left, left)
                    total += (overlap / (b_right - b_left)) * counts[bucket] if overlap > 0 else 0
                else:
                    last = right >= upper_bound
                    inside = left <= b_left and (b_right <= right if last else b_right < right)
                    total += counts[bucket] if inside else 0
                if b_right > right:
                    break
                bucket += 1
            centres.append(left + width / 2)
            bins.append(total)
        return centres, bins

    # ---- reading ----

    def _files(self) -> _Files:
        paths: List[str] = []
        dirs: List[str] = []

        def walk(reader: "SummaryReader", rel: str) -> None:
            if not reader._children:
                if os.path.isfile(reader._log_path) and "tfevents" in os.path.basename(reader._log_path):
                    paths.append(reader._log_path)
                    dirs.append(rel)
                return
            for name, child in reader._children.items():
                walk(child, (f"{rel}/{name}" if rel else name) if os.path.isdir(child._log_path) else rel)

        walk(self, "")
        return _Files(paths, dirs)

    def _read(self, kind: str, files: _Files, legacy: bool):
        # Each file is a run of its own: plugins and purges per file, as tbparse's accumulators have them.
        inputs = [(i, p) for i, p in enumerate(files.paths)]
        return _native.read_columns(kind, inputs, os.cpu_count() or 1, True, False, legacy, legacy_purge=True)

    def _long(self, event_type: str):
        """The rows of every file, in file order and, within a file, tag by tag (the order tbparse stacks them)."""
        import numpy as np
        import pandas as pd

        files = self._files()
        if not files.paths:
            return None
        if event_type == HPARAMS:
            return self._hparams_long(files)
        kind = {SCALARS: "scalars", TENSORS: "tensors", HISTOGRAMS: "histograms", IMAGES: "images", AUDIO: "audio",
                TEXT: "text"}[event_type]
        res = self._read(kind, files, legacy=event_type in (SCALARS, HISTOGRAMS, IMAGES, AUDIO))
        run_names = [str(i) for i in range(len(files.paths))]
        c = readers._columns(res, [readers.EventFile(str(i), p, p, None) for i, p in enumerate(files.paths)],
                             run_names, None, "warn", stacklevel=4)
        file_code = np.asarray(res["run"])
        file_index = np.asarray(res["runs"], dtype=np.int64)[file_code] if len(file_code) else file_code.astype(
            np.int64)
        tag_code = np.asarray(res["tag"])
        keep = None
        if event_type == TENSORS:
            # tbparse leaves out the tags of the text and hparams plugins.
            hidden = {(r, t) for r, t, p in res["plugins"] if p in (TEXT, HPARAMS)}
            if hidden:
                pairs = np.asarray(sorted(hidden), dtype=np.int64)
                combined = file_code.astype(np.int64) * (1 << 32) + tag_code
                keep = ~np.isin(combined, pairs[:, 0] * (1 << 32) + pairs[:, 1])
        frame = _KIND_VALUES[event_type](c)
        tags = list(c.tags)
        if event_type == TEXT:
            tags = [t[: -len(_TEXT_SUFFIX)] if t.endswith(_TEXT_SUFFIX) else t for t in tags]
        cols: Dict[str, Any] = {
            "_file": file_index,
            "_tag": tag_code.astype(np.int64),
            "step": np.frombuffer(res["step"], dtype=np.int64),
        }
        cols.update(frame)
        cols["wall_time"] = np.frombuffer(res["wall_time"], dtype=np.float64)
        long = pd.DataFrame(cols, copy=False)
        if keep is not None:
            long = long[keep]
        # Within a file tbparse stacks tag after tag, in order of each tag's first event there.
        first = long.groupby(["_file", "_tag"], sort=False).ngroup()
        long = long.iloc[np.argsort(first.to_numpy(), kind="stable")]
        long.attrs["meta"] = _Meta(event_type, tags, files)
        return long.reset_index(drop=True)

    def _hparams_long(self, files: _Files):
        import numpy as np
        import pandas as pd

        res = self._read("plugin_data", files, legacy=False)
        items = readers._items(res, 2)
        runs = [res["runs"][r] for r in np.asarray(res["run"]).tolist()]
        tags = np.asarray(res["tag"]).tolist()
        first = {}
        for f, t, (plugin, content) in zip(runs, tags, items):
            first.setdefault((f, res["tags"][t]), (plugin, content))
        rows_file, rows_tag, rows_value = [], [], []
        tag_names: List[str] = []
        for f in range(len(files.paths)):
            plugin, content = first.get((f, _SESSION_START_INFO), (b"", b""))
            if plugin != b"hparams":
                continue
            start = _native.decode_hparams_plugin_data(content).get("session_start_info") or {}
            for name, value in start.get("hparams", {}).items():
                rows_file.append(f)
                rows_tag.append(name)
                rows_value.append(value)
        for t in rows_tag:
            if t not in tag_names:
                tag_names.append(t)
        code = {t: i for i, t in enumerate(tag_names)}
        long = pd.DataFrame({"_file": np.asarray(rows_file, dtype=np.int64),
                             "_tag": np.asarray([code[t] for t in rows_tag], dtype=np.int64),
                             "value": pd.Series(rows_value, dtype=object).infer_objects()})
        long.attrs["meta"] = _Meta(HPARAMS, tag_names, files)
        return long

    def _tags(self, event_type: str) -> List[str]:
        long = self._long(event_type)
        if long is None or len(long) == 0:
            return []
        names = long.attrs["meta"].tags
        return list(dict.fromkeys(names[t] for t in long["_tag"].unique().tolist()))


# ---- the values of each kind, as tbparse names and orders its columns ----


def _scalar_values(c) -> Dict[str, Any]:
    (value,) = readers._nums(c.res)
    return {"value": value}


def _tensor_values(c) -> Dict[str, Any]:
    df = readers._tensor_frame(c)
    values = [v.item() if v.shape == () else v for v in df["value"]]
    return {"value": _objects(values)}


def _histogram_values(c) -> Dict[str, Any]:
    df = readers._histogram_frame(c)
    return {"counts": _objects(list(df["counts"])), "limits": _objects(list(df["limits"])), "max": df["max"].to_numpy(),
            "min": df["min"].to_numpy(), "num": df["num"].to_numpy(), "sum": df["sum"].to_numpy(),
            "sum_squares": df["sum_squares"].to_numpy()}


def _image_values(c) -> Dict[str, Any]:
    df = readers._image_frame(c)
    return {"value": _objects([_pixels(data) for data in df["image"]]), "height": df["height"].to_numpy(),
            "width": df["width"].to_numpy()}


def _pixels(data: bytes):
    """An encoded image's pixels, uint8 [height, width, channels], as TensorFlow's decode_image gives them.

    8-bit PNGs (what the writers make) are decoded natively; Pillow decodes
    any other form (palette, 16-bit or interlaced PNG, JPEG, GIF, ...).
    """
    import io

    import numpy as np

    try:
        height, width, channels, pixels = _native.decode_png(data)
        return np.frombuffer(pixels, dtype=np.uint8).reshape(height, width, channels)
    except ValueError:
        from PIL import Image

        a = np.asarray(Image.open(io.BytesIO(data)))
        return a[:, :, None] if a.ndim == 2 else a  # a channel axis for grey images too


def _audio_values(c) -> Dict[str, Any]:
    df = readers._audio_frame(c)
    return {"value": _objects([_wav(a)[0] for a in df["audio"]]),
            "content_type": df["content_type"].astype("str").to_numpy(),
            "length_frames": df["length_frames"].to_numpy().astype("int64"),
            "sample_rate": df["sample_rate"].to_numpy()}


def _text_values(c) -> Dict[str, Any]:
    df = readers._text_frame(c)
    return {"value": df["text"].astype("str").to_numpy()}


_KIND_VALUES = {SCALARS: _scalar_values, TENSORS: _tensor_values, HISTOGRAMS: _histogram_values,
                IMAGES: _image_values, AUDIO: _audio_values, TEXT: _text_values}

# Extra columns of each kind, in tbparse's order; counts and limits always.
_KIND_EXTRAS = {HISTOGRAMS: ["counts", "limits", "max", "min", "num", "sum", "sum_squares"],
                IMAGES: ["height", "width"], AUDIO: ["content_type", "length_frames", "sample_rate"]}
_ALWAYS = {"counts", "limits"}


def _objects(values: list):
    """An object array holding each value as it is (arrays stay elements, never a 2-d array)."""
    import numpy as np

    out = np.empty(len(values), dtype=object)
    for i, v in enumerate(values):
        out[i] = v
    return out


def _wav(data: bytes):
    """A PCM WAV's samples as float32 [frames, channels] (as TensorFlow's decode_wav gives them) and its rate."""
    import struct

    import numpy as np

    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("audio is not a WAV file")
    pos, channels, rate, bits, samples = 12, 1, 0, 16, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            _fmt, channels, rate, _byte_rate, _align, bits = struct.unpack_from("<HHIIHH", body)
        elif cid == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    if samples is None or bits != 16:
        raise ValueError("audio is not 16-bit PCM WAV")
    pcm = np.frombuffer(samples[: len(samples) // (2 * channels) * 2 * channels], dtype="<i2")
    return (pcm.astype(np.float32) / np.float32(32768.0)).reshape(-1, channels), rate


# ---- tbparse's frames from the rows ----


def _value_columns(long) -> List[str]:
    kind = long.attrs["meta"].kind
    extras = [c for c in _KIND_EXTRAS.get(kind, []) if c in long.columns]
    return extras if kind == HISTOGRAMS else ["value", *extras]


def _with_names(long, extra: set):
    """The long rows with tbparse's columns: step, tag, values, then wall_time, dir_name, file_name."""
    import numpy as np
    import pandas as pd

    kind = long.attrs["meta"].kind
    cols: Dict[str, Any] = {}
    if kind != HPARAMS:
        cols["step"] = long["step"].to_numpy()
    cols["tag"] = _names(long.attrs["meta"].tags, long["_tag"].to_numpy())
    for c in _value_columns(long):
        if c in _ALWAYS or c == "value" or c in extra:
            cols[c] = long[c].to_numpy()
    if "wall_time" in extra and kind != HPARAMS:
        cols["wall_time"] = long["wall_time"].to_numpy()
    files = long["_file"].to_numpy()
    if "dir_name" in extra:
        cols["dir_name"] = _names(long.attrs["meta"].dir_names, files)
    if "file_name" in extra:
        cols["file_name"] = _names(long.attrs["meta"].file_names, files)
    df = pd.DataFrame(cols)
    if kind in (HPARAMS, TENSORS) and "value" in df:
        df["value"] = df["value"].infer_objects() if df["value"].dtype == object else df["value"]
    return df


def _ranks(names) -> "Any":
    """Each name's place in sorted order (equal names, equal places)."""
    import numpy as np

    if len(names) == 0:
        return np.zeros(0, dtype=np.int64)
    _, inverse = np.unique(np.asarray(names, dtype=object).astype(str), return_inverse=True)
    return inverse.astype(np.int64)


def _order(long, extra: set, with_tag: bool):
    """tbparse's row order, stably: by dir_name and file_name (when asked for), tag (unless pivot), step.

    Returns the permutation and the sort keys (arrays over the sorted rows)
    that define pivot's groups. Sorted on integer codes of the names, in
    the order of the names themselves.
    """
    import numpy as np

    files = long["_file"].to_numpy()
    keys = []  # most significant first
    if "dir_name" in extra:
        keys.append(_ranks(long.attrs["meta"].dir_names)[files])
    if "file_name" in extra:
        keys.append(_ranks(long.attrs["meta"].file_names)[files])
    group_keys = list(keys)
    if with_tag:
        keys.append(_ranks(long.attrs["meta"].tags)[long["_tag"].to_numpy()])
    if long.attrs["meta"].kind != HPARAMS:
        step = long["step"].to_numpy()
        keys.append(step)
        group_keys.append(step)
    if not keys:
        return np.arange(len(long)), []
    order = np.lexsort(keys[::-1])  # stable; its last key is the most significant
    return order, [k[order] for k in group_keys]


def _names(names: List[str], codes):
    """A str column (pandas' string dtype, as tbparse's columns have) of names[code] per row."""
    import pandas as pd

    return pd.array(names, dtype="str").take(codes) if len(codes) else pd.array([], dtype="str")


def _sorted_long(long, extra: set):
    order, _ = _order(long, extra, with_tag=True)
    return _with_names(long.iloc[order], extra).reset_index(drop=True)


def _pivot(long, extra: set):
    """tbparse's wide form: a row per step (and dir_name, file_name when asked for), a column per tag
    (per tag and field for histograms, images and audio), each cell the tag's value at that step, or a
    list of them when there are several; NaN where it has none."""
    import numpy as np
    import pandas as pd

    order, keys = _order(long, extra, with_tag=False)
    long = long.iloc[order]
    named = _with_names(long, extra).reset_index(drop=True)
    n = len(named)
    change = np.zeros(n, dtype=bool)
    change[0] = True
    for k in keys:
        change[1:] |= k[1:] != k[:-1]
    starts = np.flatnonzero(change)
    group = np.cumsum(change) - 1
    groups = len(starts)
    names = np.asarray(long.attrs["meta"].tags, dtype=object)
    uniq = sorted(set(names.tolist()))
    rank = np.searchsorted(np.asarray(uniq, dtype=object), names) if len(names) else np.zeros(0, dtype=np.int64)
    tag_rank = rank[long["_tag"].to_numpy()]
    present = np.unique(tag_rank)
    fields = [c for c in named.columns if c not in ("step", "tag", "wall_time", "dir_name", "file_name")]
    middle: Dict[str, Any] = {}
    for field in fields:
        for t in present.tolist():
            name = uniq[t] if field == "value" else f"{uniq[t]}/{field}"
            middle[name] = _merge(named[field], group, tag_rank == t, groups, padded=len(present) > 1)
    out: Dict[str, Any] = {}
    for k in ("step", "dir_name", "file_name"):
        if k in named.columns:
            out[k] = named[k].array[starts] if k != "step" else named[k].to_numpy()[starts]
    for name in sorted(middle):
        out[name] = middle[name]
    if "wall_time" in named.columns:
        out["wall_time"] = _merge(named["wall_time"], group, np.ones(n, dtype=bool), groups)
    return pd.DataFrame({k: out[k] for k in ["step", *sorted(middle), "wall_time", "dir_name", "file_name"]
                         if k in out})


def _merge(values, group, mask, groups: int, padded: bool = False):
    """One pivot column: per group, NaN (no rows), the value (one row) or a list of the values in row order.

    Its dtype is the one pandas gives tbparse's aggregation. padded: the
    frame holds other tags, whose rows tbparse fills with NaN in this column
    before it merges (so integers become float64).
    """
    import numpy as np
    import pandas as pd

    idx = np.flatnonzero(mask)
    g = group[idx]
    counts = np.bincount(g, minlength=groups)
    if padded and isinstance(values.dtype, np.dtype) and values.dtype.kind in "iub":
        values = values.astype(np.float64)
    arr = values.to_numpy()
    if counts.max(initial=0) <= 1:
        if counts.min(initial=1) == 1:  # one value in every group: the column as it is
            if not isinstance(values.dtype, np.dtype):
                return values.array[idx]
            if arr.dtype != object or any(isinstance(v, np.ndarray) for v in arr[idx]):
                return arr[idx]
            return pd.Series(arr[idx]).infer_objects().array
        if arr.dtype.kind == "f":
            out = np.full(groups, np.nan)
            out[g] = arr[idx]
            return out
    k = int(counts.max(initial=0))
    if k > 1 and counts.min() == k and arr.dtype != object:  # as many values in every group: one reshape
        cells = arr[idx].reshape(groups, k).tolist()
    else:
        picked = arr[idx].tolist() if arr.dtype != object else list(arr[idx])
        bounds = np.r_[0, np.cumsum(counts)].tolist()
        cells = [picked[a] if b - a == 1 else picked[a:b] if b > a else np.nan for a, b in zip(bounds, bounds[1:])]
    out = np.empty(groups, dtype=object)
    for i, cell in enumerate(cells):  # one by one: a list must stay one element
        out[i] = cell
    if counts.max(initial=0) > 1 or any(isinstance(v, np.ndarray) for v in picked):
        return out
    # Single values with gaps: pandas infers the column from them (str stays str).
    return pd.Series(out).astype(values.dtype).array if not isinstance(values.dtype, np.dtype) else \
        pd.Series(out).infer_objects().array
