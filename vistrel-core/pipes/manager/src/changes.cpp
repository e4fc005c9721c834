// Deleting, enabling, patching and stopping an installed pipe.
#include <chrono>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/meeting_streaming.hpp"
#include "vistrel/pipes/bookkeeping.hpp"
#include "vistrel/pipes/manager.hpp"
#include "vistrel/pipes/run_log.hpp"
#include "vistrel/pipes/run_output.hpp"
#include "vistrel/pipes/schedule.hpp"
#include "vistrel/runtime/log.hpp"

#include "bookkeeping_detail.hpp"
#include "manager_ops.hpp"

namespace vistrel::pipes {

namespace fs = std::filesystem;
using Kind = PipeRegistryErrorKind;
using detail::path_exists;
using detail::read_text_file;

namespace {

constexpr std::string_view kTarget = "vistrel_core::pipes";

// The one-off refusal, or nothing: more than an hour past is refused, an hour exactly is not.
std::optional<std::string> stale_one_off(std::string_view schedule, std::chrono::system_clock::time_point now) {
  const auto parsed = parse_pipe_schedule(schedule);
  const auto* at = std::get_if<PipeSchedule::At>(&parsed.value);
  if (at == nullptr) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - at->instant);
  if (age <= std::chrono::seconds(3600)) return std::nullopt;
  const auto minutes = age.count() / 60;
  const std::string age_text =
      minutes >= 1440 ? fmt::format("{}d", age.count() / 86400) : fmt::format("{}h", age.count() / 3600);
  const auto example = std::chrono::floor<std::chrono::seconds>(now + std::chrono::hours(1));
  return fmt::format(
      "one-off `at <iso>` schedule is {} in the past \u2014 set a future RFC3339 timestamp (e.g. `at {}`) or use "
      "`schedule: manual` for a non-firing template",
      age_text, detail::utc_text(example));
}

std::vector<std::string> string_elements(const nlohmann::json& array) {
  std::vector<std::string> out;
  for (const auto& v : array) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

bool detail::path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

std::string detail::utc_text(std::chrono::system_clock::time_point t) {
  return run_log_time_text(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

std::string detail::utc_now_text() {
  std::string text = utc_text(std::chrono::system_clock::now());
  text.pop_back();  // "Z"
  return text + "+00:00";
}

PipeRegistryResult<ParsedPipeMd> detail::read_pipe_md(const fs::path& file, std::string_view operation) {
  auto text = read_text_file(file);
  if (!text) {
    return std::unexpected(PipeRegistryError::make(Kind::io, std::string(operation),
                                                   fmt::format("failed to read {}: {}", file.string(), text.error())));
  }
  auto parsed = parse_pipe_md(*text);
  if (!parsed) {
    return std::unexpected(PipeRegistryError::make(Kind::invalid, std::string(operation), parsed.error().to_string()));
  }
  return std::move(*parsed);
}

PipeRegistryResult<std::string> detail::serialize(const PipeConfig& config, std::string_view body,
                                                  std::string_view operation) {
  auto text = serialize_pipe_md(config, body);
  if (!text) {
    return std::unexpected(PipeRegistryError::make(Kind::invalid, std::string(operation), text.error().to_string()));
  }
  return std::move(*text);
}

boost::asio::awaitable<void> PipeManager::kill_running_agent(std::string name, agents::PidCell cell) {
  // 0 is the gap between attempts: kill(0) would signal the engine's own group.
  const std::uint32_t pid = cell ? cell->load() : 0;
  if (pid == 0) co_return;
  std::string agent;
  {
    auto table = co_await pipes->lock();
    auto it = table->find(name);
    if (it == table->end()) co_return;
    agent = it->second.config.agent;
  }
  if (auto exec = executor(agent)) exec->kill(pid);
}

boost::asio::awaitable<PipeRegistryResult<void>> PipeManager::delete_pipe(std::string name) {
  if (auto bad = check_pipe_name(name, "delete_pipe")) co_return std::unexpected(std::move(*bad));
  const fs::path dir = pipes_dir_ / name;
  if (!path_exists(dir)) co_return std::unexpected(explain_missing_pipe(pipes_dir_, name));

  agents::PidCell cell;
  bool was_running = false;
  {
    auto running = co_await running_pids->lock();
    if (auto it = running->find(name); it != running->end()) {
      cell = it->second;
      was_running = true;
      running->erase(it);
    }
  }
  if (was_running) co_await kill_running_agent(name, cell);

  std::optional<std::string> hash;
  if (auto text = read_text_file(dir / "pipe.md")) hash = pipe_content_hash(*text);

  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    co_return std::unexpected(PipeRegistryError::make(
        Kind::io, "delete_pipe", fmt::format("failed to remove {}: {}", dir.string(), ec.message()), ec));
  }

  TombstoneEntry tomb{detail::utc_now_text(), hash};
  auto wrote = co_await update_tombstones(pipes_dir_, [&](TombstoneMap& map) {
    map.insert_or_assign(name, tomb);
    return true;
  });
  if (!wrote) log::warn(kTarget, "failed to write tombstone for '{}': {}", name, wrote.error().detail());
  auto dropped = co_await update_local_overrides(pipes_dir_, [&](LocalOverrides& map) { return map.erase(name) > 0; });
  if (!dropped) log::warn(kTarget, "failed to remove local override for '{}': {}", name, dropped.error().detail());

  {
    auto table = co_await pipes->lock();
    table->erase(name);
    auto logs = co_await recent_run_logs->lock();
    logs->erase(name);
    log::info(kTarget, "deleted pipe '{}'", name);
  }
  co_return PipeRegistryResult<void>{};
}

boost::asio::awaitable<PipeRegistryResult<void>> PipeManager::set_pipe_enabled(std::string name, bool enabled) {
  if (auto bad = check_pipe_name(name, "set_pipe_enabled")) co_return std::unexpected(std::move(*bad));
  const fs::path file = pipes_dir_ / name / "pipe.md";
  if (!path_exists(file)) co_return std::unexpected(explain_missing_pipe(pipes_dir_, name));
  auto parsed = detail::read_pipe_md(file, "set_pipe_enabled");
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  if (enabled) {
    if (auto stale = stale_one_off(parsed->config.schedule, std::chrono::system_clock::now())) {
      co_return std::unexpected(PipeRegistryError::make(Kind::invalid, "set_pipe_enabled", std::move(*stale)));
    }
  }
  parsed->config.enabled = enabled;
  auto text = detail::serialize(parsed->config, parsed->body, "set_pipe_enabled");
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (auto w = write_pipe_file_atomic(file, *text); !w) co_return std::unexpected(std::move(w.error()));
  if (auto saved = co_await save_local_override(pipes_dir_, name, enabled); !saved) {
    log::warn(kTarget, "failed to save local enabled override for '{}': {}", name, saved.error().detail());
  }
  {
    auto table = co_await pipes->lock();
    if (auto it = table->find(name); it != table->end()) {
      it->second.config.enabled = enabled;
      it->second.raw_content = *text;
    }
  }
  log::info(kTarget, "pipe '{}' {}", name, enabled ? "enabled" : "disabled");
  co_return PipeRegistryResult<void>{};
}

boost::asio::awaitable<PipeRegistryResult<void>> PipeManager::update_pipe_config(std::string name,
                                                                                 nlohmann::json patch) {
  if (auto bad = check_pipe_name(name, "update_pipe_config")) co_return std::unexpected(std::move(*bad));
  const fs::path file = pipes_dir_ / name / "pipe.md";
  if (!path_exists(file)) {
    co_return std::unexpected(
        PipeRegistryError::make(Kind::not_found, "update_pipe_config", fmt::format("pipe '{}' not found", name)));
  }
  if (!patch.is_object()) {
    co_return std::unexpected(
        PipeRegistryError::make(Kind::invalid, "update_pipe_config", "the configuration patch must be a JSON object"));
  }

  if (auto raw = patch.find("raw_content"); raw != patch.end() && raw->is_string()) {
    const auto text = raw->get<std::string>();
    auto parsed = parse_pipe_md(text);
    if (!parsed) {
      co_return std::unexpected(
          PipeRegistryError::make(Kind::invalid, "update_pipe_config", parsed.error().to_string()));
    }
    if (auto w = write_pipe_file_atomic(file, text); !w) co_return std::unexpected(std::move(w.error()));
    auto table = co_await pipes->lock();
    if (auto it = table->find(name); it != table->end()) {
      parsed->config.name = name;
      it->second.config = std::move(parsed->config);
      it->second.prompt_body = std::move(parsed->body);
      it->second.raw_content = text;
    }
    co_return PipeRegistryResult<void>{};
  }

  auto parsed = detail::read_pipe_md(file, "update_pipe_config");
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  PipeConfig& config = parsed->config;
  config.name = name;
  for (const auto& [key, value] : patch.items()) {
    if (key == "agent" || key == "model" || key == "provider" || key == "schedule" || key == "prompt_body") {
      if (!value.is_string()) continue;
      auto text = value.get<std::string>();
      if (key == "agent") config.agent = std::move(text);
      if (key == "model") config.model = std::move(text);
      if (key == "provider") config.provider = std::move(text);
      if (key == "schedule") config.schedule = std::move(text);
      if (key == "prompt_body") parsed->body = std::move(text);
    } else if (key == "preset") {
      if (value.is_array()) {
        config.preset = string_elements(value);
      } else if (value.is_string()) {
        auto one = core::nonblank_trimmed(value.get_ref<const std::string&>());
        config.preset = one ? std::vector<std::string>{std::move(*one)} : std::vector<std::string>{};
      } else {
        config.preset.clear();
      }
    } else if (key == "connections") {
      if (value.is_array()) config.connections = string_elements(value);
    } else if (key == "enabled") {
      if (!value.is_boolean()) continue;
      config.enabled = value.get<bool>();
      if (auto saved = co_await save_local_override(pipes_dir_, name, config.enabled); !saved) {
        log::warn(kTarget, "failed to save local enabled override for '{}': {}", name, saved.error().detail());
      }
    } else if (key == "timeout") {
      if (value.is_number_unsigned()) {
        config.timeout = value.get<std::uint64_t>();
      } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        config.timeout = static_cast<std::uint64_t>(value.get<std::int64_t>());
      } else {
        config.timeout.reset();
      }
    } else if (key == "trigger") {
      if (value.is_null()) {
        config.trigger.reset();
      } else if (auto trigger = trigger_config_from_json(value)) {
        config.trigger = std::move(*trigger);
      } else {
        log::warn(kTarget, "invalid trigger config for '{}': {}", name, trigger.error().to_string());
      }
    } else {
      config.config.insert_or_assign(key, value);
    }
  }
  auto text = detail::serialize(config, parsed->body, "update_pipe_config");
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (auto w = write_pipe_file_atomic(file, *text); !w) co_return std::unexpected(std::move(w.error()));
  auto table = co_await pipes->lock();
  if (auto it = table->find(name); it != table->end()) {
    it->second.config = std::move(config);
    it->second.prompt_body = std::move(parsed->body);
    it->second.raw_content = std::move(*text);
  }
  co_return PipeRegistryResult<void>{};
}

boost::asio::awaitable<PipeRegistryResult<void>> PipeManager::stop_pipe(std::string name) {
  if (auto bad = check_pipe_name(name, "stop_pipe")) co_return std::unexpected(std::move(*bad));
  std::optional<agents::PidCell> cell;
  {
    auto running = co_await running_pids->lock();
    if (auto it = running->find(name); it != running->end()) {
      cell = it->second;
      running->erase(it);
    }
  }
  std::optional<std::int64_t> execution;
  {
    auto executions = co_await current_executions->lock();
    if (auto it = executions->find(name); it != executions->end()) {
      execution = it->second;
      executions->erase(it);
    }
  }
  if (!cell) co_return PipeRegistryResult<void>{};
  co_await kill_running_agent(name, *cell);
  if (store_ && execution) {
    (void)co_await store_->finish_execution(*execution, "cancelled", "", "", std::nullopt, "cancelled", std::nullopt,
                                            std::nullopt);
  }
  log::info(kTarget, "stopped pipe '{}'", name);
  co_return PipeRegistryResult<void>{};
}

boost::asio::awaitable<PipeRegistryResult<void>> PipeManager::clear_pipe_history(std::string name) {
  if (auto bad = check_pipe_name(name, "clear_pipe_history")) co_return std::unexpected(std::move(*bad));
  const fs::path folder = pipes_dir_ / name;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) {
    co_return std::unexpected(
        PipeRegistryError::make(Kind::not_found, "clear_pipe_history", fmt::format("pipe '{}' not found", name)));
  }
  if (auto cleared = clear_pi_session(folder); !cleared) {
    co_return std::unexpected(PipeRegistryError::make(Kind::io, "clear_pipe_history", cleared.error().to_string()));
  }
  log::info(kTarget, "cleared history for pipe '{}'", name);
  co_return PipeRegistryResult<void>{};
}

}  // namespace vistrel::pipes
