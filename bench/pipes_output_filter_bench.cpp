// filter_agent_output over 50 MB of the agent's JSON lines (mostly per-token deltas, as a long
// run prints) against a bare line split of the same buffer, in the same process. The ratio is
// throughput: ours / split (1 = as fast as only finding the line feeds).
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vistrel/pipes/run_output.hpp"

#include "bench_timing.hpp"

namespace {

std::string make_output(std::size_t bytes) {
  const std::string lines[] = {
      R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"The user spent the morning in the editor "}})",
      R"({"type":"message_update","assistantMessageEvent":{"type":"thinking_delta","contentIndex":0,"delta":"Let me search for meetings first"}})",
      R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall_delta","contentIndex":1,"delta":"{\"command\":\"curl -s localhost"}})",
      R"({"type":"tool_execution_end","toolCallId":"call_1","toolName":"bash","result":{"content":[{"type":"text","text":"{\"data\":[]}"}]},"isError":false})",
      R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"Summary written to ./output/summary.md"}],"stopReason":"stop"}})",
  };
  // Nine in ten lines are deltas.
  const int pattern[] = {0, 0, 1, 0, 2, 0, 0, 1, 0, 3, 0, 0, 1, 2, 0, 0, 0, 1, 0, 4};
  std::string out;
  out.reserve(bytes + 512);
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += lines[pattern[i % std::size(pattern)]];
    out += '\n';
  }
  return out;
}

// The baseline: every line found and measured, nothing kept.
std::size_t split_only(std::string_view s) {
  std::size_t total = 0, start = 0;
  while (start < s.size()) {
    auto end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    total += end - start;
    start = end + 1;
  }
  return total;
}

}  // namespace

int main() {
  const std::string output = make_output(50u << 20);
  std::vector<double> ours, split;
  std::size_t sink = 0;
  for (int i = 0; i < 7; ++i) {
    split.push_back(vistrel::bench::seconds([&] { sink += split_only(output); }));
    ours.push_back(vistrel::bench::seconds([&] { sink += vistrel::pipes::filter_agent_output(output).size(); }));
  }
  const double o = vistrel::bench::median(ours), s = vistrel::bench::median(split);
  const double mb = static_cast<double>(output.size()) / 1e6;
  fmt::print("filter_agent_output: {:.1f} MB in {:.1f} ms ({:.0f} MB/s); line split {:.1f} ms ({:.0f} MB/s)\n", mb,
             o * 1e3, mb / o, s * 1e3, mb / s);
  fmt::print("filter_agent_output ours/split: {:.2f}\n", s / o);
  std::fprintf(stderr, "%zu\n", sink % 7);
  return 0;
}
