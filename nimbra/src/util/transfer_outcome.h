/* The record of a failed request: what failed, where, and the service's
 * words about it, as plain C++ values (copying one copies everything).
 *
 * The type lives here, below every folder that carries it: the transport
 * fills it where a failure happens (transport/outcome.h builds and words
 * it), the stream keeps the one behind its last error text (the backend
 * hands it over with that text), and the R layer builds its conditions from
 * the fields. Nothing here formats or parses a message.
 *
 * The texts are the library's own: `url` is the URL as messages quote it (the
 * provider's display URL, never with the credentials the provider adds; a
 * listing's container without its query), `body` the start of the error body
 * with the request's secrets redacted, `hint` the provider's advice as a
 * message ends with it (" [Hint: ...]", cut where the message's room ends)
 * and `advice` the same advice alone and whole, for whoever words the
 * failure anew. */
#ifndef NIMBRA_UTIL_TRANSFER_OUTCOME_H
#define NIMBRA_UTIL_TRANSFER_OUTCOME_H

#include <stddef.h>
#include <stdint.h>

#include <string>

enum class outcome_kind {
    none,         /* nothing failed */
    http,         /* the server answered a failing status: http_status, body, request_id, hint */
    curl,         /* libcurl failed (no connection, time-out, TLS, a broken transfer): curl_code */
    interrupted,  /* the user interrupted the transfer */
    changed,      /* the object changed on the server while it was open: url, detail */
    credentials,  /* no request was sent: the credentials to sign it could not be had (a token
                   * service refused, a credential helper failed); detail says what */
    other,        /* anything else (a refused redirect, an answer that cannot be used, a signing
                   * failure, no memory): detail says what */
};

/* Which limit ended a transfer that timed out (libcurl's
 * CURLE_OPERATION_TIMEDOUT), as the transfer engine tells them apart: no
 * connection within connect_timeout_s, fewer than min_rate_bytes_per_s bytes
 * a second for stall_time_s (a stall too), or the request's deadline
 * (transport/transfer_policy.h: cloud_request_deadline_ms). */
enum class timeout_cause {
    none,      /* not a time-out, or none told apart */
    connect,
    min_rate,
    deadline,
};

struct transfer_outcome {
    outcome_kind kind = outcome_kind::none;
    std::string provider;    /* "HTTP", "S3", "GCS", "Azure" */
    long http_status = 0;    /* kind http */
    int curl_code = 0;       /* kind curl: the CURLcode */
    timeout_cause cut = timeout_cause::none;  /* kind curl, a time-out: which limit ended it */
    long deadline_ms = 0;    /* the deadline of the attempt that failed; 0 for none */
    int64_t request_bytes = 0;  /* what that deadline was made for (see cloud_request_deadline_ms) */
    std::string url;         /* see above; "" when the failure names none */
    std::string request_id;  /* the service's request id; "" when none came */
    std::string body;        /* kind http: at most 1024 bytes, redacted; "" for none */
    bool has_body = false;   /* kind http: the answer had a body, even one whose quoted text is
                              * empty (it began with a NUL byte) */
    bool body_cut = false;   /* the body went on past `body` */
    std::string hint;        /* kind http: " [Hint: ...]" or "" */
    std::string advice;      /* kind http: the words of the hint alone; "" for none */
    std::string detail;      /* changed: the words after the quoted URL; credentials, other:
                              * the whole message after "<provider>: " */
    int attempts = 0;        /* kind http or curl: how many times the request was sent, retries
                              * included (1: it was not retried); 0 when not counted. Not part of
                              * outcome_message: the R layer's messages say it */

    bool failed() const { return kind != outcome_kind::none; }
};

/* The most bytes of an error body a message quotes. */
constexpr size_t kQuotedBodyBytes = 1024;

#endif
