#pragma once
// GoogleTest matchers for std::expected results that say what the error was when they fail.
//
//   ASSERT_THAT(r, IsOk());
//   EXPECT_THAT(r, HasErrorKind(DbErrorKind::busy));
#include <concepts>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::testing {

// An error as text: a component error's to_string(), else what fmt makes of it, else a
// to_string() or display() it has, else its type's name.
template <class E>
std::string error_text(const E& e) {
  if constexpr (runtime::ComponentError<E>) {
    return std::string(e.to_string());
  } else if constexpr (fmt::is_formattable<E>::value) {
    return fmt::format("{}", e);
  } else if constexpr (requires {
                         { e.to_string() } -> std::convertible_to<std::string>;
                       }) {
    return e.to_string();
  } else if constexpr (requires {
                         { e.display() } -> std::convertible_to<std::string>;
                       }) {
    return e.display();
  } else {
    return ::testing::internal::GetTypeName<E>();
  }
}

// A kind as text: its kind_name(), else fmt's text, else the enumerator's number.
template <class K>
std::string kind_text(const K& k) {
  if constexpr (requires {
                  { kind_name(k) } -> std::convertible_to<std::string_view>;
                }) {
    return std::string(std::string_view(kind_name(k)));
  } else if constexpr (fmt::is_formattable<K>::value) {
    return fmt::format("{}", k);
  } else if constexpr (std::is_enum_v<K>) {
    return std::to_string(static_cast<long long>(k));
  } else {
    return ::testing::PrintToString(k);
  }
}

namespace detail {

template <class T>
inline constexpr bool is_expected = false;
template <class V, class E>
inline constexpr bool is_expected<std::expected<V, E>> = true;

// `T` is what gtest matches against, often `const std::expected<V, E>&`.
template <class T>
class IsOkImpl : public ::testing::MatcherInterface<T> {
 public:
  bool MatchAndExplain(T r, ::testing::MatchResultListener* listener) const override {
    if (r.has_value()) {
      *listener << "which holds a value";
      return true;
    }
    *listener << "which holds an error: " << error_text(r.error());
    return false;
  }
  void DescribeTo(std::ostream* os) const override { *os << "holds a value"; }
  void DescribeNegationTo(std::ostream* os) const override { *os << "holds an error"; }
};

template <class T, class K>
class HasErrorKindImpl : public ::testing::MatcherInterface<T> {
 public:
  explicit HasErrorKindImpl(K kind) : kind_(kind) {}
  bool MatchAndExplain(T r, ::testing::MatchResultListener* listener) const override {
    if (r.has_value()) {
      *listener << "which holds a value";
      return false;
    }
    const auto& e = r.error();
    if constexpr (requires { e.kind == kind_; }) {
      *listener << "which holds an error of kind " << kind_text(e.kind) << ": " << error_text(e);
      return e.kind == kind_;
    } else {
      // The error is the kind itself (an enum error type).
      *listener << "which holds the error " << kind_text(e);
      return e == kind_;
    }
  }
  void DescribeTo(std::ostream* os) const override { *os << "holds an error of kind " << kind_text(kind_); }
  void DescribeNegationTo(std::ostream* os) const override {
    *os << "holds a value or an error of another kind than " << kind_text(kind_);
  }

 private:
  K kind_;
};

// The matchers' polymorphic forms: each becomes a Matcher<T> for the value's type, and says so
// where it was given something that is not a std::expected.
class IsOkMatcher {
 public:
  template <class T>
  operator ::testing::Matcher<T>() const {
    static_assert(is_expected<std::remove_cvref_t<T>>, "IsOk() matches a std::expected");
    return ::testing::Matcher<T>(new IsOkImpl<T>());
  }
};

template <class K>
class HasErrorKindMatcher {
 public:
  explicit HasErrorKindMatcher(K kind) : kind_(kind) {}
  template <class T>
  operator ::testing::Matcher<T>() const {
    static_assert(is_expected<std::remove_cvref_t<T>>, "HasErrorKind() matches a std::expected");
    return ::testing::Matcher<T>(new HasErrorKindImpl<T, K>(kind_));
  }

 private:
  K kind_;
};

}  // namespace detail

// Matches a std::expected that holds a value; on failure it prints the error.
inline detail::IsOkMatcher IsOk() { return {}; }

// Matches a std::expected that holds an error whose `kind` is `kind` (or, for an error that is
// an enum, which is `kind`); on failure it prints what it holds.
template <class K>
detail::HasErrorKindMatcher<K> HasErrorKind(K kind) {
  return detail::HasErrorKindMatcher<K>(kind);
}

}  // namespace vistrel::testing
