"""Variable types and senses written through the attribute paths are checked
as addVar checks them."""
from crashproof import run_cases

PRELUDE = """
import numpy as np
from duvedeza import Model, NorvexError
m = Model()
x = m.addMVar(3)
v = m.addVar()
c = m.addConstr(v <= 1)
m.update()

def refused(write, read, text):
    before = read()
    try:
        write()
    except (AttributeError, NorvexError) as err:
        assert str(err) == text, str(err)
        m.update()
        assert np.array_equal(read(), before), (read(), before)
        raise
"""

CASES = {
    "addVar": ("m.addVar(vtype='Z')", "NorvexError"),
    "mvar_setattr_list": ("""refused(lambda: x.setAttr("VType", ["C", "Z", "B"]), lambda: x.VType,
                                     "Invalid variable type 'Z'")""", "AttributeError"),
    "mvar_setattr_array": ("""refused(lambda: x.setAttr("VType", np.array(["B", "B", "q"])), lambda: x.VType,
                                      "Invalid variable type 'q'")""", "AttributeError"),
    "var_nul": ("""refused(lambda: setattr(v, "VType", "\\0"), lambda: v.VType, "Invalid variable type '\\\\x00'")""",
                "AttributeError"),
    "sense": ("""refused(lambda: setattr(c, "Sense", "x"), lambda: c.Sense, "Invalid constraint sense 'x'")""",
              "AttributeError"),
    "lowercase_type_is_taken": ("v.VType = 'b'; m.update(); assert v.VType == 'B'", "ok"),
}


def test_character_attributes_are_checked_on_write(mode):
    run_cases(CASES, mode, PRELUDE)
