#pragma once
// Test-only routing for the shared HTTP client: connect-to rules (CURLOPT_CONNECT_TO) send a
// production URL's connection to a loopback fake while the URL, the Host header and the TLS
// name check stay those of the production host; an extra CA makes the fake's certificate trusted.
//
//   auto client = core::testing::routed_client({.connect_to = {{"api.example.com", 443, "127.0.0.1", fake_port}},
//                                               .extra_ca_pem = fake.ca_pem()});
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vistrel/core/http_client.hpp"

namespace vistrel::core::testing {

// Connections to `host`:`port` go to `to_host`:`to_port` instead. An empty `host` or a zero
// `port` matches any.
struct ConnectTo {
  std::string host;
  std::uint16_t port = 0;
  std::string to_host = "127.0.0.1";
  std::uint16_t to_port = 0;
};

struct HttpTestRouting {
  std::vector<ConnectTo> connect_to;
  std::string extra_ca_pem;  // trusted besides the default roots, by this client only
};

// The libcurl entry of one rule ("host:port:to_host:to_port").
std::string connect_to_entry(const ConnectTo& rule);

// `base` with the routing added (its own handle hook, if any, still runs first).
HttpClientOptions with_routing(HttpClientOptions base, const HttpTestRouting& routing);
std::shared_ptr<HttpClient> routed_client(const HttpTestRouting& routing, HttpClientOptions base = {});

}  // namespace vistrel::core::testing
