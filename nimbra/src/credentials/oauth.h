/* What the OAuth 2.0 token services of Google and Microsoft Entra ID have in
 * common, for the sources of google_sources.h and azure_sources.h (the AWS
 * sources use its form encoding and wiping too): form encoding, base64url,
 * which URLs may receive a secret, small files read whole, the reading of a
 * token answer and the asking of an instance metadata service.
 *
 * A token answer is JSON: {"access_token", "expires_in" (seconds, a number
 * or a text of digits) or "expires_on" (seconds since 1970, likewise)};
 * an error answer carries "error" and "error_description" (or "message"),
 * which messages quote; no message quotes a token or a secret. */
#ifndef NIMBRA_CREDENTIALS_OAUTH_H
#define NIMBRA_CREDENTIALS_OAUTH_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "credentials/credential_source.h"
#include "credentials/http_fetch.h"

/* Lifetime assumed for a token whose answer states none. */
constexpr int64_t OAUTH_DEFAULT_LIFETIME_S = 3600;

/* RFC 3986 encoding of a form or query value: all but letters, digits and
 * "-._~" become %XX. */
std::string oauth_form_encode(const std::string &text);

/* base64url without padding (RFC 7515), as JWTs are written. */
std::string oauth_base64url(const std::string &bytes);

/* Whether a secret (a client secret, a refresh token, an identity header) may
 * be sent to `url`: https anywhere, plain http only to a loopback host
 * (127.0.0.0/8, [::1], localhost). */
bool oauth_url_allowed(const std::string &url);

/* The most a token or credentials file may hold. */
constexpr size_t OAUTH_MAX_FILE_BYTES = 1 << 20;

/* Reads the regular file at `path` whole into `content`. Anything else (a
 * FIFO, a device such as /dev/zero, a folder) is refused before a byte is
 * read, as is a file of more than `max_bytes` (and reading stops there,
 * should the file grow): a token file must never hang the session or fill
 * its memory. False with `why` ("is not a regular file",
 * "is larger than 1 MiB", "cannot be read (reason)"), to be put after the
 * file's name; `missing`, when given, tells a file that does not exist
 * (whose `why` is "cannot be read (No such file or directory)"). */
bool read_small_file(const std::string &path, size_t max_bytes, std::string &content,
                     std::string &why, bool *missing = nullptr);

/* read_small_file with OAUTH_MAX_FILE_BYTES, without leading and trailing
 * blanks when `trim` is set. False with `error` ("the file PATH cannot be
 * read (why)", "... is not a regular file", "... is empty") otherwise. */
bool oauth_read_file(const std::string &path, bool trim, std::string &content, std::string &error);

/* `text` (an answer's body, or a part of it) as a message may quote it: every
 * credential `request` carried (its URL's, the values of its header lines
 * and of its form body, as sent and percent-decoded) replaced by "[redacted]",
 * then its start (at most 300 characters, line breaks as blanks), with a
 * secret cut by that end redacted too. A service that echoes the request in
 * its error, as some do, shows nothing secret. */
std::string oauth_quote(const std::string &text, const http_exchange &request);

/* Performs `request` and reads the token of its answer into out.token, with
 * out.expires_at from the answer (OAUTH_DEFAULT_LIFETIME_S when it gives
 * none). `service` names the other side in messages ("the token endpoint
 * https://...", "the metadata server"). Returns CREDENTIALS_READY, or
 * CREDENTIALS_FAILED with the reason: no answer, the HTTP status with the
 * answer's error and description, an answer that is not JSON or has no
 * usable access_token; `unanswered`, when given, is set when no answer came
 * at all. The request's header lines and body are wiped after the exchange. */
credential_status oauth_token_exchange(http_exchange &request, int64_t now,
                                       const std::string &service, credential_set &out,
                                       std::string &error, bool *unanswered = nullptr);

/* The reading of oauth_token_exchange: the answer (HTTP `status`, `body`) to
 * `request`, whose secrets no message quotes. */
credential_status oauth_read_token_answer(long status, const std::string &body,
                                          const http_exchange &request, int64_t now,
                                          const std::string &service, credential_set &out,
                                          std::string &error);

/* oauth_token_exchange with a cloud's instance metadata service, which
 * answers only on the cloud's own machines: asked with `timeout_s` to connect
 * and two seconds more for the whole exchange. Where nothing answers, the
 * result is CREDENTIALS_NONE (requests go anonymously) as long as the service
 * never gave a token before; `ever_ready`, kept by the caller, records that. */
credential_status oauth_metadata_exchange(http_exchange &request, long timeout_s, int64_t now,
                                          const std::string &service, bool &ever_ready,
                                          credential_set &out, std::string &error);

/* Overwrites a text's bytes with zeros and empties it. */
void oauth_wipe(std::string &text);

#endif
