/* Failures as R users see them.
 *
 * The transport records each failed request as a transfer_outcome
 * (util/transfer_outcome.h) where it happens; the R layer gets it from the
 * stream the failure happened on, or from the request that failed. describe_outcome builds from its
 * fields one short message for the console: one prefix, the error body
 * reduced to its text and cut short by its store's reader
 * (providers/answers.h, through the store's entry in the provider table), a hint for the common failures (refused
 * connection, time-out, TLS: told apart by libcurl's code; a time-out by the
 * limit that ended it, named with its setting), and the URL with
 * its user information and query hidden (redact_url, util/redact.h).
 *
 * The fields of the most recent failure stay for R (nimbra_last_failure), so
 * the package's R code can raise a condition of the right class with them.
 * Each remembered failure gets a new number. The stream callbacks hand it to
 * tarnlib with the failure (Tarnkit::CallbackError), and tarnlib gives it back
 * on the R error that the failure ends in; the condition hook claims the
 * record with nimbra_take_failure by that number: only once, and only while
 * the record is that very failure, so that a failure is never attached to an
 * unrelated error, whatever its text. R's main thread only; the record has no
 * lock. */
#ifndef NIMBRA_R_LAYER_FAILURE_H
#define NIMBRA_R_LAYER_FAILURE_H

#include <stdint.h>

#include <string>

#include <Rinternals.h>

#include "transport/outcome.h"

struct nimbra_failure {
    /* "http" (the server answered a status), "connect", "timeout", "tls",
     * "interrupted", "changed" (the object changed on the server while it was
     * open), "unvalidated" (an object without validators refused at open,
     * r_layer/open_file.h), "transfer" (another transfer failure), "credentials"
     * (credentials refused before any request, or not to be had from their
     * source: a token service that refused, a helper that failed), "usage" (a location that
     * cannot be used), "format" (the bytes came, but tarnlib refused them as
     * no TARN file); "" when nothing has failed. */
    std::string kind;
    std::string provider;    /* "HTTP", "S3", "GCS", "Azure"; "" when unknown */
    int status = 0;          /* HTTP status for kind "http", else 0 */
    std::string url;         /* redacted (redact_url, util/redact.h) */
    std::string request_id;  /* the service's request id; "" when none came */
    std::string message;     /* the message R shows */
};

/* Longest message we hand to R: R cuts error messages at 1,000 bytes by
 * default, and a hint at the end must survive. */
const size_t kMaxMessageBytes = 900;

/* The failure of `outcome` (not kind none) as R shows it (see above). */
nimbra_failure describe_outcome(const transfer_outcome &outcome);

/* A location or credentials refused before any request; `reason` is the
 * provider's. Words the message as "<lead> '<redacted url>': <reason>" and
 * classifies it. */
nimbra_failure describe_refused_location(const char *provider, const char *lead,
                                         const std::string &url, const std::string &reason);

/* The record that nimbra_last_failure returns. remember_failure replaces it
 * with a failure not yet claimed and returns its number (from 1 up);
 * forget_failure empties it (r_boundary does, as each routine begins). */
int64_t remember_failure(const nimbra_failure &failure);
void forget_failure();

#ifdef __cplusplus
extern "C" {
#endif

/* list(kind, provider, status, url, request_id, message) of the most recent
 * failure since the last routine behind r_boundary began (r_layer/boundary.h,
 * which forgets the record first); kind "" when there was none. */
SEXP nimbra_last_failure(void);

/* The same list when the record is a failure not yet claimed whose number
 * is `id` (one number, the failure_id of the R error being raised), which
 * claims it; NULL otherwise. */
SEXP nimbra_take_failure(SEXP id);

#ifdef __cplusplus
}
#endif

#endif
