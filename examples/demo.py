"""A small end-to-end run: build a model, update it, read and write solver
attributes of the model and of its elements, load a solution and read it."""
import duvedeza as dz
from duvedeza import NVX, NorvexError
from duvedeza import _propaccess


def section(title):
    print()
    print(f"== {title}")


m = dz.Model("production")
section("variables and constraints")
x = m.addVar(lb=0.0, ub=40.0, obj=3.0, name="chairs")
y = m.addVar(lb=0.0, ub=NVX.INFINITY, obj=5.0, vtype="I", name="tables")
z = m.addVar(obj=-1.0, vtype="B", name="overtime")
print("before update:", x, "position", x._colno)
m.update()
print("after update: ", x, "position", x._colno, "|", y, "|", z)

wood = m.addConstr(2 * x + 4 * y <= 120, name="wood")
labour = m.addConstr(x + 3 * y - 10 * z <= 60, name="labour")
m.update()
print("constraints:", [c.ConstrName for c in m.getConstrs()])

section("model attributes")
print("ModelName:", m.ModelName, "| NumVars:", m.NumVars, "| NumConstrs:", m.NumConstrs)
m.ModelSense = NVX.MAXIMIZE
m.setAttr("ObjCon", 7.5)
print("ModelSense:", m.getAttr("ModelSense"), "| ObjCon:", m.ObjCon)

section("element attributes")
print("tables: LB", y.LB, "UB", y.UB, "(infinite bound reads as inf) VType", repr(y.VType))
x.UB = 30
y.UB = float("inf")
print("chairs UB after write:", x.UB, "| tables UB:", y.UB)
print("wood: RHS", wood.RHS, "Sense", repr(wood.Sense))
wood.RHS = 100.0
print("wood RHS after write:", wood.RHS)
print("Start of chairs (undefined until set):", x.Start == NVX.UNDEFINED)

section("attribute information and lists")
print("_getattrinfo(x, 'LB') ->", _propaccess._getattrinfo(x, "LB"), "(double, variables, settable)")
print("variable attributes:", _propaccess._attrlist(m._cmodel, 1))
cols = [v._colno for v in m.getVars()]
print("UB of all variables:", _propaccess._gettypedattrlist(m, "UB", 2, cols))
_propaccess._settypedattrlist(m, "Obj", 2, cols, [4.0, 6.0, -2.0])
print("Obj after a list write:", _propaccess._gettypedattrlist(m, "Obj", 2, cols))

section("errors")
for what, action in [
    ("solution value before a solution", lambda: x.X),
    ("unknown attribute", lambda: x.Colour),
    ("read-only attribute", lambda: setattr(m.getVars()[0], "X", 1.0)),
    ("wrong value kind", lambda: setattr(y, "BranchPriority", "high")),
]:
    try:
        action()
    except (AttributeError, NorvexError) as e:
        print(f"{what}: {type(e).__name__}: {e}")

section("solution")
m.loadSolution([20.0, 15.0, 1.0])
print("X:", [v.X for v in m.getVars()], "| ObjVal:", m.ObjVal)
print("wood slack:", wood.Slack, "| labour slack:", labour.Slack)

section("removal and disposal")
m.remove(z)
print("after remove, before update:", z, z._colno)
m.update()
print("after update:", z, z._colno, "| NumVars:", m.NumVars)
m.dispose()
print("after dispose: x._cmodel is", x._cmodel)
try:
    x.LB
except NorvexError as e:
    print("reading x.LB:", e)
