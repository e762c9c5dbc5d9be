"""Object-array helpers of _util: the cell-identity test and the three
matrix-product kernels, checked against numpy's float products."""
import inspect
import operator

import numpy as np
import pytest
import scipy.sparse as sp

from duvedeza import _util


def objects(a):
    """An object array of Python floats with the values of `a`."""
    return np.asarray(a, dtype=float).astype(object)


def floats(a):
    return np.asarray(a).astype(float)


class Label:
    """A distinct object per cell, so that tests can follow identities."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


def labels(prefix, shape):
    arr = np.empty(shape, dtype=object)
    for idx in np.ndindex(*shape):
        arr[idx] = Label(prefix + "".join(map(str, idx)))
    return arr


class Recorder:
    """f_multiply / f_sum that record their calls; the sum is the float sum."""

    def __init__(self):
        self.products = []
        self.sums = []

    def multiply(self, a, b):
        self.products.append((a, b))
        return a * b

    def sum(self, terms):
        self.sums.append(list(terms))
        return sum(terms)


@pytest.fixture
def rng():
    return np.random.default_rng(7)


def sparse_with_zeros(rng, shape, density=0.4):
    dense = rng.integers(1, 9, size=shape).astype(float)
    dense[rng.random(shape) > density] = 0.0
    return dense


SPARSE_FORMATS = ["csr", "csc", "coo", "lil", "dok", "dia", "bsr"]


def as_sparse(dense, fmt, kind):
    return getattr(sp, f"{fmt}_{kind}")(dense)


# ---------------------------------------------------------------- _all_refs_match

class TestAllRefsMatch:
    @pytest.fixture
    def base(self):
        return labels("x", (3, 4))

    def test_same_objects(self, base):
        assert _util._all_refs_match(base, base) is True
        assert _util._all_refs_match(base[1:], base[1:]) is True
        # A copy of an object array holds the very same objects.
        assert _util._all_refs_match(base.copy(), base) is True

    def test_equal_but_different_objects(self):
        a = objects([[1.5, 2.5]])
        b = objects([[1.5, 2.5]])
        assert (a == b).all()
        assert _util._all_refs_match(a, b) is False

    def test_one_different_cell(self, base):
        other = base.copy()
        other[2, 3] = Label("x23")
        assert _util._all_refs_match(other, base) is False
        other = base.copy()
        other[0, 0] = Label("x00")
        assert _util._all_refs_match(base, other) is False

    @pytest.mark.parametrize("view", [
        lambda a: a[::2, ::-1],
        lambda a: a.T,
        lambda a: a[:, 1::2].T,
        lambda a: a[1, :],
        lambda a: a[1:2, 2],
        lambda a: a[::-1, ::-3],
        lambda a: np.broadcast_to(a[0], (5, 4)),
    ])
    def test_strided_views_against_compact_copies(self, base, view):
        v = view(base)
        compact = np.ascontiguousarray(v)
        assert _util._all_refs_match(v, compact) is True
        assert _util._all_refs_match(compact, v) is True
        if v.size:
            changed = compact.copy()
            changed.flat[-1] = Label("new")
            assert _util._all_refs_match(v, changed) is False

    def test_transposed_view_is_not_the_original(self, base):
        sq = base[:3, :3]
        assert _util._all_refs_match(sq.T, sq) is False

    @pytest.mark.parametrize("a_shape, b_shape", [((3, 4), (4, 3)), ((12,), (3, 4)), ((1, 4), (4,)),
                                                  ((), (1,)), ((0, 2), (0, 3))])
    def test_different_shapes_are_false(self, a_shape, b_shape):
        a = np.empty(a_shape, dtype=object)
        b = np.empty(b_shape, dtype=object)
        assert _util._all_refs_match(a, b) is False

    def test_zero_d_and_empty(self):
        x = Label("x")
        assert _util._all_refs_match(np.array(x, dtype=object), np.array(x, dtype=object)) is True
        assert _util._all_refs_match(np.empty((0, 3), dtype=object), np.empty((0, 3), dtype=object)) is True
        # Fresh object arrays hold None in every cell.
        assert _util._all_refs_match(np.empty((2, 2), dtype=object), np.empty((2, 2), dtype=object)) is True

    @pytest.mark.parametrize("target, source", [
        ([1, 2], np.empty(2, dtype=object)),
        (np.empty(2, dtype=object), None),
        (np.zeros(2), np.zeros(2)),
    ])
    def test_non_object_arrays_are_refused(self, target, source):
        with pytest.raises(TypeError):
            _util._all_refs_match(target, source)


# ---------------------------------------------------------------- dense kernel

DENSE_SHAPES = [
    ((2, 3), (3, 4)),
    ((3,), (3,)),
    ((3,), (3, 4)),
    ((2, 3), (3,)),
    ((1, 1), (1, 1)),
    ((2, 0), (0, 3)),
    ((0, 3), (3, 2)),
    ((4, 2, 3), (3, 2)),
    ((2, 3), (4, 3, 2)),
    ((2, 1, 2, 3), (3, 3, 1)),
    ((3,), (2, 3, 4)),
]


class TestDenseKernel:
    def test_parameters(self):
        sig = inspect.signature(_util._dense_matmul_kernel)
        assert {n: p.default for n, p in sig.parameters.items()} == {
            "left": inspect.Parameter.empty, "right": inspect.Parameter.empty,
            "f_multiply": None, "f_sum": None}

    @pytest.mark.parametrize("a_shape, b_shape", DENSE_SHAPES)
    def test_against_numpy(self, rng, a_shape, b_shape):
        a = rng.normal(size=a_shape)
        b = rng.normal(size=b_shape)
        out = _util._dense_matmul_kernel(objects(a), objects(b), f_multiply=operator.mul, f_sum=sum)
        expected = a @ b
        assert isinstance(out, np.ndarray) and out.dtype == object
        assert out.shape == expected.shape
        np.testing.assert_allclose(floats(out), expected, rtol=1e-12, atol=1e-12)

    def test_callbacks_default_to_mul_and_sum(self, rng):
        a, b = rng.normal(size=(2, 3)), rng.normal(size=(3, 2))
        out = _util._dense_matmul_kernel(objects(a), objects(b))
        np.testing.assert_allclose(floats(out), a @ b)

    def test_roles_and_order_of_terms(self):
        left, right = labels("L", (2, 3)), labels("R", (3, 2))
        out = _util._dense_matmul_kernel(left, right, f_multiply=lambda a, b: (a, b), f_sum=list)
        assert out.shape == (2, 2)
        for i in range(2):
            for j in range(2):
                terms = out[i, j]
                assert type(terms) is list and len(terms) == 3
                for k, (a, b) in enumerate(terms):
                    assert a is left[i, k] and b is right[k, j]

    def test_one_call_per_product_and_per_cell(self, rng):
        rec = Recorder()
        _util._dense_matmul_kernel(objects(rng.normal(size=(4, 5))), objects(rng.normal(size=(5, 3))),
                                   f_multiply=rec.multiply, f_sum=rec.sum)
        assert len(rec.products) == 4 * 5 * 3
        assert len(rec.sums) == 4 * 3 and all(len(t) == 5 for t in rec.sums)

    def test_cells_without_terms_get_an_empty_list(self):
        seen, made = [], []

        def f_sum(terms):
            seen.append(terms)
            made.append(object())
            return made[-1]

        out = _util._dense_matmul_kernel(np.empty((2, 0), dtype=object), np.empty((0, 3), dtype=object),
                                         f_multiply=operator.mul, f_sum=f_sum)
        assert out.shape == (2, 3)
        assert seen == [[]] * 6
        assert [out.flat[i] for i in range(6)] == made
        assert all(out.flat[i] is made[i] for i in range(6))

    def test_one_dimensional_product_is_a_zero_d_array(self):
        result = object()
        out = _util._dense_matmul_kernel(objects([1.0, 2.0]), objects([3.0, 4.0]),
                                         f_multiply=operator.mul, f_sum=lambda t: result)
        assert isinstance(out, np.ndarray) and out.shape == () and out.dtype == object
        assert out[()] is result

    def test_sequence_results_stay_single_cells(self):
        # numpy must not unpack what f_sum returns.
        out = _util._dense_matmul_kernel(objects(np.ones((2, 2))), objects(np.ones((2, 2))),
                                         f_multiply=operator.mul, f_sum=tuple)
        assert out.shape == (2, 2) and out[1, 0] == (1.0, 1.0)

    @pytest.mark.parametrize("view", [
        lambda a: a[::2, ::-1],
        lambda a: a.T[:, 1:4],
        lambda a: np.broadcast_to(a[0, :3], (4, 3)),
    ])
    def test_strided_operands(self, rng, view):
        big = rng.normal(size=(6, 5))
        a = view(objects(big))
        b = objects(rng.normal(size=(a.shape[-1], 2)))
        out = _util._dense_matmul_kernel(a, b)
        np.testing.assert_allclose(floats(out), floats(a) @ floats(b))

    def test_numeric_and_list_operands_are_taken_as_objects(self, rng):
        a, b = rng.normal(size=(2, 3)), rng.normal(size=(3,))
        out = _util._dense_matmul_kernel(a, b.tolist(), f_multiply=lambda x, y: (type(x), type(y)), f_sum=set)
        assert out[0] == {(float, float)}

    def test_callbacks_cannot_disturb_the_operands(self, rng):
        a, b = rng.normal(size=(3, 3)), rng.normal(size=(3, 3))
        left, right = objects(a), objects(b)

        def f_multiply(x, y):
            left[...] = None
            right.resize((50,), refcheck=False)  # moves the buffer
            return x * y

        out = _util._dense_matmul_kernel(left, right, f_multiply=f_multiply, f_sum=sum)
        np.testing.assert_allclose(floats(out), a @ b)

    @pytest.mark.parametrize("a_shape, b_shape", [((2, 3), (4, 2)), ((3,), (4,)), ((), (3,)),
                                                  ((3,), ()), ((2, 2, 3), (3, 3, 2))])
    def test_misfits_raise_before_any_callback(self, a_shape, b_shape):
        rec = Recorder()
        with pytest.raises(ValueError, match="matmul"):
            _util._dense_matmul_kernel(np.empty(a_shape, dtype=object), np.empty(b_shape, dtype=object),
                                       f_multiply=rec.multiply, f_sum=rec.sum)
        assert rec.products == [] and rec.sums == []

    def test_callback_errors_propagate(self):
        def boom(a, b):
            raise KeyError("boom")

        with pytest.raises(KeyError, match="boom"):
            _util._dense_matmul_kernel(objects(np.ones((2, 2))), objects(np.ones((2, 2))),
                                       f_multiply=boom, f_sum=sum)
        with pytest.raises(ZeroDivisionError):
            _util._dense_matmul_kernel(objects(np.ones((2, 2))), objects(np.ones((2, 2))),
                                       f_sum=lambda t: 1 / 0)

    @pytest.mark.parametrize("kwargs", [{"f_multiply": 3}, {"f_sum": "sum"}])
    def test_callbacks_must_be_callable(self, kwargs):
        with pytest.raises(TypeError, match="callable"):
            _util._dense_matmul_kernel(np.empty((0, 0), dtype=object), np.empty((0, 0), dtype=object), **kwargs)


# ---------------------------------------------------------------- sparse kernels

class TestSparseKernels:
    @pytest.mark.parametrize("kind", ["matrix", "array"])
    @pytest.mark.parametrize("fmt", SPARSE_FORMATS)
    def test_right_against_numpy_and_stored_entries_only(self, rng, fmt, kind):
        a = rng.normal(size=(3, 5))
        m = sparse_with_zeros(rng, (5, 4))
        m[:, 2] = 0.0  # a column without terms
        mat = as_sparse(m, fmt, kind)
        rec = Recorder()
        out = _util._sparse_right_matmul_kernel(objects(a), mat, f_multiply=rec.multiply, f_sum=rec.sum)
        assert out.dtype == object and out.shape == (3, 4)
        np.testing.assert_allclose(floats(out), a @ m, rtol=1e-12, atol=1e-12)
        nnz = np.count_nonzero(m)
        assert len(rec.products) == 3 * nnz
        assert all(type(entry) is float and entry != 0.0 for _, entry in rec.products)
        assert len(rec.sums) == 12
        assert [len(t) for t in rec.sums[2::4]] == [0, 0, 0]

    @pytest.mark.parametrize("kind", ["matrix", "array"])
    @pytest.mark.parametrize("fmt", SPARSE_FORMATS)
    def test_left_against_numpy_and_stored_entries_only(self, rng, fmt, kind):
        m = sparse_with_zeros(rng, (4, 5))
        m[1, :] = 0.0  # a row without terms
        b = rng.normal(size=(5, 3))
        mat = as_sparse(m, fmt, kind)
        rec = Recorder()
        out = _util._sparse_left_matmul_kernel(mat, objects(b), f_multiply=rec.multiply, f_sum=rec.sum)
        assert out.dtype == object and out.shape == (4, 3)
        np.testing.assert_allclose(floats(out), m @ b, rtol=1e-12, atol=1e-12)
        assert len(rec.products) == 3 * np.count_nonzero(m)
        assert all(type(entry) is float and entry != 0.0 for entry, _ in rec.products)
        assert len(rec.sums) == 12
        assert rec.sums[3:6] == [[], [], []]

    @pytest.mark.parametrize("a_shape, m_shape", [
        ((3,), (3, 4)),
        ((2, 3), (3, 1)),
        ((1, 3), (3, 4)),
        ((2, 0), (0, 3)),
        ((0, 3), (3, 2)),
        ((2, 2, 3), (3, 4)),
        ((3,), (3,)),
        ((2, 3), (3,)),
    ])
    def test_right_shapes(self, rng, a_shape, m_shape):
        a = rng.normal(size=a_shape)
        m = sparse_with_zeros(rng, m_shape, density=0.6)
        out = _util._sparse_right_matmul_kernel(objects(a), sp.coo_array(m))
        expected = a @ m
        assert out.shape == expected.shape
        np.testing.assert_allclose(floats(out), expected, rtol=1e-12, atol=1e-12)

    @pytest.mark.parametrize("m_shape, b_shape", [
        ((2, 3), (3,)),
        ((4, 3), (3, 1)),
        ((2, 0), (0, 3)),
        ((0, 3), (3, 2)),
        ((2, 3), (4, 3, 2)),
        ((3,), (3,)),
        ((3,), (3, 4)),
    ])
    def test_left_shapes(self, rng, m_shape, b_shape):
        m = sparse_with_zeros(rng, m_shape, density=0.6)
        b = rng.normal(size=b_shape)
        out = _util._sparse_left_matmul_kernel(sp.coo_array(m), objects(b))
        expected = m @ b
        assert out.shape == expected.shape
        np.testing.assert_allclose(floats(out), expected, rtol=1e-12, atol=1e-12)

    def test_same_cells_as_the_dense_kernel(self, rng):
        left = labels("L", (2, 4))
        m = sparse_with_zeros(rng, (4, 3), density=0.5)

        def f_sum(terms):
            return [(a.name, b) for a, b in terms]

        pair = lambda a, b: (a, b)  # noqa: E731
        sparse = _util._sparse_right_matmul_kernel(left, sp.csr_matrix(m), f_multiply=pair, f_sum=f_sum)
        dense = _util._dense_matmul_kernel(left, objects(m), f_multiply=pair, f_sum=f_sum)
        for i in range(2):
            for j in range(3):
                assert sparse[i, j] == [t for t in dense[i, j] if t[1] != 0.0]

    def test_unsorted_indices_give_index_order_and_leave_the_matrix_alone(self):
        mat = sp.csc_matrix((np.array([5.0, 7.0]), np.array([2, 0]), np.array([0, 2])), shape=(3, 1))
        assert not mat.has_sorted_indices
        left = labels("L", (1, 3))
        out = _util._sparse_right_matmul_kernel(left, mat, f_multiply=lambda a, b: (a, b), f_sum=list)
        assert out[0, 0] == [(left[0, 0], 7.0), (left[0, 2], 5.0)]
        assert mat.indices.tolist() == [2, 0] and mat.data.tolist() == [5.0, 7.0]

    def test_explicit_zeros_and_duplicates_are_stored_entries(self):
        # Row 0 stores an explicit zero and column 1 twice.
        mat = sp.csr_matrix((np.array([0.0, 2.0, 3.0]), np.array([0, 1, 1]), np.array([0, 3])), shape=(1, 2))
        right = objects([[1.0, 10.0], [100.0, 1000.0]])
        rec = Recorder()
        out = _util._sparse_left_matmul_kernel(mat, right, f_multiply=rec.multiply, f_sum=rec.sum)
        np.testing.assert_allclose(floats(out), mat.toarray() @ floats(right))
        assert [e for e, _ in rec.products] == [0.0, 2.0, 3.0] * 2

    def test_integer_and_bool_entries_come_as_floats(self):
        for data in (np.array([[2, 0], [0, 3]], dtype=np.int32), np.array([[True, False], [False, True]])):
            seen = []
            _util._sparse_left_matmul_kernel(sp.csr_array(data), objects(np.ones(2)),
                                             f_multiply=lambda e, b: seen.append(e) or e * b)
            assert seen and all(type(e) is float for e in seen)

    def test_right_term_roles(self):
        left = labels("L", (2,))
        out = _util._sparse_right_matmul_kernel(left, sp.csr_matrix(np.array([[0.0], [4.0]])),
                                                f_multiply=lambda a, b: (a, b), f_sum=list)
        assert out.shape == (1,) and out[0] == [(left[1], 4.0)]

    def test_left_term_roles(self):
        right = labels("R", (2,))
        out = _util._sparse_left_matmul_kernel(sp.csr_matrix(np.array([[4.0, 0.0]])), right,
                                               f_multiply=lambda a, b: (a, b), f_sum=list)
        assert out.shape == (1,) and out[0] == [(4.0, right[0])]

    @pytest.mark.parametrize("call", [
        lambda: _util._sparse_right_matmul_kernel(np.empty((2, 3), dtype=object), sp.eye(4)),
        lambda: _util._sparse_right_matmul_kernel(np.empty((3,), dtype=object), sp.eye(4)),
        lambda: _util._sparse_right_matmul_kernel(np.empty((), dtype=object), sp.eye(4)),
        lambda: _util._sparse_left_matmul_kernel(sp.eye(4), np.empty((3, 2), dtype=object)),
        lambda: _util._sparse_left_matmul_kernel(sp.eye(4), np.empty((), dtype=object)),
        lambda: _util._sparse_left_matmul_kernel(sp.coo_array(np.ones((2, 2, 2))), np.empty((2,), dtype=object)),
    ])
    def test_misfits_raise_value_error(self, call):
        with pytest.raises(ValueError, match="matmul"):
            call()

    def test_dense_matrix_is_not_sparse(self):
        with pytest.raises(TypeError, match="sparse"):
            _util._sparse_right_matmul_kernel(np.empty((2, 2), dtype=object), np.eye(2))
        with pytest.raises(TypeError, match="sparse"):
            _util._sparse_left_matmul_kernel(np.eye(2), np.empty((2, 2), dtype=object))

    def test_complex_entries_are_refused(self):
        with pytest.raises(TypeError, match="real"):
            _util._sparse_left_matmul_kernel(sp.csr_matrix(np.eye(2) * 1j), objects(np.ones(2)))

    def test_malformed_structure_is_refused(self):
        mat = sp.csr_matrix((np.array([1.0]), np.array([0]), np.array([0, 1])), shape=(1, 2))
        mat.indices[0] = 5  # beyond the two columns
        with pytest.raises(ValueError, match="malformed"):
            _util._sparse_left_matmul_kernel(mat, objects(np.ones(2)))
        mat = sp.csr_matrix((np.array([1.0]), np.array([0]), np.array([0, 1])), shape=(1, 2))
        mat.indptr[1] = 4  # more entries than stored
        with pytest.raises(ValueError):
            _util._sparse_left_matmul_kernel(mat, objects(np.ones(2)))


def test_kernels_import_numpy_only_when_called(python):
    r = python("""
        import sys
        from duvedeza import _util
        assert "numpy" not in sys.modules and "scipy" not in sys.modules
        import numpy as np
        out = _util._dense_matmul_kernel(np.ones((2, 2)), np.ones(2))
        assert out.tolist() == [2.0, 2.0]
        assert "scipy" not in sys.modules
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"
