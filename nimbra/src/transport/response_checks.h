/* The checks that keep a wrong answer from passing for the object's bytes,
 * and the request-side rules that go with them. The curl backend calls them
 * around every request; they keep one record per backend.
 *
 *  - The object must not change while it is open. The first successful answer
 *    gives its validators (ETag, else Last-Modified) and the size; every later
 *    request is conditional (If-Match with a strong ETag, else
 *    If-Unmodified-Since), and a 412, another ETag or Last-Modified, or another
 *    total is an error: bytes of two versions must never mix in one cache.
 *    A validator that a later answer lacks (a proxy that removes ETags) is no
 *    sign of a change: the other validator and the size still guard the
 *    object, and the loss is noted once (response_checks_take_notice). An
 *    object whose first answer has neither validator is guarded by its size
 *    alone, so a replacement of the same size cannot be told; whoever opens
 *    it learns that from response_checks_validator.
 *  - A 206 must carry a Content-Range that starts at the requested offset,
 *    describes as many bytes as the body holds, and names the known total.
 *  - Bodies are asked for unencoded (Accept-Encoding: identity); an answer
 *    with any other Content-Encoding is refused, never passed on as data.
 *  - An error body quoted in a message has the request's secrets redacted.
 *
 * Two records: a response_checks per backend holds what the object was when
 * first answered (validators, size); a response_check_request per request
 * holds that request's side (the condition sent, its URL and secrets, the
 * headers of the answer arriving). Requests of one backend
 * may run side by side (the transfer engine), each with its own request
 * record; they share the backend's record, which the first answer judged
 * fills and every later answer is compared with.
 *
 * Failures are records (transport/outcome.h) of the provider `name`; URLs in
 * them are shown redacted.
 * Out of memory: response_checks_begin reports it by its result; the others
 * may throw std::bad_alloc, which the backend turns into its own message.
 * Everything on the backend's thread. */
#ifndef NIMBRA_TRANSPORT_RESPONSE_CHECKS_H
#define NIMBRA_TRANSPORT_RESPONSE_CHECKS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "providers/provider_interface.h"
#include "transport/outcome.h"
#include "util/content_range.h"

struct response_checks;
struct response_check_request;

/* A new record with nothing learned; null when it cannot be allocated. */
response_checks *response_checks_create();
/* Releases the record; null is ignored. */
void response_checks_free(response_checks *checks);

/* A new record for one request; null when it cannot be allocated. */
response_check_request *response_check_request_create();
/* Releases it (wiping the secrets it holds); null is ignored. */
void response_check_request_free(response_check_request *req);

/* Before the provider signs a request: forgets any previous response of
 * `req` and appends "Accept-Encoding: identity" and, once the object's
 * validators are known, the condition line to `request`'s header list (the
 * provider may sign them). Returns 0, or -1 when a line could not be appended
 * (out of memory). */
int response_checks_begin(const response_checks *checks, response_check_request *req,
                          provider_request &request);

/* After signing: takes note of the request's URL and the secrets it carries. */
void response_checks_signed(response_check_request *req, const provider_request &request);

/* One header line as libcurl hands it to the header callback (with its line
 * end). Returns true (the transfer goes on). */
bool response_checks_take_line(response_check_request *req, const char *line, size_t length);

/* Judges the final answer of request `req`. `offset` is the first byte asked
 * for, or -1 for the size probe (whose 206 may lack a Content-Range: it stores
 * no data); `length` the bytes asked for (the whole range, for one request
 * that covers several blocks); `used` the body bytes stored and `overflow`
 * whether more arrived than fit. Learns the object's validators from the
 * first successful answer. Returns 0 when the answer may be used (or has an
 * error status for the caller to report), -1 with the failure in `failure`:
 * kind changed (the object changed while it was open) or other. */
int response_checks_judge(response_checks *checks, const response_check_request *req,
                          const response_headers *headers, int64_t offset, int64_t length,
                          int64_t used, bool overflow, const char *name, const char *url,
                          transfer_outcome *failure);

/* The object's size `total` as one part of a multipart answer tells it:
 * 0, or -1 with a failure of kind changed when it is not the size known. */
int response_checks_judge_total(const response_checks *checks, int64_t total, const char *name, const char *url,
                                transfer_outcome *failure);

/* What guards the object against a change while it is open, once its first
 * answer was judged: "ETag", "Last-Modified", or "" when that answer had
 * neither (then only its size does; also "" before any answer or for null). */
const char *response_checks_validator(const response_checks *checks);

/* What the object was when first answered, as one text that differs for
 * any other version: its ETag, Last-Modified and size ("etag:<ETag>
 * modified:<date> size:<n>", a part missing when the answer had none); ""
 * before the first answer, for null, or when the answer had neither
 * validator (the size alone tells no version from another). */
std::string response_checks_identity(const response_checks *checks);

/* The validators of the object's first judged answer, as the server sent
 * them (an ETag with its quotes); "" for one it lacked, both "" before any
 * answer or for null. What a copy of the object records as its identity. */
void response_checks_validators(const response_checks *checks, std::string *etag, std::string *last_modified);

/* "scheme://host[:port]" of the URL the first answer was asked for (no user
 * information, path or query); "" before it or for null. */
std::string response_checks_origin(const response_checks *checks);

/* The words, once, for a validator of the first answer that a later answer
 * lacked ("'<url>': the server's answers no longer carry the ETag ..."), the
 * URL shown redacted; "" when there is nothing new to say (or for null). */
std::string response_checks_take_notice(response_checks *checks);

/* Whether a 200 answer brought more than the range asked for: the server
 * ignores Range, and only the object's first bytes can be read from it.
 * False for null. */
bool response_checks_range_ignored(const response_checks *checks);

/* Records the object's size once the size probe has learned it. */
void response_checks_set_size(response_checks *checks, int64_t size);

/* The part of an error body a message quotes: its first kQuotedBodyBytes
 * bytes (ending at a NUL byte), with every secret of the request redacted, a
 * secret cut by the quote's end included. `*more` says the body went on past
 * those bytes (the message then says "[truncated]"). `capacity`: the size of
 * the buffer the body went into (a body that filled it may have been cut
 * there). */
std::string response_checks_quote(const response_check_request *req, const unsigned char *body,
                                  int64_t used, int64_t capacity, bool *more);


#endif
