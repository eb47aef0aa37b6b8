/* The .Call routines that open a remote TARN file and return tarnlib's R file
 * object. Every argument is an R value; text arguments are read as the first
 * element of a character vector (anything else, NA included, is empty text,
 * which the providers take as absent), and cache_size_mb with Rf_asReal.
 * Failures become R errors. */
#ifndef NIMBRA_R_LAYER_OPEN_ROUTINES_H
#define NIMBRA_R_LAYER_OPEN_ROUTINES_H

#include <Rinternals.h>

/* path_style as text: exactly "TRUE" is path-style (1), exactly "FALSE"
 * virtual-hosted (0), anything else automatic (-1). */
int path_style_arg(const char *text);

#ifdef __cplusplus
#include "r_layer/errors.h"
/* The error of an open routine that refused its location or credentials
 * before any request: "<lead> '<URL without password or query>': <reason>",
 * or `lead` alone without a URL. Remembered for the R code (failure.h). */
ErrNimbra refused_location(const char *provider, const char *lead, const char *url = nullptr,
                           const char *reason = nullptr);
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A file on a plain HTTP(S) server; `auth` is the Authorization header's value. */
SEXP nimbra_open_http(SEXP url, SEXP auth, SEXP cache_size_mb);
/* s3://bucket/key, on AWS or an S3-compatible endpoint. */
SEXP nimbra_open_s3(SEXP url, SEXP access_key, SEXP secret_key, SEXP region,
                    SEXP session_token, SEXP endpoint, SEXP path_style, SEXP cache_size_mb);
/* gs://bucket/key, anonymously or with an OAuth2 access token, on the public host. */
SEXP nimbra_open_gcs(SEXP url, SEXP access_token, SEXP cache_size_mb);
/* The same on `endpoint` (empty text: the public host), such as an emulator. */
SEXP nimbra_open_gcs_endpoint(SEXP url, SEXP access_token, SEXP endpoint, SEXP cache_size_mb);
/* az://container/blob, by SAS token, OAuth2 token, account key or anonymously. */
SEXP nimbra_open_azure(SEXP url, SEXP account_name, SEXP account_key, SEXP sas_token,
                       SEXP access_token, SEXP endpoint_suffix, SEXP endpoint,
                       SEXP cache_size_mb);

#ifdef __cplusplus
}
#endif

#endif
