"""plotwick_tb: TensorBoard logging and reading on plotwick's native core."""

from plotwick_tb import _native  # noqa: F401  (the extension loads with the package)
from plotwick_tb.readers import (
    DamagedFileWarning,
    read_audio,
    read_histograms,
    read_hparams,
    read_images,
    read_pr_curves,
    read_scalars,
    read_tensors,
    read_text,
)
from plotwick_tb.follow import Follower, follow, purge_rows
from plotwick_tb.summary_reader import SummaryReader
from plotwick_tb.writer import FileWriter, SummaryWriter
from plotwick_tb._patch import Patch, patch

from importlib.metadata import version as _version

__version__ = _version("plotwick")

__all__ = [
    "DamagedFileWarning",
    "FileWriter",
    "Follower",
    "Patch",
    "SummaryReader",
    "SummaryWriter",
    "follow",
    "patch",
    "purge_rows",
    "read_audio",
    "read_histograms",
    "read_hparams",
    "read_images",
    "read_pr_curves",
    "read_scalars",
    "read_tensors",
    "read_text",
]
