// fake-chat-upstream: a stand-in for the cloud API's chat completions on 127.0.0.1, for trying
// the engine's relay by hand and from shell tests.
//   fake-chat-upstream --port 4010            three server-sent events as text/event-stream, 500 ms
//                                             apart (--interval MS; 0: all at once)
//   fake-chat-upstream --port 4010 --cue      each event waits for POST /_fake/release/chunk-<n>
//   fake-chat-upstream --header 'x-request-id: r1' --status 429 --echo   (the request as JSON)
//   fake-chat-upstream --hang | --drop | --cut   (never answers; closes without an answer; ends
//        the stream without ending its body)
// Every request line and each change of the connection counts goes to stderr.
#include <csignal>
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
  CLI::App app{"A stand-in for the cloud API's chat completions on 127.0.0.1"};
  FakeUpstreamOptions options{.control = true};
  int status = 200, events = 3, interval_ms = 500;
  bool cue = false, echo = false, hang = false, drop = false, cut = false;
  std::vector<std::string> headers;
  std::string script_file;
  app.add_option("--port", options.port, "Port on 127.0.0.1 (0: a free one, printed)")->default_val(0);
  app.add_option("--status", status, "Status of the answer")->check(CLI::Range(100, 999));
  app.add_option("--events", events, "Server-sent events in the answer")->check(CLI::Range(1, 1'000'000));
  app.add_option("--interval", interval_ms, "Milliseconds before each event after the first")
      ->check(CLI::Range(0, 600'000));
  app.add_flag("--cue", cue, "Event n waits for POST /_fake/release/chunk-<n>");
  app.add_option("--header", headers, "Extra answer header 'Name: value' (repeatable)");
  app.add_flag("--echo", echo, "Answer with the request as JSON instead of events");
  app.add_flag("--hang", hang, "Never answer (until POST /_fake/release/answer)");
  app.add_flag("--drop", drop, "Close the connection without an answer");
  app.add_flag("--cut", cut, "End the stream after its events without ending the body");
  app.add_option("--script", script_file, "JSON file of further scripted replies (fake-upstream's form)");
  CLI11_PARSE(app, argc, argv);

  FakeReply reply{.status = status};
  for (const auto& h : headers) {
    const auto colon = h.find(':');
    if (colon == std::string::npos || colon == 0) {
      std::cerr << "fake-chat-upstream: --header wants 'Name: value', got '" << h << "'\n";
      return 1;
    }
    const auto value = h.find_first_not_of(' ', colon + 1);
    reply.headers.emplace_back(h.substr(0, colon), value == std::string::npos ? "" : h.substr(value));
  }
  if (hang) reply.hold = "answer";
  reply.drop = drop;
  reply.cut = cut;
  for (int i = 1; i <= events && !echo; ++i) {
    SseEvent e;
    e.data =
        R"({"id":"chatcmpl-fake","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"part )" +
        std::to_string(i) + R"("}}]})";
    // Spaced out, so that by hand each event is seen to arrive on its own.
    if (i > 1) e.delay = std::chrono::milliseconds(interval_ms);
    if (cue) e.hold = "chunk-" + std::to_string(i);
    reply.sse.push_back(std::move(e));
  }
  try {
    FakeUpstream fake(options);
    if (echo) {
      fake.handle("POST", "/v1/chat/completions", [reply](const FakeRequest& r) {
        FakeReply out = reply;
        out.body = echo_json(r);
        return out;
      });
    } else {
      fake.script("POST", "/v1/chat/completions", reply);
    }
    if (!script_file.empty()) {
      std::ifstream in(script_file, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      if (!in) {
        std::cerr << "fake-chat-upstream: cannot read " << script_file << "\n";
        return 1;
      }
      if (auto err = fake.load_script(text.str())) {
        std::cerr << "fake-chat-upstream: " << script_file << ": " << *err << "\n";
        return 1;
      }
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::cout << "fake-chat-upstream listening on " << fake.url() << std::endl;
    std::size_t shown = 0, accepted = 0, open = 0;
    while (!stop_signal) {
      fake.wait_requests(shown + 1, std::chrono::milliseconds(100));
      const auto log = fake.requests();
      for (; shown < log.size(); ++shown) std::cerr << log[shown].line() << "\n";
      if (fake.connections() != accepted || fake.open_connections() != open) {
        accepted = fake.connections();
        open = fake.open_connections();
        std::cerr << "connections: " << accepted << " accepted, " << open << " open\n";
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "fake-chat-upstream: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
