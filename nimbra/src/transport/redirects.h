/* The redirect rule of a request, and the test the engine's header callback
 * applies to each Location line.
 *
 * A request that carries a credential never follows a redirect to another
 * scheme, host or port: libcurl would pass most header lines on (it drops
 * only Authorization), and a signature, token or key is meant for the host it
 * was made for. Credentials are a URL's user information, however short;
 * what util/redact.h's request_secrets finds (token-like query parameters,
 * Authorization and the token, signature, key and credential headers); and
 * any header line that is not one of the transport's own (Accept-Encoding, If-Match,
 * If-Unmodified-Since, Range, Content-Type, Accept, User-Agent), so that an
 * unrecognised provider header is kept home too.
 *
 * Every request passes seal_request as the last step of its making, so this
 * rule and the URL credentials' header are applied in one place.
 *
 * Stateless; may throw std::bad_alloc. */
#ifndef NIMBRA_TRANSPORT_REDIRECTS_H
#define NIMBRA_TRANSPORT_REDIRECTS_H

#include <string>
#include <vector>

/* Whether a request to `url` with these header lines ("Name: value") carries
 * a credential. */
bool carries_credentials(const std::string &url, const std::vector<std::string> &header_lines);

/* The last step of making any request, the same for every builder (a range
 * read, a metadata or listing call, a token exchange): the URL's user
 * information becomes a header line of our own (url_credentials_to_header,
 * util/redact.h), before anything notes the request's secrets, so that what
 * is redacted is what is sent. Returns whether the request then carries a
 * credential: such a request follows no redirect to another host. */
bool seal_request(std::string &url, std::vector<std::string> &header_lines);

/* Scheme, host (lower case) and port (the scheme's default when absent) of
 * `target`, resolved against `base` when relative: "https://host:443". False
 * when either cannot be parsed. */
bool url_origin(const std::string &base, const std::string &target, std::string *origin);

/* `target` resolved against `base`, for a message; `target` itself when it
 * cannot be parsed. */
std::string resolved_url(const std::string &base, const std::string &target);

/* The words of a refused redirect, after the provider's name: "the server
 * redirected the signed request for '<url>' to another host ('<target>'); ...",
 * both URLs redacted. */
std::string refused_redirect_detail(const std::string &url, const std::string &target);

/* Whether `status` answers with a Location to follow. */
bool is_redirect_status(int status);

#endif
