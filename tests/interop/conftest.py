import pytest


@pytest.fixture(scope="session")
def plotwick():
    """The module under test; a missing build fails the tests rather than skipping them."""
    import plotwick as module

    return module
