/* One HTTP request that reads no file, made by the transfer engine like every
 * other (transport/transfer_engine.h: its options, pool, interrupt polling,
 * retries and redirect rule): the metadata and listing requests of
 * transport/object_request.h and the exchanges of the token services, which
 * reach it through the fetch function that credentials/http_fetch.h declares
 * and install_token_fetch registers.
 *
 * The whole answer is kept (status, header lines, body up to body_limit: a
 * longer body is refused, never cut). Whether its status is a success is the
 * caller's to judge; a failure here is one where no usable answer came.
 *
 * Threads: R's main thread, like every transfer. Nothing is kept between
 * calls but the engine's pooled connections. */
#ifndef NIMBRA_TRANSPORT_HTTP_REQUEST_H
#define NIMBRA_TRANSPORT_HTTP_REQUEST_H

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

#include "transport/outcome.h"
#include "transport/transfer_engine.h"

struct http_request {
    std::string provider;              /* whose request, the first word of its messages */
    std::string method = "GET";        /* "GET", "HEAD", "POST" or "PUT" */
    std::string url;                   /* sent as it is; without user information (seal_request,
                                        * transport/redirects.h, makes it a header line) */
    std::string shown_url;             /* the URL messages quote (no credential in it) */
    std::vector<std::string> headers;  /* "Name: value" lines */
    std::string body;                  /* sent with POST and PUT */
    transfer_engine::redirect_rule redirects = transfer_engine::redirect_rule::same_host;
    size_t body_limit = 1 << 20;       /* bytes */
    long timeout_s = 0;                /* > 0: the whole exchange's limit */
    long connect_timeout_s = 0;        /* > 0: instead of the policy's connect_timeout */
    bool retry_unreachable = true;     /* false: a host that cannot be reached is not tried again */
    /* true: a 200 answer is not read past its headers (a range request that
     * the server answers with the whole object: the headers tell its size);
     * the response then has status 200 and no body. */
    bool headers_of_whole_object = false;
};

struct http_response {
    long status = 0;  /* the final response's status */
    /* The final response's header lines as (name in lower case, value without
     * surrounding blanks), in the order they came. */
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  /* empty for HEAD */
    int attempts = 0;  /* how many times the request was sent, retries included */

    /* The value of the last header called `name` (lower case); "" when absent. */
    std::string header(const std::string &name) const;
};

/* Performs `request`. True when an answer came, whatever its status; false
 * with the record in `failure`: kind curl, interrupted, or other ("the server
 * redirected the signed request ... to another host", "the answer from
 * '<url>' is larger than N bytes", "out of memory", "failed to initialize
 * libcurl"). */
bool http_perform(const http_request &request, http_response &response, transfer_outcome &failure);

/* Installs http_perform as the token services' way to the network
 * (credentials/http_fetch.h). Called at load; calling it again changes nothing. */
void install_token_fetch();

#endif
