/* Keeping credentials out of what the user sees.
 *
 * A URL may carry a secret in its user information ("user:password@") or in
 * its query (a pre-signed URL, a SAS token); a request carries more in its
 * header lines (a session token, a bearer token, signatures derived from a
 * secret key). Messages, printed file objects and stream listings show URLs
 * through redact_url, and an error body quoted back to the user passes
 * through redact_secrets with the secrets the request carried.
 *
 * A URL's user information is never handed to libcurl, which would turn it
 * into an Authorization header of its own that no redaction knows of: the
 * transport sends the URL without it and the Basic header that
 * url_credentials_to_header builds here, from the same reading of the URL
 * that request_secrets uses, so that what goes on the wire is what is
 * redacted.
 *
 * Everything here is stateless C++: inputs are read, results are new strings;
 * nothing throws but std::bad_alloc. Nothing is cut: a result may be longer or
 * shorter than its input. */
#ifndef NIMBRA_UTIL_REDACT_H
#define NIMBRA_UTIL_REDACT_H

#include <string>
#include <vector>

/* The text that replaces a secret in a quoted body. */
extern const char kRedactedMark[];

/* The URL as it may be shown: a password becomes "***" ("user:***@host"), a
 * user name without a password (which may itself be a token) becomes "***",
 * and a query or fragment becomes "?***" or "#***". In text that is not a
 * "scheme://" URL only a query or fragment is hidden. Applied to its own
 * result, it changes nothing. The one rule for every URL nimbra shows: the
 * transport's messages, the R layer's, and the R code's (through a routine). */
std::string redact_url(const std::string &url);

/* The credential values a request carries, to be kept out of messages: from
 * the URL, the password (or lone user name) and the value of every query
 * parameter whose name holds "sig", "token", "key", "secret", "pass", "auth",
 * "credential" or "session" (case-insensitive: SAS "sig", "X-Amz-Signature",
 * "access_token", ...), both as sent and percent-decoded; from each header line
 * ("Name: value"), the value of Authorization and of every header whose name
 * holds "token", "signature", "key" or "credential" (case-insensitive), and
 * the credential parts of an Authorization value: the text after its scheme
 * word, the part after ':' (SharedKey account:signature), the values of its
 * "Signature=" and "Credential=" parameters, and for Basic the decoded
 * "user:password" with its password (its user name when the password is
 * empty). A URL with user information counts with the Basic value that
 * url_credentials_to_header makes of it, as if that line were among the
 * header lines. Values shorter than 8 characters are left out: they cannot
 * be told from ordinary words. */
std::vector<std::string> request_secrets(const std::string &url,
                                         const std::vector<std::string> &header_lines);

/* The user information of a "scheme://userinfo@host..." URL (the authority's
 * text up to its last '@', as redact_url reads it): true when there is one,
 * with the URL without it ("scheme://host...") in `without` and, in
 * `user_password`, the "user:password" a Basic Authorization carries, each
 * part percent-decoded ("user:" for a lone user name, "" for an empty user
 * information); either may be null. False, leaving both untouched, for any
 * other text. */
bool url_user_information(const std::string &url, std::string *without, std::string *user_password);

/* `text` with its "%XX" escapes decoded (a '%' not followed by two hex
 * digits stays as it is); with `plus_is_blank`, a '+' is a blank, as in a
 * query or form value. The one decoder of the library. */
std::string percent_decoded_text(const std::string &text, bool plus_is_blank);

/* A request as it goes to libcurl: a URL with user information is sent
 * without it, with "Authorization: Basic <base64 of user:password>" appended
 * to `header_lines` unless they already hold an Authorization line (which
 * then wins, as it would in libcurl) or the user information is empty. The
 * same request otherwise. */
void url_credentials_to_header(std::string &url, std::vector<std::string> &header_lines);

/* The values of a form body ("name=value&name=value", as a token request
 * sends it), as sent and percent-decoded: a token request carries little but
 * credentials, so every value is kept out of messages but those of the names
 * that only say what is asked (grant_type, Action, Version, scope,
 * client_assertion_type, RoleArn, DurationSeconds, resource, api-version).
 * Values shorter than 8 characters are left out, as above. */
std::vector<std::string> form_secrets(const std::string &body);

/* `text` with every occurrence of every secret replaced by kRedactedMark,
 * longest secrets first. When `cut_at_end` says the text is the start of a
 * longer body, a tail of the text that is the first 4 or more characters of a
 * secret (a secret cut by the quote's end) is replaced too. */
std::string redact_secrets(const std::string &text, const std::vector<std::string> &secrets,
                           bool cut_at_end);

#endif
