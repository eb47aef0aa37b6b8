// Role credentials of AWS IAM Identity Center; the contract is in aws_sso.h.
#include "credentials/aws_sso.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "credentials/aws_sources.h"
#include "credentials/http_fetch.h"
#include "credentials/json_text.h"
#include "credentials/oauth.h"

namespace {

// The cached token of a sign-in, as `aws sso login` left it.
struct sso_token {
    // The bearer token read from the cache file's "accessToken"; it is sent only in the portal
    // request header.
    std::string access_token;
    int64_t expires_at = -1;

    // Wiping in the destructor clears the token on every return path of fetch, including the early
    // failures of read_token.
    ~sso_token() { oauth_wipe(access_token); }
};

// Older AWS command lines write "2024-05-01T12:00:00UTC"; newer ones an ISO
// time with "Z".
int64_t sso_time(std::string text)
{
    // The size test needs at least one character before the suffix, so "2024-05-01T12:00:00UTC"
    // becomes "2024-05-01T12:00:00Z" but a bare "UTC" is left as it is; aws_parse_time then gives
    // -1 for anything it cannot read.
    if (text.size() > 3 && text.compare(text.size() - 3, 3, "UTC") == 0)
        text.replace(text.size() - 3, 3, "Z");
    return aws_parse_time(text);
}

// Formats an expiry for error messages only, e.g. "2024-05-01 12:00:00 UTC".
std::string sso_utc_text(int64_t seconds)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm calendar;
    memset(&calendar, 0, sizeof(calendar));
    gmtime_r(&t, &calendar);
    // The text needs 23 characters, so 40 leaves room; if strftime fails the empty initial text is
    // returned.
    char text[40] = "";
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &calendar);
    return text;
}

class sso_source : public credential_source {
public:
    sso_source(std::string origin, aws_sso_target target)
        : credential_source(std::move(origin)), target_(std::move(target)) {}

protected:
    credential_status fetch(int64_t now, credential_set &out, std::string &error) override;

private:
    std::string login() const
    {
        return "run `aws sso login --profile " + target_.login_profile + "`";
    }
    // A sign-in to renew is the user's to do, in another window: asking
    // again costs a file read, so no back-off keeps them waiting after it.
    credential_status sign_in_again(std::string &error, const std::string &why)
    {
        error = why + "; " + login();
        // Skipping back-off lets the next fetch retry as soon as the user has signed in again.
        skip_backoff();
        return CREDENTIALS_FAILED;
    }
    bool read_token(int64_t now, sso_token &token, std::string &error);

    aws_sso_target target_;
};

// Checks run in a fixed order (file readable, accessToken usable, expiresAt readable, not yet
// expired), and each failure reports through sign_in_again, so every false return also skips
// back-off.
bool sso_source::read_token(int64_t now, sso_token &token, std::string &error)
{
    std::string text, why;
    bool missing = false;
    // `missing` tells an absent cache file, meaning the user has never signed in, apart from one
    // that could not be read.
    if (!read_small_file(target_.cache_file, OAUTH_MAX_FILE_BYTES, text, why, &missing)) {
        sign_in_again(error, missing ? "there is no SSO sign-in (" + target_.cache_display + " does not exist)"
                                     : "the SSO sign-in " + target_.cache_display + " " + why);
        return false;
    }
    // Parsing without exceptions turns a malformed file into a value the checks below reject, and
    // the raw text is wiped at once.
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    oauth_wipe(text);
    token.access_token = json_text(document, "accessToken");
    const std::string expires = json_text(document, "expiresAt");
    // A line break in the token would split the x-amz-sso_bearer_token header line it is placed
    // in.
    if (token.access_token.empty() || token.access_token.find_first_of("\r\n") != std::string::npos) {
        sign_in_again(error, "the SSO sign-in " + target_.cache_display + " holds no usable accessToken");
        return false;
    }
    token.expires_at = sso_time(expires);
    if (token.expires_at < 0) {
        sign_in_again(error, "the SSO sign-in " + target_.cache_display + " has no expiresAt time");
        return false;
    }
    // A token expiring exactly at `now` counts as expired.
    if (token.expires_at <= now) {
        sign_in_again(error, "the SSO sign-in expired at " + sso_utc_text(token.expires_at));
        return false;
    }
    return true;
}

credential_status sso_source::fetch(int64_t now, credential_set &out, std::string &error)
{
    sso_token token;
    if (!read_token(now, token, error))
        return CREDENTIALS_FAILED;
    http_exchange request;
    // Role name and account id are form-encoded so they cannot add or break query parameters.
    request.url = target_.portal + "/federation/credentials?role_name=" +
                  oauth_form_encode(target_.role_name) + "&account_id=" +
                  oauth_form_encode(target_.account_id);
    request.headers.push_back("x-amz-sso_bearer_token: " + token.access_token);
    request.headers.push_back("Accept: application/json");
    http_answer answer;
    std::string why;
    const bool answered = http_fetch(request, answer, why);
    credential_status status = CREDENTIALS_FAILED;
    // Only a 401 asks the user to sign in again; a missing answer or any other status fails with
    // normal back-off.
    if (!answered) {
        error = "no answer from the SSO portal " + target_.portal + ": " + why;
    } else if (answer.status == 401) {
        // The portal no longer knows the token: signed out, or renewed elsewhere.
        sign_in_again(error, "the SSO portal refused the sign-in (HTTP 401: " +
                                 oauth_quote(answer.body, request) + ")");
    } else if (answer.status != 200) {
        error = "the SSO portal answered HTTP " + std::to_string(answer.status) + " for role '" +
                target_.role_name + "' of account " + target_.account_id + ": " +
                oauth_quote(answer.body, request);
    } else {
        nlohmann::json document = nlohmann::json::parse(answer.body, nullptr, false);
        oauth_wipe(answer.body);
        const nlohmann::json *role = nullptr;
        if (document.is_object() && document.contains("roleCredentials"))
            role = &document["roleCredentials"];
        if (role != nullptr) {
            out.id = json_text(*role, "accessKeyId");
            out.secret = json_text(*role, "secretAccessKey");
            out.token = json_text(*role, "sessionToken");
        }
        // A missing or non-object roleCredentials leaves `role` null, so the id check below fails
        // and the answer is refused.
        const nlohmann::json *expiration = role != nullptr && role->is_object() && role->contains("expiration")
            ? &(*role)["expiration"] : nullptr;
        if (out.id.empty() || out.secret.empty() || out.token.empty() ||
            out.id.find_first_of("\r\n") != std::string::npos ||
            out.token.find_first_of("\r\n") != std::string::npos) {
            error = "the SSO portal answered without complete roleCredentials";
        } else if (expiration == nullptr || !expiration->is_number() || !isfinite(expiration->get<double>()) ||
                   expiration->get<double>() <= 0) {
            error = "the SSO portal answered without an expiration in milliseconds";
        } else {
            // The portal gives milliseconds since 1970, truncated here to seconds: 1714564800999
            // becomes 1714564800.
            out.expires_at = static_cast<int64_t>(expiration->get<double>() / 1000.0);
            status = CREDENTIALS_READY;
        }
        // On any failure `out` is wiped, so partly filled credentials never reach the caller.
        if (status != CREDENTIALS_READY)
            out.wipe();
    }
    // The body is wiped again because the error paths never parsed it; the headers are wiped
    // because one holds the bearer token.
    oauth_wipe(answer.body);
    for (std::string &line : request.headers)
        oauth_wipe(line);
    return status;
}

}  // namespace

// Gives the lowercase hex SHA-1 of `key` plus ".json", 40 hex characters in all; if the digest
// fails, only ".json" is returned.
std::string aws_sso_cache_name(const std::string &key)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        length = 0;
    static const char hex[] = "0123456789abcdef";
    std::string name;
    for (unsigned int i = 0; i < length; i++) {
        name += hex[digest[i] >> 4];
        name += hex[digest[i] & 15];
    }
    return name + ".json";
}

bool aws_sso_region_valid(const std::string &region)
{
    // Accepts 1 to 64 characters, only lowercase letters, digits and '-', so a region such as
    // "eu-west-1" passes and anything with '.', '/' or uppercase fails.
    if (region.empty() || region.size() > 64)
        return false;
    for (char c : region) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    }
    return true;
}

std::shared_ptr<credential_source> aws_sso_source(std::string origin, aws_sso_target target)
{
    return std::make_shared<sso_source>(std::move(origin), std::move(target));
}
