// Linked into the suites whose harnesses serve through the engine's middleware stack.
#include <gtest/gtest.h>

#include "vistrel/engine/middleware/middleware.hpp"

#include "../route_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

class ThroughMiddleware : public ::testing::Environment {
 public:
  void SetUp() override { program_middleware() = middleware::middleware_hook(); }
  void TearDown() override { program_middleware() = nullptr; }
};

[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ThroughMiddleware);

}  // namespace
}  // namespace vistrel::engine::routes::test
