// The cache of a credential source: kept while far from expiry, renewed
// within the margin (a share of the life of short-lived keys), never fetched
// twice within the minimum interval, old keys kept through a failed renewal
// only while they still have time left, a back-off after failures, and
// failures worded with the source's origin.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "credentials/credential_source.h"

namespace {

// A source below the network: each fetch plays the next scripted answer.
class scripted_source : public credential_source {
public:
    struct answer {
        credential_status status;
        int64_t lifetime_s;  // from the time of the fetch
    };
    explicit scripted_source(std::vector<answer> answers)
        : credential_source("the scripted source"), answers_(std::move(answers)) {}

protected:
    credential_status fetch(int64_t now, credential_set &out, std::string &error) override
    {
        const answer &a = answers_.at(next_++);
        if (a.status == CREDENTIALS_FAILED) {
            error = "refused";
            return a.status;
        }
        out.id = "KEY" + std::to_string(next_);
        out.secret = "secret";
        out.expires_at = a.lifetime_s == 0 ? 0 : now + a.lifetime_s;
        return a.status;
    }

private:
    std::vector<answer> answers_;
    size_t next_ = 0;
};

struct step {
    int64_t at_s;            // request time
    const char *key;         // key used, or null for an error
    int fetches;             // fetches so far
};

struct cache_case {
    const char *name;
    std::vector<scripted_source::answer> answers;
    std::vector<step> steps;
    const char *why = "refused";  // the reason a failed step gives
};

TEST(CredentialSourceTest, RenewsBeforeExpiryAndWordsFailures)
{
    const std::vector<cache_case> cases = {
        {"an hour's keys serve many requests",
         {{CREDENTIALS_READY, 3600}},
         {{0, "KEY1", 1}, {10, "KEY1", 1}, {3600 - 301, "KEY1", 1}}},
        {"keys are renewed five minutes before expiry",
         {{CREDENTIALS_READY, 3600}, {CREDENTIALS_READY, 3600}},
         {{0, "KEY1", 1}, {3600 - 300, "KEY2", 2}, {3600, "KEY2", 2}}},
        {"short-lived keys serve three quarters of their life, not one request",
         {{CREDENTIALS_READY, 200}, {CREDENTIALS_READY, 200}},
         {{0, "KEY1", 1}, {1, "KEY1", 1}, {2, "KEY1", 1}, {149, "KEY1", 1}, {150, "KEY2", 2},
          {151, "KEY2", 2}}},
        {"keys issued already expired are refused, and asked for again after the back-off",
         {{CREDENTIALS_READY, -1}, {CREDENTIALS_READY, -3600}, {CREDENTIALS_READY, 3600}},
         {{0, nullptr, 1}, {4, nullptr, 1}, {5, nullptr, 2}, {14, nullptr, 2}, {15, "KEY3", 3}},
         "they had already expired when they came (at "},
        {"keys that never expire are fetched once",
         {{CREDENTIALS_READY, 0}},
         {{0, "KEY1", 1}, {1000000, "KEY1", 1}}},
        {"a failed renewal keeps keys that still have time and backs off",
         {{CREDENTIALS_READY, 240}, {CREDENTIALS_FAILED, 0}, {CREDENTIALS_FAILED, 0},
          {CREDENTIALS_FAILED, 0}, {CREDENTIALS_READY, 3600}},
         {{0, "KEY1", 1}, {179, "KEY1", 1}, {180, "KEY1", 2}, {184, "KEY1", 2}, {185, "KEY1", 3},
          {194, "KEY1", 3}, {211, nullptr, 4}, {212, nullptr, 4}, {230, nullptr, 4},
          {231, "KEY5", 5}}},
        {"a first fetch that fails backs off too",
         {{CREDENTIALS_FAILED, 0}, {CREDENTIALS_READY, 3600}},
         {{0, nullptr, 1}, {4, nullptr, 1}, {5, "KEY2", 2}}},
    };
    for (const cache_case &c : cases) {
        scripted_source source(c.answers);
        bool had_keys = false;
        for (const step &s : c.steps) {
            credential_set got;
            std::string error;
            credential_status status = source.current(s.at_s, got, error);
            EXPECT_EQ(source.fetch_count(), s.fetches) << c.name << " at " << s.at_s;
            if (s.key == nullptr) {
                EXPECT_EQ(status, CREDENTIALS_FAILED) << c.name;
                const std::string expected = std::string("credentials from the scripted source could not be ") +
                                             (had_keys ? "refreshed: " : "obtained: ") + c.why;
                EXPECT_EQ(error.substr(0, expected.size()), expected) << c.name;
            } else {
                EXPECT_EQ(status, CREDENTIALS_READY) << c.name << ": " << error;
                EXPECT_EQ(got.id, s.key) << c.name << " at " << s.at_s;
                had_keys = true;
            }
        }
    }
}

TEST(CredentialSourceTest, SharedSourcesAreOnePerSetting)
{
    credential_sources_reset();
    int made = 0;
    auto make = [&]() {
        made++;
        credential_set keys;
        keys.id = "K";
        return std::make_shared<static_credential_source>("x", keys);
    };
    auto a = credential_source_shared("setting a", make);
    auto b = credential_source_shared("setting a", make);
    auto c = credential_source_shared("setting b", make);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), c.get());
    EXPECT_EQ(made, 2);
    credential_sources_reset();
}

}  // namespace
