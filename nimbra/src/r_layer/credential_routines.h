/* The .Call routines behind the credential search of nimbraConfigS3 and the
 * opening of an S3 file with credentials that change.
 *
 * nimbra_resolve_s3(args, env)
 *   args: named list with access_key, secret_key, session_token, region,
 *         endpoint, profile (texts; empty means not given) and anonymous
 *         (logical); env: named character vector of the environment variables
 *         that are set (R reads the environment; the library does not).
 *   Returns a named list: access_key, secret_key, session_token (fixed
 *   credentials, else ""), region, endpoint, path_style (NA, TRUE, FALSE),
 *   profile, origin (named character: credentials, region, endpoint,
 *   path_style; "" when not set) and source (an external pointer to the
 *   shared credential source, or NULL). Raises an R error naming the file and
 *   problem when a setting is broken; then nothing is returned.
 *
 * nimbra_open_s3_source(url, source, region, endpoint, path_style, cache_size_mb)
 *   Opens s3://bucket/key signing each request with what `source` (from
 *   nimbra_resolve_s3) holds at that moment.
 *
 * nimbra_source_now(source)
 *   The credentials the source holds now (fetching them when due), as
 *   c(access key, secret key, session token); for the package's tests, which
 *   compare them with AWS's own resolver. Raises the source's error. */
#ifndef NIMBRA_R_LAYER_CREDENTIAL_ROUTINES_H
#define NIMBRA_R_LAYER_CREDENTIAL_ROUTINES_H

#include <Rinternals.h>

#ifdef __cplusplus
extern "C" {
#endif

SEXP nimbra_resolve_s3(SEXP args, SEXP env);
SEXP nimbra_open_s3_source(SEXP url, SEXP source, SEXP region, SEXP endpoint, SEXP path_style,
                           SEXP cache_size_mb);
SEXP nimbra_source_now(SEXP source);

#ifdef __cplusplus
}
#endif

#endif
