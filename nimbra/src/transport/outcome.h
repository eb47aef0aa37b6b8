/* How a failed request's record (util/transfer_outcome.h) is made and worded.
 *
 * The record is made where the failure happens: the engine's clients (the
 * range backend, transport/http_request.h), a failing status of either by the
 * one builder http_outcome, from the answer the engine handed over. It is
 * worded in one place, outcome_message: the range backend's last-error text
 * and the C interface's cloud_format_error (transport/transfer_policy.h) are
 * that message, and the R layer builds its conditions from the fields, which
 * it gets from the stream the failure happened on (stream/stream_registry.h)
 * or from the request that failed.
 *
 * The library's own providers give their advice alone (o.advice), and the
 * documented text " [Hint: <advice>]" is made from it (o.hint). A caller's
 * descriptor, whose documented hint appends to a message, has what it
 * appended taken from the text (set_hint), the one place a message is read
 * back: the documented interface gives nothing else. The R layer words its
 * conditions with o.advice. */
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
 * its last " [Hint: ...]"; and o.advice from inside it when it is a whole
 * " [Hint: ...]" ("" otherwise). */
void set_hint(transfer_outcome &o, const std::string &hinted);

struct cloud_provider;
struct provider_answer;

/* The record of a failing status (kind http), from one answer as the engine
 * handed it over: `status`, the URL as messages quote it, the headers as the
 * provider's hint reads them (their request id is the record's), and the
 * start of the body with the request's secrets already redacted (`body_cut`:
 * it went on). The provider's advice goes into o.advice whole, and into
 * o.hint as the documented text within the 4096 bytes of a backend message. */
transfer_outcome http_outcome(const cloud_provider *provider, const void *config, long status,
                              const std::string &url, const provider_answer &answer, const std::string &body,
                              bool body_cut);

/* Sets o.body, o.has_body and o.body_cut from the start of an error body:
 * at most kQuotedBodyBytes bytes, ending at its first NUL byte. `more` says
 * the body went on past `length` bytes. */
void set_quoted_body(transfer_outcome &o, const char *body, size_t length, bool more);

#endif
