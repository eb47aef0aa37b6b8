/* One small HTTP exchange with a token service (STS, a metadata endpoint, a
 * container credentials endpoint, later the Google and Entra ID token
 * endpoints): libcurl's easy interface, run to completion on the calling
 * thread, with a time limit, no redirects followed (a token must not be sent
 * on to another host), and TLS peers verified as libcurl does by default.
 *
 * Nothing is kept between calls. The answer's body is limited to 1 MiB: a
 * token answer is a few KiB, and anything larger is refused, not cut. */
#ifndef NIMBRA_CREDENTIALS_HTTP_FETCH_H
#define NIMBRA_CREDENTIALS_HTTP_FETCH_H

#include <string>
#include <vector>

struct http_exchange {
    std::string method = "GET";        /* "GET", "PUT" or "POST" */
    std::string url;
    std::vector<std::string> headers;  /* "Name: value" lines */
    std::string body;                  /* sent with PUT and POST */
    long timeout_s = 10;               /* whole exchange, connection included */
    long connect_timeout_s = 5;
};

struct http_answer {
    long status = 0;   /* HTTP status; 0 when no answer came */
    std::string body;
};

/* Performs the exchange. Returns true when an answer came (whatever its
 * status), false with `error` saying why none did (connection refused, time
 * out, answer too large: libcurl's wording). */
bool http_fetch(const http_exchange &request, http_answer &answer, std::string &error);

/* The start of a body for a message: at most 300 characters, line breaks as
 * blanks. */
std::string http_body_excerpt(const std::string &body);

#endif
