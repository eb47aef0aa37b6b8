/* Conversions from R argument values to text, and the interrupt check that the
 * transfer code polls. None of them fails or raises an R error. */
#ifndef NIMBRA_R_LAYER_R_ARGS_H
#define NIMBRA_R_LAYER_R_ARGS_H

#include <Rinternals.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The first element of a character vector when it exists and is not NA; the
 * empty text otherwise. The text belongs to R and lives as long as `value`. */
const char *r_string_arg(SEXP value);

/* r_string_arg of the first element named exactly `key` (byte-wise) of an R
 * list with character names; the empty text when there is none or `list` is
 * not such a list. */
const char *r_named_string_arg(SEXP list, const char *key);

/* 1 when the user has asked to interrupt, else 0. The interrupt is taken under
 * R_ToplevelExec, so it never unwinds through the caller. */
int r_interrupt_pending(void);

/* The transfer code's interrupt check (cloud_interrupt_hook): r_interrupt_pending,
 * except that once it has said 1 it keeps saying 1, so that every later
 * transfer of the same R call stops at once, until r_interrupt_take() hands
 * the interrupt on to R. (R itself forgets an interrupt once taken.) */
int r_interrupt_hook(void);

/* 1 (and forgets it) when r_interrupt_hook has seen an interrupt that R has
 * not been given yet, else 0. Whoever gets 1 must end the R call with R's own
 * interrupt (Tarnkit::Interrupt through tarnlib, or the boundary's). */
int r_interrupt_take(void);

#ifdef __cplusplus
}
#endif

#endif
