#include "vistrel/core/testing/http_routing.hpp"

#include <curl/curl.h>

namespace vistrel::core::testing {
namespace {

struct SlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

}  // namespace

std::string connect_to_entry(const ConnectTo& rule) {
  auto port = [](std::uint16_t p) { return p ? std::to_string(p) : std::string(); };
  const bool v6 = rule.to_host.find(':') != std::string::npos;
  return rule.host + ":" + port(rule.port) + ":" + (v6 ? "[" + rule.to_host + "]" : rule.to_host) + ":" +
         port(rule.to_port);
}

HttpClientOptions with_routing(HttpClientOptions base, const HttpTestRouting& routing) {
  if (!routing.extra_ca_pem.empty()) {
    if (!base.extra_root_pem.empty() && !base.extra_root_pem.ends_with('\n')) base.extra_root_pem += '\n';
    base.extra_root_pem += routing.extra_ca_pem;
  }
  if (!routing.connect_to.empty()) {
    curl_slist* list = nullptr;
    for (const auto& rule : routing.connect_to) list = curl_slist_append(list, connect_to_entry(rule).c_str());
    // Shared by every transfer of the client; libcurl only reads it.
    std::shared_ptr<curl_slist> rules(list, SlistFree{});
    base.handle_hook = [rules, inner = std::move(base.handle_hook)](void* handle) {
      if (inner) inner(handle);
      curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_CONNECT_TO, rules.get());
    };
  }
  return base;
}

std::shared_ptr<HttpClient> routed_client(const HttpTestRouting& routing, HttpClientOptions base) {
  return curl_http_client(with_routing(std::move(base), routing));
}

}  // namespace vistrel::core::testing
