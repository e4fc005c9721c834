#include <charconv>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "vistrel/core/process.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/core/window_pattern.hpp"
#include "vistrel/engine/resource_monitor/platform/host_facts.hpp"
#include "vistrel/settings/platform/hardware_probe.hpp"
#include "vistrel/settings/platform/os_version_probe.hpp"

namespace vistrel::engine::resource_monitor::platform {

namespace {

// Small /proc files are read with one open and read; a vanished process gives nullopt.
std::optional<std::string> read_small_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

template <class T>
bool parse_number(std::string_view& rest, T& out) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
  if (ec != std::errc()) return false;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  return true;
}

bool skip_field(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.empty()) return false;
  const auto sp = rest.find(' ');
  rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp);
  return true;
}

// The fields of one `lspci -mm` row: quoted texts and bare words (the slot, -r and -p options).
std::vector<std::string_view> lspci_fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    if (line[i] == '"') {
      const auto close = line.find('"', i + 1);
      if (close == std::string_view::npos) {
        out.push_back(line.substr(i + 1));
        break;
      }
      out.push_back(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      auto end = line.find_first_of(" \t", i);
      if (end == std::string_view::npos) end = line.size();
      out.push_back(line.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

std::string cut_on_boundary(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

class ProcHostFacts final : public HostFacts {
 public:
  explicit ProcHostFacts(ProcHostOptions o) : o_(std::move(o)) {
    page_size_ = o_.fixed.page_size.value_or(::sysconf(_SC_PAGESIZE));
    ticks_ = o_.fixed.clock_ticks_per_second.value_or(::sysconf(_SC_CLK_TCK));
  }

  std::int64_t self_pid() const override { return o_.fixed.self_pid.value_or(::getpid()); }

  std::vector<ProcessRow> process_table() const override {
    std::vector<ProcessRow> rows;
    DIR* dir = ::opendir(o_.proc_root.c_str());
    if (!dir) return rows;
    const std::string root = o_.proc_root.string();
    std::string path;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name(e->d_name);
      if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
      path.assign(root).append("/").append(name).append("/stat");
      auto stat_text = read_small_file(path.c_str());
      if (!stat_text) continue;
      auto stat = parse_proc_stat(*stat_text);
      if (!stat) continue;
      path.assign(root).append("/").append(name).append("/statm");
      auto statm_text = read_small_file(path.c_str());
      if (!statm_text) continue;
      auto statm = parse_proc_statm(*statm_text);
      if (!statm) continue;
      const auto page = static_cast<std::uint64_t>(page_size_ > 0 ? page_size_ : 4096);
      rows.push_back(
          ProcessRow{stat->pid, stat->parent, stat->utime + stat->stime, statm->second * page, statm->first * page});
    }
    ::closedir(dir);
    return rows;
  }

  std::uint64_t memory_total_bytes() const override {
    return settings::platform::LinuxHardwareProbe(o_.proc_root).memory_bytes();
  }
  std::uint32_t logical_cpus() const override {
    if (o_.fixed.logical_cpus) return *o_.fixed.logical_cpus;
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::uint32_t>(n) : 1u;
  }
  long clock_ticks_per_second() const override { return ticks_ > 0 ? ticks_ : 100; }

  std::string cpu_brand() const override {
    if (o_.fixed.cpu_brand) return *o_.fixed.cpu_brand;
    const std::string path = (o_.proc_root / "cpuinfo").string();
    const auto text = read_small_file(path.c_str());
    if (!text) return {};
    std::string_view rest(*text);
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.starts_with("model name")) continue;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      return std::string(core::trim_unicode_whitespace(line.substr(colon + 1)));
    }
    return {};
  }
  std::string cpu_arch() const override {
    if (o_.fixed.cpu_arch) return *o_.fixed.cpu_arch;
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    utsname u{};
    return ::uname(&u) == 0 ? std::string(u.machine) : std::string();
#endif
  }
  std::vector<std::string> gpu_names() const override {
    if (o_.fixed.gpu_names) return *o_.fixed.gpu_names;
    return read_gpu_names(o_.lspci_program);
  }
  std::string os_name() const override {
    if (o_.fixed.os_name) return *o_.fixed.os_name;
    utsname u{};
    return ::uname(&u) == 0 ? std::string(u.sysname) : std::string("Linux");
  }
  std::string kernel_version() const override {
    if (o_.fixed.kernel_version) return *o_.fixed.kernel_version;
    utsname u{};
    return ::uname(&u) == 0 ? std::string(u.release) : std::string();
  }
  std::string os_version() const override {
    if (!o_.os_version) return {};
    return std::string(core::trim_unicode_whitespace(o_.os_version->sw_vers_output().value_or("")));
  }

 private:
  ProcHostOptions o_;
  long page_size_ = 4096;
  long ticks_ = 100;
};

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat s;
  std::string_view head = text.substr(0, open);
  if (!parse_number(head, s.pid)) return std::nullopt;
  s.name = std::string(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  // state, then ppid (field 4); utime and stime are fields 14 and 15.
  if (!skip_field(rest) || !parse_number(rest, s.parent)) return std::nullopt;
  for (int field = 5; field < 14; ++field)
    if (!skip_field(rest)) return std::nullopt;
  if (!parse_number(rest, s.utime) || !parse_number(rest, s.stime)) return std::nullopt;
  return s;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_proc_statm(std::string_view text) {
  std::uint64_t size = 0, resident = 0;
  if (!parse_number(text, size) || !parse_number(text, resident)) return std::nullopt;
  return std::pair{size, resident};
}

std::vector<std::string> parse_lspci_gpus(std::string_view output) {
  std::vector<std::string> names;
  while (!output.empty() && names.size() < 8) {
    const auto nl = output.find('\n');
    const std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    const auto f = lspci_fields(line);
    if (f.size() < 4) continue;
    const std::string_view cls = core::trim_unicode_whitespace(f[1]);
    if (cls != "VGA compatible controller" && cls != "3D controller" && cls != "Display controller") continue;
    const std::string_view vendor = core::trim_unicode_whitespace(f[2]);
    const std::string_view device = core::trim_unicode_whitespace(f[3]);
    std::string name(vendor);
    if (!vendor.empty() && !device.empty()) name += ' ';
    name += device;
    if (name.empty()) continue;
    names.push_back(cut_on_boundary(std::move(name), 200));
  }
  return names;
}

std::vector<std::string> read_gpu_names(const std::string& program, std::chrono::milliseconds limit) {
  using namespace std::chrono;
  auto child = core::spawn(core::Command(program)
                               .arg("-mm")
                               .stdin_to(core::Stdio::null())
                               .stdout_to(core::Stdio::pipe())
                               .stderr_to(core::Stdio::null()));
  if (!child) return {};
  core::UniqueFd out = child->take_stdout();
  std::string text;
  bool open = out.get() >= 0;
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    // Reads what has come while waiting 50 ms, so a full pipe never stalls the child.
    if (open) {
      pollfd p{out.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buf[4096];
        const ssize_t n = ::read(out.get(), buf, sizeof buf);
        if (n > 0)
          text.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
          open = false;
      }
    } else {
      std::this_thread::sleep_for(milliseconds(50));
    }
    auto status = child->try_wait();
    if (!status) return {};
    if (*status) {
      if (!(*status)->success()) return {};
      break;
    }
    if (steady_clock::now() >= deadline) {
      (void)child->kill();
      (void)child->wait();
      return {};
    }
  }
  // The rest of the output after the exit.
  while (open) {
    char buf[4096];
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n > 0)
      text.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      open = false;
  }
  if (!core::is_valid_utf8(text)) return {};
  return parse_lspci_gpus(text);
}

std::shared_ptr<HostFacts> proc_host_facts(ProcHostOptions options) {
  return std::make_shared<ProcHostFacts>(std::move(options));
}

}  // namespace vistrel::engine::resource_monitor::platform
