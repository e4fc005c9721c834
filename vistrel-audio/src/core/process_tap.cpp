#include "vistrel/audio/core/process_tap.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vistrel::audio::process_tap {

std::optional<OsVersion> parse_os_version(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  std::vector<unsigned> nums;
  while (true) {
    const auto dot = text.find('.');
    const auto piece = text.substr(0, dot);
    unsigned v = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec == std::errc() && p == piece.data() + piece.size() && !piece.empty()) nums.push_back(v);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (nums.size() < 2) return std::nullopt;
  return OsVersion{nums[0], nums[1], nums.size() > 2 ? nums[2] : 0};
}

bool version_has_process_tap(const std::optional<OsVersion>& v) {
  return v && (v->major >= 15 || (v->major == 14 && v->minor >= 4));
}

std::filesystem::path exclusions_path() {
  if (const char* p = std::getenv("VISTREL_AUDIO_EXCLUSIONS_PATH"); p && *p) return p;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "") / ".vistrel" / "audio-exclusions.json";
}

std::vector<std::string> parse_excluded_bundle_ids(std::string_view json_text) {
  std::vector<std::string> out;
  auto j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  auto apps = j.find("excluded_apps");
  if (apps == j.end() || !apps->is_array()) return out;
  for (const auto& a : *apps) {
    if (!a.is_object()) continue;
    auto id = a.find("bundle_id");
    if (id != a.end() && id->is_string()) out.push_back(id->get<std::string>());
  }
  return out;
}

TickDecision supervisor_tick(SupervisorState& st, const TickInput& in) {
  using namespace std::chrono;
  TickDecision d;
  const auto spaced = [&] { return !st.last_rebuild || in.now - *st.last_rebuild >= kRebuildSpacing; };
  if (in.callbacks > 0 && in.peak > kSilencePeak) {
    st.silence_start.reset();
  } else if (in.callbacks > 0 || st.silence_start) {
    if (in.callbacks > 0 && !st.silence_start) st.silence_start = in.now;
    d.silence = in.now - *st.silence_start >= kSilenceLimit && spaced();
  }
  if (!in.output_uid) return {};  // the default output could not be read: skip this tick
  d.output_switch = *in.output_uid != st.output_uid;
  const bool objects_changed = in.exclusions.process_objects != st.exclusions.process_objects;
  const bool file_changed = in.exclusions.file_mtime && in.exclusions.file_mtime != st.exclusions.file_mtime;
  d.drift = (objects_changed || file_changed) && spaced();
  d.rebuild = d.output_switch || d.silence || d.drift;
  if (!d.rebuild) return d;
  if (d.silence && !d.output_switch) {
    d.log_line = fmt::format(
        "Process Tap delivered only silence for {}s on '{}' (callbacks firing, peak_amp < {:.3}). This often means "
        "the user's per-app audio routing (Zoom/Meet → AirPods) bypasses the system default output the aggregate is "
        "anchored to. Rebuilding capture.",
        kSilenceLimit.count(), st.output_uid, kSilencePeak);
  } else if (d.output_switch) {
    d.log_line = fmt::format("Default output changed ({} → {}), respawning Process Tap", st.output_uid, *in.output_uid);
  } else {
    const char* reason = file_changed && objects_changed ? "exclusions file and resolved set both changed"
                         : file_changed                  ? "exclusions file changed (same resolved set)"
                                                         : "excluded app launched/quit";
    d.log_line = fmt::format(
        "Audio exclusion drift detected ({}): {} bundle ID(s) -> {} AudioObjectID(s). Rebuilding "
        "Process Tap.",
        reason, in.exclusions.bundle_ids.size(), in.exclusions.process_objects.size());
  }
  return d;
}

void rebuilt(SupervisorState& st, const TickInput& in, bool ok) {
  if (ok) st.silence_start.reset();
  if (in.output_uid) st.output_uid = *in.output_uid;
  st.exclusions = in.exclusions;
  st.last_rebuild = in.now;
}

}  // namespace vistrel::audio::process_tap
