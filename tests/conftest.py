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


@pytest.fixture
def import_after(python):
    """Imports `module` in a fresh interpreter after running `setup`; gives
    the printed lines: the error's class name and text (or "loaded"), then
    whether the module is in sys.modules afterwards."""
    def run(module, setup):
        code = "import sys\n" + textwrap.dedent(setup) + textwrap.dedent(f"""
            try:
                import {module}
            except Exception as e:
                print(type(e).__name__)
                print(e)
            else:
                print("loaded")
            print("{module}" in sys.modules)
        """)
        r = python(code)
        assert r.returncode == 0, r.stderr
        return r.stdout.splitlines()
    return run
