// The try macros and the shared error formatter, on the runtime's own error.
#include "vistrel/runtime/error_kit.hpp"

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "vistrel/runtime/error.hpp"

#include "test_env.hpp"

namespace {

using vistrel::runtime::ErrorKind;
using vistrel::runtime::RuntimeError;

std::expected<int, RuntimeError> number(bool ok) {
  if (!ok) return std::unexpected(RuntimeError(ErrorKind::closed, "mpsc send", "receiver dropped"));
  return 41;
}
std::expected<void, RuntimeError> step(bool ok) {
  if (!ok) return std::unexpected(RuntimeError(ErrorKind::timed_out, ""));
  return {};
}
std::expected<std::unique_ptr<int>, RuntimeError> owned(bool ok) {
  if (!ok) return std::unexpected(RuntimeError(ErrorKind::cancelled, "load"));
  return std::make_unique<int>(7);
}

std::expected<int, RuntimeError> plus_one(bool ok) {
  VISTREL_TRY(const int n, number(ok));
  return n + 1;
}
std::expected<int, RuntimeError> plus_one_in(bool ok, std::string context) {
  VISTREL_TRY(int n, number(ok), context);
  return n + 1;
}
std::expected<int, RuntimeError> steps(bool first, bool second) {
  VISTREL_TRY_VOID(step(first), "first step");
  VISTREL_TRY_VOID(step(second));
  return 2;
}
std::expected<int, RuntimeError> into_existing(bool ok) {
  std::unique_ptr<int> p;
  VISTREL_TRY(p, owned(ok));
  VISTREL_TRY(auto q, owned(ok));  // two on one function: the temporaries' names differ
  return *p + *q;
}

boost::asio::awaitable<std::expected<int, RuntimeError>> co_number(bool ok) { co_return number(ok); }
boost::asio::awaitable<std::expected<int, RuntimeError>> co_plus_one(bool ok, bool step_ok) {
  VISTREL_CO_TRY(int n, co_await co_number(ok), "co");
  VISTREL_CO_TRY_VOID(step(step_ok));
  co_return n + 1;
}

TEST(ErrorKit, TryPassesValuesAndReturnsErrors) {
  EXPECT_EQ(plus_one(true).value(), 42);
  auto e = plus_one(false);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind, ErrorKind::closed);
  EXPECT_EQ(e.error().to_string(), "mpsc send: closed: receiver dropped");

  EXPECT_EQ(into_existing(true).value(), 14);
  EXPECT_EQ(into_existing(false).error().kind, ErrorKind::cancelled);
}

TEST(ErrorKit, ContextGoesInFrontOfTheErrorsOwn) {
  struct Case {
    bool first, second;
    std::string want;
  };
  for (const Case& c : {Case{false, true, "first step: timed out"}, Case{true, false, "timed out"}}) {
    auto r = steps(c.first, c.second);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.want);
  }
  EXPECT_EQ(steps(true, true).value(), 2);
  EXPECT_EQ(plus_one_in(false, "reading chunk 3").error().context, "reading chunk 3: mpsc send");
  EXPECT_EQ(plus_one_in(false, "").error().context, "mpsc send");
}

TEST(ErrorKit, CoroutineFormsAwaitAndReturn) {
  vistrel::runtime::testing::Env env;
  EXPECT_EQ(env.run(co_plus_one(true, true)).value(), 42);
  auto failed = env.run(co_plus_one(false, true));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().context, "co: mpsc send");
  EXPECT_EQ(env.run(co_plus_one(true, false)).error().kind, ErrorKind::timed_out);
}

TEST(ErrorKit, EveryComponentErrorFormatsAsItsText) {
  RuntimeError lagged(ErrorKind::lagged, "broadcast recv");
  lagged.missed = 3;
  EXPECT_EQ(fmt::format("{}", lagged), lagged.to_string());
  EXPECT_EQ(fmt::format("[{:>12}]", RuntimeError(ErrorKind::full, "")), "[        full]");
}

}  // namespace
