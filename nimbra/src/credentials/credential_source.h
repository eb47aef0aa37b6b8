/* Credentials that may change while a file is open: a source fetches them
 * (from a token service, a helper program, a metadata endpoint), keeps them
 * for the process, and fetches them anew a few minutes before they expire,
 * so that every request is signed with credentials valid at that moment.
 * Fetches happen in current(), which whoever sends requests calls before
 * they go; signing inside a transfer takes cached() and never fetches.
 *
 * One credential_set fits every service: AWS uses id, secret and token (the
 * session token); a bearer-token service uses only token.
 *
 * Sources are shared: the providers' records and the R configuration hold
 * std::shared_ptr to them, and credential_source_shared keeps one source per
 * distinct setting for the life of the process, so that two files opened with
 * the same setting share one cache. Secrets are wiped when a set is dropped.
 *
 * Threads: none; every call comes from R's thread (the cache is not locked).
 * A source asked again while it fetches (a parent source's fetch that leads
 * back to it) answers from its cache or fails; it never fetches twice at once.
 * Errors: messages name the source by its origin() and never quote a secret. */
#ifndef NIMBRA_CREDENTIALS_CREDENTIAL_SOURCE_H
#define NIMBRA_CREDENTIALS_CREDENTIAL_SOURCE_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

struct credential_set {
    std::string id;          /* AWS access key id; "" for a bearer token */
    std::string secret;      /* AWS secret access key; "" for a bearer token */
    std::string token;       /* AWS session token, or the bearer token */
    int64_t expires_at = 0;  /* seconds since 1970-01-01 UTC; 0: never expires */

    credential_set() = default;
    credential_set(const credential_set &) = default;
    credential_set &operator=(const credential_set &) = default;
    ~credential_set();
    /* Overwrites the secrets with zeros and empties every field. */
    void wipe();
};

/* Seconds before expiry at which a source fetches anew; for credentials
 * issued for less than four times as long, a quarter of their lifetime, so
 * that short-lived ones (STS may issue 15 minutes, a test server 2) serve
 * three quarters of their life instead of one request each. */
constexpr int64_t CREDENTIAL_REFRESH_MARGIN_S = 5 * 60;
/* Within this many seconds of expiry (or after it; for short-lived
 * credentials, an eighth of their lifetime) old credentials are no longer
 * used when a refresh fails: the failure is reported instead. */
constexpr int64_t CREDENTIAL_MANDATORY_MARGIN_S = 60;
/* A source never fetches again sooner than this after a fetch that
 * succeeded, whatever the credentials' expiry says (credentials that expire
 * within seconds, or a clock that runs ahead). */
constexpr int64_t CREDENTIAL_MIN_REFRESH_INTERVAL_S = 10;
/* After a failed fetch the source waits this long before it asks again,
 * doubling with each failure in a row up to CREDENTIAL_MAX_BACKOFF_S,
 * counted from the end of the failed fetch; meanwhile requests get the old
 * credentials while they may be used, else the failure at once. */
constexpr int64_t CREDENTIAL_FIRST_BACKOFF_S = 5;
constexpr int64_t CREDENTIAL_MAX_BACKOFF_S = 60;

/* Returns non-zero when the user asked to interrupt; null until the R layer
 * sets it. A source whose fetch may last (a credential_process) polls it. */
extern int (*credential_interrupt_hook)(void);

enum credential_status {
    CREDENTIALS_READY,  /* `out` holds the credentials */
    CREDENTIALS_NONE,   /* the source has none to give: requests go unsigned */
    CREDENTIALS_FAILED  /* `error` says why */
};

class credential_source {
public:
    /* `origin` says where the credentials come from, as a user reads it:
     * "the web identity token file /var/run/token (role arn:aws:iam::1:role/r)". */
    explicit credential_source(std::string origin) : origin_(std::move(origin)) {}
    virtual ~credential_source() = default;
    credential_source(const credential_source &) = delete;
    credential_source &operator=(const credential_source &) = delete;

    /* The credentials to sign a request made at `now` (seconds since 1970
     * UTC): the cached ones until their refresh is due (see the margins
     * above), else freshly fetched ones; the transfers signed meanwhile
     * share them, so a source fetches once at a time. A failed refresh
     * keeps the old credentials while they are outside the mandatory
     * margin; otherwise the result is CREDENTIALS_FAILED with
     * "credentials from <origin> could not be obtained: <why>" (first fetch)
     * or "... could not be refreshed: <why>", also for the requests made
     * while the source backs off (the message then says for how long). A
     * fetch the user interrupted starts no back-off. Credentials that come
     * already expired (expires_at at or before `now`) are a failed fetch:
     * a request signed with them would only be refused. */
    credential_status current(int64_t now, credential_set &out, std::string &error);

    /* The credentials to sign a request made at `now` without fetching:
     * what current() would answer when no fetch is due, and the answer of
     * the last current() when that failed. The transfer engine signs with
     * it, so that a token service is never asked from inside a transfer:
     * whoever starts transfers calls current() first, and the credentials
     * that leaves stay usable for minutes. Credentials no longer usable
     * when nothing failed (they outlived their renewal while requests went
     * on in the background, or live shorter than the margins) are
     * CREDENTIALS_FAILED with "credentials from <origin> could not be
     * refreshed: they came due while requests were under way; the next call
     * renews them" ("could not be obtained: none were fetched before the
     * request" when current() never ran). */
    credential_status cached(int64_t now, credential_set &out, std::string &error) const;

    const std::string &origin() const { return origin_; }
    /* Ends a back-off: the next request that needs credentials fetches. */
    void retry_now() { retry_at_ = 0; }
    /* How many times fetch ran; for tests and diagnostics. */
    int fetch_count() const { return fetches_; }

protected:
    /* Fetches credentials anew. Returns CREDENTIALS_READY with `out` filled
     * (expires_at 0 when they do not expire), CREDENTIALS_NONE, or
     * CREDENTIALS_FAILED with the reason (without the origin) in `error`. */
    virtual credential_status fetch(int64_t now, credential_set &out, std::string &error) = 0;
    /* Called by a fetch that failed because the user interrupted it. */
    void interrupted() { no_backoff_ = true; }
    /* Called by a fetch that failed on something the user mends outside R
     * (a sign-in to renew) and that costs nothing to look at again: the next
     * request asks again, with no back-off. */
    void skip_backoff() { no_backoff_ = true; }

private:
    /* current() without noting its failure. */
    credential_status renew(int64_t now, credential_set &out, std::string &error);
    bool due(int64_t now) const;
    bool usable(int64_t now) const;

    std::string origin_;
    credential_set cached_;
    credential_status state_ = CREDENTIALS_FAILED;  // nothing fetched yet
    bool fetched_once_ = false;
    int fetches_ = 0;
    int64_t fetched_at_ = 0;    // when the cached credentials were fetched
    int failures_ = 0;          // failed fetches in a row
    int64_t retry_at_ = 0;      // no fetch before this time after a failure
    std::string failure_;       // why the last fetch failed
    bool fetching_ = false;
    bool no_backoff_ = false;   // the failed fetch starts no back-off
    std::string last_error_;    // the answer of the last current() when it failed; "" otherwise
};

/* Fixed credentials (from arguments, the environment or a file) behind the
 * same interface; never refreshed. */
class static_credential_source : public credential_source {
public:
    static_credential_source(std::string origin, const credential_set &value)
        : credential_source(std::move(origin)), value_(value) {}

protected:
    credential_status fetch(int64_t now, credential_set &out, std::string &error) override;

private:
    credential_set value_;
};

/* The process-wide source for `key` (a text that identifies the setting
 * completely, secrets included: only its SHA-256 is kept): the one made
 * earlier for the same key, else the one `make` returns, kept from then on. */
std::shared_ptr<credential_source> credential_source_shared(
    const std::string &key, const std::function<std::shared_ptr<credential_source>()> &make);

/* Forgets every shared source (the next use fetches anew). */
void credential_sources_reset();

/* Ends the back-off of every shared source: a change of the settings (a CA
 * bundle, time-outs) may be what a failed fetch needed. */
void credential_sources_retry_now();

#endif
