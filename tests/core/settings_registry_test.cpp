// The registry of user settings: its range rule, the one-entry-per-setting
// rule of its assembly, and the transport's entries, which must reach the
// settings value every transfer reads.
#include <math.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/transfer_settings_guard.h"
#include "transport/transfer_policy.h"
#include "util/settings_registry.h"

namespace {

// Builds an entry whose getter and setter capture only the pointer, so `store` must outlive the
// entry; setting the entry writes straight into the caller's double.
setting_entry counter_entry(const char *name, double *store)
{
    return whole_number_setting(name, "test", 0, 100, "a whole number from 0 to 100",
                                [store] { return *store; }, [store](double x) { *store = x; });
}

}  // namespace

TEST(SettingsRegistry, WholeNumbersTakeBothEndsAndNothingElse)
{
    double store = 0;
    const setting_entry entry = counter_entry("count", &store);
    struct range_case {
        double value;
        bool accepted;
    };
    // Both ends of 0..100 pass, while anything fractional, even 1e-9 or 99.999, is refused, and so
    // are NaN and both infinities.
    const range_case cases[] = {{0, true},      {100, true},      {50, true},     {-1, false},
                                {101, false},   {0.5, false},     {99.999, false}, {1e-9, false},
                                {NAN, false},   {INFINITY, false}, {-INFINITY, false}};
    for (const range_case &c : cases) {
        setting_value value;
        value.number = c.value;
        // The streamed value names the failing case, since several cases share the same expected
        // result.
        EXPECT_EQ(entry.accepts(value), c.accepted) << c.value;
    }
}

TEST(SettingsRegistry, EachSettingIsRegisteredAndShownExactlyOnce)
{
    double a = 0;
    double b = 0;
    settings_registry registry;
    registry.add(counter_entry("a", &a));
    registry.add(counter_entry("b", &b));
    // A second "a" throws even though it points at a different store: names, not stores, must be
    // unique.
    EXPECT_THROW(registry.add(counter_entry("a", &b)), std::logic_error);
    // arrange wants every registered name exactly once, so a missing, unknown or repeated name
    // each throws.
    EXPECT_THROW(registry.arrange({"a"}), std::logic_error);            // b never shown
    EXPECT_THROW(registry.arrange({"a", "b", "c"}), std::logic_error);  // c not registered
    EXPECT_THROW(registry.arrange({"a", "a", "b"}), std::logic_error);
    // A valid arrangement sets the order of entries(), so "b" comes first here although it was
    // added second.
    registry.arrange({"b", "a"});
    ASSERT_EQ(registry.entries().size(), 2u);
    EXPECT_EQ(registry.entries()[0].name, "b");
    EXPECT_EQ(registry.find("c"), nullptr);
    setting_value seven;
    seven.number = 7;
    // find returns the entry itself, and set goes through its setter lambda into `a`, which is
    // what the next line checks.
    registry.find("a")->set(seven);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(registry.find("a")->get().number, 7);
}

// Sizes are set in MiB and held in bytes; every transport entry writes the
// field the transfers read, and reads back what it wrote.
TEST(SettingsRegistry, TransportEntriesChangeTheSettingsInForce)
{
    test_settings::guard keep;
    settings_registry registry;
    transfer_policy_register_settings(registry);
    struct field_case {
        const char *name;
        double value;
        int64_t (*field)(const transfer_settings &);
        int64_t expected;
    };
    // Each case pairs a setting with the field that transfers read; the cache case sets 1048576
    // MiB, which in bytes is 1048576 × 1048576 = 2^40, so the expected value needs 64-bit
    // arithmetic.
    const field_case cases[] = {
        {"connect_timeout", 86400, [](const transfer_settings &s) -> int64_t { return s.connect_timeout_s; }, 86400},
        {"stall_timeout", 1, [](const transfer_settings &s) -> int64_t { return s.stall_time_s; }, 1},
        {"min_rate", 1e9, [](const transfer_settings &s) { return s.min_rate_bytes_per_s; }, 1000000000},
        {"deadline_rate", 0, [](const transfer_settings &s) { return s.deadline_rate_bytes_per_s; }, 0},
        {"max_retries", 0, [](const transfer_settings &s) -> int64_t { return s.max_retries; }, 0},
        {"cache_size_mb", 1048576, [](const transfer_settings &s) { return s.default_cache_bytes; },
         1048576LL * 1048576},
        {"total_cache_mb", 3, [](const transfer_settings &s) { return s.total_cache_bytes; }, 3LL * 1048576},
        {"max_connections", 256, [](const transfer_settings &s) -> int64_t { return s.max_connections; }, 256},
        {"max_small_connections", 2,
         [](const transfer_settings &s) -> int64_t { return s.max_small_connections; }, 2},
        {"readahead_mb", 0, [](const transfer_settings &s) { return s.readahead_bytes; }, 0},
        {"max_ranges_per_request", 1,
         [](const transfer_settings &s) -> int64_t { return s.max_ranges_per_request; }, 1},
    };
    for (const field_case &c : cases) {
        const setting_entry *entry = registry.find(c.name);
        ASSERT_NE(entry, nullptr) << c.name;
        EXPECT_EQ(entry->owner, "transport");
        setting_value value;
        value.number = c.value;
        ASSERT_TRUE(entry->accepts(value)) << c.name;
        entry->set(value);
        // The field is read from cloud_settings() after each set, so it checks the settings in
        // force rather than a copy inside the entry.
        EXPECT_EQ(c.field(cloud_settings()), c.expected) << c.name;
        // get returns the value as it was set, in MiB for the size entries (3, not 3145728), not
        // the byte count held in the field.
        EXPECT_EQ(entry->get().number, c.value) << c.name;
    }
    const setting_entry *bundle = registry.find("ca_bundle");
    ASSERT_NE(bundle, nullptr);
    setting_value path;
    path.text = "/etc/ssl/certs/ca-certificates.crt";
    bundle->set(path);
    EXPECT_EQ(cloud_settings().ca_bundle, path.text);
    // The User-Agent: one line of text; a line break would start a header of its own.
    const setting_entry *agent = registry.find("user_agent");
    ASSERT_NE(agent, nullptr);
    setting_value text;
    text.text = "probe/1 (test)";
    ASSERT_TRUE(agent->accepts(text));
    agent->set(text);
    EXPECT_EQ(cloud_settings().user_agent, text.text);
    // Tab and DEL are refused along with CR and LF, so any control character fails the check, not
    // just line breaks.
    for (const char *bad : {"a\r\nX-Injected: 1", "a\nb", "tab\there", "del\x7f"}) {
        setting_value refused;
        refused.text = bad;
        EXPECT_FALSE(agent->accepts(refused)) << bad;
    }
    transfer_settings wanted = cloud_settings();
    wanted.user_agent = "a\r\nX-Injected: 1";
    // Applying a whole settings value with a bad User-Agent must not slip past the entry's check:
    // the test expects the earlier agent to remain in force.
    cloud_apply_settings(wanted);
    EXPECT_EQ(cloud_settings().user_agent, text.text);  // the one in force stays
    // The 11 numeric entries plus ca_bundle and user_agent make 13, so the transport registers no
    // entry the table leaves out.
    EXPECT_EQ(registry.entries().size(), 13u);
}
