/* The process-wide transfer settings for one test: a guard that keeps the
 * settings in force when made and puts them back when it goes, and a setter
 * for the engine's three (values the transport does not accept, such as 0 or
 * -1, leave a setting as it is). */
#ifndef NIMBRA_TESTS_SUPPORT_TRANSFER_SETTINGS_GUARD_H
#define NIMBRA_TESTS_SUPPORT_TRANSFER_SETTINGS_GUARD_H

#include <stdint.h>

#include "transport/transfer_policy.h"

namespace test_settings {

inline void set_transfer(int32_t max_connections, int64_t readahead_bytes, int64_t total_cache_bytes)
{
    transfer_settings wanted = cloud_settings();
    wanted.max_connections = max_connections;
    wanted.readahead_bytes = readahead_bytes;
    wanted.total_cache_bytes = total_cache_bytes;
    cloud_apply_settings(wanted);
}

class guard {
public:
    guard() : saved_(cloud_settings()) {}
    ~guard() { cloud_apply_settings(saved_); }
    guard(const guard &) = delete;
    guard &operator=(const guard &) = delete;

private:
    transfer_settings saved_;
};

} // namespace test_settings

#endif
