import pytest


@pytest.fixture
def xyz(m):
    """Three updated variables x, y, z with the solution 1.5, -2.0, 4.0."""
    vs = [m.addVar(name=n) for n in "xyz"]
    m.update()
    m.loadSolution([1.5, -2.0, 4.0])
    return vs
