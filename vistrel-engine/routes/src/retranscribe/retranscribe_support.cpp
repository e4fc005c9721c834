#include "retranscribe_support.hpp"

#include <cctype>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "vistrel/core/utf8.hpp"
#include "vistrel/db/text.hpp"

namespace vistrel::engine::routes::retranscribe {

namespace {

// "%Y-%m-%d %H:%M:%S" with an optional fraction, nothing else.
std::optional<db::UtcTime> parse_plain(std::string_view s, bool fraction_allowed) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  int consumed = 0;
  const std::string text(s);
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &se, &consumed) != 6)
    return std::nullopt;
  if (consumed != 19) return std::nullopt;
  std::chrono::nanoseconds frac{0};
  std::string_view rest = s.substr(19);
  if (!rest.empty()) {
    if (!fraction_allowed || rest[0] != '.' || rest.size() < 2) return std::nullopt;
    std::int64_t ns = 0;
    int digits = 0;
    for (char c : rest.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      if (digits < 9) {
        ns = ns * 10 + (c - '0');
        ++digits;
      }
    }
    while (digits < 9) {
      ns *= 10;
      ++digits;
    }
    frac = std::chrono::nanoseconds(ns);
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  return db::UtcTime(std::chrono::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(se) + frac;
}

bool is_time_suffix(std::string_view s) {
  // "_" dddd "-" dd "-" dd "_" dd "-" dd "-" dd
  static constexpr std::string_view kShape = "_dddd-dd-dd_dd-dd-dd";
  if (s.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != kShape[i]) return false;
  }
  return true;
}

void erase_all(std::string& text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

}  // namespace

std::expected<db::UtcTime, std::string> parse_meeting_timestamp(std::string_view text) {
  if (auto p = db::parse_rfc3339(text)) return p->instant;
  if (text.size() > 4 && text.ends_with(" UTC")) {
    if (auto t = parse_plain(text.substr(0, text.size() - 4), true)) return *t;
  }
  if (auto t = parse_plain(text, true)) return *t;
  return std::unexpected(fmt::format("invalid meeting timestamp: {}", text));
}

MeetingDeviceKey meeting_chunk_device_key(const db::AudioWithTranscriptionRow& row) {
  std::string stem = std::filesystem::path(row.file_path).stem().string();
  if (stem.empty() || !core::is_valid_utf8(stem)) stem = "unknown";
  std::string label;
  if (stem.size() >= 20 && is_time_suffix(std::string_view(stem).substr(stem.size() - 20))) {
    label = stem.substr(0, stem.size() - 20);
  } else {
    label = stem.substr(0, stem.find("_2"));
  }
  MeetingDeviceKey key;
  key.is_input = label.find("(input)") != std::string::npos;
  erase_all(label, " (input)");
  erase_all(label, " (output)");
  key.name = std::string(db::trim_white_space(label));
  if (key.name.empty()) key.name = "unknown";
  if (row.device && !db::trim_white_space(*row.device).empty())
    key.name = std::string(db::trim_white_space(*row.device));
  if (row.is_input_device) key.is_input = *row.is_input_device;
  return key;
}

std::uint64_t meeting_batch_seconds(core::AudioTranscriptionEngine engine) {
  using E = core::AudioTranscriptionEngine;
  switch (engine) {
    case E::Parakeet:
    case E::ParakeetMlx:
      return 30;
    case E::OpenAICompatible:
      return 3000;
    case E::Deepgram:
      return 5000;
    default:
      return 600;
  }
}

std::vector<std::vector<std::size_t>> group_meeting_chunks_into_batches(
    std::span<const db::AudioWithTranscriptionRow> rows, std::uint64_t budget) {
  std::vector<std::vector<std::size_t>> out;
  auto time_of = [](const db::AudioWithTranscriptionRow& r) {
    if (r.timestamp) {
      if (auto t = db::parse_utc_datetime_text(*r.timestamp)) return *t;
    }
    return db::UtcTime{};
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!out.empty()) {
      auto& last = out.back();
      const auto gap =
          std::chrono::duration_cast<std::chrono::seconds>(time_of(rows[i]) - time_of(rows[last.back()])).count();
      if (meeting_chunk_device_key(rows[last.front()]) == meeting_chunk_device_key(rows[i]) &&
          static_cast<std::uint64_t>(last.size()) * 30 < budget && (gap < 0 ? -gap : gap) < 61) {
        last.push_back(i);
        continue;
      }
    }
    out.push_back({i});
  }
  return out;
}

std::string rfc3339_plus_zero(db::UtcTime t) { return db::format_db_timestamp(t); }

}  // namespace vistrel::engine::routes::retranscribe
