// A streaming agent run over the fake agent printing 50 MB of JSON lines, against `cat` of the
// same file read raw, in the same run:  agent stream ours/cat: <ratio> (throughput; 1 = as fast).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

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

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double cat_seconds(const fs::path& file, std::size_t& bytes) {
  const auto start = Clock::now();
  vistrel::core::Command cmd("/bin/cat");
  cmd.arg(file.string()).stdout_to(vistrel::core::Stdio::pipe());
  auto child = vistrel::core::spawn(cmd);
  if (!child) return -1;
  std::vector<char> buf(1 << 16);
  bytes = 0;
  for (;;) {
    const ssize_t n = ::read(child->stdout_fd(), buf.data(), buf.size());
    if (n <= 0) break;
    bytes += static_cast<std::size_t>(n);
  }
  (void)child->wait();
  return seconds_since(start);
}

}  // namespace

int main() {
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

  std::size_t cat_bytes = 0;
  const double cat = cat_seconds(lines, cat_bytes);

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
  if (!out || !*out) {
    std::fprintf(stderr, "run failed\n");
    return 1;
  }
  std::printf("cat: %.1f MB in %.3f s; ours: %.1f MB in %.3f s (%zu bytes of lines)\n", cat_bytes / 1e6, cat,
              (**out).stdout_text.size() / 1e6, ours, received);
  std::printf("agent stream ours/cat: %.2f\n", cat / ours);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
