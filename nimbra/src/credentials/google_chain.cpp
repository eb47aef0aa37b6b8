// The Google resolution order; the contract is in google_chain.h.
#include "credentials/google_chain.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "credentials/google_sources.h"
#include "credentials/json_text.h"
#include "credentials/oauth.h"

namespace {

using json = nlohmann::json;

// The origin reported when the token came from the arguments.
const char kGoogleArguments[] = "the arguments of nimbraConfigGCS()";

// An absent variable and an empty one both give "", and every caller treats "" as unset.
std::string env_value(const google_inputs &in, const char *name)
{
    auto found = in.env.find(name);
    return found == in.env.end() ? std::string() : found->second;
}

// ASCII-only lowercasing; only "true" in any case, or "1", counts as true. "yes" or "on" is false.
bool is_true(const std::string &text)
{
    std::string lower;
    for (char c : text)
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "true" || lower == "1";
}

// A credentials file: `path` to read, `shown` as messages name it, `from` as
// the origin tells where it was found.
struct credentials_file {
    std::string path, shown, from;
};

// Makes the source of a credentials file; false with `error` naming it.
bool file_source(const credentials_file &file, std::shared_ptr<credential_source> &source,
                 std::string &error)
{
    // The raw text may hold a private key, so it is wiped as soon as it has been parsed.
    std::string text;
    if (!oauth_read_file(file.path, false, text, error))
        return false;
    // Parsing without exceptions: malformed input yields a discarded value instead of throwing.
    json document = json::parse(text, nullptr, false);
    oauth_wipe(text);
    if (document.is_discarded() || !document.is_object()) {
        error = file.shown + ": the file is not valid JSON (a JSON object is expected)";
        return false;
    }
    const std::string type = json_text(document, "type");
    std::string token_uri = json_text(document, "token_uri");
    // An absent or empty token_uri falls back to the default, and that default is what is checked
    // and keyed.
    if (token_uri.empty())
        token_uri = GOOGLE_TOKEN_URI;
    // Reports the first missing or empty key in the order given, then stops.
    auto require = [&](std::initializer_list<const char *> keys) {
        for (const char *key : keys) {
            if (json_text(document, key).empty()) {
                error = file.shown + ": the " + type + " credentials have no \"" + key + "\"";
                return false;
            }
        }
        return true;
    };
    if (type == "service_account" || type == "authorized_user") {
        // Checked only for the two supported types, since the others are rejected below anyway.
        if (!oauth_url_allowed(token_uri)) {
            error = file.shown + ": the token_uri '" + token_uri +
                    "' is not allowed (use https; plain http is accepted only for loopback hosts)";
            return false;
        }
    }
    bool ok = false;
    if (type == "service_account") {
        if (!require({"client_email", "private_key"}))
            return false;
        google_service_account account;
        account.email = json_text(document, "client_email");
        account.key_id = json_text(document, "private_key_id");
        account.private_key = json_text(document, "private_key");
        account.token_uri = token_uri;
        const std::string origin = "service account " + account.email + " from " + file.from;
        std::string why;
        // The key holds the path and every secret, so an edited key file gets a new source while
        // an unchanged one reuses the cached token. `make` runs only for a new key, and `why` is
        // filled only when it does.
        source = credential_source_shared(
            "google-service-account\n" + file.path + "\n" + account.email + "\n" + account.key_id +
                "\n" + account.private_key + "\n" + token_uri,
            [&]() { return google_service_account_source(origin, account, why); });
        oauth_wipe(account.private_key);
        // Null only when a new key failed to parse; a source cached under the same key is returned
        // without parsing again.
        if (!source) {
            error = file.shown + ": " + why;
            return false;
        }
        ok = true;
    } else if (type == "authorized_user") {
        if (!require({"client_id", "client_secret", "refresh_token"}))
            return false;
        const std::string client_id = json_text(document, "client_id");
        std::string secret = json_text(document, "client_secret");
        std::string refresh = json_text(document, "refresh_token");
        const std::string origin = "authorized user credentials from " + file.from;
        source = credential_source_shared(
            "google-authorized-user\n" + file.path + "\n" + client_id + "\n" + secret + "\n" +
                refresh + "\n" + token_uri,
            [&]() {
                return google_authorized_user_source(origin, client_id, secret, refresh, token_uri);
            });
        oauth_wipe(secret);
        oauth_wipe(refresh);
        ok = true;
    } else if (type.empty()) {
        error = file.shown + ": the file has no \"type\" (expected service_account or authorized_user)";
    } else {
        error = file.shown + ": credentials of type '" + type +
                "' are not supported (supported: service_account, authorized_user)";
    }
    // Wipes the top-level string values of the parsed document, which hold the same secrets the
    // file did.
    for (auto &item : document.items()) {
        if (item.value().is_string())
            oauth_wipe(item.value().get_ref<std::string &>());
    }
    return ok;
}

// Checks only that stat succeeds; an unreadable file is reported later by oauth_read_file.
bool exists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

}  // namespace

bool google_resolve(const google_inputs &in, google_resolution &out, std::string &error)
{
    google_resolution r;
    // Anonymous wins over everything: an empty resolution means unsigned requests.
    if (in.anonymous) {
        out = r;
        return true;
    }
    if (!in.access_token.empty()) {
        r.access_token = in.access_token;
        r.origin = kGoogleArguments;
        out = r;
        return true;
    }
    // The first of the two that is non-empty wins.
    for (const char *name : {"GOOGLE_OAUTH_ACCESS_TOKEN", "GCS_ACCESS_TOKEN"}) {
        if (!env_value(in, name).empty()) {
            r.access_token = env_value(in, name);
            r.origin = name;
            out = r;
            return true;
        }
    }
    const std::string named = env_value(in, "GOOGLE_APPLICATION_CREDENTIALS");
    if (!named.empty()) {
        credentials_file file{named, named, "GOOGLE_APPLICATION_CREDENTIALS (" + named + ")"};
        // A named file that is missing is an error, unlike the gcloud file below, which is simply
        // skipped.
        if (!exists(named)) {
            error = "GOOGLE_APPLICATION_CREDENTIALS names " + named + ", which does not exist";
            return false;
        }
        if (!file_source(file, r.source, error))
            return false;
        r.origin = r.source->origin();
        out = r;
        return true;
    }
    credentials_file adc;
    const std::string config_dir = env_value(in, "CLOUDSDK_CONFIG");
    const std::string home = env_value(in, "HOME");
    const char kName[] = "application_default_credentials.json";
    // CLOUDSDK_CONFIG takes precedence over HOME. With neither set there is no default file to
    // look for.
    if (!config_dir.empty()) {
        adc.path = config_dir + "/" + kName;
        adc.shown = adc.path;
    } else if (!home.empty()) {
        adc.path = home + "/.config/gcloud/" + kName;
        adc.shown = std::string("~/.config/gcloud/") + kName;
    }
    if (!adc.path.empty() && exists(adc.path)) {
        adc.from = "gcloud's application default credentials (" + adc.shown + ")";
        if (!file_source(adc, r.source, error))
            return false;
        r.origin = r.source->origin();
        out = r;
        return true;
    }
    if (!is_true(env_value(in, "NO_GCE_CHECK"))) {
        std::string host = env_value(in, "GCE_METADATA_HOST");
        if (host.empty())
            host = "169.254.169.254";
        std::string base = host.find("://") == std::string::npos ? "http://" + host : host;
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        const std::string origin = "the metadata server at " + base;
        r.source = credential_source_shared("google-metadata\n" + base, [&]() {
            // A one-second timeout keeps a machine without a metadata server from stalling its
            // first request for long.
            return google_metadata_source(origin, base, 1);
        });
        r.origin = origin;
    }
    // Reached with NO_GCE_CHECK true and nothing else found: the resolution is anonymous.
    out = r;
    return true;
}
