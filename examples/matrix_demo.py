"""Matrix variables: create a 2-D array of variables with addMVar, reshape,
transpose, index and take diagonals of it, and read and write the bounds
and names of all its variables at once."""
import numpy as np

import duvedeza as dz
from duvedeza._tensorkit import MVar


def section(title):
    print()
    print(f"== {title}")


m = dz.Model("schedule")

section("creation")
# 3 shifts x 4 days; the lower bounds broadcast along the days.
x = m.addMVar((3, 4), lb=np.array([[1.0], [0.0], [2.0]]), ub=8.0, name="x")
print("before update:", repr(x).splitlines()[0])
m.update()
print(x)
print("shape", x.shape, "| ndim", x.ndim, "| size", x.size, "| NumVars", m.NumVars)

section("shape operations")
print("x.T:", x.T.shape, "| x.reshape(2, 6):", x.reshape(2, 6).shape,
      "| x.reshape(-1, order='F'):", x.reshape(-1, order="F").shape)
print("columns first:", x.reshape(-1, order="F")[:4].VarName)
print("x[1]:", x[1].VarName)
print("x[:, 1:3]:", x[:, 1:3].VarName.tolist())
print("x[[0, 2], -1]:", x[[0, 2], -1].VarName)
print("x[1, 2] is a 0-d handle:", repr(x[1, 2]).splitlines()[0], "| item():", x[1, 2].item())
print("diagonal():", x.diagonal().VarName, "| diagonal(1):", x.diagonal(1).VarName)
print("anti-diagonal:", x[:, ::-1].diagonal().VarName)
print("positions of x.T:\n", x.T._idxarr())

section("bulk bounds")
print("LB:\n", x.LB)
print("UB (getAttr):\n", x.getAttr("UB"))
x.UB = 5.0  # every variable
x[0].setAttr("UB", np.array([1.0, 2.0, 3.0, 4.0]))  # element by element
x[:, 3].LB = [0.5]  # one value for a whole column
print("UB after writes:\n", x.UB)
print("LB after writes:\n", x.LB)
print("VType:", x.VType[0], "| dtype", x.VType.dtype)

section("names")
x[2].VarName = "night"
print(x.VarName)
y = MVar.fromlist([x[0, 0].item(), x[2, 3].item()])
print("fromlist of two of them:", y.VarName, "| positions", y._idxarr())

section("a change waiting for the model update")
z = m.addMVar(2, vtype="B", name="flag")
print(repr(MVar.fromlist([x[0, 0].item(), z[0].item()])).splitlines()[0])
m.update()
print("after update:", z.VarName, z.VType)
m.dispose()

section("linear expressions and constraints: A @ x + b <= c")
# A sparse A keeps the expression compact: one CSR part over x plus a
# constant, with no object per row.
import scipy.sparse as sp  # noqa: E402

lp = dz.Model("blend")
x = lp.addMVar(4, ub=10.0, name="x")
lp.update()
A = sp.csr_matrix(np.array([[1.0, 2.0, 0.0, 0.0],
                            [0.0, 1.0, -1.0, 0.0],
                            [3.0, 0.0, 0.0, 1.0]]))
b = np.array([0.5, 0.0, -1.0])
c = np.array([8.0, 2.0, 12.0])
expr = A @ x + b
print(expr)
print("compact:", expr._is_compact, "| parts:", len(expr._matmulparts), "| constant:", expr._const)
constrs = lp.addConstr(expr <= c, name="cap")
lp.update()
print(constrs, "| NumConstrs:", lp.NumConstrs)
print("names:", constrs.ConstrName, "| RHS (c - b):", constrs.RHS)
constrs[0].RHS = 9.0  # one row, through a 0-d handle
print("RHS after a write:", constrs.getAttr("RHS"))
lp.loadSolution([1.0, 2.0, 3.0, 4.0])
print("value of A @ x + b at x = (1, 2, 3, 4):", A @ np.array([1.0, 2.0, 3.0, 4.0]) + b,
      "| slacks:", constrs.Slack)
lp.dispose()
