import os

import pytest

import plotwick


@pytest.fixture
def writer(tmp_path):
    return plotwick.EventWriter(str(tmp_path / "run"))


def read_all(path):
    return list(plotwick.EventReader(path))


def file_size(w):
    return os.path.getsize(w.filename)
