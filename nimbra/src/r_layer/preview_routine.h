/* nimbra_prepare_request(url, credentials, range, time): the request that
 * would be sent for one range of `url` — list(url = <request URL>, headers =
 * <the provider's header lines>) — built by the provider chosen by the URL's
 * scheme from credentials given as a named list, signed for `range` (the Range
 * header's value, which is itself not among the lines) and `time` (seconds
 * since 1970-01-01 UTC). Sends nothing, keeps nothing; failures become R errors. */
#ifndef NIMBRA_R_LAYER_PREVIEW_ROUTINE_H
#define NIMBRA_R_LAYER_PREVIEW_ROUTINE_H

#include <Rinternals.h>

#ifdef __cplusplus
extern "C" {
#endif

SEXP nimbra_prepare_request(SEXP url, SEXP credentials, SEXP range, SEXP time);

#ifdef __cplusplus
}
#endif

#endif
