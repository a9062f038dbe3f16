"""Writes docs/reference.md, the reference of plotwick_tb, from the package's
own signatures and doc strings (tests/tb/test_reference.py checks that the
file matches the code). Run with the project's venv:
    .venv/bin/python scripts/make_reference.py
"""

import inspect
import pathlib
import sys

OUT = pathlib.Path(__file__).resolve().parent.parent / "docs" / "reference.md"


def _doc(obj):
    return inspect.cleandoc(obj.__doc__ or "")


def _entry(title, obj, level):
    try:
        sig = str(inspect.signature(obj))
    except (TypeError, ValueError):
        sig = ""
    lines = [f"{'#' * level} `{title}{sig}`", ""]
    doc = _doc(obj)
    if doc:
        lines += [doc, ""]
    return lines


def reference():
    import plotwick_tb
    import plotwick_tb.dask

    lines = [
        "# plotwick_tb reference",
        "",
        "Generated from the package's signatures and doc strings by",
        "`scripts/make_reference.py`; `help()` shows the same texts.",
        "",
    ]
    for name in plotwick_tb.__all__:
        obj = getattr(plotwick_tb, name)
        lines += _entry(f"plotwick_tb.{name}", obj, 2)
        if inspect.isclass(obj) and not issubclass(obj, Warning):
            for member in sorted(m for m in dir(obj) if not m.startswith("_")):
                attr = getattr(obj, member)
                if callable(attr):
                    lines += _entry(f"{name}.{member}", attr, 3)
    lines += _entry("plotwick_tb.dask.read_scalars", plotwick_tb.dask.read_scalars, 2)
    return "\n".join(lines).rstrip() + "\n"


if __name__ == "__main__":
    OUT.write_text(reference())
    print(f"wrote {OUT}", file=sys.stderr)
