// The .Call entries of the kernels module, one block per source file. Each
// takes and returns SEXPs; arguments are checked by the R callers, which
// pass plain vectors of the documented types and lengths.
#ifndef TAVREK_KERNELS_ROUTINES_H
#define TAVREK_KERNELS_ROUTINES_H

#include <Rinternals.h>

extern "C" {

// kendall_entry.cpp
SEXP tk_kendall_tau_a(SEXP x, SEXP threads);
SEXP tk_kendall_tau_encoded(SEXP cols, SEXP first, SEXP width, SEXP copy, SEXP keys,
                            SEXP m_columns, SEXP flags, SEXP threads);
SEXP tk_shared_rows(SEXP cols, SEXP threads);

// columns.cpp: the data's columns before the tau stage.
SEXP tk_column_scan(SEXP cols, SEXP sample, SEXP most, SEXP limit, SEXP threads);
SEXP tk_encode_columns(SEXP cols, SEXP first, SEXP width, SEXP copy, SEXP keys, SEXP labels,
                       SEXP matrix, SEXP threads);

// pair_columns.cpp: the column pairs of the pair stage.
SEXP tk_pair_setup(SEXP tau, SEXP constant, SEXP first, SEXP width, SEXP n_obs,
                   SEXP continuous, SEXP pool, SEXP codes, SEXP bound, SEXP threads);
SEXP tk_pair_matrix(SEXP value, SEXP p_vars, SEXP diagonal);
SEXP tk_pair_tau(SEXP tau, SEXP first, SEXP width);
SEXP tk_first_at(SEXP x, SEXP value, SEXP k);

// pair_stage.cpp
SEXP tk_pair_stage(SEXP first, SEXP bb, SEXP dj, SEXP dk, SEXP tau, SEXP n_obs, SEXP pooled,
                   SEXP module_estimate, SEXP weak_se, SEXP weak_at, SEXP few_events,
                   SEXP inversions, SEXP threads, SEXP term_values);
SEXP tk_pair_stage_columns(SEXP tau, SEXP constant, SEXP first, SEXP width, SEXP binary,
                           SEXP threshold, SEXP n_obs, SEXP continuous, SEXP pool, SEXP codes,
                           SEXP bound, SEXP module, SEXP weak_se, SEXP weak_at,
                           SEXP few_events, SEXP inversions, SEXP threads, SEXP term_values);
SEXP tk_pooled_solve(SEXP first, SEXP bb, SEXP dj, SEXP dk, SEXP tau, SEXP weights,
                     SEXP threads);
SEXP tk_phi2_shared(SEXP h, SEXP k, SEXP rho);

// influence.cpp: the standard errors' per-row terms and their coefficients.
SEXP tk_pair_influence(SEXP X, SEXP delta, SEXP pair, SEXP col1, SEXP col2, SEXP tau_coef,
                       SEXP d1, SEXP d2, SEXP block, SEXP n_pairs, SEXP se, SEXP threads);
SEXP tk_term_coefficients(SEXP kind, SEXP pair, SEXP weight, SEXP r, SEXP average, SEXP dj,
                          SEXP dk, SEXP n_pairs, SEXP bound);

// lr_interval_entry.cpp: likelihood-ratio intervals of table pairs.
SEXP tk_lr_interval(SEXP x, SEXP first, SEXP width, SEXP var1, SEXP var2, SEXP q,
                    SEXP threads);

// cross_products.cpp: psi' psi for vcov().
SEXP tk_cross_products(SEXP psi, SEXP threads);

// truncated_entry.cpp
SEXP tk_orthant(SEXP b, SEXP within, SEXP cross, SEXP r);
SEXP tk_truncated_bridge(SEXP partner, SEXP r, SEXP d1, SEXP d2, SEXP with_value,
                         SEXP threads);
SEXP tk_truncated_invert(SEXP partner, SEXP tau, SEXP d1, SEXP d2, SEXP bound, SEXP slope_limit,
                         SEXP threads);
SEXP tk_truncated_pooled(SEXP first, SEXP partner, SEXP d1, SEXP d2, SEXP tau, SEXP weights,
                         SEXP bound, SEXP threads);
SEXP tk_truncated_block_scores(SEXP x, SEXP tau, SEXP threads);

}

#endif  // TAVREK_KERNELS_ROUTINES_H
