#include "vistrel/pipes/run_pid.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>
#include <sys/types.h>
#include <unistd.h>

#include "vistrel/agents/executor.hpp"
#include "vistrel/agents/install.hpp"
#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/json_parse.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::pipes {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "vistrel_core::pipes";

std::string_view trim_space(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

fs::path pipe_dir(const fs::path& pipes_dir, std::string_view name) { return pipes_dir / std::string(name); }

std::optional<std::string> read_small(const fs::path& p) {
  auto r = core::read_whole_file(p);
  if (r.error) return std::nullopt;
  return std::move(r.bytes);
}

bool process_exists(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool leads_own_session(std::uint32_t pid) { return ::getsid(static_cast<pid_t>(pid)) == static_cast<pid_t>(pid); }

// argv of a process, from /proc/<pid>/cmdline.
std::vector<std::string> process_argv(std::uint32_t pid) {
  std::vector<std::string> out;
  auto text = read_small(fs::path("/proc") / std::to_string(pid) / "cmdline");
  if (!text) return out;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    out.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code ec1, ec2;
  const auto ca = fs::weakly_canonical(a, ec1);
  const auto cb = fs::weakly_canonical(b, ec2);
  return !ec1 && !ec2 && ca == cb;
}

bool runs_agent_program(std::uint32_t pid, const std::vector<fs::path>& programs) {
  const auto argv = process_argv(pid);
  for (std::size_t i = 0; i < argv.size() && i < 2; ++i) {
    for (const auto& p : programs) {
      if (!p.empty() && same_path(argv[i], p)) return true;
    }
  }
  return false;
}

std::string identity_json(const ProcessIdentity& id) {
  nlohmann::ordered_json j;
  j["pid"] = id.pid;
  j["boot_id"] = id.boot_id;
  j["start_time"] = id.start_time;
  j["executable"] = id.executable;
  return j.dump();
}

}  // namespace

std::optional<std::uint32_t> parse_run_pid(std::string_view text) {
  text = trim_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> read_run_pid(const fs::path& pipes_dir, std::string_view pipe_name) {
  auto text = read_small(pipe_dir(pipes_dir, pipe_name) / kRunPidFile);
  if (!text) return std::nullopt;
  return parse_run_pid(*text);
}

std::optional<ProcessIdentity> process_identity(std::uint32_t pid) {
  if (!process_exists(pid)) return std::nullopt;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  auto stat = read_small(proc / "stat");
  auto boot = read_small("/proc/sys/kernel/random/boot_id");
  if (!stat || !boot) return std::nullopt;
  // The command name may hold spaces and ")": the fields start after the last ")".
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // Field 3 (state) is the first after ")"; the start time is field 22.
  for (int field = 3; field < 22; ++field) {
    rest = trim_space(rest);
    const auto sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(sp);
  }
  rest = trim_space(rest);
  rest = rest.substr(0, rest.find(' '));
  std::uint64_t start = 0;
  if (auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), start); ec != std::errc()) {
    return std::nullopt;
  }
  std::error_code ec;
  const auto exe = fs::read_symlink(proc / "exe", ec);
  return ProcessIdentity{pid, std::string(trim_space(*boot)), start, ec ? std::string() : exe.string()};
}

std::optional<ProcessIdentity> read_run_identity(const fs::path& pipes_dir, std::string_view pipe_name) {
  auto text = read_small(pipe_dir(pipes_dir, pipe_name) / kRunIdentityFile);
  if (!text) return std::nullopt;
  auto doc = core::parse_json(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto& j = *doc;
  auto pid = j.find("pid");
  auto boot = j.find("boot_id");
  auto start = j.find("start_time");
  auto exe = j.find("executable");
  if (pid == j.end() || !pid->is_number_unsigned() || boot == j.end() || !boot->is_string() || start == j.end() ||
      !start->is_number_unsigned() || exe == j.end() || !exe->is_string()) {
    return std::nullopt;
  }
  const auto pid_value = pid->get<std::uint64_t>();
  if (pid_value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return ProcessIdentity{static_cast<std::uint32_t>(pid_value), boot->get<std::string>(), start->get<std::uint64_t>(),
                         exe->get<std::string>()};
}

void write_run_pid(const fs::path& pipes_dir, std::string_view pipe_name, std::uint32_t pid) {
  const auto dir = pipe_dir(pipes_dir, pipe_name);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  std::error_code ignored;
  if (pid == 0) {
    fs::remove(dir / kRunIdentityFile, ignored);
  } else if (auto id = process_identity(pid)) {
    // The identity goes first: a reader that sees the new pid also sees what pins it.
    (void)core::write_file_atomic(dir / kRunIdentityFile, identity_json(*id));
  } else {
    fs::remove(dir / kRunIdentityFile, ignored);
  }
  (void)core::write_file_atomic(dir / kRunPidFile, std::to_string(pid));
}

void remove_run_pid(const fs::path& pipes_dir, std::string_view pipe_name) {
  const auto dir = pipe_dir(pipes_dir, pipe_name);
  std::error_code ignored;
  fs::remove(dir / kRunPidFile, ignored);
  fs::remove(dir / kRunIdentityFile, ignored);
}

RunPidStatus inspect_run_pid(const fs::path& pipes_dir, std::string_view pipe_name) {
  RunPidStatus status;
  status.pid = read_run_pid(pipes_dir, pipe_name);
  if (!status.pid || *status.pid == 0) return status;
  const auto recorded = read_run_identity(pipes_dir, pipe_name);
  if (!recorded || recorded->pid != *status.pid) return status;
  const auto now = process_identity(*status.pid);
  status.live = now && *now == *recorded && leads_own_session(*status.pid);
  return status;
}

std::vector<fs::path> agent_programs() {
  const auto where = agents::PiLocation::from_environment();
  std::vector<fs::path> out;
  if (where.pi_path) out.push_back(*where.pi_path);
  if (!where.install_dir.empty()) out.push_back(where.entry());
  return out;
}

void cleanup_orphaned_runs(const fs::path& pipes_dir, const std::vector<fs::path>& programs) {
  std::error_code ec;
  fs::directory_iterator it(pipes_dir, ec);
  if (ec) return;
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (const auto& entry : it) {
    std::error_code type_ec;
    if (!entry.is_directory(type_ec)) continue;
    const std::string name = entry.path().filename().string();
    const auto status = inspect_run_pid(pipes_dir, name);
    if (!status.pid) continue;
    const auto pid = *status.pid;
    if (pid != 0 && pid != self && process_exists(pid)) {
      if (status.live && runs_agent_program(pid, programs)) {
        log::info(kTarget, "startup: killing orphaned pipe '{}' process {}", name, pid);
        agents::kill_process_group(pid);
      } else {
        log::info(kTarget, "startup: not signalling pid {} for pipe '{}' (not an agent this engine started)", pid,
                  name);
      }
    }
    remove_run_pid(pipes_dir, name);
  }
}

std::optional<std::uint32_t> stop_agent_run(const agents::AgentExecutor& executor, const agents::PidCell& cell) {
  if (!cell) return std::nullopt;
  const auto pid = cell->load();
  if (pid == 0) return std::nullopt;
  executor.kill(pid);
  return pid;
}

void cleanup_orphaned_runs(const fs::path& pipes_dir) { cleanup_orphaned_runs(pipes_dir, agent_programs()); }

}  // namespace vistrel::pipes
