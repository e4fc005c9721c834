// fake-upstream: the connection suites' scripted server as a program, for shell tests.
//   fake-upstream --port 8089 --echo
//   fake-upstream --port 8443 --tls --host api.example.com --ca-out ca.pem --script replies.json
// Held replies are released by POST /_fake/release/<gate>; GET /_fake/requests lists the log.
//   fake-upstream --port 0 --script as.json --authorize /authorize --code c1   (an OAuth
//        authorization endpoint: GET /authorize?redirect_uri=R&state=S answers 302 to R?code=c1&state=S)
#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "vistrel/connect/testing/fake_upstream.hpp"

namespace {
volatile std::sig_atomic_t stop_signal = 0;
void on_signal(int sig) { stop_signal = sig; }

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string query_value(std::string_view query, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    auto pair = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name && eq != std::string_view::npos) return form_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return {};
}

std::string form_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace vistrel::connect::testing;
  CLI::App app{"A scripted HTTP(S) server on 127.0.0.1 for tests"};
  FakeUpstreamOptions options{.control = true};
  std::string script_file, ca_out;
  app.add_option("--port", options.port, "Port on 127.0.0.1 (0: a free one, printed)")->default_val(0);
  app.add_flag("--echo", options.echo, "Answer unscripted requests with the request as JSON");
  app.add_option("--script", script_file, "JSON file of scripted replies");
  app.add_flag("--tls", options.tls, "Serve HTTPS under a test CA made at start");
  app.add_option("--host", options.hosts, "Host name the TLS certificate covers (repeatable)");
  app.add_option("--ca-out", ca_out, "With --tls: write the CA certificate (PEM) to this file");
  std::string authorize_path, code = "code-1";
  app.add_option("--authorize", authorize_path, "Serve an OAuth authorization endpoint at this path");
  app.add_option("--code", code, "The code the authorization endpoint hands out")->default_val("code-1");
  CLI11_PARSE(app, argc, argv);

  std::string script;
  if (!script_file.empty()) {
    std::ifstream in(script_file, std::ios::binary);
    if (!in) {
      std::cerr << "fake-upstream: cannot read " << script_file << "\n";
      return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    script = text.str();
  }
  try {
    FakeUpstream fake(options);
    if (!script.empty()) {
      if (auto err = fake.load_script(script)) {
        std::cerr << "fake-upstream: " << script_file << ": " << *err << "\n";
        return 1;
      }
    }
    if (!authorize_path.empty()) {
      fake.handle("GET", authorize_path, [code](const FakeRequest& r) {
        const std::string to = query_value(r.query, "redirect_uri");
        const std::string state = query_value(r.query, "state");
        FakeReply reply{.status = 302, .body = ""};
        reply.headers.emplace_back("Location", to + (to.find('?') == std::string::npos ? "?" : "&") +
                                                   "code=" + form_encode(code) + "&state=" + form_encode(state));
        return reply;
      });
    }
    if (!ca_out.empty()) {
      std::ofstream out(ca_out, std::ios::binary | std::ios::trunc);
      out << fake.ca_pem();
      if (!out) {
        std::cerr << "fake-upstream: cannot write " << ca_out << "\n";
        return 1;
      }
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::cout << "fake-upstream listening on " << fake.url() << std::endl;
    std::size_t shown = 0;
    while (!stop_signal) {
      fake.wait_requests(shown + 1, std::chrono::milliseconds(200));
      const auto log = fake.requests();
      for (; shown < log.size(); ++shown) std::cerr << log[shown].line() << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "fake-upstream: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
