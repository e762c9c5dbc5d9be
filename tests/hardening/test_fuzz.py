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


SPARSE_DRIVER = os.path.join(os.path.dirname(__file__), "sparse_routes_driver.py")


@pytest.mark.parametrize("group", ["values", "elements", "extraction", "names", "texts"])
def test_sparse_matrices_on_value_element_name_and_text_routes_never_crash(mode, group):
    env = dict(os.environ)
    # the debug allocator checks every object's memory as it is freed
    env.setdefault("PYTHONMALLOC", "debug")
    r = subprocess.run([sys.executable, *MODES[mode], SPARSE_DRIVER, "7", "4", group], capture_output=True,
                       text=True, timeout=600, env=env, cwd=os.path.dirname(__file__))
    begun = [ln.split(" ", 1)[1] for ln in r.stdout.splitlines() if ln.startswith("route ")]
    assert r.returncode == 0, (f"{group} ({mode}): interpreter died (rc {r.returncode}) in route "
                               f"{begun[-1] if begun else None!r}\n{r.stderr[-4000:]}")
    assert r.stdout.split()[-3] == "done", r.stdout[-2000:]
