#pragma once
// The coding agent behind pipes, as the pipe runner sees it: an executor interface with one
// implementation, `PiExecutor`, which prepares the agent's files, starts the pinned agent in the
// run's folder, streams its JSON lines and retries what the provider refuses for a while.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/agents/error.hpp"
#include "vistrel/agents/install.hpp"
#include "vistrel/runtime/mpsc.hpp"

namespace vistrel::core {
class HttpClient;
}

namespace vistrel::agents {

// The result of one finished agent process. A failed agent is an output with `success` false.
struct AgentOutput {
  std::string stdout_text;
  std::string stderr_text;  // streaming runs: extended by the provider's error text
  std::optional<std::uint32_t> pid;
  bool success = false;
};

// Where the caller finds the process id of the attempt in progress (0 between attempts).
using PidCell = std::shared_ptr<std::atomic<std::uint32_t>>;
using LineSender = runtime::mpsc::UnboundedSender<std::string>;

struct AgentRunArgs {
  std::string prompt;
  std::string model;
  std::filesystem::path workdir;
  std::optional<std::string> provider;
  std::optional<std::string> provider_url;
  std::optional<std::string> provider_api_key;
  PidCell pid_cell;
  bool continue_session = false;
  // Streaming runs only.
  std::optional<std::string> system_prompt;
  std::optional<std::string> session_id;
};

class AgentExecutor {
 public:
  virtual ~AgentExecutor() = default;
  virtual boost::asio::awaitable<std::expected<AgentOutput, AgentError>> run(AgentRunArgs args) const = 0;
  virtual boost::asio::awaitable<std::expected<AgentOutput, AgentError>> run_streaming(AgentRunArgs args,
                                                                                       LineSender lines) const = 0;
  // Stops the agent whose attempt has this id (its whole process group); never fails.
  virtual void kill(std::uint32_t pid) const = 0;
  virtual bool is_available() const = 0;
  virtual boost::asio::awaitable<std::expected<void, AgentError>> ensure_installed() const = 0;
  virtual std::string name() const = 0;
  virtual std::optional<std::string> user_token() const = 0;
};

// SIGTERM to the group, SIGKILL 5 s later from a detached thread when it still answers. Refuses
// 0, 1 and the engine's own group (a warning, nothing sent).
void kill_process_group(std::uint32_t pid);

// The user's cloud token, swapped whole: readers take a snapshot without a lock.
class TokenCell {
 public:
  explicit TokenCell(std::optional<std::string> token) { set(std::move(token)); }
  void set(std::optional<std::string> token) {
    value_.store(std::make_shared<const std::optional<std::string>>(std::move(token)));
  }
  std::optional<std::string> get() const { return *value_.load(); }

 private:
  std::atomic<std::shared_ptr<const std::optional<std::string>>> value_;
};

struct PiExecutorOptions {
  // The model gateway: the cloud API base with "/v1" (empty: resolve_api_base_url() + "/v1").
  std::string api_url;
  std::uint16_t api_port = 3030;
  PiLocation location = PiLocation::from_environment();
  // Null: the shared client (tests hand in their own).
  std::shared_ptr<core::HttpClient> http;
};

class PiExecutor final : public AgentExecutor {
 public:
  explicit PiExecutor(std::optional<std::string> user_token, PiExecutorOptions options = {});

  boost::asio::awaitable<std::expected<AgentOutput, AgentError>> run(AgentRunArgs args) const override;
  boost::asio::awaitable<std::expected<AgentOutput, AgentError>> run_streaming(AgentRunArgs args,
                                                                               LineSender lines) const override;
  void kill(std::uint32_t pid) const override;
  bool is_available() const override;
  boost::asio::awaitable<std::expected<void, AgentError>> ensure_installed() const override;
  std::string name() const override { return "pi"; }
  std::optional<std::string> user_token() const override;

  const std::string& api_url() const { return options_.api_url; }
  std::uint16_t api_port() const { return options_.api_port; }
  const std::shared_ptr<TokenCell>& token_cell() const { return token_; }
  const PiLocation& location() const { return options_.location; }

  struct RunControl;  // one run's attempts, for kill()

 private:
  boost::asio::awaitable<std::expected<AgentOutput, AgentError>> run_impl(AgentRunArgs args,
                                                                          std::optional<LineSender> lines) const;

  PiExecutorOptions options_;
  std::shared_ptr<TokenCell> token_;
  struct Runs;
  std::shared_ptr<Runs> runs_;
};

std::shared_ptr<PiExecutor> pi_executor_new(std::optional<std::string> user_token, PiExecutorOptions options = {});

// Start-up's fire-and-forget check of the agent: logs "pi agent install failed: {}" once.
boost::asio::awaitable<void> agent_install_task(std::shared_ptr<const AgentExecutor> executor);

}  // namespace vistrel::agents
