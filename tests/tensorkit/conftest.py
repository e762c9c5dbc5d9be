import pytest


@pytest.fixture
def model(m):
    return m


@pytest.fixture
def x23(model):
    """A (2, 3) matrix variable, named x[i,j], after an update."""
    x = model.addMVar((2, 3), name="x")
    model.update()
    return x
