// The constants class NVX. Error codes and values agree with the solver library.
#include "kit.h"
#include "norvex_c.h"

namespace {

// Builds the NVX class and its nested Error class at import time with Python's three-argument
// type(name, bases, namespace). Both are plain classes whose attributes are the constants, and the
// finished NVX class is stored on module m.
void exec(py::module_ &m) {
    py::object builtins = py::module_::import("builtins");
    py::object type = builtins.attr("type");

    py::dict err;
    // __module__ and __qualname__ make the built class report itself as NVX.Error of this module,
    // not as a class of builtins.
    err["__module__"] = m.attr("__name__");
    err["__qualname__"] = "NVX.Error";
    err["__doc__"] = "Error codes of the solver library.";
    err["OUT_OF_MEMORY"] = NVX_ERROR_OUT_OF_MEMORY;
    err["NULL_ARGUMENT"] = NVX_ERROR_NULL_ARGUMENT;
    err["INVALID_ARGUMENT"] = NVX_ERROR_INVALID_ARGUMENT;
    err["UNKNOWN_ATTRIBUTE"] = NVX_ERROR_UNKNOWN_ATTRIBUTE;
    err["DATA_NOT_AVAILABLE"] = NVX_ERROR_DATA_NOT_AVAILABLE;
    err["INDEX_OUT_OF_RANGE"] = NVX_ERROR_INDEX_OUT_OF_RANGE;
    err["NOT_SETTABLE"] = NVX_ERROR_NOT_SETTABLE;
    err["VALUE_OUT_OF_RANGE"] = NVX_ERROR_VALUE_OUT_OF_RANGE;
    err["OPTIMIZATION_IN_PROGRESS"] = NVX_ERROR_OPTIMIZATION_IN_PROGRESS;
    err["NOT_IN_MODEL"] = NVX_ERROR_NOT_IN_MODEL;
    err["EXCEED_2B_NONZEROS"] = NVX_ERROR_EXCEED_2B_NONZEROS;
    py::object error_cls = type("Error", py::make_tuple(builtins.attr("object")), err);

    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "NVX";
    ns["__doc__"] = "Constants of the solver: senses, values, error codes, opcodes.";
    ns["Error"] = error_cls;
    // Each sense constant is a single C char, and each becomes a one-character Python str.
    ns["LESS_EQUAL"] = py::str(std::string(1, NVX_LESS_EQUAL));
    ns["GREATER_EQUAL"] = py::str(std::string(1, NVX_GREATER_EQUAL));
    ns["EQUAL"] = py::str(std::string(1, NVX_EQUAL));
    ns["INFINITY"] = NVX_INFINITY;
    ns["UNDEFINED"] = NVX_UNDEFINED;
    ns["MAXINT"] = 2000000000;
    ns["CONTINUOUS"] = "C";
    ns["BINARY"] = "B";
    ns["INTEGER"] = "I";
    ns["SEMICONT"] = "S";
    ns["SEMIINT"] = "N";
    // 1 and -1 are the only two values NVXsetintattr accepts for ModelSense.
    ns["MINIMIZE"] = 1;
    ns["MAXIMIZE"] = -1;
    ns["SOS_TYPE1"] = NVX_SOS_TYPE1;
    ns["SOS_TYPE2"] = NVX_SOS_TYPE2;
    ns["GENCONSTR_INDICATOR"] = NVX_GENCONSTR_INDICATOR;
    // Flat error names, as older code spells them.
    for (auto item : err) {
        // Each Error member is also copied onto NVX with an ERROR_ prefix and the same value, so
        // OUT_OF_MEMORY also appears as ERROR_OUT_OF_MEMORY.
        std::string k = py::str(item.first);
        // A prefix test: keys that start with "__" (__module__, __qualname__, __doc__) are not
        // copied.
        if (k.rfind("__", 0) == 0) continue;
        ns[py::str("ERROR_" + k)] = item.second;
    }
    ns["OPCODE_CONSTANT"] = NVX_OPCODE_CONSTANT;
    ns["OPCODE_VARIABLE"] = NVX_OPCODE_VARIABLE;
    ns["OPCODE_PLUS"] = NVX_OPCODE_PLUS;
    ns["OPCODE_MINUS"] = NVX_OPCODE_MINUS;
    ns["OPCODE_MULTIPLY"] = NVX_OPCODE_MULTIPLY;
    ns["OPCODE_DIVIDE"] = NVX_OPCODE_DIVIDE;
    ns["OPCODE_UMINUS"] = NVX_OPCODE_UMINUS;
    ns["OPCODE_SQUARE"] = NVX_OPCODE_SQUARE;
    ns["OPCODE_SQRT"] = NVX_OPCODE_SQRT;
    ns["OPCODE_SIN"] = NVX_OPCODE_SIN;
    ns["OPCODE_COS"] = NVX_OPCODE_COS;
    ns["OPCODE_TAN"] = NVX_OPCODE_TAN;
    ns["OPCODE_POW"] = NVX_OPCODE_POW;
    ns["OPCODE_EXP"] = NVX_OPCODE_EXP;
    ns["OPCODE_LOG"] = NVX_OPCODE_LOG;
    ns["OPCODE_LOG2"] = NVX_OPCODE_LOG2;
    ns["OPCODE_LOG10"] = NVX_OPCODE_LOG10;
    ns["OPCODE_LOGISTIC"] = NVX_OPCODE_LOGISTIC;
    // Created last, so ns already holds Error, the flat ERROR_ names and the opcodes.
    m.attr("NVX") = type("NVX", py::make_tuple(builtins.attr("object")), ns);
}

}  // namespace

KIT_MODULE(_nvx, "Constants of the solver.", exec)
