// The audio and speaker routes, each against its baseline in this same process: the speaker
// lists and a reassignment against their statements on a bare sqlite3 connection, the backlog
// over 1,000,000 chunks against its two statements, and 50 MiB of server-sent events through
// the chat-completions relay against a direct download.
//   audio_speaker_routes_bench [--only speakers|backlog|chat] [--rounds N] [--chunks N] [--runs N]
//                              [--chat-runs N] [--dir D] [--keep 1]
#include <cstdio>
#include <string>

#include "audio_speaker_routes_parts.hpp"

int main(int argc, char** argv) {
  std::string only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
  }
  struct Part {
    const char* name;
    int (*run)(int, char**);
  };
  const Part parts[] = {{"speakers", vistrel::bench::speaker_routes_part},
                        {"backlog", vistrel::bench::backlog_part},
                        {"chat", vistrel::bench::chat_proxy_part}};
  bool ran = false;
  for (const auto& p : parts) {
    if (!only.empty() && only != p.name) continue;
    ran = true;
    std::fflush(stdout);
    if (const int rc = p.run(argc, argv); rc != 0) return rc;
    std::fflush(stdout);
  }
  if (!ran) {
    std::fprintf(stderr, "audio_speaker_routes_bench: --only takes speakers, backlog or chat\n");
    return 2;
  }
  return 0;
}
