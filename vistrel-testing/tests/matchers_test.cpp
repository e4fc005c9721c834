#include "vistrel/testing/matchers.hpp"

#include <expected>
#include <string>

#include <gtest/gtest-spi.h>

namespace vistrel::testing {
namespace {

using ::testing::DescribeMatcher;
using ::testing::Not;

enum class FakeKind { busy, full };
std::string_view kind_name(FakeKind k) { return k == FakeKind::busy ? "busy" : "full"; }

// Models the component error shape.
struct FakeError {
  FakeKind kind = FakeKind::busy;
  std::string context;
  std::string message;
  std::string to_string() const { return "fake " + std::string(kind_name(kind)) + ": " + context + ": " + message; }
};
static_assert(runtime::ComponentError<FakeError>);

// An error of the older shapes: a kind and a display() only.
struct DisplayError {
  FakeKind kind = FakeKind::full;
  std::string display() const { return "shown " + std::string(kind_name(kind)); }
};
struct Opaque {};
enum class Errno { eperm = 1, enoent = 2 };

template <class M, class T>
std::string explain(const M& matcher, const T& value) {
  ::testing::StringMatchResultListener listener;
  ::testing::ExplainMatchResult(matcher, value, &listener);
  return listener.str();
}

TEST(IsOk, MatchesAValueAndExplainsEveryErrorShape) {
  using Ok = std::expected<int, FakeError>;
  EXPECT_THAT(Ok(5), IsOk());
  EXPECT_THAT((std::expected<void, Opaque>()), IsOk());
  EXPECT_EQ(explain(IsOk(), Ok(5)), "which holds a value");

  struct Case {
    const char* name;
    std::string explanation;
    std::string expected;
  };
  const Case cases[] = {
      {"component error", explain(IsOk(), Ok(std::unexpected(FakeError{FakeKind::full, "write", "disk full"}))),
       "which holds an error: fake full: write: disk full"},
      {"fmt-formattable", explain(IsOk(), std::expected<int, std::string>(std::unexpected("no such file"))),
       "which holds an error: no such file"},
      {"display()", explain(IsOk(), std::expected<int, DisplayError>(std::unexpected(DisplayError{}))),
       "which holds an error: shown full"},
      {"type name only", explain(IsOk(), std::expected<int, Opaque>(std::unexpected(Opaque{}))),
       "which holds an error: vistrel::testing::(anonymous namespace)::Opaque"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.explanation, c.expected) << c.name;
  EXPECT_THAT(Ok(std::unexpected(FakeError{})), Not(IsOk()));
}

TEST(IsOk, DescribesItselfAndItsNegation) {
  using R = std::expected<int, FakeError>;
  EXPECT_EQ(DescribeMatcher<R>(IsOk()), "holds a value");
  EXPECT_EQ(DescribeMatcher<R>(IsOk(), /*negation=*/true), "holds an error");
}

TEST(IsOk, AFailedAssertionPrintsTheError) {
  // Static: the fatal-failure check runs its statement in a function of its own.
  static const std::expected<int, FakeError> r = std::unexpected(FakeError{FakeKind::full, "flush", "disk full"});
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(r, IsOk()), "which holds an error: fake full: flush: disk full");
  EXPECT_FATAL_FAILURE(ASSERT_THAT(r, IsOk()), "Expected: holds a value");
}

TEST(HasErrorKind, MatchesOnlyAnErrorOfThatKind) {
  using R = std::expected<int, FakeError>;
  const R full = std::unexpected(FakeError{FakeKind::full, "write", "disk full"});
  EXPECT_THAT(full, HasErrorKind(FakeKind::full));
  EXPECT_THAT(full, Not(HasErrorKind(FakeKind::busy)));
  EXPECT_THAT(R(1), Not(HasErrorKind(FakeKind::full)));

  EXPECT_EQ(explain(HasErrorKind(FakeKind::busy), full),
            "which holds an error of kind full: fake full: write: disk full");
  EXPECT_EQ(explain(HasErrorKind(FakeKind::busy), R(1)), "which holds a value");
  EXPECT_EQ(explain(HasErrorKind(FakeKind::full), std::expected<int, DisplayError>(std::unexpected(DisplayError{}))),
            "which holds an error of kind full: shown full");
}

TEST(HasErrorKind, TakesAnErrorThatIsItselfAnEnum) {
  using R = std::expected<std::string, Errno>;
  const R r = std::unexpected(Errno::enoent);
  EXPECT_THAT(r, HasErrorKind(Errno::enoent));
  EXPECT_THAT(r, Not(HasErrorKind(Errno::eperm)));
  EXPECT_EQ(explain(HasErrorKind(Errno::eperm), r), "which holds the error 2");
}

TEST(HasErrorKind, DescribesTheKindByName) {
  using R = std::expected<int, FakeError>;
  EXPECT_EQ(DescribeMatcher<R>(HasErrorKind(FakeKind::busy)), "holds an error of kind busy");
  EXPECT_EQ(DescribeMatcher<R>(HasErrorKind(FakeKind::busy), true),
            "holds a value or an error of another kind than busy");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(R(3), HasErrorKind(FakeKind::busy)), "which holds a value");
}

}  // namespace
}  // namespace vistrel::testing
