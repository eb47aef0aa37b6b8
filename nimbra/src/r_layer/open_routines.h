/* The .Call routines that open a remote TARN file and return tarnlib's R file
 * object. Every argument is an R value; text arguments are read as the first
 * element of a character vector (anything else, NA included, is empty text,
 * which the providers take as absent; path_style: exactly "TRUE" is path-style,
 * exactly "FALSE" virtual-hosted, anything else automatic), and cache_size_mb
 * with Rf_asReal.
 * Failures become R errors. */
#ifndef NIMBRA_R_LAYER_OPEN_ROUTINES_H
#define NIMBRA_R_LAYER_OPEN_ROUTINES_H

#include <Rinternals.h>

#ifdef __cplusplus
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "providers/provider_table.h"
#include "r_layer/errors.h"
/* The error of an open routine that refused its location or credentials
 * before any request: "<lead> '<URL without password or query>': <reason>",
 * or `lead` alone without a URL. Remembered for the R code (failure.h). */
ErrNimbra refused_location(const char *provider, const char *lead, const char *url = nullptr,
                           const char *reason = nullptr);

/* The credential source behind `pointer` (an external pointer the
 * configuration functions made); throws a refusal naming `entry`'s
 * configuration function when it is gone or `pointer` is none. */
std::shared_ptr<credential_source> routine_source(SEXP pointer, const provider_entry &entry);

/* A provider configuration's texts from a routine's arguments by name
 * (r_string_arg of each); "" for a name not among them. */
std::function<const char *(const char *)> routine_texts(std::vector<std::pair<const char *, SEXP>> args);

/* The configuration of `url_arg` for the store whose first prefix is
 * `prefix`, made by that store from `configuration` and, when `source_arg`
 * is not null, the credential source behind it; the store's entry goes to
 * *entry_out. The caller owns the configuration (the store's provider
 * releases it, through the backend that takes it). Refuses as open_location
 * says below; throws ErrNimbra. */
void *location_config(const char *prefix, SEXP url_arg, SEXP source_arg, provider_configuration configuration,
                      const provider_entry **entry_out);

/* The one procedure behind every documented open routine: opens `url_arg`
 * with the store whose first prefix is `prefix` ("s3://"), configured with
 * `configuration` and, when `source_arg` is not null, the credential source
 * behind it. An empty URL is refused as "<Store> URL is empty or missing", a
 * location the store refuses as "<the entry's open lead> '<URL>': <reason>"
 * (location_config); then open_cloud_file. Throws ErrNimbra. */
SEXP open_location(const char *prefix, SEXP url_arg, SEXP source_arg, provider_configuration configuration,
                   SEXP cache_size_mb);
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
/* A location of any store the provider table knows, picked by its scheme:
 * `config` is the configuration as a named list of texts (the names of the
 * store's configuration function), `source` the credential source behind it
 * (an external pointer) or NULL. What nimbraOpen() calls. */
SEXP nimbra_open_location(SEXP url, SEXP config, SEXP source, SEXP cache_size_mb);

#ifdef __cplusplus
}
#endif

#endif
