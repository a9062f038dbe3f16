import pytest

import plotwick


@pytest.fixture
def writer(tmp_path):
    return plotwick.EventWriter(str(tmp_path / "run"))
