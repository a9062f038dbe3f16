"""plotwick_tb: TensorBoard logging and reading on plotwick's native core."""

from plotwick_tb import _native  # noqa: F401  (the extension loads with the package)

from importlib.metadata import version as _version

__version__ = _version("plotwick")

__all__: list = []
