import os
import subprocess
import sys
import textwrap

import pytest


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
