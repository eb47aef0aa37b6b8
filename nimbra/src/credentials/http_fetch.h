/* One small HTTP exchange with a token service (STS, a metadata endpoint, a
 * container credentials endpoint, the Google and Entra ID token endpoints).
 *
 * The credentials know no transport: the transport installs the function
 * that performs the exchange (set_http_fetcher; transport/http_request.h does
 * it whenever it is part of the program), so that a token request goes the
 * way of every other request: the transfer engine's connection pool, its CA
 * setting (nimbraOptions(ca_bundle =)), User-Agent, interrupt polling and
 * retries. An exchange follows no redirect (a token must not be sent on to
 * another host), and runs to completion on the calling thread within its time
 * limits. The answer's body is limited to 1 MiB: a token answer is a few
 * KiB, and anything larger is refused, not cut. */
#ifndef NIMBRA_CREDENTIALS_HTTP_FETCH_H
#define NIMBRA_CREDENTIALS_HTTP_FETCH_H

#include <stddef.h>

#include <string>
#include <vector>

/* The largest answer body a token service may send. */
constexpr size_t kHttpAnswerLimit = 1u << 20;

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

/* What performs an exchange: true when an answer came (whatever its status),
 * false with `error` saying why none did (libcurl's words for a connection
 * refused or a time-out, "transfer interrupted by the user", an answer too
 * large). */
typedef bool (*http_fetcher)(const http_exchange &request, http_answer &answer, std::string &error);

/* Installs the fetcher; null removes it. */
void set_http_fetcher(http_fetcher fetcher);

/* Performs the exchange through the installed fetcher; without one, false
 * with an error that says so. */
bool http_fetch(const http_exchange &request, http_answer &answer, std::string &error);

/* The start of a body for a message: at most 300 characters, line breaks as
 * blanks. */
std::string http_body_excerpt(const std::string &body);

#endif
