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

/* Environments */
NVX_API int NVXemptyenv(NVXenv **envP);
NVX_API void NVXfreeenv(NVXenv *env);
NVX_API const char *NVXgeterrormsg(NVXenv *env); /* never NULL for a live env */

/* Models */
NVX_API int NVXnewmodel(NVXenv *env, NVXmodel **modelP, const char *name);
NVX_API int NVXfreemodel(NVXmodel *model);
NVX_API NVXenv *NVXgetenv(NVXmodel *model);
NVX_API const char *NVXgetmodelerrormsg(NVXmodel *model); /* never NULL for a live model */
NVX_API int NVXupdatemodel(NVXmodel *model);

/* Variables. Any array pointer may be NULL for its default (obj 0, lb 0,
 * ub NVX_INFINITY, vtype 'C', name ""). */
NVX_API int NVXaddvars(NVXmodel *model, int numvars, const double *obj,
                       const double *lb, const double *ub, const char *vtype,
                       const char **varnames);

/* Variable indices given to the add functions below refer to the variables
 * as of the last update, [0, NumVars), followed by the variables added since,
 * in the order added.
 *
 * Linear constraints in CSR form: row i has the entries
 * [cbeg[i], cbeg[i+1]) of cind/cval, cbeg holding numconstrs + 1 offsets. */
NVX_API int NVXaddconstrs(NVXmodel *model, int numconstrs, long long numnz,
                          const long long *cbeg, const int *cind,
                          const double *cval, const char *sense,
                          const double *rhs, const char **constrnames);

NVX_API int NVXaddqconstr(NVXmodel *model, int numlnz, const int *lind,
                          const double *lval, int numqnz, const int *qrow,
                          const int *qcol, const double *qval, char sense,
                          double rhs, const char *name);

NVX_API int NVXaddgenconstrIndicator(NVXmodel *model, const char *name,
                                     int binvar, int binval, int nvars,
                                     const int *ind, const double *val,
                                     char sense, double rhs);

/* numsos sets; set i has members [beg[i], beg[i+1]) of ind/weight,
 * beg holding numsos + 1 offsets. */
NVX_API int NVXaddsos(NVXmodel *model, int numsos, int nummembers,
                      const int *types, const int *beg, const int *ind,
                      const double *weight);

/* resvar = f(x) as an expression tree of nnodes nodes: node i has
 * opcode[i], data[i] (constant value or variable index) and parent[i]
 * (-1 for the root, which is node 0). */
NVX_API int NVXaddnlconstr(NVXmodel *model, const char *name, int resvar,
                           int nnodes, const int *opcode, const double *data,
                           const int *parent);

/* Removals take indices as of the last update; repeated indices are fine. */
NVX_API int NVXdelvars(NVXmodel *model, int num, const int *ind);
NVX_API int NVXdelconstrs(NVXmodel *model, int num, const int *ind);
NVX_API int NVXdelqconstrs(NVXmodel *model, int num, const int *ind);
NVX_API int NVXdelgenconstrs(NVXmodel *model, int num, const int *ind);
NVX_API int NVXdelsos(NVXmodel *model, int num, const int *ind);
NVX_API int NVXdelnlconstrs(NVXmodel *model, int num, const int *ind);

/* Gives the variables solution values ("X", and "ObjVal" from the linear
 * objective). num must equal NumVars. Any model change drops the solution. */
NVX_API int NVXloadsolution(NVXmodel *model, int num, const double *x);

/* Test hook: while set, every attribute read also returns
 * NVX_ERROR_OPTIMIZATION_IN_PROGRESS (the value is still filled). */
NVX_API int NVXsetoptimizing(NVXmodel *model, int flag);

/* Attribute catalogue */
NVX_API int NVXgetnumattributes(NVXmodel *model);
NVX_API int NVXgetattrname(NVXmodel *model, int i, const char **attrnameP);
NVX_API int NVXgetattrinfo(NVXmodel *model, const char *attrname,
                           int *datatypeP, int *attrtypeP, int *settableP);
NVX_API int NVXprefetchattr(NVXmodel *model, const char *attrname);

/* Model attributes */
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

/* Attribute lists: len elements given by ind[] (len 0 allowed, ind may then
 * be NULL). */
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
