"""tupledict of duvedeza._core: a dict built from (key, value) pairs."""
import pytest

from duvedeza._core import tupledict


@pytest.mark.parametrize(
    "pairs, expected",
    [
        ([], {}),
        ([((0, 1), "a"), ((1, 2), "b")], {(0, 1): "a", (1, 2): "b"}),
        ([("k", 1), ((1, "x", 2.5), 2)], {"k": 1, (1, "x", 2.5): 2}),
        ([((0,), 1), ((0,), 2)], {(0,): 2}),  # a later pair wins
    ],
)
def test_from_pairs(pairs, expected):
    for source in (pairs, iter(pairs), (p for p in pairs)):
        d = tupledict(source)
        assert isinstance(d, tupledict) and isinstance(d, dict)
        assert d == expected and list(d.items()) == list(expected.items())


def test_empty_and_mapping_forms():
    assert tupledict() == {} and type(tupledict()) is tupledict
    assert tupledict({(1, 2): 3}) == {(1, 2): 3}


def test_behaves_like_a_dict():
    d = tupledict([((0, 0), 1.0)])
    d[0, 1] = 2.0
    assert d[(0, 1)] == 2.0 and len(d) == 2 and (0, 0) in d
    del d[0, 0]
    assert list(d) == [(0, 1)]
    assert d.get((9, 9)) is None
    with pytest.raises(KeyError):
        d[(9, 9)]


@pytest.mark.parametrize("bad", [[1, 2], [(1, 2, 3)], 5])
def test_bad_pairs(bad):
    with pytest.raises((TypeError, ValueError)):
        tupledict(bad)


def test_class_identity():
    assert tupledict.__module__ == "duvedeza._core"
    assert tupledict.__mro__[1] is dict
