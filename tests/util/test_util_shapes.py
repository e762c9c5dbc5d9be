"""Shape helpers of _util: broadcasting, matrix-product shapes and the axes
list of a reduction, checked against numpy's own rules."""
import inspect

import numpy as np
import pytest

from duvedeza import _util


def numpy_matmul_shape(a, b):
    return (np.empty(a) @ np.empty(b)).shape


class TestSignatures:
    @pytest.mark.parametrize("name, params", [
        ("_broadcast_shapes", {"shape_a": inspect.Parameter.empty, "shape_b": None}),
        ("_matmul_shape", {"shape_a": inspect.Parameter.empty, "shape_b": inspect.Parameter.empty,
                           "do_raise": True}),
        ("_axis_to_axeslist", {"axis": inspect.Parameter.empty, "ndim": inspect.Parameter.empty}),
    ])
    def test_parameters(self, name, params):
        sig = inspect.signature(getattr(_util, name))
        assert {n: p.default for n, p in sig.parameters.items()} == params


class TestBroadcastShapes:
    @pytest.mark.parametrize("a, b", [
        ((), ()),
        ((3,), ()),
        ((), (2, 3)),
        ((2, 3), (3,)),
        ((2, 1), (1, 3)),
        ((4, 1, 3), (2, 1)),
        ((1, 0), (3, 1)),
        ((0,), (1,)),
        ((2, 0, 3), (1, 3)),
        ((1, 1, 1), (5,)),
        ([2, 3], (2, 1)),
        (np.array([3, 1]), (4,)),
    ])
    def test_same_as_numpy(self, a, b):
        expected = np.broadcast_shapes(tuple(a), tuple(b))
        got = _util._broadcast_shapes(a, b)
        assert type(got) is tuple and got == expected
        assert all(type(d) is int for d in got)
        assert _util._broadcast_shapes(b, a) == expected

    @pytest.mark.parametrize("a, b", [
        ((2, 3), (4,)),
        ((2,), (3,)),
        ((0,), (2,)),
        ((2, 3, 4), (3, 3)),
        ((5, 1), (2, 4, 3)),
    ])
    def test_refused_like_numpy_with_a_clear_message(self, a, b):
        with pytest.raises(ValueError):
            np.broadcast_shapes(a, b)
        with pytest.raises(ValueError) as info:
            _util._broadcast_shapes(a, b)
        assert str(info.value) == f"shapes {a} and {b} cannot be broadcast together"

    @pytest.mark.parametrize("shape, expected", [
        (3, (3,)),
        (0, (0,)),
        (np.int64(4), (4,)),
        ((), ()),
        ((2, 3), (2, 3)),
        ([2, 3], (2, 3)),
        ((np.int32(2), 5), (2, 5)),
        (np.array([2, 3]), (2, 3)),
        (range(1, 4), (1, 2, 3)),
    ])
    def test_one_shape_becomes_a_tuple(self, shape, expected):
        got = _util._broadcast_shapes(shape)
        assert type(got) is tuple and got == expected
        assert all(type(d) is int for d in got)
        assert _util._broadcast_shapes(shape, None) == expected

    @pytest.mark.parametrize("shape, error", [
        (-1, ValueError),
        ((2, -3), ValueError),
        (2.0, TypeError),
        ((2, 1.5), TypeError),
        (True, TypeError),
        ((2, True), TypeError),
        ("23", TypeError),
        (b"\x02", TypeError),
        (object(), TypeError),
        ((2**70,), ValueError),
    ])
    def test_invalid_shapes(self, shape, error):
        with pytest.raises(error):
            _util._broadcast_shapes(shape)
        with pytest.raises(error):
            _util._broadcast_shapes((1,), shape)


MATMUL_FITS = [
    ((2, 3), (3, 4)),
    ((3,), (3,)),
    ((3,), (3, 4)),
    ((2, 3), (3,)),
    ((1, 1), (1, 1)),
    ((0, 3), (3, 2)),
    ((2, 0), (0, 3)),
    ((0,), (0,)),
    ((5, 2, 3), (3, 4)),
    ((2, 3), (5, 3, 4)),
    ((5, 2, 3), (3,)),
    ((3,), (5, 3, 4)),
    ((5, 1, 2, 3), (4, 3, 1)),
    ((1, 2, 3), (7, 3, 2)),
    ((0, 2, 3), (1, 3, 2)),
]

MATMUL_MISFITS = [
    ((2, 3), (4, 5)),
    ((3,), (4,)),
    ((2, 3), (2,)),
    ((3,), (2, 3)),
    ((), (3,)),
    ((3,), ()),
    ((), ()),
    ((2, 2, 3), (3, 3, 4)),
    ((0, 3), (2, 3)),
]


class TestMatmulShape:
    @pytest.mark.parametrize("a, b", MATMUL_FITS)
    def test_same_as_numpy(self, a, b):
        got = _util._matmul_shape(a, b, do_raise=True)
        assert type(got) is tuple and got == numpy_matmul_shape(a, b)
        assert _util._matmul_shape(list(a), list(b)) == got

    @pytest.mark.parametrize("a, b", MATMUL_MISFITS)
    def test_misfits_raise_like_numpy(self, a, b):
        with pytest.raises(ValueError):
            numpy_matmul_shape(a, b)
        with pytest.raises(ValueError, match="matmul") as info:
            _util._matmul_shape(a, b, do_raise=True)
        assert str(a) in str(info.value) and str(b) in str(info.value)

    @pytest.mark.parametrize("a, b", MATMUL_MISFITS)
    def test_misfits_give_none_without_raise(self, a, b):
        assert _util._matmul_shape(a, b, do_raise=False) is None
        assert _util._matmul_shape(a, b, False) is None

    def test_do_raise_is_read_by_truth(self):
        assert _util._matmul_shape((2,), (3,), do_raise=0) is None
        with pytest.raises(ValueError):
            _util._matmul_shape((2,), (3,), do_raise=[1])

    def test_int_shapes_are_one_dimensional(self):
        assert _util._matmul_shape(3, (3, 2)) == (2,)
        assert _util._matmul_shape(3, 3) == ()

    def test_invalid_shape_raises_even_without_raise(self):
        with pytest.raises(TypeError):
            _util._matmul_shape((2, 1.0), (1,), do_raise=False)


class TestAxisToAxeslist:
    @pytest.mark.parametrize("axis, ndim, expected", [
        (None, 3, [-1, -1, -1]),
        (None, 0, []),
        (0, 2, [-1, 0]),
        (1, 2, [0, -1]),
        (-1, 3, [0, 1, -1]),
        (-3, 3, [-1, 0, 1]),
        ((0, 2), 3, [-1, 0, -1]),
        ((2, 0), 3, [-1, 0, -1]),
        ((-1, 0), 3, [-1, 0, -1]),
        ((1,), 3, [0, -1, 1]),
        ((), 2, [0, 1]),
        ((), 0, []),
        ((0, 1, 2), 3, [-1, -1, -1]),
        (np.int64(1), 2, [0, -1]),
        ((np.intp(0),), 1, [-1]),
    ])
    def test_lists(self, axis, ndim, expected):
        got = _util._axis_to_axeslist(axis, ndim)
        assert type(got) is list and got == expected

    @pytest.mark.parametrize("shape, axis", [
        ((2, 3), None), ((2, 3), 0), ((2, 3), -1), ((2, 3, 4), (0, 2)), ((2, 3, 4), 1),
        ((2, 3, 4), ()), ((0, 3), 0), ((4,), 0), ((), None), ((2, 1, 3), (-1, -3)),
    ])
    def test_drives_a_numpy_reduction(self, shape, axis):
        # The list serves as the output's axis map of a reducing nditer.
        arr = np.arange(np.prod(shape), dtype=float).reshape(shape)
        axes = _util._axis_to_axeslist(axis, arr.ndim)
        expected = arr.sum(axis=axis)
        out = np.zeros(expected.shape)
        with np.nditer([arr, out], flags=["reduce_ok", "zerosize_ok"],
                       op_flags=[["readonly"], ["readwrite"]], op_axes=[None, axes]) as it:
            for x, y in it:
                y[...] += x
        np.testing.assert_array_equal(out, expected)

    @pytest.mark.parametrize("axis, ndim", [
        (2, 2), (-3, 2), (0, 0), (-1, 0), ((0, 0), 2), ((0, -2), 2), ((1, 5), 3),
        (10**30, 2), (-10**30, 2),
    ])
    def test_out_of_range_or_repeated_is_index_error(self, axis, ndim):
        with pytest.raises(IndexError):
            _util._axis_to_axeslist(axis, ndim)

    @pytest.mark.parametrize("axis", [1.0, [0], "0", True, (0, True), (0.0,)])
    def test_non_integer_axis_is_type_error(self, axis):
        with pytest.raises(TypeError):
            _util._axis_to_axeslist(axis, 2)

    def test_invalid_ndim(self):
        with pytest.raises(ValueError):
            _util._axis_to_axeslist(None, -1)
        with pytest.raises(TypeError):
            _util._axis_to_axeslist(None, 2.0)


def test_shape_helpers_work_without_importing_numpy(python):
    r = python("""
        import sys
        from duvedeza import _util
        assert _util._broadcast_shapes((2, 1), (3,)) == (2, 3)
        assert _util._broadcast_shapes(4) == (4,)
        assert _util._matmul_shape((5, 2, 3), (3,)) == (5, 2)
        assert _util._axis_to_axeslist((0, -1), 3) == [-1, 0, -1]
        try:
            _util._broadcast_shapes((2,), (3,))
        except ValueError:
            pass
        assert "numpy" not in sys.modules, "numpy was imported"
        assert "scipy" not in sys.modules, "scipy was imported"
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"
