"""Runs tables of hostile snippets in a fresh interpreter, with assertions on
and under `python -O`, and reads back what each raised. A crash kills the
child: the test then fails naming the case it was running."""
import os
import subprocess
import sys
import textwrap

MODES = {"asserts": [], "optimized": ["-O"]}

_RUNNER = r'''
import sys
sys.path.insert(0, {here!r})
PRELUDE = {prelude!r}
CASES = {cases!r}
for name, code in CASES:
    print("BEGIN", name, flush=True)
    ns = {{}}
    exec(PRELUDE, ns)
    try:
        exec(code, ns)
    except BaseException as e:
        print("RESULT", name, ",".join(c.__name__ for c in type(e).__mro__), flush=True)
    else:
        print("RESULT", name, "ok", flush=True)
'''


def run_cases(cases, mode, prelude="", timeout=300):
    """cases: {name: (code, expected)}; expected is an exception class name,
    "ok", a tuple of those, or a dict of those by mode; a subclass of an
    expected exception matches. Asserts that the child lived and that every
    case ended as expected."""
    script = _RUNNER.format(here=os.path.dirname(os.path.abspath(__file__)), prelude=textwrap.dedent(prelude),
                            cases=[(n, textwrap.dedent(c)) for n, (c, _) in cases.items()])
    r = subprocess.run([sys.executable, *MODES[mode], "-c", script], capture_output=True, text=True,
                       timeout=timeout, env=dict(os.environ))
    lines = r.stdout.splitlines()
    begun = [ln.split(" ", 1)[1] for ln in lines if ln.startswith("BEGIN ")]
    assert r.returncode == 0, (f"interpreter died (rc {r.returncode}) in case {begun[-1] if begun else None!r}\n"
                               f"{r.stderr[-3000:]}")
    got = {}
    for ln in lines:
        if ln.startswith("RESULT "):
            _, name, result = ln.split(" ", 2)
            got[name] = result
    wrong = {}
    for name, (_, expected) in cases.items():
        if isinstance(expected, dict):
            expected = expected[mode]
        allowed = expected if isinstance(expected, tuple) else (expected,)
        # an exception matches its own class or any base class
        if not set(got.get(name, "").split(",")) & set(allowed):
            wrong[name] = (got.get(name), expected)
    assert not wrong, wrong
    return got
