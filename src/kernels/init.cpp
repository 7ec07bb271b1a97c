// The routine table of the kernels module (tavrek_kernels): the package's
// compiled loops, kept apart from the estimation module (tavrek), whose one
// routine and sources stay as they are. Every routine is a plain .Call entry
// declared in routines.h; registration is written by hand, and dynamic
// symbol lookup is off, so R reaches only what is listed here.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "routines.h"

#define CALL_ENTRY(name, n) {#name, (DL_FUNC) &name, n}

static const R_CallMethodDef call_entries[] = {
    CALL_ENTRY(tk_kendall_tau_a, 2),
    CALL_ENTRY(tk_kendall_tau_encoded, 8),
    CALL_ENTRY(tk_shared_rows, 2),
    CALL_ENTRY(tk_column_scan, 5),
    CALL_ENTRY(tk_encode_columns, 8),
    CALL_ENTRY(tk_pair_setup, 10),
    CALL_ENTRY(tk_pair_matrix, 3),
    CALL_ENTRY(tk_pair_tau, 3),
    CALL_ENTRY(tk_first_at, 3),
    CALL_ENTRY(tk_pair_stage, 14),
    CALL_ENTRY(tk_pair_stage_columns, 18),
    CALL_ENTRY(tk_pooled_solve, 7),
    CALL_ENTRY(tk_phi2_shared, 3),
    CALL_ENTRY(tk_pair_influence, 12),
    CALL_ENTRY(tk_term_coefficients, 9),
    CALL_ENTRY(tk_cross_products, 2),
    CALL_ENTRY(tk_lr_interval, 7),
    CALL_ENTRY(tk_orthant, 4),
    CALL_ENTRY(tk_truncated_bridge, 6),
    CALL_ENTRY(tk_truncated_invert, 7),
    CALL_ENTRY(tk_truncated_pooled, 8),
    CALL_ENTRY(tk_truncated_block_scores, 3),
    {NULL, NULL, 0}
};

extern "C" void R_init_tavrek_kernels(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
