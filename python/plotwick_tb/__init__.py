"""plotwick_tb: TensorBoard logging and reading on plotwick's native core."""

from plotwick_tb import _native  # noqa: F401  (the extension loads with the package)
from plotwick_tb.writer import SummaryWriter

__all__ = ["SummaryWriter"]
