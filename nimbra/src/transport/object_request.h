/* Requests about an object or a container that read no file: the metadata of
 * one object and one page of a listing. One request each, signed by the
 * provider and made by the transfer engine like every other
 * (transport/http_request.h): the transfer policy's time-outs, CA bundle,
 * interrupt polling and retries, the URL sent as it is, and the redirect rule
 * of what it carries (a request with credentials follows no redirect to
 * another host).
 *
 * A provider that signs calls (provider_signs_calls) signs the call itself (a HEAD signed as HEAD,
 * a listing's query signed with it). A provider without it (plain HTTP) is
 * asked about its object with a one-byte range GET ("bytes=0-0"): the
 * answer's headers describe the object as a HEAD's would, and a URL signed
 * for GET stays valid. Its listing is a GET of the whole object (a web
 * server's directory index page), signed as its range reads are; the call's
 * prefix, delimiter and token are not sent.
 *
 * Errors: false with the failure's record in `failure` (transport/outcome.h),
 * whose message (outcome_message) reads as the range backend's own:
 *   "<Provider>: HTTP <status> accessing '<url>'[. Server response: <up to 1 KiB>]
 *    [ [request id: <id>]][ <provider's hint>]"
 *   "<Provider>: curl error accessing '<url>': <libcurl's text>"
 *   "<Provider>: transfer interrupted by the user"
 *   "<Provider>: <the provider's signing message>"
 *   "<Provider>: the server redirected the signed request for '<url>' to another host ..."
 *   "<Provider>: the answer from '<url>' is larger than 64 MiB"
 * where <url> is the provider's display URL for the object, and the listed
 * container's URL without its query for a listing (a query may carry a SAS
 * token); the quoted body has the request's secrets redacted. Out of memory:
 * false with "<Provider>: out of memory".
 *
 * Threads: R's main thread, like every transfer. */
#ifndef NIMBRA_TRANSPORT_OBJECT_REQUEST_H
#define NIMBRA_TRANSPORT_OBJECT_REQUEST_H

#include <string>
#include <utility>
#include <vector>

#include "providers/provider_interface.h"
#include "transport/http_request.h"
#include "transport/outcome.h"

/* The largest body kept; a larger answer is refused, never cut. */
constexpr size_t kObjectAnswerLimit = 64u << 20;

/* The final response: status, header lines and body, as the engine gives it. */
using object_answer = http_response;

/* Performs `call` against `config` (the caller keeps it). A failed answer that
 * the provider's retarget mends (provider_retarget: an S3 bucket in another
 * region, which is then remembered for the bucket) changes `config`, and the
 * call goes once more, signed anew, as range reads do. True for a 2xx answer,
 * and for the 416 that a range read of an empty object gets; false with the
 * record in `failure` otherwise. */
bool object_request(const cloud_provider *provider, void *config, const provider_call &call,
                    object_answer *answer, transfer_outcome *failure);

#endif
