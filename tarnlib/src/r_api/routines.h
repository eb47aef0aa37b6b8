/* routines.h — the .Call routines behind the R functions of tarnlib. Each
 * runs inside r_boundary: failures become R errors with a clear message. */
#ifndef TARNLIB_R_API_ROUTINES_H
#define TARNLIB_R_API_ROUTINES_H

#include <Rinternals.h>

extern "C" {
SEXP tarn_r_create(SEXP path);
SEXP tarn_r_open(SEXP path);
SEXP tarn_r_close(SEXP file);
SEXP tarn_r_is_open(SEXP file);
/* The file object that answers for the file or node `obj` (objects.h,
 * live_file_object): NULL for a copy from another process not yet reopened. */
SEXP tarn_r_live(SEXP obj);
/* Lets the copy `copy` answer through the open file object `fresh`
 * (objects.h, adopt_file); returns `fresh`. */
SEXP tarn_r_adopt(SEXP copy, SEXP fresh);
SEXP tarn_r_root(SEXP obj);
SEXP tarn_r_add(SEXP obj, SEXP name, SEXP value);
SEXP tarn_r_set_attr(SEXP obj, SEXP name, SEXP value);
SEXP tarn_r_attrs(SEXP obj);
SEXP tarn_r_node(SEXP obj, SEXP path);
SEXP tarn_r_ls(SEXP obj);
SEXP tarn_r_info(SEXP obj);
SEXP tarn_r_read(SEXP obj, SEXP start, SEXP count);
/* Several slices (a list) or points (one vector, `as_points` TRUE) in one
 * planned fetch. */
SEXP tarn_r_read_many(SEXP obj, SEXP start, SEXP count, SEXP as_points);
}

#endif
