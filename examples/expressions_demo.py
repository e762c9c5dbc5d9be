"""Quadratic and nonlinear matrix expressions, stacking and constraint
handles: a small portfolio model with a quadratic risk, nonlinear payoffs,
indicator constraints and bulk attribute access through the handles."""
import numpy as np

import duvedeza as dz
from duvedeza._tensorkit import concatenate, hstack, vstack


def section(title):
    print()
    print(f"== {title}")


m = dz.Model("portfolio")
w = m.addMVar(3, ub=1.0, name="w")        # weights of three assets
pick = m.addMVar(3, vtype="B", name="pick")
m.update()

section("quadratic expressions")
cov = np.array([[0.10, 0.02, 0.00],
                [0.02, 0.08, 0.01],
                [0.00, 0.01, 0.05]])
risk = w @ cov @ w
print("w @ cov @ w:", type(risk).__name__, risk.shape, "->", risk.item())
m.setObjective(risk)
print("objective as stored (w[0] * w[1] and w[1] * w[0] joined):")
print("  ", m.getObjective())
cross = w[:2] * w[1:]
print("w[:2] * w[1:]:", type(cross).__name__, cross.shape)
print(cross)
caps = m.addConstr(cross <= 0.2, name="pair")
m.update()
print(caps, "QCRHS", caps.QCRHS, "| names", caps.QCName)

section("nonlinear expressions")
payoff = m.addMVar(3, lb=-dz.NVX.INFINITY, name="payoff")
m.update()
print("w.nl:", type(w.nl).__name__, w.nl.shape)
f = 2 * w ** 3 - w / (1 + w)
print("2 * w ** 3 - w / (1 + w):", type(f).__name__)
print(f)
pay = m.addConstr(payoff == f, name="payoff")
m.update()
print(pay, "| NumNLConstrs", m.NumNLConstrs, "| names", pay.NLConstrName)

section("stacking")
parts = [("vstack([w, pick])", vstack([w, pick])),
         ("hstack([w.sum(), 1.0 - w.sum()])", hstack([w.sum(), 1.0 - w.sum()])),
         ("vstack([w, np.zeros(3)])", vstack([w, np.zeros(3)])),
         ("concatenate([w, cross])", concatenate([w, cross])),
         ("concatenate([cross, f])", concatenate([cross, f]))]
for text, value in parts:
    print(f"{text:34} -> {type(value).__name__} {value.shape}")

section("constraint handles")
A = np.array([[1.0, 1.0, 1.0], [0.5, -1.0, 0.0]])
rows = m.addConstr(A @ w <= np.array([1.0, 0.0]), name="row")
m.update()
print(rows, "| RHS", rows.RHS, "| Sense", rows.Sense)
rows.setAttr("RHS", np.array([0.9, 0.1]))
rows[0].ConstrName = "budget"
m.update()
print("after setAttr:", rows.getAttr("RHS"), rows.ConstrName)
m.setAttr("RHS", rows, 1.0)                   # the model's call takes the handle
m.update()
print("model getAttr:", m.getAttr("RHS", rows), "| tolist:", rows.tolist())
onlyif = m.addGenConstrIndicator(pick == 0, True, w <= 0.0, name="off")
m.update()
print(onlyif, onlyif.GenConstrName, "| all indicators:",
      bool((onlyif.GenConstrType == dz.NVX.GENCONSTR_INDICATOR).all()))
both = vstack([rows, m.addConstr(w >= 0.05, name="floor")[:2]])
m.update()
print("stacked linear handles:", both, "| RHS:")
print(both.RHS)

section("values at a given point")
m.loadSolution(np.r_[[0.5, 0.3, 0.2], [1.0, 1.0, 1.0], [0.0, 0.0, 0.0]])
print("w:", w.X, "| risk:", round(float(risk.getValue()), 4), "| cross:", cross.getValue())
print("row slacks:", rows.Slack)
m.dispose()
