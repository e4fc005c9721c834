#include "vistrel/engine/record/banner.hpp"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <unistd.h>

#include "vistrel/engine/entry.hpp"

namespace vistrel::engine::record {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string pad(std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string row(std::string_view label, std::string_view value_cell) {
  return fmt::format("│ {} │ {} │\n", pad(label, 22), value_cell);
}
std::string plain_row(std::string_view label, std::string_view value) { return row(label, pad(value, 34)); }
std::string fitted_row(std::string_view label, std::string_view value) { return row(label, fit_banner_value(value)); }

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

const char* yes_no(bool b) { return b ? "true" : "false"; }

std::string paint(bool colour, std::string_view codes, std::string_view text) {
  if (!colour) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", codes, text);
}

constexpr std::string_view kArt =
    "        _     _            _ \n"
    " __   _(_)___| |_ _ __ ___| |\n"
    " \\ \\ / / / __| __| '__/ _ \\ |\n"
    "  \\ V /| \\__ \\ |_| | |  __/ |\n"
    "   \\_/ |_|___/\\__|_|  \\___|_|\n";

template <class T, class F>
std::string section(std::string_view header, const std::vector<T>& items, F&& show) {
  std::string out = "├" + repeat("─", 24) + "┼" + repeat("─", 36) + "┤\n";
  out += fmt::format("│ {} │ {} │\n", pad(header, 22), pad("", 34));
  for (std::size_t i = 0; i < items.size() && i < 5; ++i) out += fitted_row("", show(items[i]));
  if (items.size() > 5) out += fitted_row("", fmt::format("... and {} more", items.size() - 5));
  return out;
}

}  // namespace

bool stdout_wants_colour() {
  if (std::getenv("NO_COLOR")) return false;
  const char* term = std::getenv("TERM");
  if (term && std::strcmp(term, "dumb") == 0) return false;
  return ::isatty(STDOUT_FILENO) != 0;
}

std::string startup_banner(const BannerInfo& b, bool colour) {
  std::string out = "\n\n";
  out += paint(colour, "1;38;2;147;112;219", kArt);
  out += "\n";
  out += "\n" + paint(colour, "3;93", "power AI by everything you've seen, said or heard") + "\n";
  out += paint(colour, "92", "open source | runs locally | developer friendly") + "\n\n\n";

  out += "┌" + repeat("─", 24) + "┬" + repeat("─", 36) + "┐\n";
  out += "│ setting                │ value                              │\n";
  out += "├" + repeat("─", 24) + "┼" + repeat("─", 36) + "┤\n";
  out += plain_row("audio chunk duration", fmt::format("{} seconds", b.audio_chunk_duration));
  out += plain_row("port", fmt::to_string(b.port));
  out += plain_row("audio disabled", yes_no(b.audio_disabled));
  out += plain_row("vision disabled", yes_no(b.vision_disabled));
  out += plain_row("pause on DRM content", yes_no(b.pause_on_drm_content));
  out += plain_row("audio engine", b.engine_name);
  out += plain_row("vad engine", "Silero");
  out += plain_row("data directory", b.data_dir);
  out += plain_row("debug mode", yes_no(b.debug));
  out += plain_row("telemetry", yes_no(b.telemetry));
  out += plain_row("use pii removal", yes_no(b.use_pii_removal));
  out += plain_row("use all monitors", yes_no(b.use_all_monitors));
  out += fitted_row("ignored windows", debug_list(b.ignored_windows));
  out += fitted_row("included windows", debug_list(b.included_windows));
  out += plain_row("cloud sync", b.cloud_sync ? "enabled" : "disabled");
  if (b.cloud_sync) out += plain_row("sync interval", fmt::format("{} seconds", b.sync_interval_secs));
  out += plain_row("auto-destruct pid", fmt::to_string(b.auto_destruct_pid.value_or(0)));
  out += plain_row("deepgram key", b.deepgram_key ? "set (masked)" : "not set");
  out += plain_row("api auth", b.api_auth ? "enabled" : "disabled");
  out += plain_row("encrypt secrets", b.encrypt_secrets ? "enabled (--encrypt-secrets)" : "disabled");
  out += plain_row("retention days", b.retention_days ? fmt::to_string(b.retention_days) : "forever");
  out += plain_row("retention mode", b.retention_days == 0     ? "n/a"
                                     : b.retention_full_delete ? "all (full delete)"
                                                               : "media-only (keep transcripts)");

  const std::vector<std::string> all_languages{"all languages"};
  if (b.language_names.empty()) {
    out += section("languages", all_languages, [](const std::string& s) { return s; });
  } else {
    out += section("languages", b.language_names, [](const std::string& s) { return "id: " + s; });
  }
  if (b.vision_disabled) {
    out += section("monitors", std::vector<std::string>{"vision disabled"}, [](const std::string& s) { return s; });
  } else if (b.monitor_ids.empty()) {
    out +=
        section("monitors", std::vector<std::string>{"no monitors available"}, [](const std::string& s) { return s; });
  } else {
    out += section("monitors", b.monitor_ids, [](std::uint32_t id) { return fmt::format("id: {}", id); });
  }
  const std::vector<std::string> audio_placeholder{b.audio_disabled ? "disabled" : "no devices available"};
  out += section("audio devices", b.audio_disabled || b.audio_devices.empty() ? audio_placeholder : b.audio_devices,
                 [](const std::string& s) { return s; });
  out += "└" + repeat("─", 24) + "┴" + repeat("─", 36) + "┘\n";

  if (b.engine_name == "Deepgram") {
    out +=
        paint(colour, "93", "warning: you are using cloud now. make sure to understand the data privacy risks.") + "\n";
  } else {
    out += paint(colour, "92", "you are using local processing. all your data stays on your computer.\n") + "\n";
  }
  if (b.telemetry) {
    out += paint(colour, "93",
                 "warning: telemetry is enabled. only error-level data will be sent.\nto disable, use the "
                 "--disable-telemetry flag.") +
           "\n";
  } else {
    out += paint(colour, "92", "telemetry is disabled. no data will be sent to external services.") + "\n";
  }
  out += "\n" + paint(colour, "3;94", "check latest changes here: " + b.release_notes_url) + "\n";
  return out;
}

}  // namespace vistrel::engine::record
