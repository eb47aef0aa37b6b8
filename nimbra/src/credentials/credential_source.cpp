// Caching and refreshing of credentials, and the process-wide table of
// sources; the contract is in credential_source.h.
#include "credentials/credential_source.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <map>

#include <openssl/crypto.h>

#include "util/digest.h"
#include "util/text.h"

namespace {

// Overwrites the bytes in place before clear(), because clear() keeps the buffer and the secret
// would otherwise stay in memory; an empty string has nothing to overwrite.
void wipe_text(std::string &text)
{
    if (!text.empty())
        OPENSSL_cleanse(&text[0], text.size());
    text.clear();
}

// A function-local static, so the map is built on first use and lives to process exit. Keys are
// SHA-256 digests of setting texts, and the shared_ptr values keep each source and its cache alive
// even when no file uses it.
std::map<std::string, std::shared_ptr<credential_source>> &shared_sources()
{
    static std::map<std::string, std::shared_ptr<credential_source>> sources;
    return sources;
}

}  // namespace

// Every copy of a set that goes out of scope, including temporaries in renew(), clears its
// secrets.
credential_set::~credential_set()
{
    wipe();
}

void credential_set::wipe()
{
    wipe_text(id);
    wipe_text(secret);
    wipe_text(token);
    // With expires_at set to 0, a wiped set reads as "never expires", so callers must not treat a
    // wiped set as valid credentials.
    expires_at = 0;
}

namespace {

// "2024-05-01 12:00:00 UTC".
std::string utc_text(int64_t seconds)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm calendar;
    memset(&calendar, 0, sizeof(calendar));
    gmtime_r(&t, &calendar);
    // The buffer is well above the 23 characters the format produces, and it starts empty, so an
    // unfilled buffer still yields "".
    char text[40] = "";
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &calendar);
    return text;
}

// The lifetime the credentials had when fetched, for the margins of short-lived ones.
int64_t scaled_margin(int64_t margin, int64_t lifetime, int64_t share)
{
    // Example: margin 300 s, lifetime 900 s, share 4 gives 225, and min(300, 225) = 225. A
    // lifetime of 3600 s gives 900, so the margin stays 300. A negative lifetime clamps to 0.
    return std::min(margin, std::max<int64_t>(lifetime / share, 0));
}

}  // namespace

int (*credential_interrupt_hook)(void) = nullptr;

// Example: fetched at 1000 and expiring at 1900 gives a lifetime of 900, a margin of 225, and a
// refresh at max(1675, 1010) = 1675. A 2 s lifetime gives margin 0 and max(1002, 1010) = 1010, so
// the minimum interval wins even past expiry.
bool credential_source::due(int64_t now) const
{
    if (!fetched_once_)
        return true;
    // A source that answered NONE, or gave credentials that never expire, is not fetched again
    // after its first success.
    if (state_ == CREDENTIALS_NONE || cached_.expires_at == 0)
        return false;
    const int64_t lifetime = cached_.expires_at - fetched_at_;
    const int64_t refresh_at =
        std::max(cached_.expires_at - scaled_margin(CREDENTIAL_REFRESH_MARGIN_S, lifetime, 4),
                 fetched_at_ + CREDENTIAL_MIN_REFRESH_INTERVAL_S);
    return now >= refresh_at;
}

bool credential_source::usable(int64_t now) const
{
    if (!fetched_once_ || state_ != CREDENTIALS_READY)
        return false;
    // Inside the minimum refresh interval the credentials count as usable even when nearly
    // expired, matching due(), which also refuses to refetch then.
    if (cached_.expires_at == 0 || now < fetched_at_ + CREDENTIAL_MIN_REFRESH_INTERVAL_S)
        return true;
    const int64_t lifetime = cached_.expires_at - fetched_at_;
    // Example: fetched at 1000, expiring at 1900, margin min(60, 900/8 = 112) = 60, so usable
    // while now < 1840.
    return now < cached_.expires_at - scaled_margin(CREDENTIAL_MANDATORY_MARGIN_S, lifetime, 8);
}

credential_status credential_source::current(int64_t now, credential_set &out, std::string &error)
{
    // Cleared first, so cached() only repeats a failure from the most recent current().
    last_error_.clear();
    const credential_status status = renew(now, out, error);
    if (status == CREDENTIALS_FAILED)
        last_error_ = error;
    return status;
}

credential_status credential_source::cached(int64_t now, credential_set &out, std::string &error) const
{
    // A due refresh alone is not a failure: while the old credentials are still usable they are
    // returned below.
    if (due(now) && !usable(now)) {
        // The failure the caller's own current() just reported, word for word.
        if (!last_error_.empty())
            error = last_error_;
        else if (!fetched_once_)
            error = "credentials from " + origin_ + " could not be obtained: none were fetched before the request";
        else
            error = "credentials from " + origin_ +
                    " could not be refreshed: they came due while requests were under way; the next call renews them";
        return CREDENTIALS_FAILED;
    }
    if (state_ == CREDENTIALS_READY)
        out = cached_;
    return state_;
}

credential_status credential_source::renew(int64_t now, credential_set &out, std::string &error)
{
    // Chosen before the fetch, since a success sets fetched_once_.
    const char *verb = fetched_once_ ? "refreshed: " : "obtained: ";
    if (due(now) && !fetching_ && now >= retry_at_) {
        credential_set fetched;
        std::string why;
        fetches_++;
        // Guards against re-entry: a parent fetch that calls back into this source lands in the
        // else branch.
        fetching_ = true;
        // Reset before each fetch, so only an interrupted() or skip_backoff() from this fetch
        // spares the back-off.
        no_backoff_ = false;
        const double started = monotonic_seconds();
        credential_status status = fetch(now, fetched, why);
        fetching_ = false;
        if (status == CREDENTIALS_READY && fetched.expires_at != 0 && fetched.expires_at <= now) {
            why = "they had already expired when they came (at " + utc_text(fetched.expires_at) +
                  "; is this machine's clock right?)";
            fetched.wipe();
            status = CREDENTIALS_FAILED;
        }
        if (status == CREDENTIALS_FAILED) {
            failure_ = why;
            if (!no_backoff_) {
                failures_++;
                int64_t backoff = CREDENTIAL_FIRST_BACKOFF_S;
                // Failures in a row give 5, 10, 20, 40, then 80 capped to 60 s. The loop stops
                // once the cap is reached, so the doubling cannot grow without bound.
                for (int i = 1; i < failures_ && backoff < CREDENTIAL_MAX_BACKOFF_S; i++)
                    backoff *= 2;
                backoff = std::min(backoff, CREDENTIAL_MAX_BACKOFF_S);
                const int64_t took = static_cast<int64_t>(monotonic_seconds() - started);
                // `took` comes from the monotonic clock and is added to the wall-clock `now`, so
                // the wait counts from the end of the failed fetch.
                retry_at_ = now + took + backoff;
            }
            // A failure while the old credentials are still usable is not reported; the code falls
            // through and returns them.
            if (!usable(now)) {
                error = "credentials from " + origin_ + " could not be " + verb + why;
                return CREDENTIALS_FAILED;
            }
        } else {
            // NONE is stored the same way as READY: cached_ then holds an empty set and the source
            // is never due again.
            cached_ = fetched;
            state_ = status;
            fetched_once_ = true;
            fetched_at_ = now;
            failures_ = 0;
            retry_at_ = 0;
            failure_.clear();
        }
    } else if (due(now) && !usable(now)) {
        // Backing off after a failure, or asked again while fetching.
        error = "credentials from " + origin_ + " could not be " + verb +
                (fetching_ ? std::string("they are being fetched") : failure_) +
                (now < retry_at_ ? " (asked again in " + std::to_string(retry_at_ - now) + " s)"
                                 : std::string());
        return CREDENTIALS_FAILED;
    }
    // `out` is written only for READY; with NONE the caller's set is left as it was.
    if (state_ == CREDENTIALS_READY)
        out = cached_;
    return state_;
}

credential_status static_credential_source::fetch(int64_t, credential_set &out, std::string &)
{
    // If value_ has an expires_at at or before now, renew() turns this READY into a failure.
    out = value_;
    return CREDENTIALS_READY;
}

std::shared_ptr<credential_source> credential_source_shared(
    const std::string &key, const std::function<std::shared_ptr<credential_source>()> &make)
{
    unsigned char digest[DIGEST_SIZE];
    sha256_digest(key.data(), key.size(), digest);
    // Only the digest is kept as the map key, so the secrets in `key` are not stored; the name is
    // raw binary bytes, not text.
    std::string name(reinterpret_cast<const char *>(digest), DIGEST_SIZE);
    auto &sources = shared_sources();
    auto found = sources.find(name);
    if (found != sources.end())
        return found->second;
    std::shared_ptr<credential_source> made = make();
    // A null result is not stored, so the next call with the same key runs `make` again.
    if (made)
        sources[name] = made;
    return made;
}

void credential_sources_reset()
{
    // Drops only the map's references; sources still held elsewhere keep their caches.
    shared_sources().clear();
}

void credential_sources_retry_now()
{
    for (auto &entry : shared_sources())
        entry.second->retry_now();
}
