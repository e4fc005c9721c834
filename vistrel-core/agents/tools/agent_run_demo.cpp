// Runs the coding agent once, streaming, and prints its lines and the AgentOutput:
//   agent-run-demo --workdir "$(mktemp -d)" --prompt hi [--model auto] [--provider ollama]
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "vistrel/agents/executor.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace va = vistrel::agents;
namespace vr = vistrel::runtime;

int main(int argc, char** argv) {
  CLI::App app{"Runs the pipes' coding agent once and prints what it says"};
  std::string workdir;
  std::string prompt;
  std::string model = "auto";
  std::string provider;
  std::string provider_url;
  app.add_option("--workdir", workdir, "The folder the agent works in")->required();
  app.add_option("--prompt", prompt, "The prompt")->required();
  app.add_option("--model", model, "The model id");
  app.add_option("--provider", provider, "The provider (default: the model gateway)");
  app.add_option("--provider-url", provider_url, "The provider's base URL");
  CLI11_PARSE(app, argc, argv);

  auto rt = vr::Runtime::create({.worker_threads = 2, .blocking_threads = 4});
  if (!rt) {
    std::fprintf(stderr, "runtime: %s\n", rt.error().to_string().c_str());
    return 1;
  }
  auto executor = va::pi_executor_new(std::nullopt);
  if (!executor->is_available()) {
    std::fprintf(
        stderr, "%s\n",
        fmt::format("pi agent is not installed in {}: run scripts/setup.sh", executor->location().install_dir.string())
            .c_str());
    return 1;
  }
  va::AgentRunArgs args;
  args.prompt = prompt;
  args.model = model;
  args.workdir = std::filesystem::absolute(workdir);
  if (!provider.empty()) args.provider = provider;
  if (!provider_url.empty()) args.provider_url = provider_url;
  args.pid_cell = std::make_shared<std::atomic<std::uint32_t>>(0);

  auto result = (*rt)->block_on([&]() -> boost::asio::awaitable<std::expected<va::AgentOutput, va::AgentError>> {
    auto [tx, rx] = vr::mpsc::unbounded_channel<std::string>();
    auto printer = vr::spawn("agent-lines", [](vr::mpsc::Receiver<std::string> lines) -> boost::asio::awaitable<void> {
      while (auto line = co_await lines.recv()) std::printf("line: %s\n", line->c_str());
    }(std::move(rx)));
    auto out = co_await executor->run_streaming(std::move(args), std::move(tx));
    co_await printer.join();
    co_return out;
  }());
  if (!result) {
    std::fprintf(stderr, "runtime: %s\n", result.error().to_string().c_str());
    return 1;
  }
  if (!*result) {
    std::fprintf(stderr, "error: %s\n", result->error().to_string().c_str());
    return 1;
  }
  const auto& out = **result;
  std::printf("AgentOutput {\n  success: %s\n  pid: %s\n  stdout: %zu bytes\n  stderr: %s\n}\n",
              out.success ? "true" : "false", out.pid ? std::to_string(*out.pid).c_str() : "none",
              out.stdout_text.size(), out.stderr_text.c_str());
  return out.success ? 0 : 2;
}
