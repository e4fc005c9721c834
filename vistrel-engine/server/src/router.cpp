#include "vistrel/engine/server/router.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <span>

#include <fmt/format.h>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::engine::server {

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  // "/" -> [""], "/a/b" -> ["a", "b"], "/a/" -> ["a", ""].
  std::vector<std::string_view> out;
  std::string_view rest = path.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

// The same split into a fixed array (no allocation per request); false past `out.size()` segments.
constexpr std::size_t kMaxSegments = 64;
bool split_path_into(std::string_view path, std::array<std::string_view, kMaxSegments>& out, std::size_t& n) {
  n = 0;
  std::string_view rest = path.substr(1);
  for (;;) {
    if (n == out.size()) return false;
    auto slash = rest.find('/');
    out[n++] = rest.substr(0, slash);
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

bool is_param(std::string_view segment) { return segment.starts_with(':'); }

constexpr std::array<Method, 8> kAllowOrder{Method::get,   Method::head,    Method::post,    Method::put,
                                            Method::patch, Method::delete_, Method::options, Method::trace};

struct Endpoint {
  std::string pattern;
  std::vector<std::string> segments;
  std::vector<std::string> param_names;
  std::vector<MethodRouter::Slot> slots;
  std::vector<Layer> layers;  // router layers, innermost first, around the dispatcher
  Handler service;
  // The router endpoint its first methods came from (nest, merge), so that its further methods
  // are not wrapped in the same layers twice.
  const void* origin = nullptr;
  std::size_t origin_endpoint = 0;
};

struct Fallback {
  std::vector<std::string> prefix;  // segments; empty for the router's own
  std::string prefix_text;
  std::string key;
  std::string state;
  bool is_default = true;
  Handler base;
  std::vector<Layer> layers;
  Handler service;
};

struct Node {
  std::map<std::string, std::size_t, std::less<>> literals;
  std::optional<std::size_t> param_child;
  std::string param_name;
  std::optional<std::size_t> endpoint;
};

struct Reg {
  std::size_t endpoint;
  std::size_t slot;
};

const MethodRouter::Slot* find_slot(const std::vector<MethodRouter::Slot>& slots, Method method,
                                    std::string_view method_text) {
  auto find = [&](Method m) -> const MethodRouter::Slot* {
    for (const auto& s : slots)
      if (s.method == m && (m != Method::other || s.method_text == method_text)) return &s;
    return nullptr;
  };
  if (const auto* s = find(method)) return s;
  if (method == Method::head) return find(Method::get);
  return nullptr;
}

// An answer that is ready at once.
boost::asio::awaitable<Response> answer(Response r) { co_return r; }

// Not a coroutine itself: the matched handler's own frame is the only one per request.
Handler make_dispatcher(std::shared_ptr<const std::vector<MethodRouter::Slot>> slots) {
  return [slots](Request req) -> boost::asio::awaitable<Response> {
    const auto* slot = find_slot(*slots, req.method, req.method_text);
    if (!slot) {
      std::vector<Method> served;
      for (const auto& s : *slots) served.push_back(s.method);
      return answer(method_not_allowed_response(served));
    }
    for (auto& [name, value] : req.params) {
      std::string decoded = percent_decode(value);
      if (!core::is_valid_utf8(decoded))
        return answer(Response::json_error(400, fmt::format("invalid path parameter `{}`", name)));
      value = std::move(decoded);
    }
    return slot->handler(std::move(req));
  };
}

Handler not_found_handler() {
  return [](Request) -> boost::asio::awaitable<Response> { co_return not_found_response(); };
}

void rebuild(Endpoint& e) {
  Handler h = make_dispatcher(std::make_shared<const std::vector<MethodRouter::Slot>>(e.slots));
  for (const auto& l : e.layers) h = l(std::move(h));
  e.service = std::move(h);
}

void rebuild(Fallback& f) {
  Handler h = f.base;
  for (const auto& l : f.layers) h = l(std::move(h));
  f.service = std::move(h);
}

ServerError route_error(std::string path, std::string message) {
  return ServerError::make(ServerErrorKind::route_table, std::move(path), std::move(message));
}

}  // namespace

// ---- MethodRouter ----
MethodRouter& MethodRouter::on(Method method, std::string key, Handler handler, std::optional<std::size_t> body_limit) {
  Slot s;
  s.method = method;
  s.method_text = std::string(method_name(method));
  s.key = std::move(key);
  s.handler = std::move(handler);
  s.body_limit = body_limit;
  slots_.push_back(std::move(s));
  return *this;
}

MethodRouter& MethodRouter::layer(const Layer& layer) {
  for (auto& s : slots_) s.handler = layer(std::move(s.handler));
  return *this;
}

// ---- Router ----
struct Router::Impl {
  std::vector<Endpoint> endpoints;
  std::vector<Node> nodes{Node{}};
  std::vector<Reg> log;
  Fallback fallback;
  std::vector<Fallback> nested;  // fallbacks of nested routers

  Impl() {
    fallback.base = not_found_handler();
    rebuild(fallback);
  }

  std::expected<std::size_t, ServerError> insert_path(std::string_view path) {
    auto segs = split_path(path);
    std::size_t node = 0;
    std::vector<std::string> params;
    for (auto seg : segs) {
      if (is_param(seg)) {
        std::string_view name = seg.substr(1);
        if (name.empty())
          return std::unexpected(route_error(std::string(path), fmt::format("Empty parameter name in `{}`", path)));
        if (nodes[node].param_child) {
          if (nodes[node].param_name != name)
            return std::unexpected(route_error(
                std::string(path), fmt::format("Conflicting parameter names `:{}` and `:{}` at one position of `{}`",
                                               nodes[node].param_name, name, path)));
        } else {
          nodes.push_back(Node{});
          nodes[node].param_child = nodes.size() - 1;
          nodes[node].param_name = std::string(name);
        }
        if (std::find(params.begin(), params.end(), name) != params.end())
          return std::unexpected(
              route_error(std::string(path), fmt::format("Parameter `:{}` named twice in `{}`", name, path)));
        params.emplace_back(name);
        node = *nodes[node].param_child;
      } else {
        auto it = nodes[node].literals.find(seg);
        if (it == nodes[node].literals.end()) {
          nodes.push_back(Node{});
          it = nodes[node].literals.emplace(std::string(seg), nodes.size() - 1).first;
        }
        node = it->second;
      }
    }
    if (!nodes[node].endpoint) {
      Endpoint e;
      e.pattern = std::string(path);
      for (auto s : segs) e.segments.emplace_back(s);
      e.param_names = std::move(params);
      endpoints.push_back(std::move(e));
      nodes[node].endpoint = endpoints.size() - 1;
    }
    return *nodes[node].endpoint;
  }

  std::expected<void, ServerError> add(std::string_view path, std::vector<MethodRouter::Slot> slots,
                                       const std::vector<Layer>& layers_of_source, const void* origin = nullptr,
                                       std::size_t origin_endpoint = 0) {
    if (!path.starts_with('/')) return std::unexpected(route_error(std::string(path), "Paths must start with a `/`"));
    VISTREL_TRY(auto idx, insert_path(path));
    Endpoint& e = endpoints[idx];
    bool fresh = e.slots.empty();
    bool same_origin = origin && e.origin == origin && e.origin_endpoint == origin_endpoint;
    for (auto& s : slots) {
      for (const auto& existing : e.slots)
        if (existing.method == s.method && existing.method_text == s.method_text)
          return std::unexpected(route_error(
              std::string(path),
              fmt::format("Overlapping method route. Handler for `{} {}` already exists", s.method_text, path)));
      // Layers of a router merged into an existing path stay with its own handlers.
      if (!fresh && !same_origin)
        for (const auto& l : layers_of_source) s.handler = l(std::move(s.handler));
      e.slots.push_back(std::move(s));
      log.push_back({idx, e.slots.size() - 1});
    }
    if (fresh) {
      e.layers = layers_of_source;
      e.origin = origin;
      e.origin_endpoint = origin_endpoint;
    }
    rebuild(e);
    return {};
  }

  std::optional<std::size_t> match(std::size_t node, std::span<const std::string_view> segs, std::size_t i,
                                   std::vector<std::string_view>& params) const {
    const Node& n = nodes[node];
    if (i == segs.size()) return n.endpoint;
    if (auto it = n.literals.find(segs[i]); it != n.literals.end())
      if (auto hit = match(it->second, segs, i + 1, params)) return hit;
    if (n.param_child && !segs[i].empty()) {
      params.push_back(segs[i]);
      if (auto hit = match(*n.param_child, segs, i + 1, params)) return hit;
      params.pop_back();
    }
    return std::nullopt;
  }

  const Fallback& pick_fallback(std::span<const std::string_view> segs) const {
    const Fallback* best = &fallback;
    std::size_t best_len = 0;
    for (const auto& f : nested) {
      if (f.prefix.size() > segs.size() || f.prefix.size() < best_len) continue;
      if (std::equal(f.prefix.begin(), f.prefix.end(), segs.begin())) {
        best = &f;
        best_len = f.prefix.size();
      }
    }
    return *best;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::Router(const Router& o) : impl_(std::make_unique<Impl>(*o.impl_)) {}
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(const Router& o) {
  if (this != &o) impl_ = std::make_unique<Impl>(*o.impl_);
  return *this;
}
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

std::expected<void, ServerError> Router::route(std::string_view path, MethodRouter methods) {
  if (methods.empty()) return std::unexpected(route_error(std::string(path), fmt::format("No method for `{}`", path)));
  return impl_->add(path, std::move(methods.slots_), {});
}

std::expected<void, ServerError> Router::nest(std::string_view prefix, Router inner) {
  if (!prefix.starts_with('/')) return std::unexpected(route_error(std::string(prefix), "Paths must start with a `/`"));
  if (prefix.size() < 2 || prefix.ends_with('/'))
    return std::unexpected(route_error(std::string(prefix), fmt::format("Nesting at `{}` is not supported", prefix)));
  Impl& in = *inner.impl_;
  for (const auto& reg : in.log) {
    const Endpoint& e = in.endpoints[reg.endpoint];
    std::string path = e.pattern == "/" ? std::string(prefix) : std::string(prefix) + e.pattern;
    std::vector<MethodRouter::Slot> one{e.slots[reg.slot]};
    if (auto r = impl_->add(path, std::move(one), e.layers, &in, reg.endpoint); !r) return r;
  }
  auto prefix_segs = split_path(prefix);
  auto push = [&](Fallback f, const std::string& rest) {
    std::vector<std::string> segs;
    for (auto s : prefix_segs) segs.emplace_back(s);
    segs.insert(segs.end(), f.prefix.begin(), f.prefix.end());
    f.prefix = std::move(segs);
    f.prefix_text = std::string(prefix) + rest;
    impl_->nested.push_back(std::move(f));
  };
  for (auto& f : in.nested) push(f, f.prefix_text);
  if (!in.fallback.is_default) push(in.fallback, "");
  return {};
}

std::expected<void, ServerError> Router::merge(Router other) {
  Impl& in = *other.impl_;
  for (const auto& reg : in.log) {
    const Endpoint& e = in.endpoints[reg.endpoint];
    std::vector<MethodRouter::Slot> one{e.slots[reg.slot]};
    if (auto r = impl_->add(e.pattern, std::move(one), e.layers, &in, reg.endpoint); !r) return r;
  }
  for (auto& f : in.nested) impl_->nested.push_back(f);
  if (!in.fallback.is_default) {
    if (!impl_->fallback.is_default)
      return std::unexpected(route_error("fallback", "Cannot merge two routers that both have a fallback"));
    impl_->fallback = in.fallback;
  }
  return {};
}

Router& Router::layer(const Layer& layer) {
  for (auto& e : impl_->endpoints) {
    e.layers.push_back(layer);
    rebuild(e);
  }
  impl_->fallback.layers.push_back(layer);
  rebuild(impl_->fallback);
  for (auto& f : impl_->nested) {
    f.layers.push_back(layer);
    rebuild(f);
  }
  return *this;
}

void Router::name_state(std::string_view state_name) {
  for (auto& e : impl_->endpoints) {
    bool changed = false;
    for (auto& s : e.slots)
      if (s.state.empty()) {
        s.state = std::string(state_name);
        changed = true;
      }
    if (changed) rebuild(e);
  }
  if (impl_->fallback.state.empty()) impl_->fallback.state = std::string(state_name);
  for (auto& f : impl_->nested)
    if (f.state.empty()) f.state = std::string(state_name);
}

Router& Router::fallback(std::string key, Handler handler) {
  Fallback f;
  f.key = std::move(key);
  f.is_default = false;
  f.base = std::move(handler);
  rebuild(f);
  impl_->fallback = std::move(f);
  return *this;
}

bool Router::has_fallback() const { return !impl_->fallback.is_default; }

// A plain function handing back the endpoint's awaitable: no frame of its own per request.
boost::asio::awaitable<Response> Router::handle(Request req) const {
  const Impl& im = *impl_;
  // A path that cannot be split (no leading "/", too many segments) goes to the fallback.
  std::array<std::string_view, kMaxSegments> seg_store;
  std::size_t n = 0;
  bool splittable = req.path.starts_with('/') && split_path_into(req.path, seg_store, n);
  if (!splittable) n = 0;
  std::span<const std::string_view> segs(seg_store.data(), n);
  std::vector<std::string_view> raw;
  if (auto ep = splittable ? im.match(0, segs, 0, raw) : std::nullopt) {
    const Endpoint& e = im.endpoints[*ep];
    const auto* slot = find_slot(e.slots, req.method, req.method_text);
    req.route = MatchedRoute{e.pattern, slot ? std::string_view(slot->key) : std::string_view{}, false};
    req.set_body_limit(slot && slot->body_limit ? *slot->body_limit : kDefaultBodyLimit);
    req.params.clear();
    for (std::size_t i = 0; i < raw.size() && i < e.param_names.size(); ++i)
      req.params.emplace_back(e.param_names[i], std::string(raw[i]));
    return e.service(std::move(req));
  }
  const Fallback& f = im.pick_fallback(segs);
  req.route = MatchedRoute{f.prefix_text, f.key, true};
  req.set_body_limit(kDefaultBodyLimit);
  return f.service(std::move(req));
}

std::vector<RouteListing> Router::routes() const {
  std::vector<RouteListing> out;
  for (const auto& reg : impl_->log) {
    const Endpoint& e = impl_->endpoints[reg.endpoint];
    const auto& s = e.slots[reg.slot];
    out.push_back({s.method_text, e.pattern, s.key, s.state, s.body_limit.value_or(kDefaultBodyLimit)});
  }
  auto fb = [&](const Fallback& f) {
    out.push_back({"*", f.prefix_text.empty() ? std::string("*") : f.prefix_text, f.key, f.state, kDefaultBodyLimit});
  };
  for (const auto& f : impl_->nested) fb(f);
  if (!impl_->fallback.is_default) fb(impl_->fallback);
  return out;
}

std::size_t Router::route_count() const { return impl_->log.size(); }

Response not_found_response() { return Response::empty(404); }

Response method_not_allowed_response(const std::vector<Method>& methods) {
  std::string allow;
  auto add = [&](std::string_view m) {
    if (!allow.empty()) allow += ",";
    allow += m;
  };
  bool get = std::find(methods.begin(), methods.end(), Method::get) != methods.end();
  for (Method m : kAllowOrder) {
    bool served = std::find(methods.begin(), methods.end(), m) != methods.end() || (m == Method::head && get);
    if (served) add(method_name(m));
  }
  Response r = Response::empty(405);
  r.headers.add("allow", std::move(allow));
  return r;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace vistrel::engine::server
