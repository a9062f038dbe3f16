"""plotwick_tb: TensorBoard logging and reading on plotwick's native core."""

from plotwick_tb import _native  # noqa: F401  (the extension loads with the package)

__all__: list = []
