"""Seeded fuzzing of the matrix classes in a child interpreter (see
fuzz_driver.py): any crash fails the test, with the seed to replay it
(FUZZ_TRACE=1 prints every operation)."""
import os
import subprocess
import sys

import pytest

from crashproof import MODES

DRIVER = os.path.join(os.path.dirname(__file__), "fuzz_driver.py")


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_fuzzed_operations_never_crash(mode, seed):
    ops, seconds = 5000, 20
    r = subprocess.run([sys.executable, *MODES[mode], DRIVER, str(seed), str(ops), str(seconds)],
                       capture_output=True, text=True, timeout=seconds * 10)
    assert r.returncode == 0, (f"seed {seed} ({mode}): interpreter died (rc {r.returncode})\n"
                               f"{r.stdout[-2000:]}\n{r.stderr[-4000:]}")
    done = r.stdout.split()
    assert done[0] == "done", r.stdout
    n, raised, succeeded = map(int, done[1:])
    # the run went far enough, and both refusals and working operations came up
    assert n >= 500 and raised > n // 10 and succeeded > n // 10, done
