"""Element names and generator keys: _indexname, simplify_tuple,
_instruction_argvals, _genexpr_key and _nd_indexed_names."""
import collections.abc
import dis
import types
import warnings

import numpy as np
import pytest

import duvedeza._buildaid as ba
from duvedeza._buildaid import _genexpr_key, _indexname, _instruction_argvals, _nd_indexed_names, simplify_tuple


# ---------------------------------------------------------------- _indexname

@pytest.mark.parametrize("name,index,want", [
    ("x", (1, 2), "x[1,2]"),
    ("x", 5, "x[5]"),
    ("x", "ab", "x[ab]"),
    ("x", (), "x[]"),
    ("x", None, "x[None]"),
    ("x", [3], "x[3]"),
    ("x", ((1, 2), 3), "x[(1, 2),3]"),
    ("x", range(3), "x[0,1,2]"),
    (7, (1,), "7[1]"),
    (None, (1,), ""),
    ("", (1,), ""),
    (0, (1,), ""),
    ([], 5, ""),
])
def test_indexname(name, index, want):
    got = _indexname(name, index)
    assert got == want and type(got) is str


def test_indexname_only_absorbs_type_errors():
    class Bad:
        def __iter__(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        _indexname("x", Bad())

    class Unprintable:
        def __str__(self):
            raise TypeError("no text")

    # Not iterable: the index falls back to str(index), whose error is not absorbed.
    with pytest.raises(TypeError, match="no text"):
        _indexname("x", Unprintable())


def test_indexname_string_index_in_every_mode(python):
    for flags in ((), ("-O",)):
        r = python("from duvedeza._buildaid import _indexname; print(_indexname('x', 'ab'))", *flags)
        assert r.returncode == 0, r.stderr
        assert r.stdout.strip() == "x[ab]"


# ---------------------------------------------------------------- simplify_tuple

def test_simplify_tuple():
    assert simplify_tuple((5,)) == 5
    t = (1, 2)
    assert simplify_tuple(t) is t
    assert simplify_tuple(()) == ()
    assert simplify_tuple([9]) == 9
    with pytest.raises(TypeError):
        simplify_tuple(5)


# ---------------------------------------------------------------- _instruction_argvals

def reference_argvals(c, get_instructions=None):
    for ins in (get_instructions or dis.get_instructions)(c):
        if ins.opname == "MAKE_CELL":
            continue
        if isinstance(ins.argval, tuple):
            yield from ins.argval
        elif isinstance(ins.argval, str):
            yield ins.argval


def with_cells():
    a = 1
    b = "s"

    def inner():
        return a, b

    return inner


@pytest.mark.parametrize("code", [
    with_cells.__code__,
    compile("t = (1, 'z', (2, 3)); print(t.real, sep='')", "<s>", "exec"),
    (lambda q: q.attr).__code__,
])
def test_instruction_argvals_follows_the_instructions(code):
    assert list(_instruction_argvals(code)) == list(reference_argvals(code))


def test_instruction_argvals_skips_make_cell_and_splits_tuples():
    first = list(dis.get_instructions(with_cells.__code__))[:2]
    assert [i.opname for i in first] == ["MAKE_CELL", "MAKE_CELL"]
    got = list(_instruction_argvals(compile("t = (1, 'z', (2, 3))", "<s>", "exec")))
    assert got == [1, "z", (2, 3), "t"]


def test_instruction_argvals_is_lazy():
    gen = _instruction_argvals(42)  # nothing happens yet
    with pytest.raises(TypeError):
        next(gen)
    assert list(gen) == []  # an error ends it, as for a generator
    assert iter(gen) is gen


# The generator protocol, step by step beside a Python generator of the same
# algorithm: N is next(), S(v) send(v), T(*args) throw(*args), C close().
N = ("next",)
C = ("close",)


def S(value):
    return ("send", value)


def T(*args):
    return ("throw",) + args


def drive(gen, ops):
    """What each call gave: its value, or its exception with args and cause,
    and the warnings it issued."""
    out = []
    for op in ops:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                if op[0] == "next":
                    got = ("value", next(gen))
                else:
                    got = ("value", getattr(gen, op[0])(*op[1:]))
            except BaseException as e:  # GeneratorExit too
                got = ("raise", type(e), e.args, type(e.__cause__))
        out.append(got + tuple((w.category, str(w.message)) for w in caught))
    return out


# Produces 1, 'z', (2, 3) from the tuple constant, then 't', 't', 'u'.
PROTOCOL_CODE = compile("t = (1, 'z', (2, 3)); u = t", "<s>", "exec")

PROTOCOL_OPS = {
    "next_to_the_end": [N] * 8,
    "send_none_is_next": [S(None)] * 8,
    "send_value_before_the_start": [S(5), N],
    "send_value_at_a_string": [N] * 4 + [S(5), N, N],
    "send_value_inside_a_tuple": [N, S(5), N],
    "throw_before_the_start": [T(ValueError("a")), N],
    "throw_stop_before_the_start": [T(StopIteration), N],
    "throw_at_a_string": [N] * 4 + [T(KeyError("k")), N],
    "throw_stop_at_a_string": [N] * 4 + [T(StopIteration("s")), N],
    "throw_inside_a_tuple": [N, T(KeyError("k")), N],
    "throw_stop_inside_a_tuple": [N, T(StopIteration("s")), N, N, N],
    "throw_after_the_end": [N] * 7 + [T(KeyError("k")), T(StopIteration("s")), S(None)],
    "throw_class_and_value": [N, T(ValueError, "v"), N],
    "throw_class_and_args": [T(ValueError, (1, 2))],
    "throw_bad_arguments_keep_it_going": [N, T(5), T(ValueError("a"), "x"), T(ValueError, None, 5), T(),
                                          T(1, 2, 3, 4), N],
    "throw_generator_exit": [N, T(GeneratorExit), N],
    "close_before_the_start": [C, N, S(None), S(5)],
    "close_inside_a_tuple": [N, C, C, N],
    "close_at_a_string": [N] * 4 + [C, N],
    "close_after_the_end": [N] * 7 + [C],
}


@pytest.mark.parametrize("ops", PROTOCOL_OPS.values(), ids=PROTOCOL_OPS.keys())
def test_instruction_argvals_has_the_generator_protocol(ops):
    assert drive(_instruction_argvals(PROTOCOL_CODE), ops) == drive(reference_argvals(PROTOCOL_CODE), ops)


class Echo(tuple):
    """A tuple argval whose iteration is a generator that answers send,
    throw and close, as `yield from` hands them on."""

    def __iter__(self):
        def walk():
            for x in tuple.__iter__(self):
                try:
                    got = yield x
                except KeyError as e:
                    got = yield ("caught", e.args)
                while got is not None:
                    got = yield ("sent", got)
            return "end"

        return walk()


DELEGATED_OPS = {
    "send": [N, S(7), S(8), N, N, N],
    "throw_caught": [N, T(KeyError("k")), N, N],
    "throw_not_caught": [N, T(ValueError("v")), N],
    "throw_stop": [N, T(StopIteration("s")), N],
    "throw_generator_exit": [N, T(GeneratorExit), N],
    "close": [N, C, N],
}


@pytest.mark.parametrize("ops", DELEGATED_OPS.values(), ids=DELEGATED_OPS.keys())
def test_instruction_argvals_delegates_to_a_tuple_like_yield_from(monkeypatch, ops):
    stream = [types.SimpleNamespace(opname="LOAD_CONST", argval=Echo((1, 2))),
              types.SimpleNamespace(opname="STORE_NAME", argval="t")]

    def get_instructions(c):
        return iter(stream)

    want = drive(reference_argvals(None, get_instructions), ops)
    monkeypatch.setattr(ba, "dis", types.SimpleNamespace(get_instructions=get_instructions))
    assert drive(_instruction_argvals(None), ops) == want


def test_instruction_argvals_is_a_generator():
    gen = _instruction_argvals(PROTOCOL_CODE)
    assert isinstance(gen, collections.abc.Generator)
    assert [next(gen), gen.send(None)] == [1, "z"]


# ---------------------------------------------------------------- _genexpr_key

def test_single_loop_variable():
    g = (i * 2 for i in range(3))
    key = _genexpr_key(g)
    with pytest.raises(KeyError):
        key()
    for i in range(3):
        next(g)
        assert key() == i


def test_nested_loops():
    g = (i + j for i in range(2) for j in range(3))
    key = _genexpr_key(g)
    assert key() == ()
    seen = []
    for _ in g:
        seen.append(key())
    assert seen == [(i, j) for i in range(2) for j in range(3)]


class Obj:
    k = range(2)
    j = range(2)

    @staticmethod
    def f(**kw):
        return range(2)


OBJ = Obj()


@pytest.mark.parametrize("make", [
    # An attribute named like a later loop variable comes before that loop's store.
    lambda: (i for i in range(2) for j in OBJ.k for k in range(2)),
    # So does a keyword name.
    lambda: (i for i in range(2) for j in OBJ.f(k=i) for k in range(2)),
    # And an attribute of the result.
    lambda: (OBJ.j for i in range(2) for j in OBJ.k for k in OBJ.j),
])
def test_order_follows_the_stores(make):
    g = make()
    key = _genexpr_key(g)
    got = []
    for _ in g:
        got.append(key())
    assert got == [(i, j, k) for i in range(2) for j in range(2) for k in range(2)]


def test_cell_variable_keeps_loop_order():
    g = ((lambda: j) for i in range(2) for j in range(3))
    assert g.gi_code.co_cellvars == ("j",)
    key = _genexpr_key(g)
    got = [key() for _ in g]
    assert got == [(i, j) for i in range(2) for j in range(3)]


def test_unpacked_targets():
    g = (a for a, b in [(1, 2), (3, 4)] for c in range(1))
    key = _genexpr_key(g)
    assert [key() for _ in g] == [(1, 2, 0), (3, 4, 0)]


def test_genexpr_key_errors():
    with pytest.raises(AttributeError):
        _genexpr_key(5)
    g = (i for i in range(1))
    list(g)
    with pytest.raises(AttributeError):
        _genexpr_key(g)  # finished: no frame


# ---------------------------------------------------------------- _nd_indexed_names

@pytest.mark.parametrize("shape,want", [
    ((0,), []),
    ((0, 0), []),
    ((2, 0), []),
    ((1,), ["x[0]"]),
    ((1, 1), ["x[0,0]"]),
    ((1, 3, 1), ["x[0,0,0]", "x[0,1,0]", "x[0,2,0]"]),
    ((2, 2), ["x[0,0]", "x[0,1]", "x[1,0]", "x[1,1]"]),
    ((2, 3), ["x[0,0]", "x[0,1]", "x[0,2]", "x[1,0]", "x[1,1]", "x[1,2]"]),
    ((1, 3), ["x[0,0]", "x[0,1]", "x[0,2]"]),
    ((3,), ["x[0]", "x[1]", "x[2]"]),
    ([3], ["x[0]", "x[1]", "x[2]"]),
    ((np.int64(2),), ["x[0]", "x[1]"]),
    ((2, 1, 2), ["x[0,0,0]", "x[0,0,1]", "x[1,0,0]", "x[1,0,1]"]),
])
def test_nd_indexed_names(shape, want):
    assert _nd_indexed_names("x", shape) == want


def test_empty_shape_gives_the_prefix_itself():
    prefix = object()
    got = _nd_indexed_names(prefix, ())
    assert got == [prefix] and got[0] is prefix


def test_names_match_itertools_for_larger_blocks():
    import itertools
    shape = (3, 4, 5)
    want = [f"v[{','.join(map(str, t))}]" for t in itertools.product(*(range(d) for d in shape))]
    assert _nd_indexed_names("v", shape) == want
    assert _nd_indexed_names("é", (12,))[11] == "é[11]"


@pytest.mark.parametrize("prefix,shape,want", [
    (7, (2,), ["7[0]", "7[1]"]),
    (7, (2, 2), ["7[0,0]", "7[0,1]", "7[1,0]", "7[1,1]"]),
    (None, (1, 2), ["None[0,0]", "None[0,1]"]),
    (b"x", (2, 2)[:1], ["b'x'[0]", "b'x'[1]"]),
])
def test_non_string_prefix_is_rendered_with_str(prefix, shape, want):
    assert _nd_indexed_names(prefix, shape) == want


def test_nd_indexed_names_errors():
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        _nd_indexed_names("x", (2**31,))
    with pytest.raises(ValueError):
        _nd_indexed_names("x", [])
