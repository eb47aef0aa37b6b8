/* The .Call routines behind nimbraStat and nimbraList: one request each, made
 * with the location's provider configured from the session's settings.
 *
 * `config` is a named list of texts as the R configuration holds them
 * (access_key, secret_key, region, session_token, endpoint, path_style as
 * "TRUE"/"FALSE"/"" for S3; access_token (and endpoint) for GCS; account_name,
 * account_key, sas_token, access_token, endpoint_suffix, endpoint for Azure;
 * auth for HTTP); missing names are empty. `source` is NULL or the S3
 * credential source of nimbraConfigS3 (an external pointer), which then signs
 * instead of the fixed keys.
 *
 * nimbra_stat(url, config, source)
 *   One request about the object at `url` (http(s)://, s3://, gs://, az://):
 *   a HEAD signed as such, or for plain HTTP a one-byte range GET. Returns
 *   list(url = the URL as messages show it (no password, no query),
 *   size = bytes as a double (NA when the answer gave none),
 *   last_modified = seconds since 1970 UTC (NA when absent or unreadable),
 *   etag, content_type ("" when absent)).
 *
 * nimbra_list_page(container, config, source, prefix, delimiter, token, page_size)
 *   One page of the listing of `container` ("s3://bucket", "gs://bucket",
 *   "az://container"), of the names beginning with `prefix`, grouped at
 *   `delimiter` when it is not "", from `token` ("" for the first page), at
 *   most `page_size` entries (an integer, 1 to 1000). Returns list(name,
 *   is_prefix, size (double; NA for a prefix), last_modified (double; NA when
 *   unknown), etag, next_token ("" on the last page)).
 *
 * nimbra_list_index(url, config, source)
 *   The entries of the directory index page at `url` (http:// or https://,
 *   its path ending in "/"), as nginx's and Apache's autoindex write them:
 *   one GET of the page, signed as a range read of that URL would be (`auth`,
 *   user information). Returns list(name, href, is_prefix, size (double; NA
 *   unless the page gives whole bytes)); see parse_html_index
 *   (providers/listing.h) for which links are entries. An answer that is not
 *   HTML is refused with a message that says what came.
 *
 * Failures are R errors with the failure remembered for the R code's
 * conditions (failure.h): the provider's refusal of the location or the
 * credentials, the transfer's failure, or an answer that cannot be read. */
#ifndef NIMBRA_R_LAYER_OBJECT_ROUTINES_H
#define NIMBRA_R_LAYER_OBJECT_ROUTINES_H

#include <Rinternals.h>

#ifdef __cplusplus
extern "C" {
#endif

SEXP nimbra_stat(SEXP url, SEXP config, SEXP source);
SEXP nimbra_list_page(SEXP container, SEXP config, SEXP source, SEXP prefix, SEXP delimiter,
                      SEXP token, SEXP page_size);
SEXP nimbra_list_index(SEXP url, SEXP config, SEXP source);

#ifdef __cplusplus
}
#endif

#endif
