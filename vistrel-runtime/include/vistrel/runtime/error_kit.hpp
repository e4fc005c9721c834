#pragma once
// The shape every component's error takes, one formatter for all of them, and the try macros.
//
// A component error is a struct with an enum `kind`, a `context` (what was being done), a
// `message` (the details), `to_string()` (the display text) and a free `kind_name(kind)` found
// by argument-dependent lookup. Each component keeps its own kinds and texts; this header only
// fixes how they are reached, so that code above a component reads every error one way.
#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace vistrel::runtime {

template <class E>
concept ComponentError = requires(const E& e) {
  requires std::is_enum_v<std::remove_cvref_t<decltype(e.kind)>>;
  { e.context } -> std::convertible_to<std::string_view>;
  { e.message } -> std::convertible_to<std::string_view>;
  { e.to_string() } -> std::convertible_to<std::string>;
  { kind_name(e.kind) } -> std::convertible_to<std::string_view>;
};

// Puts `outer` in front of the error's context ("outer: inner"); an empty `outer` changes nothing.
template <ComponentError E>
E with_context(E e, std::string_view outer) {
  if (outer.empty()) return e;
  if (e.context.empty()) {
    e.context = std::string(outer);
  } else {
    std::string joined;
    joined.reserve(outer.size() + 2 + e.context.size());
    joined.append(outer).append(": ").append(e.context);
    e.context = std::move(joined);
  }
  return e;
}

namespace detail {

template <class E>
E&& pass_error(E&& e) {
  return std::forward<E>(e);
}
template <class E, class Context>
std::remove_cvref_t<E> pass_error(E&& e, Context&& outer) {
  static_assert(ComponentError<std::remove_cvref_t<E>>, "a context can only be added to a component error");
  return with_context(std::remove_cvref_t<E>(std::forward<E>(e)), std::string_view(outer));
}

}  // namespace detail
}  // namespace vistrel::runtime

// Every component error prints as its to_string().
template <vistrel::runtime::ComponentError E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const E& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

#define VISTREL_KIT_CAT_INNER_(a, b) a##b
#define VISTREL_KIT_CAT_(a, b) VISTREL_KIT_CAT_INNER_(a, b)

#define VISTREL_KIT_TRY_(tmp, ret, lhs, expr, ...)                                                    \
  auto tmp = (expr);                                                                                  \
  if (!tmp.has_value()) {                                                                             \
    ret ::std::unexpected(                                                                            \
        ::vistrel::runtime::detail::pass_error(::std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__)); \
  }                                                                                                   \
  lhs = *::std::move(tmp)

#define VISTREL_KIT_TRY_VOID_(tmp, ret, expr, ...)                                                      \
  do {                                                                                                  \
    auto tmp = (expr);                                                                                  \
    if (!tmp.has_value()) {                                                                             \
      ret ::std::unexpected(                                                                            \
          ::vistrel::runtime::detail::pass_error(::std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__)); \
    }                                                                                                   \
  } while (false)

// VISTREL_TRY(auto x, expr[, context]): evaluates `expr` (a std::expected); on failure returns its
// error, with `context` put in front of the error's context when given; on success assigns the
// value to `lhs` (a declaration or an existing variable). A template argument list with a comma in
// `expr` needs parentheses around `expr`.
#define VISTREL_TRY(lhs, ...) VISTREL_KIT_TRY_(VISTREL_KIT_CAT_(vistrel_try_, __COUNTER__), return, lhs, __VA_ARGS__)
// The same for a std::expected<void, E>, or where the value is not wanted.
#define VISTREL_TRY_VOID(...) VISTREL_KIT_TRY_VOID_(VISTREL_KIT_CAT_(vistrel_try_, __COUNTER__), return, __VA_ARGS__)
// The coroutine forms (`co_return`); `expr` may hold a co_await.
#define VISTREL_CO_TRY(lhs, ...) \
  VISTREL_KIT_TRY_(VISTREL_KIT_CAT_(vistrel_try_, __COUNTER__), co_return, lhs, __VA_ARGS__)
#define VISTREL_CO_TRY_VOID(...) \
  VISTREL_KIT_TRY_VOID_(VISTREL_KIT_CAT_(vistrel_try_, __COUNTER__), co_return, __VA_ARGS__)
