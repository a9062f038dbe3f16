"""plotwick_tb.patch(): plotwick_tb's SummaryWriter in place of torch's and
tensorboardX's, for code that builds its writer itself (Lightning,
Transformers, Accelerate, Ignite, ...)."""

from __future__ import annotations

import importlib
from types import ModuleType
from typing import Any, List, Tuple

from plotwick_tb.writer import SummaryWriter

__all__ = ["Patch", "patch"]

# Where torch.utils.tensorboard and tensorboardX define SummaryWriter and where they export it.
_MODULES = ("torch.utils.tensorboard", "torch.utils.tensorboard.writer", "tensorboardX", "tensorboardX.writer")


class Patch:
    """What ``patch()`` replaced. ``undo()`` puts the original classes back, as
    does leaving a ``with`` block; undoing twice does nothing."""

    def __init__(self, replaced: List[Tuple[ModuleType, Any]]) -> None:
        self._replaced = replaced

    @property
    def modules(self) -> List[str]:
        """The names of the modules whose SummaryWriter is plotwick_tb's until ``undo()``."""
        return [module.__name__ for module, _ in self._replaced]

    def undo(self) -> None:
        """Put back the SummaryWriter classes that ``patch()`` replaced."""
        replaced, self._replaced = self._replaced, []
        for module, original in reversed(replaced):
            setattr(module, "SummaryWriter", original)

    def __enter__(self) -> "Patch":
        return self

    def __exit__(self, exc_type: Any, exc_val: Any, exc_tb: Any) -> None:
        self.undo()


def patch() -> Patch:
    """Put ``plotwick_tb.SummaryWriter`` in place of ``torch.utils.tensorboard.SummaryWriter``
    and ``tensorboardX.SummaryWriter`` (and the names in their ``writer`` modules), for
    whichever of them is installed, so that a framework that builds its own writer
    builds ours.

    Call it before the framework makes its writer: a writer already made stays as
    it is, and so does a name another module bound with ``from ... import
    SummaryWriter`` before the call (Lightning, Transformers, Accelerate and
    Ignite import it when they make their writer). The writer made then takes
    torch's arguments (and tensorboardX's ``logdir``); tensorboardX's own
    extras, such as ``write_to_disk``, raise TypeError. Returns a ``Patch``, whose
    ``undo()`` restores the originals; it also works as a context manager::

        with plotwick_tb.patch():
            trainer.fit(model)

    ImportError when neither torch.utils.tensorboard nor tensorboardX imports.
    """
    replaced: List[Tuple[ModuleType, Any]] = []
    for name in _MODULES:
        try:
            module = importlib.import_module(name)
        except ImportError:  # not installed (torch.utils.tensorboard also needs tensorboard)
            continue
        replaced.append((module, getattr(module, "SummaryWriter")))
        setattr(module, "SummaryWriter", SummaryWriter)
    if not replaced:
        raise ImportError("plotwick_tb.patch(): neither torch.utils.tensorboard nor tensorboardX can be imported")
    return Patch(replaced)
