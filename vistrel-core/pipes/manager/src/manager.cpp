#include "vistrel/pipes/manager.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/pipes/bookkeeping.hpp"
#include "vistrel/pipes/pipe_name.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

#include "bookkeeping_detail.hpp"

namespace vistrel::pipes {

namespace fs = std::filesystem;

// pipe.md as text: the read error, or "not valid UTF-8" for bytes that are not text.
std::expected<std::string, std::string> detail::read_text_file(const fs::path& path) {
  auto file = core::read_whole_file(path);
  if (file.error) return std::unexpected(file.error.message());
  if (!core::is_valid_utf8(file.bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(file.bytes);
}

namespace {

using detail::read_text_file;
constexpr std::string_view kTarget = "vistrel_core::pipes";
constexpr std::string_view kPipeMd = "pipe.md";

// A folder entry that holds a pipe.md (anything that cannot be examined is no pipe).
bool is_pipe_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_directory(ec) || ec) return false;
  const bool has = fs::exists(entry.path() / kPipeMd, ec);
  return has && !ec;
}

std::string entry_name(const fs::directory_entry& entry) { return core::utf8_lossy(entry.path().filename().native()); }

// The folder's entries in the order the file system gives them, or the listing error.
std::expected<std::vector<fs::directory_entry>, std::string> list_folder(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    entries.push_back(*it);
  }
  if (ec) return std::unexpected(ec.message());
  return entries;
}

std::optional<PipeEntry> make_entry(std::string name, std::string raw, ParsedPipeMd parsed,
                                    const LocalOverrides& overrides) {
  PipeEntry entry{std::move(parsed.config), std::move(parsed.body), std::move(raw)};
  entry.config.name = std::move(name);
  if (auto it = overrides.find(entry.config.name); it != overrides.end()) entry.config.enabled = it->second;
  return entry;
}

// load_pipes's scan: the new table, in folder order.
std::vector<std::pair<std::string, PipeEntry>> scan_for_load(const fs::path& dir) {
  std::vector<std::pair<std::string, PipeEntry>> found;
  auto entries = list_folder(dir);
  if (!entries) {
    log::warn(kTarget, "could not read pipes dir {}: {}", dir.string(), entries.error());
    return found;
  }
  const LocalOverrides overrides = read_local_overrides(dir);
  for (const auto& e : *entries) {
    if (!is_pipe_folder(e)) continue;
    std::string name = entry_name(e);
    auto raw = read_text_file(e.path() / kPipeMd);
    if (!raw) {
      log::warn(kTarget, "pipe '{}': failed to read pipe.md: {}", name, raw.error());
      continue;
    }
    auto parsed = parse_pipe_md(*raw);
    if (!parsed) {
      log::warn(kTarget, "pipe '{}': failed to parse pipe.md: {}", name, parsed.error().to_string());
      continue;
    }
    auto entry = make_entry(name, std::move(*raw), std::move(*parsed), overrides);
    log::info(kTarget, "loaded pipe: {}", name);
    found.emplace_back(std::move(name), std::move(*entry));
  }
  return found;
}

std::int32_t clamp_failures(std::uint32_t n) {
  return static_cast<std::int32_t>(std::min<std::uint32_t>(n, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

nlohmann::ordered_json pipe_status_value(const PipeStatus& s) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["config"] = pipe_config_to_json(s.config);
  v["last_run"] = s.last_run ? nlohmann::ordered_json(run_log_time_text(*s.last_run)) : nlohmann::ordered_json();
  v["last_success"] = s.last_success ? nlohmann::ordered_json(*s.last_success) : nlohmann::ordered_json();
  v["is_running"] = s.is_running;
  v["prompt_body"] = s.prompt_body;
  v["raw_content"] = s.raw_content;
  v["last_error"] = s.last_error ? nlohmann::ordered_json(*s.last_error) : nlohmann::ordered_json();
  v["current_execution_id"] =
      s.current_execution_id ? nlohmann::ordered_json(*s.current_execution_id) : nlohmann::ordered_json();
  v["consecutive_failures"] = s.consecutive_failures;
  if (s.source_slug) v["source_slug"] = *s.source_slug;
  if (s.installed_version) v["installed_version"] = *s.installed_version;
  if (s.locally_modified) v["locally_modified"] = *s.locally_modified;
  return v;
}

static core::JsonKeyOrder key_order(PipeStatusOrder order) {
  return order == PipeStatusOrder::declared ? core::JsonKeyOrder::as_stored : core::JsonKeyOrder::sorted;
}

void write_pipe_status(core::JsonWriter& out, const PipeStatus& status, PipeStatusOrder order) {
  out.json(pipe_status_value(status), key_order(order));
}

std::string pipe_status_json(const PipeStatus& status, PipeStatusOrder order) {
  return core::to_json_text(pipe_status_value(status), key_order(order));
}

std::string pipe_statuses_pretty(const std::vector<PipeStatus>& statuses) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : statuses) list.push_back(pipe_status_value(s));
  return core::to_json_text_pretty(list, core::JsonKeyOrder::as_stored);
}

std::shared_ptr<PipeManager> pipe_manager_new(fs::path pipes_dir, AgentExecutors executors,
                                              std::shared_ptr<PipeExecutionStore> store, std::uint16_t api_port,
                                              PipeManagerOptions options) {
  return std::make_shared<PipeManager>(std::move(pipes_dir), std::move(executors), std::move(store), api_port,
                                       std::move(options));
}

PipeManager::PipeManager(fs::path pipes_dir, AgentExecutors executors, std::shared_ptr<PipeExecutionStore> store,
                         std::uint16_t api_port, PipeManagerOptions options)
    : pipes_dir_(std::move(pipes_dir)),
      executors_(std::move(executors)),
      store_(std::move(store)),
      preset_fallback_(PresetFallbackStore::load(preset_fallback_path(pipes_dir_))),
      api_port_(api_port),
      clock_(std::move(options.clock)),
      http_(std::move(options.http)) {}

PipeManager::~PipeManager() { stop_scheduler(); }

std::shared_ptr<agents::AgentExecutor> PipeManager::executor(std::string_view agent) const {
  auto it = executors_.find(agent);
  return it == executors_.end() ? nullptr : it->second;
}

boost::asio::awaitable<runtime::SemaphorePermit> PipeManager::lock() {
  auto permit = co_await manager_lock_.acquire();
  // Never closed, so the acquire cannot fail.
  co_return std::move(*permit);
}

void PipeManager::set_local_api_key(std::optional<std::string> key) {
  std::lock_guard lk(hooks_mutex_);
  local_api_key_ = std::move(key);
}
std::optional<std::string> PipeManager::local_api_key() const {
  std::lock_guard lk(hooks_mutex_);
  return local_api_key_;
}
bool PipeManager::has_local_api_key() const {
  std::lock_guard lk(hooks_mutex_);
  return local_api_key_.has_value() && !local_api_key_->empty();
}
void PipeManager::set_completion_observer(std::shared_ptr<const CompletionObserver> observer) {
  std::lock_guard lk(hooks_mutex_);
  completion_observer_ = std::move(observer);
}
std::shared_ptr<const CompletionObserver> PipeManager::completion_observer() const {
  std::lock_guard lk(hooks_mutex_);
  return completion_observer_;
}
void PipeManager::set_connection_checker(std::shared_ptr<const ConnectionChecker> checker) {
  std::lock_guard lk(hooks_mutex_);
  connection_checker_ = std::move(checker);
}
std::shared_ptr<const ConnectionChecker> PipeManager::connection_checker() const {
  std::lock_guard lk(hooks_mutex_);
  return connection_checker_;
}
void PipeManager::set_permission_registry(std::shared_ptr<PermissionRegistry> registry) {
  std::lock_guard lk(hooks_mutex_);
  permission_registry_ = std::move(registry);
}
std::shared_ptr<PermissionRegistry> PipeManager::permission_registry() const {
  std::lock_guard lk(hooks_mutex_);
  return permission_registry_;
}
void PipeManager::set_output_observer(std::shared_ptr<const OutputObserver> observer) {
  std::lock_guard lk(hooks_mutex_);
  output_observer_ = std::move(observer);
}
std::shared_ptr<const OutputObserver> PipeManager::output_observer() const {
  std::lock_guard lk(hooks_mutex_);
  return output_observer_;
}
void PipeManager::set_extra_context(std::optional<std::string> text) {
  std::lock_guard lk(hooks_mutex_);
  extra_context_ = std::move(text);
}
std::optional<std::string> PipeManager::extra_context() const {
  std::lock_guard lk(hooks_mutex_);
  return extra_context_;
}
void PipeManager::set_connections_context(std::optional<std::string> text) {
  std::lock_guard lk(hooks_mutex_);
  connections_context_ = std::move(text);
}
std::optional<std::string> PipeManager::connections_context() const {
  std::lock_guard lk(hooks_mutex_);
  return connections_context_;
}

void PipeManager::attach_scheduler(runtime::watch::Sender<bool> shutdown, runtime::JoinHandle<void> task) {
  std::optional<runtime::watch::Sender<bool>> old_shutdown;
  std::optional<runtime::JoinHandle<void>> old_task;
  {
    std::lock_guard lk(scheduler_mutex_);
    old_shutdown = std::exchange(scheduler_shutdown_, std::move(shutdown));
    old_task = std::exchange(scheduler_task_, std::move(task));
  }
  // Dropping the old sender wakes the old task, which finds the generation moved on, says so and
  // ends by itself.
  old_shutdown.reset();
  if (old_task) old_task->detach();
}

std::pair<std::optional<runtime::watch::Sender<bool>>, std::optional<runtime::JoinHandle<void>>>
PipeManager::detach_scheduler() {
  std::lock_guard lk(scheduler_mutex_);
  scheduler_generation->fetch_add(1);
  return {std::exchange(scheduler_shutdown_, std::nullopt), std::exchange(scheduler_task_, std::nullopt)};
}

void PipeManager::stop_scheduler() {
  auto [shutdown, task] = detach_scheduler();
  shutdown.reset();  // dropping the sender closes it
  if (task) task->abort();
}

boost::asio::awaitable<void> PipeManager::shutdown_scheduler(runtime::Duration limit) {
  auto [shutdown, task] = detach_scheduler();
  if (shutdown) shutdown->send(true);
  shutdown.reset();
  if (!task) co_return;
  // A pass in progress ends at its next wait; one that does not end in time is cut off.
  auto ended = co_await runtime::timeout(limit, task->join());
  if (!ended) {
    log::warn(kTarget, "pipe scheduler did not stop within {} ms; aborting it",
              std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    task->abort();
  }
}

boost::asio::awaitable<runtime::Instant> PipeManager::now() const {
  if (clock_) co_return clock_->now();
  auto ex = co_await boost::asio::this_coro::executor;
  co_return runtime::clock_for(ex).now();
}

boost::asio::awaitable<void> PipeManager::load_pipes() {
  auto table = co_await pipes->lock();
  table->clear();
  const fs::path dir = pipes_dir_;
  auto scan = [&dir] { return scan_for_load(dir); };
  auto found = co_await runtime::spawn_blocking(std::move(scan));
  for (auto& [name, entry] : found) table->insert_or_assign(std::move(name), std::move(entry));
  log::info(kTarget, "loaded {} pipes from {}", table->size(), dir.string());
}

boost::asio::awaitable<void> PipeManager::discover_new_pipes() {
  {
    auto started = co_await now();
    auto last = co_await discovery_clock_.lock();
    if (*last && started - **last < kDiscoveryThrottle) co_return;
  }
  {
    auto table = co_await pipes->lock();
    struct Scan {
      bool listed = false;
      std::set<std::string> seen;
      std::vector<std::pair<std::string, PipeEntry>> added;
    };
    const fs::path dir = pipes_dir_;
    PipeTable& current = *table;
    // Only names not yet in the table are read (the table is held, so it cannot change meanwhile).
    auto job = [&dir, &current]() {
      Scan scan;
      auto entries = list_folder(dir);
      if (!entries) {
        log::warn(kTarget, "could not read pipes dir {}: {}", dir.string(), entries.error());
        return scan;
      }
      scan.listed = true;
      const LocalOverrides overrides = read_local_overrides(dir);
      for (const auto& e : *entries) {
        if (!is_pipe_folder(e)) continue;
        std::string name = entry_name(e);
        scan.seen.insert(name);
        if (current.contains(name)) continue;  // a known pipe is not read again
        const fs::path file = e.path() / kPipeMd;
        auto raw = read_text_file(file);
        if (!raw) {
          log::debug(kTarget, "failed to read {}: {}", file.string(), raw.error());
          continue;
        }
        auto parsed = parse_pipe_md(*raw);
        if (!parsed) {
          log::debug(kTarget, "failed to parse {}: {}", file.string(), parsed.error().to_string());
          continue;
        }
        auto entry = make_entry(name, std::move(*raw), std::move(*parsed), overrides);
        log::info(kTarget, "discovered new pipe: {}", name);
        scan.added.emplace_back(std::move(name), std::move(*entry));
      }
      return scan;
    };
    Scan scan = co_await runtime::spawn_blocking(std::move(job));
    if (!scan.listed) co_return;
    for (auto& [name, entry] : scan.added) table->insert_or_assign(std::move(name), std::move(entry));
    auto running = co_await running_pids->lock();
    for (auto it = table->begin(); it != table->end();) {
      if (!scan.seen.contains(it->first) && !running->contains(it->first)) {
        log::info(kTarget, "pipe directory removed, unloading: {}", it->first);
        it = table->erase(it);
      } else {
        ++it;
      }
    }
  }
  auto finished = co_await now();
  auto last = co_await discovery_clock_.lock();
  *last = finished;
}

PipeStatus PipeManager::build_status(const std::string& name, const PipeEntry& entry, const RecentRunLogs& logs,
                                     const RunningPids& running, const CurrentExecutions& executions) const {
  PipeStatus s;
  s.config = entry.config;
  s.prompt_body = entry.prompt_body;
  s.raw_content = entry.raw_content;
  if (auto it = logs.find(name); it != logs.end() && !it->second.empty()) {
    const PipeRunLog& newest = it->second.back();
    s.last_run = newest.finished_at;
    s.last_success = newest.success;
    if (!newest.success) s.last_error = newest.stderr_text;
  }
  s.is_running = running.contains(name);
  if (auto it = executions.find(name); it != executions.end()) s.current_execution_id = it->second;
  s.source_slug = entry.config.source_slug;
  s.installed_version = entry.config.installed_version;
  if (entry.config.source_hash) {
    // The file as it is now, not as it was loaded: an edit since shows at once.
    auto raw = read_text_file(pipes_dir_ / name / kPipeMd);
    if (!raw) {
      s.locally_modified = false;
    } else if (*raw == entry.raw_content) {
      // The text the entry was parsed from (parsing is pure): its body is the entry's.
      s.locally_modified = pipe_content_hash(entry.prompt_body) != *entry.config.source_hash;
    } else if (auto parsed = parse_pipe_md(*raw)) {
      s.locally_modified = pipe_content_hash(parsed->body) != *entry.config.source_hash;
    } else {
      s.locally_modified = pipe_content_hash(*raw) != *entry.config.source_hash;
    }
  }
  return s;
}

boost::asio::awaitable<std::vector<PipeStatus>> PipeManager::list_pipes() {
  std::vector<PipeStatus> statuses;
  {
    auto table = co_await pipes->lock();
    auto logs = co_await recent_run_logs->lock();
    auto running = co_await running_pids->lock();
    auto executions = co_await current_executions->lock();
    auto build = [&] {
      std::vector<PipeStatus> out;
      out.reserve(table->size());
      for (const auto& [name, entry] : *table) out.push_back(build_status(name, entry, *logs, *running, *executions));
      return out;
    };
    statuses = co_await runtime::spawn_blocking(std::move(build));
  }
  if (store_) {
    auto states = co_await store_->list_scheduler_states();
    if (states) {
      for (auto& s : statuses) {
        if (auto it = states->find(s.config.name); it != states->end())
          s.consecutive_failures = clamp_failures(it->second.consecutive_failures);
      }
    }
  }
  co_return statuses;
}

boost::asio::awaitable<std::optional<PipeStatus>> PipeManager::get_pipe(std::string name) {
  if (!is_valid_pipe_name(name)) co_return std::nullopt;
  std::optional<PipeStatus> status;
  {
    auto table = co_await pipes->lock();
    auto logs = co_await recent_run_logs->lock();
    auto running = co_await running_pids->lock();
    auto executions = co_await current_executions->lock();
    auto it = table->find(name);
    if (it == table->end()) co_return std::nullopt;
    const PipeEntry& entry = it->second;
    auto build = [&] { return build_status(name, entry, *logs, *running, *executions); };
    status = co_await runtime::spawn_blocking(std::move(build));
  }
  if (store_) {
    auto state = co_await store_->get_scheduler_state(name);
    if (state && *state) status->consecutive_failures = clamp_failures((*state)->consecutive_failures);
  }
  co_return status;
}

boost::asio::awaitable<std::vector<PipeRunLog>> PipeManager::get_recent_runs(std::string name) {
  auto logs = co_await recent_run_logs->lock();
  auto it = logs->find(name);
  if (it == logs->end()) co_return std::vector<PipeRunLog>{};
  co_return std::vector<PipeRunLog>(it->second.begin(), it->second.end());
}

boost::asio::awaitable<PipeStoreResult<std::vector<PipeExecution>>> PipeManager::get_pipe_executions(
    std::string name, std::uint32_t limit) {
  if (!store_) co_return std::vector<PipeExecution>{};
  co_return co_await store_->list_executions(std::move(name), limit);
}

PipeRegistryError explain_missing_pipe(const fs::path& pipes_dir, std::string_view name) {
  if (auto bad = check_pipe_name(name, "explain_missing_pipe")) return std::move(*bad);
  auto missing = [](std::string message) {
    return PipeRegistryError::make(PipeRegistryErrorKind::not_found, "explain_missing_pipe", std::move(message));
  };
  const fs::path dir = pipes_dir / std::string(name);
  const fs::path file = dir / kPipeMd;
  std::error_code ec;
  if (!fs::exists(dir, ec) || ec) {
    return missing(fmt::format(
        "pipe '{}' not found \u2014 directory does not exist: {}\nhint: install it first with `vistrel pipe install "
        "<source>`",
        name, dir.string()));
  }
  if (!fs::exists(file, ec) || ec) {
    return missing(
        fmt::format("pipe '{}' not found \u2014 directory exists but pipe.md is missing: {}", name, file.string()));
  }
  auto raw = read_text_file(file);
  if (!raw) return missing(fmt::format("pipe '{}' not found \u2014 could not read pipe.md: {}", name, raw.error()));
  if (auto parsed = parse_pipe_md(*raw); !parsed) {
    return missing(fmt::format(
        "pipe '{}' not found \u2014 pipe.md has invalid frontmatter: {}\nhint: check the YAML between the --- "
        "delimiters in {}",
        name, parsed.error().to_string(), file.string()));
  }
  return missing(fmt::format(
      "pipe '{}' not found in registry but pipe.md looks valid \u2014 try restarting or listing pipes first", name));
}

}  // namespace vistrel::pipes
