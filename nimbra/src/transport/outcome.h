/* The outcome of a failed request as a record, made where the failure
 * happens (the engine's clients: the range backend, transport/http_request.h;
 * a failing status of either, by the one builder http_outcome) and read by
 * whoever reports it: the C interface's last-error text is formatted from it
 * once, by outcome_message, and the R layer builds its conditions from its
 * fields. The library's own providers write their hint straight into the
 * field; only a caller's descriptor, whose documented hint appends to a
 * message, has its advice taken back out of the text (set_hint), and the R
 * layer reads the advice inside the field's " [Hint: ...]".
 *
 * The texts are the library's own: `url` is the URL as messages quote it (the
 * provider's display URL, never with the credentials the provider adds; a
 * listing's container without its query), `body` the start of the error body
 * with the request's secrets redacted, `hint` the provider's hint as it
 * appends it to a message (" [Hint: ...]"). Plain C++ values; copying one
 * copies everything. */
#ifndef NIMBRA_TRANSPORT_OUTCOME_H
#define NIMBRA_TRANSPORT_OUTCOME_H

#include <stdint.h>

#include <string>

#include "util/transfer_outcome.h"

/* The message of `o` (see each kind), begun by its provider's name:
 *   http         "<P>: HTTP <status> accessing '<url>'[. Server response: <body>[... [truncated]]]
 *                 [ [request id: <id>]]<hint>"
 *   curl         "<P>: curl error accessing '<url>': <libcurl's text for curl_code>"
 *   interrupted  "<P>: transfer interrupted by the user"
 *   changed      "<P>: '<url>'<detail>"
 *   credentials  "<P>: <detail>"
 *   other        "<P>: <detail>"
 * and "" for kind none. */
std::string outcome_message(const transfer_outcome &o);

/* Records of the common kinds. */
transfer_outcome curl_outcome(const std::string &provider, const std::string &url, int curl_code);
transfer_outcome interrupted_outcome(const std::string &provider);
transfer_outcome other_outcome(const std::string &provider, const std::string &detail);
transfer_outcome credentials_outcome(const std::string &provider, const std::string &detail);

/* The record of a request that could not be signed: kind credentials when
 * the provider said its credentials could not be had, else other. */
transfer_outcome sign_failure_outcome(const std::string &provider, const std::string &detail,
                                      bool credentials_failed);

/* Sets o.hint from what a provider's hint made of outcome_message(o) (the
 * message it was given, `hinted` after it appended its hint): the text it
 * appended, or, should it have changed the message itself too (a redaction),
 * its last " [Hint: ...]". */
void set_hint(transfer_outcome &o, const std::string &hinted);

struct cloud_provider;
struct provider_answer;

/* The record of a failing status (kind http), from one answer as the engine
 * handed it over: `status`, the URL as messages quote it, the headers as the
 * provider's hint reads them (their request id is the record's), and the
 * start of the body with the request's secrets already redacted (`body_cut`:
 * it went on). The provider's advice goes into o.hint, within the 4096 bytes
 * of a backend message. */
transfer_outcome http_outcome(const cloud_provider *provider, const void *config, long status,
                              const std::string &url, const provider_answer &answer, const std::string &body,
                              bool body_cut);

/* Sets o.body, o.has_body and o.body_cut from the start of an error body:
 * at most kQuotedBodyBytes bytes, ending at its first NUL byte. `more` says
 * the body went on past `length` bytes. */
void set_quoted_body(transfer_outcome &o, const char *body, size_t length, bool more);

#endif
