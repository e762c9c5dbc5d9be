/* norvex140: the in-memory solver library that the duvedeza modules call.
 *
 * It stores models and answers attribute calls; it solves nothing. A solution
 * can be loaded (NVXloadsolution) so that solution attributes such as "X" can
 * be read; without one those reads fail with NVX_ERROR_DATA_NOT_AVAILABLE.
 *
 * Every function checks its pointers, names, counts and indices and answers
 * bad ones with an error code (never a crash). After a failure the model's
 * (and its environment's) last-error text describes it.
 *
 * Lazy update: elements added or removed since the last NVXupdatemodel are
 * pending. Attribute calls and element indices address the model as of the
 * last update; NVXupdatemodel applies removals first, then additions.
 * Attribute writes take effect at once.
 *
 * A NULL model (or environment) gives NVX_ERROR_NULL_ARGUMENT and, having
 * nowhere to put it, no error text. Element indices out of range, and
 * negative lengths of index lists, give NVX_ERROR_INDEX_OUT_OF_RANGE; a call
 * that fails changes nothing. Not thread-safe: one thread per model.
 */
#ifndef NORVEX_C_H
#define NORVEX_C_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define NVX_API __declspec(dllexport)
#else
#define NVX_API __attribute__((visibility("default")))
#endif

typedef struct _NVXenv NVXenv;
typedef struct _NVXmodel NVXmodel;

/* Error codes */
#define NVX_ERROR_OUT_OF_MEMORY 10001
#define NVX_ERROR_NULL_ARGUMENT 10002
#define NVX_ERROR_INVALID_ARGUMENT 10003
#define NVX_ERROR_UNKNOWN_ATTRIBUTE 10004
#define NVX_ERROR_DATA_NOT_AVAILABLE 10005
#define NVX_ERROR_INDEX_OUT_OF_RANGE 10006
#define NVX_ERROR_NOT_SETTABLE 10007
#define NVX_ERROR_VALUE_OUT_OF_RANGE 10008
#define NVX_ERROR_OPTIMIZATION_IN_PROGRESS 10017
#define NVX_ERROR_NOT_IN_MODEL 10018
#define NVX_ERROR_EXCEED_2B_NONZEROS 10025

/* Attribute data types */
#define NVX_CHAR 0
#define NVX_INT 1
#define NVX_DOUBLE 2
#define NVX_STRING 3

/* Object kinds of attributes */
#define NVX_OBJ_MODEL 0
#define NVX_OBJ_VAR 1
#define NVX_OBJ_CONSTR 2
#define NVX_OBJ_SOS 3
#define NVX_OBJ_QCONSTR 4
#define NVX_OBJ_GENCONSTR 5
#define NVX_OBJ_NLCONSTR 6

#define NVX_INFINITY 1e100
#define NVX_UNDEFINED 1e101

#define NVX_LESS_EQUAL '<'
#define NVX_GREATER_EQUAL '>'
#define NVX_EQUAL '='

#define NVX_SOS_TYPE1 1
#define NVX_SOS_TYPE2 2

#define NVX_GENCONSTR_INDICATOR 7

/* Opcodes of nonlinear expression nodes */
#define NVX_OPCODE_CONSTANT 0
#define NVX_OPCODE_VARIABLE 1
#define NVX_OPCODE_PLUS 2
#define NVX_OPCODE_MINUS 3
#define NVX_OPCODE_MULTIPLY 4
#define NVX_OPCODE_DIVIDE 5
#define NVX_OPCODE_UMINUS 6
#define NVX_OPCODE_SQUARE 7
#define NVX_OPCODE_SQRT 8
#define NVX_OPCODE_SIN 9
#define NVX_OPCODE_COS 10
#define NVX_OPCODE_TAN 11
#define NVX_OPCODE_POW 12
#define NVX_OPCODE_EXP 13
#define NVX_OPCODE_LOG 14
#define NVX_OPCODE_LOG2 15
#define NVX_OPCODE_LOG10 16
#define NVX_OPCODE_LOGISTIC 17

/* Environments. An environment lives until NVXfreeenv and the freeing of
 * its last model, whichever comes last. */
NVX_API int NVXemptyenv(NVXenv **envP);
NVX_API void NVXfreeenv(NVXenv *env);
NVX_API const char *NVXgeterrormsg(NVXenv *env); /* never NULL, a static text for NULL */

/* Models. The name is copied into "ModelName" (NULL: ""). A failing call on
 * a model sets the model's last-error text and its environment's; a
 * successful one leaves both as they were. */
NVX_API int NVXnewmodel(NVXenv *env, NVXmodel **modelP, const char *name);
NVX_API int NVXfreemodel(NVXmodel *model);
NVX_API NVXenv *NVXgetenv(NVXmodel *model);
NVX_API const char *NVXgetmodelerrormsg(NVXmodel *model); /* never NULL, a static text for NULL */
NVX_API int NVXupdatemodel(NVXmodel *model);

/* Variables. Any array pointer may be NULL for its default (obj 0, lb 0,
 * ub NVX_INFINITY, vtype 'C', name ""), and so may an entry of varnames.
 * "Start" starts as NVX_UNDEFINED. Values are stored as given: infinities,
 * NaN and any vtype byte included.
 *
 * In every add function a negative count, bad offsets or a malformed tree
 * give NVX_ERROR_INVALID_ARGUMENT, a variable index outside the range below
 * NVX_ERROR_INDEX_OUT_OF_RANGE, and a NULL array that has entries to give
 * NVX_ERROR_NULL_ARGUMENT; a NULL name means "". */
NVX_API int NVXaddvars(NVXmodel *model, int numvars, const double *obj,
                       const double *lb, const double *ub, const char *vtype,
                       const char **varnames);

/* Variable indices given to the add functions below refer to the variables
 * as of the last update, [0, NumVars), followed by the variables added since,
 * in the order added.
 *
 * Linear constraints in CSR form: row i has the entries
 * [cbeg[i], cbeg[i+1]) of cind/cval, cbeg holding numconstrs + 1
 * non-decreasing offsets within [0, numnz]. cbeg may be NULL when numnz is 0
 * (empty rows). sense NULL: all '<'; rhs NULL: all 0; constrnames as
 * varnames. */
NVX_API int NVXaddconstrs(NVXmodel *model, int numconstrs, long long numnz,
                          const long long *cbeg, const int *cind,
                          const double *cval, const char *sense,
                          const double *rhs, const char **constrnames);

NVX_API int NVXaddqconstr(NVXmodel *model, int numlnz, const int *lind,
                          const double *lval, int numqnz, const int *qrow,
                          const int *qcol, const double *qval, char sense,
                          double rhs, const char *name);

/* The terms of quadratic constraint qconstr (as of the last update), in the
 * order they were given: counts into *numlnzP and *numqnzP, terms into the
 * arrays, which must hold the counts. Any pointer may be NULL (not filled),
 * so a first call with NULL arrays gives the sizes. */
NVX_API int NVXgetqconstr(NVXmodel *model, int qconstr, int *numlnzP, int *lind,
                          double *lval, int *numqnzP, int *qrow, int *qcol,
                          double *qval);

/* binval must be 0 or 1 (else NVX_ERROR_VALUE_OUT_OF_RANGE). The
 * constraint's "GenConstrType" is NVX_GENCONSTR_INDICATOR. */
NVX_API int NVXaddgenconstrIndicator(NVXmodel *model, const char *name,
                                     int binvar, int binval, int nvars,
                                     const int *ind, const double *val,
                                     char sense, double rhs);

/* numsos sets; set i has members [beg[i], beg[i+1]) of ind/weight,
 * beg holding numsos + 1 non-decreasing offsets within [0, nummembers].
 * Every type is NVX_SOS_TYPE1 or NVX_SOS_TYPE2. */
NVX_API int NVXaddsos(NVXmodel *model, int numsos, int nummembers,
                      const int *types, const int *beg, const int *ind,
                      const double *weight);

/* resvar = f(x) as an expression tree of nnodes nodes: node i has
 * opcode[i], data[i] (constant value or variable index) and parent[i]
 * (-1 for the root, which is node 0). Nodes may come in any order, but each
 * must lead up to the root; a variable node's data is an integral variable
 * index; constants and variables have no children, PLUS and MULTIPLY one or
 * more, MINUS, DIVIDE and POW two, the other operators one. */
NVX_API int NVXaddnlconstr(NVXmodel *model, const char *name, int resvar,
                           int nnodes, const int *opcode, const double *data,
                           const int *parent);

/* The objective's quadratic terms: NVXsetobjq replaces them (variable
 * indices as for the add functions), NVXgetobjq gives them back in the order
 * given, like NVXgetqconstr (NULL pointers are not filled). The linear part
 * is the variables' "Obj" and the model's "ObjCon"; "ObjVal" counts both. */
NVX_API int NVXsetobjq(NVXmodel *model, int numqnz, const int *qrow,
                       const int *qcol, const double *qval);
NVX_API int NVXgetobjq(NVXmodel *model, int *numqnzP, int *qrow, int *qcol,
                       double *qval);

/* Sets the coefficients of variables vind[k] in linear constraints cind[k]
 * (indices as of the last update): an existing entry is replaced, a new one
 * joins the row. The last change of a repeated pair wins. */
NVX_API int NVXchgcoeffs(NVXmodel *model, int cnt, const int *cind,
                         const int *vind, const double *val);

/* Removals take indices as of the last update; repeated indices are fine.
 * Elements stay addressable until the update. A removed variable's terms
 * leave linear and quadratic constraints, indicators and SOS; a variable
 * node of a nonlinear tree becomes the constant 0, and an indicator's binary
 * or a nonlinear constraint's result variable becomes -1: no constraint is
 * removed implicitly, so other elements keep their indices. */
NVX_API int NVXdelvars(NVXmodel *model, int num, const int *ind);
NVX_API int NVXdelconstrs(NVXmodel *model, int num, const int *ind);
NVX_API int NVXdelqconstrs(NVXmodel *model, int num, const int *ind);
NVX_API int NVXdelgenconstrs(NVXmodel *model, int num, const int *ind);
NVX_API int NVXdelsos(NVXmodel *model, int num, const int *ind);
NVX_API int NVXdelnlconstrs(NVXmodel *model, int num, const int *ind);

/* Gives the variables solution values ("X", and "ObjVal" from the linear
 * objective). num must equal NumVars and nothing may be pending (else
 * NVX_ERROR_INVALID_ARGUMENT). "Status" is 2 while a solution is loaded, 1
 * otherwise. Any model change drops the solution: an addition or removal,
 * and a write of a problem attribute (ModelSense, ObjCon, LB, UB, Obj,
 * VType, RHS, Sense, QCRHS, QCSense); names, "Start", "BranchPriority",
 * "Lazy" and "FuncPieces" keep it. Without a solution, solution attributes
 * give NVX_ERROR_DATA_NOT_AVAILABLE. */
NVX_API int NVXloadsolution(NVXmodel *model, int num, const double *x);

/* Test hook: while set, every attribute read also returns
 * NVX_ERROR_OPTIMIZATION_IN_PROGRESS (the value is still filled). */
NVX_API int NVXsetoptimizing(NVXmodel *model, int flag);

/* Attribute catalogue, in a fixed order. NVXgetnumattributes(NULL) is -1;
 * NVXgetattrname leaves *attrnameP alone on failure; NVXgetattrinfo takes
 * NULL for any output; NVXprefetchattr checks the name and does nothing
 * else. Names are case-sensitive. */
NVX_API int NVXgetnumattributes(NVXmodel *model);
NVX_API int NVXgetattrname(NVXmodel *model, int i, const char **attrnameP);
NVX_API int NVXgetattrinfo(NVXmodel *model, const char *attrname,
                           int *datatypeP, int *attrtypeP, int *settableP);
NVX_API int NVXprefetchattr(NVXmodel *model, const char *attrname);

/* Attribute calls. An unknown name gives NVX_ERROR_UNKNOWN_ATTRIBUTE; a
 * function of another data type, or a model call of an element attribute
 * (and the reverse), NVX_ERROR_INVALID_ARGUMENT; a write of a read-only
 * attribute NVX_ERROR_NOT_SETTABLE.
 *
 * Strings read are owned by the library and stay valid until that string is
 * written, its element is removed by an update, or the model is freed.
 * Strings written are copied (they may be strings the library handed out);
 * a NULL string gives NVX_ERROR_NULL_ARGUMENT. */

/* Model attributes ("ModelSense" takes 1 or -1, else
 * NVX_ERROR_VALUE_OUT_OF_RANGE) */
NVX_API int NVXgetintattr(NVXmodel *model, const char *attrname, int *valueP);
NVX_API int NVXsetintattr(NVXmodel *model, const char *attrname, int newvalue);
NVX_API int NVXgetdblattr(NVXmodel *model, const char *attrname, double *valueP);
NVX_API int NVXsetdblattr(NVXmodel *model, const char *attrname, double newvalue);
NVX_API int NVXgetstrattr(NVXmodel *model, const char *attrname, char **valueP);
NVX_API int NVXsetstrattr(NVXmodel *model, const char *attrname, const char *newvalue);

/* Element attributes */
NVX_API int NVXgetcharattrelement(NVXmodel *model, const char *attrname, int element, char *valueP);
NVX_API int NVXsetcharattrelement(NVXmodel *model, const char *attrname, int element, char newvalue);
NVX_API int NVXgetintattrelement(NVXmodel *model, const char *attrname, int element, int *valueP);
NVX_API int NVXsetintattrelement(NVXmodel *model, const char *attrname, int element, int newvalue);
NVX_API int NVXgetdblattrelement(NVXmodel *model, const char *attrname, int element, double *valueP);
NVX_API int NVXsetdblattrelement(NVXmodel *model, const char *attrname, int element, double newvalue);
NVX_API int NVXgetstrattrelement(NVXmodel *model, const char *attrname, int element, char **valueP);
NVX_API int NVXsetstrattrelement(NVXmodel *model, const char *attrname, int element, const char *newvalue);

/* Attribute lists: len elements given by ind[] (len 0 allowed, ind and
 * values may then be NULL). Every index is checked before anything is read
 * or written; repeated indices are fine (the last write wins). */
NVX_API int NVXgetcharattrlist(NVXmodel *model, const char *attrname, int len, const int *ind, char *values);
NVX_API int NVXsetcharattrlist(NVXmodel *model, const char *attrname, int len, const int *ind, const char *values);
NVX_API int NVXgetintattrlist(NVXmodel *model, const char *attrname, int len, const int *ind, int *values);
NVX_API int NVXsetintattrlist(NVXmodel *model, const char *attrname, int len, const int *ind, const int *values);
NVX_API int NVXgetdblattrlist(NVXmodel *model, const char *attrname, int len, const int *ind, double *values);
NVX_API int NVXsetdblattrlist(NVXmodel *model, const char *attrname, int len, const int *ind, const double *values);
NVX_API int NVXgetstrattrlist(NVXmodel *model, const char *attrname, int len, const int *ind, char **values);
NVX_API int NVXsetstrattrlist(NVXmodel *model, const char *attrname, int len, const int *ind, char **values);

#ifdef __cplusplus
}
#endif

#endif
