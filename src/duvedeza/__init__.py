"""duvedeza: matrix-oriented modelling on top of the solver library."""

from duvedeza._nvx import NVX
from duvedeza._exception import NorvexError
from duvedeza._core import Var, Constr, QConstr, GenConstr, SOS, NLConstr
from duvedeza._model import Model, Env

__all__ = ["NVX", "NorvexError", "Var", "Constr", "QConstr", "GenConstr", "SOS", "NLConstr", "Model", "Env"]
