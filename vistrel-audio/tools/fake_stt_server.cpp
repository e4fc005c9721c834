// A stand-in OpenAI-compatible speech server for scripts and end-to-end runs: answers
// POST /v1/audio/transcriptions with the given sentence for an upload ffmpeg decodes to
// non-silent audio, with empty text otherwise. Prints its port as the first line, then serves
// on 127.0.0.1 until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "vistrel/audio/testing/http_peer.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Fake OpenAI-compatible transcription server on 127.0.0.1"};
  vistrel::audio::testing::FakeSttOptions options;
  std::optional<double> expect_seconds;
  app.add_option("--sentence", options.sentence, "Text answered for decodable, non-silent audio")->required();
  app.add_option("--port", options.port, "Port to listen on (0: a free one)");
  app.add_option("--expect-seconds", expect_seconds, "Answer only uploads of this length (within 0.25 s)");
  CLI11_PARSE(app, argc, argv);
  options.expect_seconds = expect_seconds;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start: they inherit it

  try {
    vistrel::audio::testing::FakeSttServer server(options);
    std::printf("%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-stt-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
