// The stand-in live speech service as a program: answers a final "Results" for the PCM it
// receives, logs each connection (target and the Authorization scheme, never the credential).
#include "vistrel/audio/meeting_streaming/testing/fake_live_server.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"fake-live-server: a stand-in live speech service on 127.0.0.1"};
  int port = 0;
  std::size_t every = 32000;
  std::string transcript = "hello from the live meeting";
  std::string cert, key;
  app.add_option("--port", port, "port (0: any)");
  app.add_option("--final-every-bytes", every, "answer one final per this many PCM bytes");
  app.add_option("--transcript", transcript, "text of every final");
  app.add_option("--cert", cert, "TLS certificate chain (PEM)");
  app.add_option("--key", key, "TLS key (PEM)");
  CLI11_PARSE(app, argc, argv);

  namespace t = vistrel::audio::meeting_streaming::testing;
  t::FakeLiveOptions o;
  o.port = static_cast<std::uint16_t>(port);
  o.cert_file = cert;
  o.key_file = key;
  o.reply = [every, transcript](const t::FakeMessage& m, const t::FakeConnection& c) {
    std::vector<std::string> out;
    if (c.messages.size() == 1)
      std::cerr << "fake-live-server: connection target=" << c.target << " authorization-scheme="
                << (c.headers.contains("authorization") ? c.headers.at("authorization").substr(0, 5) : "(none)")
                << std::endl;
    if (m.text) return out;
    std::size_t bytes = 0;
    for (const auto& x : c.messages)
      if (!x.text) bytes += x.data.size();
    const std::size_t before = bytes - m.data.size();
    if (bytes / every > before / every) {
      const double start = static_cast<double>(before) / 32000.0;
      out.push_back(t::results_json(transcript, start, true, true, {0, 0}));
      std::cerr << "fake-live-server: sent a final at " << start << " s" << std::endl;
    }
    return out;
  };
  t::FakeLiveServer server(o);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::printf("listening on 127.0.0.1:%u\n", server.port());
  std::fflush(stdout);
  while (!g_stop) ::pause();
  server.stop();
  return 0;
}
