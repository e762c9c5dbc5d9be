import os
import subprocess
import sys
import textwrap

import pytest

from duvedeza._model import Model


def run_python(code, *flags):
    """Run code in a fresh interpreter (module loads happen once per process)."""
    env = dict(os.environ)
    return subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, env=env, timeout=120,
    )


@pytest.fixture
def python():
    return run_python


@pytest.fixture
def m():
    model = Model("test")
    yield model
    model.dispose()


@pytest.fixture
def xyz(m):
    """Three updated variables x, y, z of m."""
    vs = [m.addVar(name=n) for n in "xyz"]
    m.update()
    return vs
