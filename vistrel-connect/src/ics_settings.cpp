#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "vistrel/connect/ics_calendar/settings.hpp"
#include "vistrel/secrets/keychain.hpp"
#include "vistrel/secrets/store_file.hpp"
#include "vistrel/vault/crypto.hpp"

namespace vistrel::connect {

namespace {

using core::JsonError;
using core::JsonReader;

constexpr std::array<core::JsonFieldSpec, 3> kEntryFields{{{"name"}, {"url"}, {"enabled"}}};
constexpr core::JsonRecordSpec kEntrySpec{"IcsCalendarEntry", kEntryFields};
constexpr std::array<core::JsonFieldSpec, 1> kSettingsFields{{{"entries"}}};
constexpr core::JsonRecordSpec kSettingsSpec{"IcsCalendarSettings", kSettingsFields};

std::expected<IcsCalendarEntry, JsonError> read_entry(JsonReader& reader) {
  IcsCalendarEntry entry;
  auto r = core::read_json_record(reader, kEntrySpec,
                                  [&](JsonReader& rd, std::size_t field) -> std::expected<void, JsonError> {
                                    switch (field) {
                                      case 0: {
                                        auto v = rd.read_string();
                                        if (!v) return std::unexpected(v.error());
                                        entry.name = std::move(*v);
                                        return {};
                                      }
                                      case 1: {
                                        auto v = rd.read_string();
                                        if (!v) return std::unexpected(v.error());
                                        entry.url = std::move(*v);
                                        return {};
                                      }
                                      default: {
                                        auto v = rd.read_bool();
                                        if (!v) return std::unexpected(v.error());
                                        entry.enabled = *v;
                                        return {};
                                      }
                                    }
                                  });
  if (!r) return std::unexpected(r.error());
  return entry;
}

// The whole file through read(2), so that a folder or an I/O error is an error, not an empty text.
std::expected<void, std::error_code> read_whole_file(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::error_code(err, std::system_category()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

bool is_ascii_blank(std::string_view s) { return s.find_first_not_of(" \t\n\f\r") == std::string_view::npos; }

}  // namespace

std::expected<std::vector<IcsCalendarEntry>, JsonError> read_ics_calendar_entries(JsonReader& reader) {
  auto kind = reader.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != core::JsonValueKind::array) {
    auto found = reader.describe_next();
    if (!found) return std::unexpected(found.error());
    return std::unexpected(reader.invalid_type(*found, "a sequence"));
  }
  std::vector<IcsCalendarEntry> out;
  auto r = core::for_each_json_element(reader, [&](JsonReader& rd, std::size_t) -> std::expected<void, JsonError> {
    auto e = read_entry(rd);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<IcsCalendarSettings, JsonError> read_ics_calendar_settings(JsonReader& reader) {
  auto null = reader.read_if_null();
  if (!null) return std::unexpected(null.error());
  IcsCalendarSettings settings;
  if (*null) return settings;
  auto r =
      core::read_json_record(reader, kSettingsSpec, [&](JsonReader& rd, std::size_t) -> std::expected<void, JsonError> {
        auto entries = read_ics_calendar_entries(rd);
        if (!entries) return std::unexpected(entries.error());
        settings.entries = std::move(*entries);
        return {};
      });
  if (!r) return std::unexpected(r.error());
  return settings;
}

std::expected<IcsCalendarSettings, std::string> load_ics_calendar_settings(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "store.bin";
  const std::string shown = path.string();
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(path, ec)) return IcsCalendarSettings{};

  std::string bytes;
  if (auto read = read_whole_file(path, bytes); !read) {
    return std::unexpected(fmt::format("failed to read {}: {}", shown, read.error().message()));
  }
  if (bytes.empty()) return IcsCalendarSettings{};

  std::string document;
  if (bytes.size() >= secrets::kStoreMagic.size() && std::string_view(bytes).starts_with(secrets::kStoreMagic)) {
    // Only ever a lookup: this path never creates or stores a key.
    auto key = secrets::keychain_get_key();
    switch (key.kind) {
      case secrets::KeyLookupKind::Found:
        break;
      case secrets::KeyLookupKind::NotFound:
        return std::unexpected(std::string(
            "store.bin is encrypted, but the vistrel keychain key was not found. Open the app once or disable store "
            "encryption, then try again."));
      case secrets::KeyLookupKind::Denied:
        return std::unexpected(std::string(
            "store.bin is encrypted, but keychain access was denied. Grant vistrel keychain access or disable store "
            "encryption in the app, then try again."));
      case secrets::KeyLookupKind::Unavailable:
        return std::unexpected(std::string(
            "store.bin is encrypted, but this system keychain is unavailable. Disable store encryption in the app, "
            "then try again."));
    }
    const auto sealed = vault::as_bytes(std::string_view(bytes).substr(secrets::kStoreMagic.size()));
    auto plain = vault::open_sealed(sealed, *key.key);
    if (!plain) return std::unexpected(fmt::format("failed to decrypt {}: {}", shown, plain.error().message));
    if (plain->empty()) return IcsCalendarSettings{};
    document.assign(vault::as_text(*plain));
  } else {
    document = std::move(bytes);
  }
  if (is_ascii_blank(document)) return IcsCalendarSettings{};

  // One pass over the document keeps the settings member as text, so that its errors are told
  // apart from the document's and still point into it.
  JsonReader reader(document);
  std::optional<core::JsonRawValue> member;
  auto walk = [&]() -> std::expected<bool, JsonError> {
    auto kind = reader.peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != core::JsonValueKind::object) {
      if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(skipped.error());
      if (auto done = reader.finish(); !done) return std::unexpected(done.error());
      return false;
    }
    std::set<std::string, std::less<>> seen;
    auto r =
        core::for_each_json_member(reader, [&](JsonReader& rd, std::string_view key) -> std::expected<void, JsonError> {
          if (!seen.insert(std::string(key)).second)
            return std::unexpected(rd.data_error(fmt::format("duplicate key `{}`", key)));
          if (key == "ics_calendars") {
            auto raw = rd.read_raw_value();
            if (!raw) return std::unexpected(raw.error());
            member = std::move(*raw);
            return {};
          }
          return rd.skip_value();
        });
    if (!r) return std::unexpected(r.error());
    if (auto done = reader.finish(); !done) return std::unexpected(done.error());
    return true;
  };
  auto is_object = walk();
  if (!is_object) return std::unexpected(fmt::format("failed to parse {}: {}", shown, is_object.error().to_string()));
  if (!*is_object) return std::unexpected(fmt::format("{} exists but is not a JSON object", shown));
  if (!member) return IcsCalendarSettings{};
  JsonReader settings_reader(*member);
  auto settings = read_ics_calendar_settings(settings_reader);
  if (!settings) return std::unexpected(fmt::format("invalid ICS settings: {}", settings.error().to_string()));
  return std::move(*settings);
}

}  // namespace vistrel::connect
