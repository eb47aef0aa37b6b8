// The transfer engine keeps its pool of connections for the life of the
// process. Every suite that reads through a stream by default uses it, so the
// test program gives it back once all suites are done: the leak checker then
// sees only what a test itself left behind.
#include <gtest/gtest.h>

#include "transport/transfer_engine.h"

namespace {

class engine_pool_release : public ::testing::Environment {
public:
    void TearDown() override { cloud_transfer_engine_shutdown(); }
};

::testing::Environment *const engine_pool_environment =
    ::testing::AddGlobalTestEnvironment(new engine_pool_release);

} // namespace
