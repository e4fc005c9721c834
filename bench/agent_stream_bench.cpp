// A streaming agent run over the fake agent printing 50 MB of JSON lines, against `cat` of the
// same file read raw, in the same run:  agent stream ours/cat: <ratio> (throughput; 1 = as fast).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "vistrel/agents/executor.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace va = vistrel::agents;
namespace vr = vistrel::runtime;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A child's standard output read raw in 64 KiB reads and dropped.
// `keep`: the bytes are appended to one text, as a raw reader that keeps the output would.
double raw_seconds(vistrel::core::Command cmd, std::size_t& bytes, bool keep = false) {
  const auto start = Clock::now();
  cmd.stdout_to(vistrel::core::Stdio::pipe());
  auto child = vistrel::core::spawn(cmd);
  if (!child) return -1;
  std::vector<char> buf(1 << 16);
  std::string kept;
  bytes = 0;
  for (;;) {
    const ssize_t n = ::read(child->stdout_fd(), buf.data(), buf.size());
    if (n <= 0) break;
    bytes += static_cast<std::size_t>(n);
    if (keep) kept.append(buf.data(), static_cast<std::size_t>(n));
  }
  (void)child->wait();
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  char tmpl[] = "/tmp/vistrel-agent-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  fs::create_directories(root / "home");
  fs::create_directories(root / "pipe");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("VISTREL_DATA_DIR", (root / "home" / ".vistrel").c_str(), 1);

  // 50 MB of lines shaped like the agent's message updates.
  const fs::path lines = root / "lines.jsonl";
  {
    std::ofstream out(lines, std::ios::binary);
    const std::string line =
        R"({"type":"message_update","message":{"role":"assistant","content":[{"type":"text","text":"the quick brown fox jumps over the lazy dog 0123456789"}],"usage":{"input":12,"output":34}}})"
        "\n";
    for (std::size_t written = 0; written < (50u << 20); written += line.size()) out << line;
  }
  std::ofstream(root / "pipe" / "fake-pi.json")
      << fmt::format(R"({{"attempts":[{{"stdout_file":"{}"}}]}})", lines.string());

  va::PiExecutorOptions options;
  options.api_url = "http://127.0.0.1:9/v1";
  options.location.install_dir = root / "none";
  options.location.pi_path = VISTREL_FAKE_PI;
  auto executor = va::pi_executor_new(std::nullopt, options);
  auto rt = vr::Runtime::create({.worker_threads = 2, .blocking_threads = 4});
  if (!rt) return 1;

  // The run's fixed part alone (files, start, wait), for the printout.
  {
    std::ofstream(root / "pipe" / "fake-pi.json") << R"({"attempts":[{}]})";
    va::AgentRunArgs args;
    args.prompt = "bench";
    args.model = "m";
    args.provider = "ollama";
    args.workdir = root / "pipe";
    const auto t = Clock::now();
    (void)(*rt)->block_on(executor->run(args));
    std::printf("fixed part of a run: %.3f s\n", seconds_since(t));
    std::ofstream(root / "pipe" / "fake-pi.json")
        << fmt::format(R"({{"attempts":[{{"stdout_file":"{}"}}]}})", lines.string());
  }

  // Rounds side by side; the figures are their medians. The first round also pays for the
  // process's first touch of the memory it collects into, which a long-running engine has
  // behind it; it is printed on its own line.
  std::vector<double> cats, fakes, keeps, ourss;
  for (int round = 0; round < rounds; ++round) {
    std::size_t cat_bytes = 0;
    const double cat = raw_seconds(std::move(vistrel::core::Command("/bin/cat").arg(lines.string())), cat_bytes);
    // The same producer as ours, read raw: what the reading costs beyond the producer.
    std::size_t fake_bytes = 0;
    const double fake = raw_seconds(std::move(vistrel::core::Command(VISTREL_FAKE_PI).cwd(root / "pipe")), fake_bytes);

    std::size_t kept_bytes = 0;
    const double kept =
        raw_seconds(std::move(vistrel::core::Command(VISTREL_FAKE_PI).cwd(root / "pipe")), kept_bytes, true);

    std::size_t received = 0;
    const auto start = Clock::now();
    auto out = (*rt)->block_on([&]() -> boost::asio::awaitable<std::expected<va::AgentOutput, va::AgentError>> {
      auto [tx, rx] = vr::mpsc::unbounded_channel<std::string>();
      auto reader =
          vr::spawn("lines", [](vr::mpsc::Receiver<std::string> rx, std::size_t* n) -> boost::asio::awaitable<void> {
            // The caller takes what has arrived in batches, as a progress recorder would.
            std::vector<std::string> batch;
            while (co_await rx.recv_many(batch, 4096) > 0) {
              for (const auto& l : batch) *n += l.size() + 1;
              batch.clear();
            }
          }(std::move(rx), &received));
      va::AgentRunArgs args;
      args.prompt = "bench";
      args.model = "m";
      args.provider = "ollama";
      args.workdir = root / "pipe";
      auto r = co_await executor->run_streaming(std::move(args), std::move(tx));
      co_await reader.join();
      co_return r;
    }());
    const double ours = seconds_since(start);
    if (!out || !*out || fake_bytes != cat_bytes || kept_bytes != cat_bytes || received != cat_bytes) {
      std::fprintf(stderr, "run failed\n");
      return 1;
    }
    std::printf(
        "round %d: cat %.1f MB in %.3f s; fake-pi read raw %.3f s, kept %.3f s; ours %.1f MB in %.3f s (%zu bytes "
        "of lines)\n",
        round + 1, cat_bytes / 1e6, cat, fake, kept, (**out).stdout_text.size() / 1e6, ours, received);
    if (round == 0) std::printf("first round ours/cat: %.2f\n", cat / ours);
    cats.push_back(cat);
    fakes.push_back(fake);
    keeps.push_back(kept);
    ourss.push_back(ours);
  }
  const double ours = median(ourss);
  std::printf("agent stream ours/fake-pi read raw: %.2f\n", median(fakes) / ours);
  std::printf("agent stream ours/fake-pi read raw and kept: %.2f\n", median(keeps) / ours);
  std::printf("agent stream ours/cat: %.2f\n", median(cats) / ours);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
