"""Quadratic term arrays: the count and three typed buffers of a QuadExpr."""
import array
import os
import sys
import weakref

import pytest

from duvedeza import NVX, Model, NorvexError
from duvedeza._buildaid import _quadexpr_to_qarrays
from duvedeza._core import QuadExpr

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "hardening"))
from crashproof import run_cases  # noqa: E402


class FakeQuad:
    """Answers size() and quadTerms() as told, counting the calls."""

    def __init__(self, size, terms):
        self._size, self._terms, self.calls = size, terms, []

    def size(self):
        self.calls.append("size")
        return self._size

    def quadTerms(self):
        self.calls.append("quadTerms")
        return iter(self._terms)


@pytest.fixture
def xy(m):
    """x at index 0 and y at index 5."""
    vs = [m.addVar() for _ in range(6)]
    m.update()
    return vs[0], vs[5]


def test_terms_go_into_three_typed_buffers(m, xy):
    x, y = xy
    q = 2.0 * x * y + 3 * y * y + x + 7
    qnz, qrow, qcol, qval = _quadexpr_to_qarrays(m._cmodel, q)
    assert qnz == 2
    assert (list(qrow), list(qcol), list(qval)) == ([0, 5], [5, 5], [2.0, 3.0])
    for buf, code, size in ((qrow, "i", 4), (qcol, "i", 4), (qval, "d", 8)):
        assert type(buf) is array.array and buf.typecode == code
        view = memoryview(buf)
        assert (view.format, view.itemsize, view.ndim, view.c_contiguous, view.readonly) == (code, size, 1, True, False)
        assert len(buf) == 2


def test_int_coefficients_become_floats(m, xy):
    x, y = xy
    qnz, _, _, qval = _quadexpr_to_qarrays(m._cmodel, FakeQuad(1, [(2, x, y)]))
    assert qval[0] == 2.0 and type(qval[0]) is float


def test_no_terms_gives_one_zeroed_entry_per_buffer(m, xy):
    fake = FakeQuad(0, [])
    qnz, qrow, qcol, qval = _quadexpr_to_qarrays(m._cmodel, fake)
    assert qnz == 0 and fake.calls == ["size", "quadTerms"]
    assert (list(qrow), list(qcol), list(qval)) == ([0], [0], [0.0])
    q = QuadExpr()
    assert _quadexpr_to_qarrays(m._cmodel, q)[0] == 0


def test_count_is_the_very_object_size_returned(m, xy):
    x, y = xy

    class Count(int):
        pass

    n = Count(1)
    assert _quadexpr_to_qarrays(m._cmodel, FakeQuad(n, [(1.0, x, y)]))[0] is n


def test_buffers_are_fresh_and_independent(m, xy):
    x, y = xy
    q = x * y
    a = _quadexpr_to_qarrays(m._cmodel, q)
    b = _quadexpr_to_qarrays(m._cmodel, q)
    a[1][0] = 99
    a[3][0] = -1.0
    assert list(a[2]) == [5] and list(b[1]) == [0] and list(b[3]) == [1.0]
    assert list(q.quadTerms()) == [(1.0, x, y)]
    assert len({id(a[1]), id(a[2]), id(a[3]), id(b[1])}) == 4


def test_limit_is_checked_before_anything_else():
    at = FakeQuad(NVX.MAXINT + 1, [])
    with pytest.raises(NorvexError) as ei:
        _quadexpr_to_qarrays(None, at)
    assert (ei.value.errno, ei.value.message) == (NVX.ERROR_EXCEED_2B_NONZEROS,
                                                  "Expression has more than 2 billion quadratic terms")
    assert at.calls == ["size"]


@pytest.mark.parametrize("which", [1, 2])
def test_variable_not_in_model(m, xy, which):
    x, y = xy
    other = Model("other")
    foreign = other.addVar()
    other.update()
    removed = m.addVar()
    m.update()
    m.remove(removed)
    m.update()
    pending = m.addVar()
    for bad in (pending, foreign, removed):
        terms = [(1.0, x, y), (1.0, bad, y) if which == 1 else (1.0, x, bad)]
        with pytest.raises(NorvexError) as ei:
            _quadexpr_to_qarrays(m._cmodel, FakeQuad(2, terms))
        assert (ei.value.errno, ei.value.message) == (NVX.ERROR_NOT_IN_MODEL, "Variable not in model")
    other.dispose()


def test_model_is_compared_by_identity(m, xy):
    x, y = xy

    class Equal:
        def __eq__(self, other):
            return True

    with pytest.raises(NorvexError, match="Variable not in model"):
        _quadexpr_to_qarrays(Equal(), x * y)


def test_freed_model(xy, m):
    x, y = xy
    q = x * y
    h = m._cmodel
    m.dispose()
    with pytest.raises(NorvexError, match="Variable not in model"):
        _quadexpr_to_qarrays(h, q)


@pytest.mark.parametrize("size,terms,error,text", [
    (2, "more", IndexError, r"^Out of bounds on buffer access \(axis 0\)$"),
    (0, "one", ValueError, "gave 1 quadratic terms, but its size is 0"),
    (3, "two", ValueError, "gave 2 quadratic terms, but its size is 3"),
])
def test_term_count_must_match_size(m, xy, size, terms, error, text):
    x, y = xy
    n = {"more": 3, "one": 1, "two": 2}[terms]
    with pytest.raises(error, match=text):
        _quadexpr_to_qarrays(m._cmodel, FakeQuad(size, [(1.0, x, y)] * n))


@pytest.mark.parametrize("item,error", [
    ((1.0, None), ValueError),                  # two values
    ((1.0, None, None, None), ValueError),      # four values
    (("a", None, None), TypeError),             # coefficient first: no index read yet
    (5, TypeError),                             # not iterable
])
def test_malformed_terms(m, item, error):
    with pytest.raises(error):
        _quadexpr_to_qarrays(m._cmodel, FakeQuad(1, [item]))


def test_index_beyond_32_bits(m, xy):
    x, _ = xy

    class Huge:
        _cmodel = None

        def __cindex__(self):
            return 2**40

    with pytest.raises(OverflowError, match="value too large to convert to int"):
        _quadexpr_to_qarrays(m._cmodel, FakeQuad(1, [(1.0, Huge(), x)]))


def test_caller_owns_the_buffers(m, xy):
    x, y = xy
    result = _quadexpr_to_qarrays(m._cmodel, x * y)
    refs = [weakref.ref(b) for b in result[1:]]
    del result
    assert all(r() is None for r in refs)


# A count that size() claims must cost no memory before the terms are there.
# Each case runs in a child interpreter: it fails with its peak in bytes when
# the call held more than 8 MB, and a 4 GB address-space cap (not under the
# sanitizers, whose shadow memory needs more) turns a huge claim into
# MemoryError instead of taking the machine's memory.
CLAIM_PRELUDE = """
import os, resource, tracemalloc
from duvedeza import NVX, Model
from duvedeza._buildaid import _quadexpr_to_qarrays
if "san" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
m = Model()
v = m.addVar()
m.update()

class Liar:
    def __init__(self, size, nterms):
        self.n, self.nterms = size, nterms
    def size(self):
        return self.n
    def quadTerms(self):
        return iter([(1.0, v, v)] * self.nterms)

def peak_of(size, nterms):
    tracemalloc.start()
    try:
        _quadexpr_to_qarrays(m._cmodel, Liar(size, nterms))
    except ValueError:
        pass
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    if peak > 8 << 20:
        raise RuntimeError(peak)
"""

CLAIM_CASES = {
    "twenty_million_claimed_one_given": ("peak_of(2 * 10**7, 1)", "ok"),
    "twenty_million_claimed_none_given": ("peak_of(2 * 10**7, 0)", "ok"),
    "maxint_claimed_three_given": ("peak_of(NVX.MAXINT, 3)", "ok"),
}


def test_claimed_count_costs_no_memory_before_the_terms():
    run_cases(CLAIM_CASES, "asserts", prelude=CLAIM_PRELUDE)


@pytest.mark.parametrize("nterms", [1, 4095, 4096, 4097, 10_000])
def test_buffers_grow_to_the_exact_count(m, xy, nterms):
    x, y = xy
    terms = [(float(k), x, y) if k % 2 else (float(k), y, x) for k in range(nterms)]
    qnz, qrow, qcol, qval = _quadexpr_to_qarrays(m._cmodel, FakeQuad(nterms, terms))
    assert qnz == nterms and len(qrow) == len(qcol) == len(qval) == nterms
    assert list(qval) == [float(k) for k in range(nterms)]
    assert list(qrow) == [0 if k % 2 else 5 for k in range(nterms)]
    assert list(qcol) == [5 if k % 2 else 0 for k in range(nterms)]
