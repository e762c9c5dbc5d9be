"""The README's examples run as shown and print what their comments say, and
the limits it states still hold, so the README cannot drift from the code."""
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import duvedeza as dz
from duvedeza._tensorkit import vstack

README = Path(__file__).resolve().parent.parent / "README.md"


def python_blocks():
    return re.findall(r"^```python\n(.*?)^```", README.read_text(), re.S | re.M)


def expected_prints(code):
    """One pattern per print line: its trailing comment, or the comment line
    right below it; ` -- ` starts a remark, `...` stands for anything."""
    lines = code.splitlines()
    patterns = []
    for i, line in enumerate(lines):
        if not line.startswith("print("):
            continue
        trailing = re.fullmatch(r"print\(.*\)\s+# (.*)", line)
        if trailing:
            comment = trailing.group(1)
        else:
            nxt = lines[i + 1] if i + 1 < len(lines) else ""
            assert nxt.startswith("# "), f"README print without its output: {line}"
            comment = nxt[2:]
        comment = comment.split(" -- ")[0].strip()
        patterns.append(".*".join(re.escape(part) for part in comment.split("...")))
    return patterns


def test_readme_blocks_run_and_print_what_they_say(tmp_path):
    blocks = python_blocks()
    assert len(blocks) >= 7  # one per class family at least
    code = "\n".join(blocks)
    run = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True, text=True,
                         cwd=tmp_path, timeout=120)
    assert run.returncode == 0 and run.stderr == "", run.stderr
    printed = run.stdout.splitlines()
    patterns = expected_prints(code)
    assert len(printed) == len(patterns), run.stdout
    for pattern, got in zip(patterns, printed):
        assert re.fullmatch(pattern, got), (pattern, got)


# ---------------------------------------------------------------- "What it does not do"

@pytest.fixture
def m():
    model = dz.Model("limits")
    yield model
    model.dispose()


def _objective_over_pending(m):
    u, v = m.addVar(), m.addVar()
    m.setObjective(u * v)


def _nl_not_y_equals_f(m):
    x = m.addMVar(2)
    m.update()
    m.addConstr(x ** 3 <= 1.0)


def _nl_function(m):
    x = m.addMVar(2)
    m.update()
    np.exp(x.nl)


def _nl_value(m):
    x = m.addMVar(2)
    m.update()
    m.loadSolution([1.0, 2.0])
    (x ** 3).getValue()


def _stack_nlconstrs(m):
    x, z = m.addMVar(2), m.addMVar(2)
    m.update()
    nc = m.addConstr(z == x ** 3)
    m.update()
    vstack([nc, nc])


def _solution_before_loaded(m):
    x = m.addMVar(2)
    m.update()
    x.X


@pytest.mark.parametrize("attempt,error", [
    (_solution_before_loaded, dz.NorvexError),  # a failed bulk read
    (_objective_over_pending, dz.NorvexError),
    (_nl_not_y_equals_f, dz.NorvexError),
    (_nl_function, TypeError),
    (_nl_value, AttributeError),
    (_stack_nlconstrs, ValueError),
])
def test_stated_limits_hold(m, attempt, error):
    with pytest.raises(error):
        attempt(m)
    assert not hasattr(m, "optimize")  # nothing solves


@pytest.mark.parametrize("cls", ["MLinExpr", "MQuadExpr", "MNLExpr", "MConstr", "MQConstr", "MGenConstr",
                                 "MNLConstr"])
def test_only_mvar_has_shape_operations(cls):
    from duvedeza import _tensorkit
    assert all(hasattr(_tensorkit.MVar, op) for op in ("reshape", "transpose", "T", "diagonal"))
    assert not any(hasattr(getattr(_tensorkit, cls), op) for op in ("reshape", "transpose", "T", "diagonal"))


def test_subinterpreters_are_refused():
    code = textwrap.dedent("""
        import _xxsubinterpreters as si
        i = si.create()
        try:
            si.run_string(i, "import duvedeza")
        except si.RunFailedError as e:
            print("refused:", e)
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("refused:") and "ImportError" in run.stdout
