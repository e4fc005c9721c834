#include "vistrel/capture/paired_capture.hpp"

#include <array>
#include <filesystem>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/core/regex.hpp"
#include "vistrel/core/siphash.hpp"
#include "vistrel/core/window_pattern.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/write_queue.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/screen/ocr.hpp"

namespace vistrel::capture {

namespace asio = boost::asio;
namespace {

constexpr std::string_view kTarget = "vistrel_capture::paired_capture";

constexpr std::array<std::string_view, 9> CANVAS_APPS = {
    "google docs", "google sheets", "google slides", "google drawings", "figma",
    "excalidraw",  "miro",          "canva",         "tldraw"};
constexpr std::array<std::string_view, 7> CANVAS_URLS = {"docs.google.com/document",
                                                         "docs.google.com/spreadsheets",
                                                         "docs.google.com/presentation",
                                                         "figma.com",
                                                         "excalidraw.com",
                                                         "miro.com",
                                                         "tldraw.com"};
constexpr std::array<std::string_view, 11> MEETING_URLS = {
    "meet.google.com", "zoom.us/wc",      "zoom.us/j",   "app.zoom.us/wc", "teams.microsoft.com", "teams.live.com",
    "webex.com/meet",  ".webex.com/meet", "meet.jit.si", "whereby.com",    "riverside.fm/studio"};
constexpr std::array<std::string_view, 23> MEETING_APPS = {
    "zoom",         "teams",   "slack", "webex",  "skype",   "facetime",    "google meet", "discord",
    "around",       "tuple",   "pop",   "gather", "butter",  "ringcentral", "bluejeans",   "gotomeeting",
    "goto meeting", "dialpad", "chime", "jitsi",  "whereby", "loom",        "riverside"};
constexpr std::array<std::string_view, 15> CHROME_ROLES = {"AXButton",
                                                           "AXMenuItem",
                                                           "AXMenuBar",
                                                           "AXMenu",
                                                           "AXToolbar",
                                                           "AXTabGroup",
                                                           "AXTab",
                                                           "AXPopUpButton",
                                                           "AXCheckBox",
                                                           "AXRadioButton",
                                                           "AXDisclosureTriangle",
                                                           "AXSlider",
                                                           "AXIncrementor",
                                                           "AXComboBox",
                                                           "AXScrollBar"};

constexpr std::string_view DIGIT_RUN_PATTERN = R"((?:\d[\s]*){30,})";

template <std::size_t N>
std::optional<std::string_view> first_contained(const std::array<std::string_view, N>& table, std::string_view text) {
  for (auto e : table) {
    if (text.find(e) != std::string_view::npos) return e;
  }
  return std::nullopt;
}

const core::Regex& digit_run_regex() {
  static const core::Regex re = [] {
    auto r = core::Regex::compile(DIGIT_RUN_PATTERN);
    if (!r) throw std::logic_error("DIGIT_RUN_PATTERN does not compile");
    return std::move(*r);
  }();
  return re;
}

void append_bounds(core::JsonWriter& w, const a11y::AccessibilityNodeBounds& b) {
  w.begin_object();
  w.key("left").f32(b.left);
  w.key("top").f32(b.top);
  w.key("width").f32(b.width);
  w.key("height").f32(b.height);
  w.end_object();
}

void opt_text(core::JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.key(key).string(*v);
}
void opt_bool(core::JsonWriter& w, std::string_view key, const std::optional<bool>& v) {
  if (v) w.key(key).boolean(*v);
}

std::optional<std::string> scrub_opt(const std::optional<std::string>& v, const PasswordPass& pass) {
  if (!v) return v;
  return pass(*v);
}

}  // namespace

std::string_view kind_name(CaptureError::Kind kind) {
  switch (kind) {
    case CaptureError::Kind::Snapshot:
      return "Snapshot";
    case CaptureError::Kind::Database:
      return "Database";
    case CaptureError::Kind::Configuration:
      return "Configuration";
    case CaptureError::Kind::Screenshot:
      return "Screenshot";
    case CaptureError::Kind::Walk:
      return "Walk";
    case CaptureError::Kind::Task:
      return "Task";
  }
  return "Database";
}

std::string_view text_source_label(TextSource s) {
  switch (s) {
    case TextSource::Accessibility:
      return "accessibility";
    case TextSource::Ocr:
      return "ocr";
    case TextSource::Hybrid:
      return "hybrid";
  }
  return "accessibility";
}

bool is_terminal_app(std::string_view app_name) {
  const auto lower = core::window_text_lower(app_name);
  static constexpr std::array<std::string_view, 5> kTerminals = {"wezterm", "alacritty", "kitty", "hyper", "warp"};
  if (first_contained(kTerminals, lower)) return true;
  return lower == "obsidian";
}

bool a11y_content_is_thin(const std::optional<a11y::TreeSnapshot>& snapshot, const std::optional<std::string>& app_name,
                          const std::optional<std::string>& window_name,
                          const std::optional<std::string>& browser_url) {
  if (app_name && is_terminal_app(*app_name)) return false;
  if (!snapshot || snapshot->text.empty()) return false;
  if (window_name && first_contained(CANVAS_APPS, core::window_text_lower(*window_name))) {
    log::debug(kTarget, "a11y_content_is_thin: known canvas app '{}'", *window_name);
    return true;
  }
  if (browser_url) {
    const auto url = core::window_text_lower(*browser_url);
    if (first_contained(CANVAS_URLS, url)) {
      log::debug(kTarget, "a11y_content_is_thin: known canvas URL '{}'", *browser_url);
      return true;
    }
    if (first_contained(MEETING_URLS, url)) {
      log::debug(kTarget, "a11y_content_is_thin: meeting URL '{}'", *browser_url);
      return true;
    }
  }
  if (app_name && first_contained(MEETING_APPS, core::window_text_lower(*app_name))) {
    log::debug(kTarget, "a11y_content_is_thin: meeting app '{}'", *app_name);
    return true;
  }
  std::size_t total = 0, content = 0;
  for (const auto& n : snapshot->nodes) {
    total += n.text.size();
    if (std::find(CHROME_ROLES.begin(), CHROME_ROLES.end(), n.role) == CHROME_ROLES.end()) content += n.text.size();
  }
  if (total < 100) {
    log::debug(kTarget, "a11y_content_is_thin: total_chars={} < 100, treating as thin", total);
    return true;
  }
  const double ratio = static_cast<double>(content) / static_cast<double>(total);
  if (ratio < 0.3) {
    log::debug(kTarget, "a11y_content_is_thin: content_ratio={:.2} < 0.3 (content={}, total={})", ratio, content,
               total);
    return true;
  }
  return false;
}

std::string build_tree_json(const std::vector<a11y::AccessibilityNode>& nodes) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_array();
  for (const auto& n : nodes) {
    w.begin_object();
    w.key("role").string(n.role);
    w.key("text").string(n.text);
    w.key("depth").u64(n.depth);
    if (n.bounds) {
      w.key("bounds");
      append_bounds(w, *n.bounds);
    }
    opt_bool(w, "on_screen", n.on_screen);
    if (n.lines) {
      w.key("lines").begin_array();
      for (const auto& l : *n.lines) {
        w.begin_object();
        w.key("char_start").u64(l.char_start);
        w.key("char_count").u64(l.char_count);
        w.key("bounds");
        append_bounds(w, l.bounds);
        w.end_object();
      }
      w.end_array();
    }
    opt_text(w, "automation_id", n.automation_id);
    opt_text(w, "class_name", n.class_name);
    opt_text(w, "value", n.value);
    opt_text(w, "help_text", n.help_text);
    opt_text(w, "url", n.url);
    opt_text(w, "placeholder", n.placeholder);
    opt_text(w, "role_description", n.role_description);
    opt_text(w, "subrole", n.subrole);
    opt_bool(w, "is_enabled", n.is_enabled);
    opt_bool(w, "is_focused", n.is_focused);
    opt_bool(w, "is_selected", n.is_selected);
    opt_bool(w, "is_expanded", n.is_expanded);
    opt_bool(w, "is_password", n.is_password);
    opt_bool(w, "is_keyboard_focusable", n.is_keyboard_focusable);
    opt_text(w, "accelerator_key", n.accelerator_key);
    opt_text(w, "access_key", n.access_key);
    w.end_object();
  }
  w.end_array();
  return out;
}

std::string strip_digit_runs(std::string_view text) {
  auto r = digit_run_regex().replace_all(text, " ");
  if (!r) {
    // A regex limit must not let a long number through unchanged.
    log::warn(kTarget, "digit run removal failed: {}", r.error().message);
    return std::string(text);
  }
  return std::move(*r);
}

void scrub_nodes(std::vector<a11y::AccessibilityNode>& nodes, const PasswordPass& pass) {
  for (auto& n : nodes) {
    n.text = pass(n.text);
    for (auto* f : {&n.automation_id, &n.class_name, &n.value, &n.help_text, &n.url, &n.placeholder,
                    &n.role_description, &n.subrole, &n.accelerator_key, &n.access_key}) {
      if (*f) **f = pass(**f);
    }
  }
}

std::string scrub_word_list(std::string_view words_json, const PasswordPass& pass) {
  // Word by word alone, a value would slip through when OCR splits it from its keyword
  // ("password:" "hunter2"): the words first go through the pass together.
  // The other values are the OCR's own numbers: passing them too would only cost time per frame.
  const std::string spanned = screen::redact_ocr_word_list(words_json, screen::WordListValues::texts_only);
  auto parsed = screen::json_parse_ocr_word_list(spanned);
  if (!parsed) return "[]";
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (auto& rec : *parsed) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (auto& [k, v] : rec) o[k] = (k == "text") ? pass(v) : v;
    arr.push_back(std::move(o));
  }
  return core::to_json_text(arr, core::JsonKeyOrder::sorted);
}

std::string debug_duration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  auto fmt_unit = [](std::int64_t v, std::int64_t unit, std::string_view suffix) {
    const std::int64_t whole = v / unit, frac = v % unit;
    if (frac == 0) return fmt::format("{}{}", whole, suffix);
    std::string f = fmt::format("{:0{}}", frac, unit == 1'000'000'000 ? 9 : unit == 1'000'000 ? 6 : 3);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return fmt::format("{}.{}{}", whole, f, suffix);
  };
  if (ns < 0) return fmt::format("{}ns", ns);
  if (ns >= 1'000'000'000) return fmt_unit(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return fmt_unit(ns, 1'000'000, "ms");
  if (ns >= 1'000) return fmt_unit(ns, 1'000, "\u00b5s");
  return fmt::format("{}ns", ns);
}

runtime::Semaphore& ocr_permit() {
  static runtime::Semaphore permit(1);
  return permit;
}

asio::awaitable<std::expected<PairedCaptureResult, CaptureError>> paired_capture_insert(
    PairedCaptureContext ctx, std::optional<a11y::TreeSnapshot> snapshot) {
  auto ex = co_await asio::this_coro::executor;
  auto& clock = runtime::clock_for(ex);
  const auto start = clock.now();
  using Err = CaptureError::Kind;

  if (ctx.use_pii_removal && !ctx.remove_passwords) {
    co_return std::unexpected(
        CaptureError::make(Err::Configuration, "use_pii_removal is on but no password pass is available"));
  }
  if (!ctx.db) co_return std::unexpected(CaptureError::make(Err::Configuration, "no database handle"));
  if (!ctx.image) co_return std::unexpected(CaptureError::make(Err::Configuration, "no screenshot image"));

  // 2. Snapshot file.
  std::string snapshot_path;
  if (!ctx.screenshot_disabled) {
    auto written = screen::write_snapshot(*ctx.image, ctx.snapshot_settings, ctx.captured_at, ctx.monitor_id);
    if (!written) co_return std::unexpected(CaptureError::make(Err::Snapshot, written.error().to_string()));
    snapshot_path = written->path.string();
    log::debug(kTarget, "paired_capture: snapshot written in {} (trigger={})",
               debug_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - start)),
               ctx.capture_trigger);
  } else {
    log::debug(kTarget, "paired_capture: screenshot skipped (screenshot_disabled, trigger={})", ctx.capture_trigger);
  }
  // Nothing of a failed frame may stay behind.
  auto drop_snapshot = [&snapshot_path] {
    if (snapshot_path.empty()) return;
    std::error_code ec;
    std::filesystem::remove(snapshot_path, ec);
  };

  // 3-4. Terminal check and OCR decision.
  const bool terminal = ctx.app_name && is_terminal_app(*ctx.app_name);
  const bool has_a11y_text = snapshot && !snapshot->text.empty();
  bool thin = false;
  bool run_ocr = true;
  if (!terminal && has_a11y_text) {
    thin = a11y_content_is_thin(snapshot, ctx.app_name, ctx.window_name, ctx.browser_url);
    run_ocr = thin;
  }

  // 5. OCR.
  std::string ocr_text;
  std::string ocr_words = "[]";
  if (run_ocr) {
    auto permit = co_await ocr_permit().acquire();
    std::shared_ptr<const RgbaFrame> image = ctx.image;
    std::vector<core::Language> langs = ctx.ocr_languages;
    auto job = [image, langs]() { return screen::recognize_text_vision(*image, langs); };
    try {
      auto r = co_await runtime::spawn_blocking(std::move(job));
      ocr_text = std::move(r.text);
      ocr_words = std::move(r.words_json);
    } catch (const std::exception& e) {
      log::warn(kTarget, "paired_capture: OCR task failed: {}", e.what());
      ocr_text.clear();
      ocr_words = "[]";
    }
    if (permit) permit->release();
    ocr_text = strip_digit_runs(ocr_text);
  }

  // 6. Primary text, hashes, tree JSON.
  std::string primary;
  std::optional<std::int64_t> content_hash, simhash;
  std::optional<std::string> tree_json;
  if (!terminal && has_a11y_text) {
    primary = snapshot->text;
    if (ctx.use_pii_removal) scrub_nodes(snapshot->nodes, ctx.remove_passwords);
    tree_json = build_tree_json(snapshot->nodes);
    content_hash = static_cast<std::int64_t>(snapshot->content_hash);
    simhash = static_cast<std::int64_t>(snapshot->simhash);
  } else if (!ocr_text.empty()) {
    primary = ocr_text;
    content_hash = core::hash_str(ocr_text);
  }

  // 7. Text source.
  std::optional<TextSource> source;
  if (!primary.empty()) {
    if (!tree_json)
      source = TextSource::Ocr;
    else if (thin && !ocr_text.empty())
      source = TextSource::Hybrid;
    else
      source = TextSource::Accessibility;
  }

  // 8. Password pass.
  std::optional<std::string> window_name = ctx.window_name;
  std::optional<std::string> browser_url = ctx.browser_url;
  if (ctx.use_pii_removal) {
    const auto& pass = ctx.remove_passwords;
    primary = pass(primary);
    ocr_text = pass(ocr_text);
    if (!ocr_text.empty()) ocr_words = scrub_word_list(ocr_words, pass);
    window_name = scrub_opt(window_name, pass);
    browser_url = scrub_opt(browser_url, pass);
  }

  // 9. Full text.
  std::optional<std::string> full_text;
  if (source == TextSource::Hybrid) {
    if (!primary.empty() && !ocr_text.empty())
      full_text = primary + "\n" + ocr_text;
    else if (!primary.empty())
      full_text = primary;
    else if (!ocr_text.empty())
      full_text = ocr_text;
  } else if (!primary.empty()) {
    full_text = primary;
  } else if (!ocr_text.empty()) {
    full_text = ocr_text;
  }

  // 10. Frame write.
  db::InsertSnapshotFrame frame;
  frame.content_hash = content_hash;
  frame.simhash = simhash;
  frame.elements_ref_frame_id = ctx.elements_ref_frame_id;
  frame.device_name = ctx.device_name;
  frame.snapshot_path = snapshot_path;
  frame.app_name = ctx.app_name;
  frame.window_name = window_name;
  frame.browser_url = browser_url;
  frame.document_path = ctx.document_path;
  frame.capture_trigger = ctx.capture_trigger;
  if (!primary.empty()) frame.accessibility_text = primary;
  if (source) frame.text_source = std::string(text_source_label(*source));
  frame.accessibility_tree_json = tree_json;
  if (!ocr_text.empty()) {
    frame.ocr_text = ocr_text;
    frame.ocr_text_json = ocr_words;
    frame.ocr_engine = "AppleNative";
  }
  frame.full_text = full_text;
  frame.timestamp = ctx.captured_at;
  frame.focused = ctx.focused;
  db::WriteOp op(std::move(frame));
  auto reply = co_await ctx.db->submit(std::move(op));
  if (!reply) {
    drop_snapshot();
    co_return std::unexpected(CaptureError::make(Err::Database, reply.error().to_string()));
  }
  const std::int64_t frame_id = reply->id;

  // 11. Elements, in the background.
  const bool has_words = !ocr_text.empty() && !ocr_words.empty();
  const bool has_tree = tree_json && !tree_json->empty();
  if (!ctx.elements_ref_frame_id && (has_words || has_tree)) {
    db::InsertFrameElements elements;
    elements.frame_id = frame_id;
    if (has_words) elements.ocr_text_json = ocr_words;
    if (has_tree) elements.accessibility_tree_json = tree_json;
    auto queue = ctx.db->write_queue();
    if (!queue) {
      log::warn(kTarget, "elements write for frame {} failed: write queue closed", frame_id);
    } else {
      auto body = [](db::WriteQueueSender q, db::WriteOp elements_op, std::int64_t id) -> asio::awaitable<void> {
        auto r = co_await db::write_queue_submit(std::move(q), std::move(elements_op));
        if (!r) log::warn(kTarget, "elements write for frame {} failed: {}", id, r.error().to_string());
      };
      runtime::spawn(ex, "paired_capture_elements", body(std::move(*queue), db::WriteOp(std::move(elements)), frame_id))
          .detach();
    }
  }

  const auto total = clock.now() - start;
  log::debug(kTarget, "paired_capture: frame_id={}, trigger={}, text_source={}, total={}ms", frame_id,
             ctx.capture_trigger,
             source ? fmt::format("Some(\"{}\")", text_source_label(*source)) : std::string("None"),
             std::chrono::duration_cast<std::chrono::milliseconds>(total).count());

  PairedCaptureResult out;
  out.has_text = !primary.empty();
  out.frame_id = frame_id;
  out.snapshot_path = snapshot_path;
  out.text = primary;
  out.text_source = source;
  out.capture_trigger = ctx.capture_trigger;
  out.app_name = ctx.app_name;
  out.window_name = window_name;
  out.browser_url = browser_url;
  out.captured_at = ctx.captured_at;
  out.content_hash = content_hash;
  out.duration = total;
  co_return out;
}

}  // namespace vistrel::capture
