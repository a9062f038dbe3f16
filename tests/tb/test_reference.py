"""docs/reference.md is the package's own signatures and doc strings: it
cannot drift from the code."""

import importlib.util
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_reference_matches_the_code():
    spec = importlib.util.spec_from_file_location("make_reference", ROOT / "scripts" / "make_reference.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    committed = (ROOT / "docs" / "reference.md").read_text()
    assert committed == module.reference(), "docs/reference.md is stale: run scripts/make_reference.py"
