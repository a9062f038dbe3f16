"""The installed distribution: its metadata, the version both packages
report, and the typing markers a type checker looks for."""

import importlib.metadata
import os
import re

import plotwick
import plotwick_tb

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_metadata_and_version():
    meta = importlib.metadata.metadata("plotwick")
    assert plotwick_tb.__version__ == meta["Version"]
    pyproject = os.path.join(ROOT, "pyproject.toml")
    if os.path.exists(pyproject):  # run from a checkout or an unpacked sdist
        declared = re.search(r'^version = "(.+)"$', open(pyproject).read(), re.M).group(1)
        assert meta["Version"] == declared
    assert meta["License-Expression"] == "Apache-2.0"
    assert meta["Author"] == "plotwick developers" or "plotwick developers" in (meta["Author-email"] or "")
    classifiers = meta.get_all("Classifier")
    assert "Typing :: Typed" in classifiers and "Operating System :: POSIX :: Linux" in classifiers
    assert [c for c in classifiers if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)] == [
        f"Programming Language :: Python :: 3.{n}" for n in range(9, 14)
    ]
    assert meta.get_all("Project-URL") is None
    description = meta["Description"] or meta.get_payload()  # a header, or (before 3.10) the body
    assert description.startswith("# plotwick") and "![" not in description  # no pictures that cannot resolve
    files = {str(f) for f in importlib.metadata.files("plotwick")}
    assert any(f.endswith("licenses/LICENSE") for f in files)
    assert {"plotwick_tb/py.typed", "plotwick-stubs/__init__.pyi", "plotwick.pyi"} <= files


def test_modules_come_from_the_installed_distribution():
    site = os.path.dirname(os.path.dirname(plotwick_tb.__file__))
    assert os.path.dirname(plotwick.__file__) == site
    assert os.path.isfile(os.path.join(site, "plotwick_tb", "py.typed"))
