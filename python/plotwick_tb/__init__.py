"""plotwick_tb: TensorBoard logging and reading on plotwick's native core."""

from plotwick_tb import _native  # noqa: F401  (the extension loads with the package)
from plotwick_tb.readers import (
    DamagedFileWarning,
    read_audio,
    read_histograms,
    read_hparams,
    read_images,
    read_scalars,
    read_tensors,
    read_text,
)

__all__: list = [
    "DamagedFileWarning",
    "read_audio",
    "read_histograms",
    "read_hparams",
    "read_images",
    "read_scalars",
    "read_tensors",
    "read_text",
]
