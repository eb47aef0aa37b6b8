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
 * nimbra_resolve_gcs(args, env)
 *   args: access_token (text), anonymous (logical); env as above. Returns
 *   list(access_token (fixed, else ""), origin = c(credentials = ...), source
 *   (external pointer or NULL)), or raises the resolver's error.
 *
 * nimbra_open_gcs_source(url, source, endpoint, cache_size_mb)
 *   Opens gs://bucket/key sending with each request the token `source` holds
 *   at that moment.
 *
 * nimbra_resolve_azure(args, env)
 *   args: account_name, account_key, sas_token, access_token,
 *   endpoint_suffix, endpoint, connection_string (texts), anonymous
 *   (logical). Returns list(account_name, account_key, sas_token,
 *   access_token, endpoint_suffix, endpoint, origin = c(credentials,
 *   account_name, endpoint), source), or raises the resolver's error.
 *
 * nimbra_open_azure_source(url, source, account_name, endpoint_suffix, endpoint, cache_size_mb)
 *   Opens az://container/blob with the bearer token `source` holds at the
 *   moment of each request.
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
SEXP nimbra_resolve_gcs(SEXP args, SEXP env);
SEXP nimbra_open_gcs_source(SEXP url, SEXP source, SEXP endpoint, SEXP cache_size_mb);
SEXP nimbra_resolve_azure(SEXP args, SEXP env);
SEXP nimbra_open_azure_source(SEXP url, SEXP source, SEXP account_name, SEXP endpoint_suffix,
                              SEXP endpoint, SEXP cache_size_mb);

#ifdef __cplusplus
}
#endif

#endif
