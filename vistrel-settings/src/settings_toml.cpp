// config.toml: checked for UTF-8, parsed with toml++, then read field by field through the
// descriptor table. toml++ throws; nothing leaves this file but values.
#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include "vistrel/core/utf8.hpp"
#include "vistrel/settings/recording_settings.hpp"

#include "value_read.hpp"

namespace vistrel::settings {
namespace {

using detail::Fault;
using detail::SourcePos;
using detail::ValueRef;
using detail::ValueType;

std::optional<SourcePos> pos_of(const toml::node& n) {
  const auto& b = n.source().begin;
  if (b.line == 0) return std::nullopt;
  return SourcePos{b.line, b.column};
}

class TomlValue final : public ValueRef {
 public:
  explicit TomlValue(const toml::node& n) : n_(n) {}

  ValueType type() const override {
    switch (n_.type()) {
      case toml::node_type::boolean:
        return ValueType::boolean;
      case toml::node_type::integer:
        return ValueType::integer;
      case toml::node_type::floating_point:
        return ValueType::floating;
      case toml::node_type::string:
        return ValueType::string;
      case toml::node_type::array:
        return ValueType::sequence;
      case toml::node_type::table:
        return ValueType::map;
      default:
        return ValueType::other;
    }
  }
  bool boolean() const override { return n_.as_boolean()->get(); }
  bool negative() const override { return n_.as_integer()->get() < 0; }
  std::uint64_t magnitude() const override {
    const std::int64_t v = n_.as_integer()->get();
    return v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  }
  double floating() const override { return n_.as_floating_point()->get(); }
  const std::string& string() const override { return n_.as_string()->get(); }
  std::size_t size() const override { return n_.as_array()->size(); }
  void for_each_element(const std::function<bool(const ValueRef&)>& fn) const override {
    for (const auto& e : *n_.as_array()) {
      if (!fn(TomlValue(e))) return;
    }
  }
  void for_each_member(const std::function<bool(std::string_view, const ValueRef&)>& fn) const override {
    for (const auto& [key, node] : in_file_order(*n_.as_table())) {
      if (!fn(key, TomlValue(*node))) return;
    }
  }
  std::optional<SourcePos> position() const override { return pos_of(n_); }
  bool records_as_sequences() const override { return false; }

  // toml++ keeps keys sorted; the file's own order decides which fault is reported first.
  static std::vector<std::pair<std::string_view, const toml::node*>> in_file_order(const toml::table& t) {
    std::vector<std::pair<std::string_view, const toml::node*>> out;
    out.reserve(t.size());
    for (const auto& [key, node] : t) out.emplace_back(key.str(), &node);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      const auto& pa = a.second->source().begin;
      const auto& pb = b.second->source().begin;
      return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    return out;
  }

 private:
  const toml::node& n_;
};

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::error_code(err, std::generic_category()).message(), err);
}

// The whole file, or the reason it cannot be read.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string parse_fault_text(const Fault& fault) {
  if (fault.at)
    return fmt::format("TOML parse error at line {}, column {}: {}", fault.at->line, fault.at->column, fault.message);
  return fmt::format("TOML parse error: {}", fault.message);
}

}  // namespace

std::expected<RecordingSettings, SettingsError> RecordingSettings::load_toml(const std::filesystem::path& path) {
  const std::string shown = path.string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return defaults();

  auto text = read_file(path);
  if (!text) {
    return std::unexpected(
        SettingsError{SettingsErrorKind::read, shown, fmt::format("failed to read {}: {}", shown, text.error())});
  }
  if (!core::is_valid_utf8(*text)) {
    return std::unexpected(SettingsError{SettingsErrorKind::read, shown,
                                         fmt::format("failed to read {}: stream did not contain valid UTF-8", shown)});
  }

  auto parse_error = [&](const Fault& fault) {
    return std::unexpected(SettingsError{SettingsErrorKind::parse, shown,
                                         fmt::format("failed to parse {}: {}", shown, parse_fault_text(fault))});
  };

  toml::table doc;
  try {
    doc = toml::parse(*text, shown);
  } catch (const toml::parse_error& e) {
    return parse_error(Fault{std::string(e.description()), SourcePos{e.source().begin.line, e.source().begin.column}});
  }

  RecordingSettings out = defaults();
  for (const auto& [key, node] : TomlValue::in_file_order(doc)) {
    const FieldDescriptor* field = find_recording_settings_field(key);
    if (field == nullptr) continue;  // unknown keys and tables are skipped
    if (auto fault = detail::read_field(*field, out, TomlValue(*node))) return parse_error(*fault);
  }
  return out;
}

}  // namespace vistrel::settings
