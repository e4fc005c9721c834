// fake-upstream: the connection suites' scripted server as a program, for shell tests.
//   fake-upstream --port 8089 --echo
//   fake-upstream --port 8443 --tls --host api.example.com --ca-out ca.pem --script replies.json
// Held replies are released by POST /_fake/release/<gate>; GET /_fake/requests lists the log.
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
