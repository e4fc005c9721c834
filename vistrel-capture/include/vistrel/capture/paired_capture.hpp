#pragma once
// Paired capture: one accepted screenshot and the accessibility snapshot of the same moment
// become one stored frame (snapshot JPEG, text choice, OCR when the tree is thin, password
// pass, frame write through the write queue, detached elements write).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "vistrel/a11y/tree/types.hpp"
#include "vistrel/core/language.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/sck_capture/pixel_buffer.hpp"
#include "vistrel/screen/snapshot_writer.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::capture {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using sck_capture::RgbaFrame;

enum class TextSource { Accessibility, Ocr, Hybrid };
std::string_view text_source_label(TextSource s);  // "accessibility", "ocr", "hybrid"

// The capture-time password pass (remove_passwords); wired by the start-up.
using PasswordPass = std::function<std::string(std::string_view)>;

struct CaptureError {
  enum class Kind { Snapshot, Database, Configuration, Screenshot, Walk, Task };
  Kind kind = Kind::Database;
  std::string message;
  std::string context;
  static CaptureError make(Kind k, std::string m) {
    CaptureError e;
    e.kind = k;
    e.message = std::move(m);
    return e;
  }
  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};
std::string_view kind_name(CaptureError::Kind kind);
static_assert(runtime::ComponentError<CaptureError>);

struct PairedCaptureContext {
  std::shared_ptr<db::DatabaseManager> db;
  std::vector<core::Language> ocr_languages;
  screen::SnapshotSettings snapshot_settings;
  std::shared_ptr<const RgbaFrame> image;
  std::string device_name;
  std::string capture_trigger;  // the trigger label
  std::optional<std::string> app_name;
  std::optional<std::string> window_name;
  std::optional<std::string> browser_url;
  std::optional<std::string> document_path;
  UtcTime captured_at{};
  std::uint32_t monitor_id = 0;
  bool focused = true;
  bool use_pii_removal = true;
  PasswordPass remove_passwords;  // required while use_pii_removal is on
  bool screenshot_disabled = false;
  std::optional<std::int64_t> elements_ref_frame_id;
};

struct PairedCaptureResult {
  bool has_text = false;
  std::int64_t frame_id = 0;
  std::string snapshot_path;  // empty when screenshot_disabled
  std::string text;           // the primary text after the password pass
  std::optional<TextSource> text_source;
  std::string capture_trigger;
  std::optional<std::string> app_name;
  std::optional<std::string> window_name;
  std::optional<std::string> browser_url;
  UtcTime captured_at{};
  std::optional<std::int64_t> content_hash;
  std::chrono::nanoseconds duration{0};  // the whole call
};

// Terminal-like applications whose accessibility text is not trusted (lowercased contains
// "wezterm", "alacritty", "kitty", "hyper", "warp", or equals "obsidian").
bool is_terminal_app(std::string_view app_name);

// Whether the accessibility content is too thin to stand alone (OCR then runs too).
bool a11y_content_is_thin(const std::optional<a11y::TreeSnapshot>& snapshot, const std::optional<std::string>& app_name,
                          const std::optional<std::string>& window_name, const std::optional<std::string>& browser_url);

// The nodes as one compact JSON array, 22 keys in their fixed order, absent ones left out.
std::string build_tree_json(const std::vector<a11y::AccessibilityNode>& nodes);

// Every run of 30 or more digits (each optionally followed by white space) becomes one space.
std::string strip_digit_runs(std::string_view text);

// Runs `pass` over every text field of the nodes.
void scrub_nodes(std::vector<a11y::AccessibilityNode>& nodes, const PasswordPass& pass);
// The word list with `pass` over every "text" value; "[]" when it does not parse.
std::string scrub_word_list(std::string_view words_json, const PasswordPass& pass);

// A duration in the debug form logs use: "15s", "1.5s", "250ms", "12.5µs", "7ns".
std::string debug_duration(std::chrono::nanoseconds d);

// The single permit of paired capture's OCR, across all monitors.
runtime::Semaphore& ocr_permit();

boost::asio::awaitable<std::expected<PairedCaptureResult, CaptureError>> paired_capture_insert(
    PairedCaptureContext ctx, std::optional<a11y::TreeSnapshot> snapshot);

}  // namespace vistrel::capture
