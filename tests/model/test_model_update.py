"""Element positions across update() and remove(), the element lists, and a
model of moderate size."""

import pytest

from duvedeza import NVX, Model, NorvexError


# kind: (factory over the model and an updated variable x, list getter,
# position attribute, count attribute)
KINDS = {
    "Var": (lambda m, x: m.addVar(), "getVars", "_colno", "NumVars"),
    "Constr": (lambda m, x: m.addConstr(x <= 1.0), "getConstrs", "_rowno", "NumConstrs"),
    "QConstr": (lambda m, x: m.addConstr(x * x <= 1.0), "getQConstrs", "_qconstrno", "NumQConstrs"),
    "GenConstr": (lambda m, x: m.addGenConstrIndicator(x, 1, x, NVX.LESS_EQUAL, 1.0),
                  "getGenConstrs", "_genconstrno", "NumGenConstrs"),
    "SOS": (lambda m, x: m.addSOS(NVX.SOS_TYPE1, [x]), "getSOSs", "_sosno", "NumSOS"),
    "NLConstr": (lambda m, x: m.addGenConstrNL(x, 2.0), "getNLConstrs", "_nlconstrno", "NumNLConstrs"),
}


@pytest.fixture(params=list(KINDS))
def kind(request, m):
    make, getter, pos, count = KINDS[request.param]
    x = m.addVar(name="x")
    m.update()

    class K:
        name = request.param

        @staticmethod
        def new():
            return make(m, x)

        @staticmethod
        def listed():
            return getattr(m, getter)()

        @staticmethod
        def position(e):
            return getattr(e, pos)

        @staticmethod
        def count():
            return getattr(m, count)

    return K


def test_positions_across_update_and_remove(m, kind):
    before = kind.listed()
    els = [kind.new() for _ in range(5)]
    assert [kind.position(e) for e in els] == [-1] * 5
    assert kind.listed() == before
    m.update()
    assert kind.listed() == before + els
    base = len(before)
    assert [kind.position(e) for e in els] == [base + i for i in range(5)]

    m.remove([els[1], els[3]])
    # Removal waits for the update: nothing moves yet.
    assert [kind.position(e) for e in els] == [base + i for i in range(5)]
    assert kind.listed() == before + els
    late = kind.new()
    assert kind.position(late) == -1

    m.update()
    kept = before + [els[0], els[2], els[4], late]
    assert kind.listed() == kept
    assert [kind.position(e) for e in kept] == list(range(len(kept)))
    assert kind.position(els[1]) <= -2 and kind.position(els[3]) <= -2
    assert kind.count() == len(kept)

    # Removed positions are never reused by later updates.
    kind.new()
    m.update()
    assert kind.position(els[1]) <= -2 and kind.position(els[3]) <= -2


def test_removing_twice_and_removed_again(m, kind):
    e = kind.new()
    m.update()
    n = kind.count()
    m.remove(e)
    m.remove([e, e])  # marked again before the update: still one removal
    m.update()
    assert kind.count() == n - 1
    with pytest.raises(NorvexError, match="has already been removed") as ei:
        m.remove(e)
    assert ei.value.errno == NVX.ERROR_NOT_IN_MODEL


def test_removing_a_pending_element_is_refused(m, kind):
    kept = kind.new()
    m.update()
    pending = kind.new()
    with pytest.raises(NorvexError, match="awaits a model update") as ei:
        m.remove([kept, pending])
    assert ei.value.errno == NVX.ERROR_NOT_IN_MODEL
    # Checked before anything is removed: kept stays.
    m.update()
    assert kind.position(kept) >= 0 and kind.position(pending) >= 0
    # by identity: `==` of variables makes a constraint, which has no truth value
    listed = kind.listed()
    assert any(e is kept for e in listed) and any(e is pending for e in listed)


def test_removing_an_element_of_another_model(m, kind):
    other = Model("other")
    ox = other.addVar()
    other.update()
    foreign = KINDS[kind.name][0](other, ox)
    other.update()
    mine = kind.new()
    m.update()
    with pytest.raises(NorvexError, match="not in model") as ei:
        m.remove([mine, foreign])
    assert ei.value.errno == NVX.ERROR_NOT_IN_MODEL
    m.update()
    other.update()
    assert kind.position(mine) >= 0
    assert getattr(foreign, KINDS[kind.name][2]) >= 0
    other.dispose()


@pytest.mark.parametrize("wrap", [
    lambda els: els,
    lambda els: tuple(els),
    lambda els: (e for e in els),
    lambda els: {i: e for i, e in enumerate(els)},
    lambda els: [els[:1], [els[1:]]],
])
def test_remove_takes_iterables(m, wrap):
    vs = [m.addVar() for _ in range(4)]
    m.update()
    m.remove(wrap(vs[:2]))
    m.update()
    assert [v._colno for v in vs] == [-2, -2, 0, 1]
    assert m.getVars() == vs[2:]


@pytest.mark.parametrize("bad", [1, "x", None, [object()]])
def test_remove_rejects_non_elements(m, bad):
    v = m.addVar()
    m.update()
    with pytest.raises(TypeError, match="not a model element"):
        m.remove([v, bad] if not isinstance(bad, list) else [v] + bad)
    m.update()
    assert v._colno == 0


def test_remove_variable_used_by_constraints(m):
    x, y = m.addVar(name="x"), m.addVar(name="y")
    m.update()
    s = m.addSOS(NVX.SOS_TYPE2, [x, y])
    g = m.addGenConstrIndicator(y, 1, x, NVX.LESS_EQUAL, 3.0)
    m.remove(x)
    m.update()
    assert (x._colno, y._colno, s._sosno, g._genconstrno) == (-2, 0, 0, 0)
    assert m.NumVars == 1


def test_element_lists_are_copies(m, xyz):
    got = m.getVars()
    got.clear()
    assert m.getVars() == xyz
    assert m.getVars() is not m.getVars()
    for getter in ("getConstrs", "getQConstrs", "getGenConstrs", "getSOSs", "getNLConstrs"):
        assert getattr(m, getter)() == []


def test_update_without_changes(m, xyz):
    m.update()
    m.update()
    assert [v._colno for v in xyz] == [0, 1, 2]


def test_large_model_keeps_positions_right():
    n = 100_000
    m = Model("large")
    add = m.addVar
    vs = [add(ub=1.0) for _ in range(n)]
    # Constraints over variables that await the update find them fast.
    sos = [m.addSOS(NVX.SOS_TYPE1, [vs[i], vs[i + 1]]) for i in range(0, n, 2)]
    m.update()
    assert m.NumVars == n and m.NumSOS == n // 2
    assert vs[0]._colno == 0 and vs[-1]._colno == n - 1 and sos[-1]._sosno == n // 2 - 1
    m.remove(vs[::2])
    m.update()
    assert vs[1]._colno == 0 and vs[-1]._colno == n // 2 - 1 and vs[-2]._colno == -2
    m.dispose()
