// Caching and refreshing of credentials, and the process-wide table of
// sources; the contract is in credential_source.h.
#include "credentials/credential_source.h"

#include <map>

#include <openssl/crypto.h>

#include "util/digest.h"

namespace {

void wipe_text(std::string &text)
{
    if (!text.empty())
        OPENSSL_cleanse(&text[0], text.size());
    text.clear();
}

std::map<std::string, std::shared_ptr<credential_source>> &shared_sources()
{
    static std::map<std::string, std::shared_ptr<credential_source>> sources;
    return sources;
}

}  // namespace

credential_set::~credential_set()
{
    wipe();
}

void credential_set::wipe()
{
    wipe_text(id);
    wipe_text(secret);
    wipe_text(token);
    expires_at = 0;
}

credential_status credential_source::current(int64_t now, credential_set &out, std::string &error)
{
    const bool fresh = fetched_once_ &&
                       (state_ == CREDENTIALS_NONE ||
                        (state_ == CREDENTIALS_READY &&
                         (cached_.expires_at == 0 ||
                          now < cached_.expires_at - CREDENTIAL_REFRESH_MARGIN_S)));
    if (!fresh) {
        credential_set fetched;
        std::string why;
        fetches_++;
        credential_status status = fetch(now, fetched, why);
        if (status == CREDENTIALS_FAILED) {
            const bool usable = state_ == CREDENTIALS_READY &&
                                now < cached_.expires_at - CREDENTIAL_MANDATORY_MARGIN_S;
            if (!usable) {
                error = "credentials from " + origin_ + " could not be " +
                        (fetched_once_ ? "refreshed: " : "obtained: ") + why;
                return CREDENTIALS_FAILED;
            }
        } else {
            cached_ = fetched;
            state_ = status;
            fetched_once_ = true;
        }
    }
    if (state_ == CREDENTIALS_READY)
        out = cached_;
    return state_;
}

credential_status static_credential_source::fetch(int64_t, credential_set &out, std::string &)
{
    out = value_;
    return CREDENTIALS_READY;
}

std::shared_ptr<credential_source> credential_source_shared(
    const std::string &key, const std::function<std::shared_ptr<credential_source>()> &make)
{
    unsigned char digest[DIGEST_SIZE];
    sha256_digest(key.data(), key.size(), digest);
    std::string name(reinterpret_cast<const char *>(digest), DIGEST_SIZE);
    auto &sources = shared_sources();
    auto found = sources.find(name);
    if (found != sources.end())
        return found->second;
    std::shared_ptr<credential_source> made = make();
    if (made)
        sources[name] = made;
    return made;
}

void credential_sources_reset()
{
    shared_sources().clear();
}
