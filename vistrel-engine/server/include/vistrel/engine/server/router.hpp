#pragma once
// The HTTP router: ":name" path parameters, method routers, nesting, merging, state, layers,
// fallbacks and a body limit per route.
//
// Matching works on the raw path (no decoding, no "//" collapse, no dot segments). Literal
// segments beat parameters, with backtracking; a parameter is one non-empty segment. The path is
// chosen before the method: a matched path without the method answers 405 with Allow. GET also
// serves HEAD. No match answers the fallback (404, empty body, unless set).
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/engine/server/error.hpp"
#include "vistrel/engine/server/http.hpp"

namespace vistrel::engine::server {

// The handlers of one path, one per method.
class MethodRouter {
 public:
  struct Slot {
    Method method = Method::get;
    std::string method_text;  // the name, also for extension methods
    std::string key;          // the handler key (route tables, listings, the auth layer)
    Handler handler;
    std::optional<std::size_t> body_limit;  // none: the default 2,097,152
    std::string state;                      // name of the state bound to it, for listings
  };

  MethodRouter() = default;
  MethodRouter(Method method, std::string key, Handler handler, std::optional<std::size_t> body_limit = std::nullopt) {
    on(method, std::move(key), std::move(handler), body_limit);
  }

  // Registers a method. A second handler for the same method is kept as a duplicate and
  // reported when the method router is added to a router.
  MethodRouter& on(Method method, std::string key, Handler handler,
                   std::optional<std::size_t> body_limit = std::nullopt);
  MethodRouter& get(std::string key, Handler h) { return on(Method::get, std::move(key), std::move(h)); }
  MethodRouter& post(std::string key, Handler h, std::optional<std::size_t> limit = std::nullopt) {
    return on(Method::post, std::move(key), std::move(h), limit);
  }
  MethodRouter& put(std::string key, Handler h) { return on(Method::put, std::move(key), std::move(h)); }
  MethodRouter& del(std::string key, Handler h) { return on(Method::delete_, std::move(key), std::move(h)); }
  // Wraps the handlers registered so far (per-endpoint layer).
  MethodRouter& layer(const Layer& layer);

  const std::vector<Slot>& slots() const { return slots_; }
  bool empty() const { return slots_.empty(); }

 private:
  friend class Router;
  std::vector<Slot> slots_;
};

// One row of a router's listing, in registration order.
struct RouteListing {
  std::string method;
  std::string path;
  std::string key;
  std::string state;
  std::size_t body_limit = kDefaultBodyLimit;
};

class Router {
 public:
  Router();
  Router(const Router&);
  Router(Router&&) noexcept;
  Router& operator=(const Router&);
  Router& operator=(Router&&) noexcept;
  ~Router();

  // Adds the methods of `methods` at `path`; a path already present gets them merged in (it keeps
  // its place). Errors: "Paths must start with a `/`", a duplicate method and path, two parameter
  // names at one position, an empty parameter name.
  std::expected<void, ServerError> route(std::string_view path, MethodRouter methods);
  // Mounts `inner` under `prefix` ("/pipes"): its "/" is reached at the prefix itself, its other
  // paths after it; its fallback answers unmatched paths at or under the prefix.
  std::expected<void, ServerError> nest(std::string_view prefix, Router inner);
  // Takes every route of `other` (and its fallback when this router has none of its own).
  std::expected<void, ServerError> merge(Router other);
  // Wraps every route, nested ones and fallbacks included, in `layer` (outermost so far).
  Router& layer(const Layer& layer);
  // Binds `state` (taken by handlers with req.state<T>()) to every route and fallback so far.
  template <class T>
  Router& with_state(std::shared_ptr<T> state, std::string_view state_name) {
    name_state(state_name);
    return layer(extension_layer(std::move(state)));
  }
  // The handler for unmatched paths (default: 404 with an empty body).
  Router& fallback(std::string key, Handler handler);
  bool has_fallback() const;

  // Dispatches one request (matching, 405, fallback, layers).
  boost::asio::awaitable<Response> handle(Request req) const;

  // Every registered method route in registration order, then the fallbacks ("*" rows).
  std::vector<RouteListing> routes() const;
  std::size_t route_count() const;

  struct Impl;

 private:
  void name_state(std::string_view state_name);
  std::unique_ptr<Impl> impl_;
};

// 404 with an empty body.
Response not_found_response();
// 405 with an empty body and Allow listing `methods` in the order GET, HEAD, POST, PUT, PATCH,
// DELETE, OPTIONS, TRACE (HEAD when GET is served).
Response method_not_allowed_response(const std::vector<Method>& methods);
// Percent-decodes one path segment ("%20" → " "); a malformed escape stays as written.
std::string percent_decode(std::string_view text);

}  // namespace vistrel::engine::server
