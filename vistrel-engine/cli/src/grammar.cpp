#include "grammar.hpp"

#include <cctype>
#include <utility>

#include "build_settings.hpp"

namespace vistrel::engine::cli::detail {
namespace {

using K = OptKind;
using T = ValueType;

std::string kebab(std::string_view id) {
  std::string out(id);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

std::string upper(std::string_view id) {
  std::string out(id);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Fluent builder for one option row.
struct O {
  OptSpec s;
  O(std::string id, OptKind kind, ValueType type) {
    s.kind = kind;
    s.type = type;
    s.value_name = upper(id);
    if (!s.is_positional()) s.long_name = kebab(id);
    s.id = std::move(id);
  }
  O&& sh(char c) && {
    s.short_name = c;
    return std::move(*this);
  }
  O&& lng(std::string name) && {
    s.long_name = std::move(name);
    return std::move(*this);
  }
  O&& alias(std::string name) && {
    s.hidden_aliases.push_back(std::move(name));
    return std::move(*this);
  }
  O&& def(std::string text) && {
    s.default_text = std::move(text);
    return std::move(*this);
  }
  O&& env(std::string name) && {
    s.env = std::move(name);
    return std::move(*this);
  }
  O&& req() && {
    s.required = true;
    return std::move(*this);
  }
  O&& hide() && {
    s.hidden = true;
    return std::move(*this);
  }
  O&& split() && {
    s.split_comma = true;
    return std::move(*this);
  }
  O&& secret() && {
    s.secret = true;
    return std::move(*this);
  }
  O&& excl(std::string id) && {
    s.excludes.push_back(std::move(id));
    return std::move(*this);
  }
  O&& help(std::string text) && {
    s.help = std::move(text);
    return std::move(*this);
  }
  O&& long_help(std::string text) && {
    s.long_help = std::move(text);
    return std::move(*this);
  }
  O&& vname(std::string name) && {
    s.value_name = std::move(name);
    return std::move(*this);
  }
  operator OptSpec() && { return std::move(s); }  // NOLINT(google-explicit-constructor)
};

CmdSpec cmd(std::string name, std::string about, std::vector<OptSpec> options = {},
            std::vector<CmdSpec> subcommands = {}) {
  CmdSpec c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.options = std::move(options);
  c.subcommands = std::move(subcommands);
  return c;
}

// Shared rows.
OptSpec port_opt(std::string help) { return O("port", K::value, T::u16).sh('p').def("3030").help(std::move(help)); }
OptSpec output_opt() { return O("output", K::value, T::output_format).sh('o').def("text").help("Output format"); }
OptSpec json_flag(std::string help) { return O("json", K::flag, T::boolean).def("false").help(std::move(help)); }
OptSpec bool_flag(std::string id, std::string help) {
  return O(std::move(id), K::flag, T::boolean).def("false").help(std::move(help));
}

constexpr const char* kAsyncImagePiiHelp =
    "Enable the async IMAGE-PII reconciliation worker. Independent of `--async-pii-redaction` (text). Runs the "
    "`rfdetr_v11` detector over each captured frame and blacks out detected PII regions in the JPEG, overwriting "
    "the source file atomically. Requires the model file `rfdetr_v11.onnx` in `~/.vistrel/models/` and a build "
    "that includes one of the `onnx-*` features. Off by default";
constexpr const char* kIgnoredMeetingAppsHelp =
    "Apps / meeting services to exclude from automatic meeting detection (case-insensitive contains). Each entry "
    "is matched against the running app's name or process and against the identifiers of the matched detection "
    "profile, so it can name an app (e.g. `discord`, `zoom.us`) or a service (e.g. `google meet`, "
    "`meet.google.com`). Repeatable. Other meeting apps stay detected";
constexpr const char* kPrioritizeShort =
    R"~(Prioritize mouse/keyboard input latency over a11y event metadata completeness. When enabled, three opt-in optimizations are activated together: 1. mouse/keyboard hook locks switch to try_lock (contended → app_name/window=None) 2. a11y extraction threads self-deprioritize via SetThreadPriority 3. UIA tree captures are skipped within N ms after the most recent input)~";
constexpr const char* kPrioritizeLongTail =
    "Fine-tune via --extraction-thread-priority and --pause-extraction-on-input-ms.";
constexpr const char* kKeyboardShort =
    R"~(Disable persisting keyboard / typed-text rows. Keyboard events still wake event-driven capture, and the accessibility tree + OCR still capture on-screen text. Useful when piping ~/.vistrel data into a remote LLM (secrets get typed))~";
constexpr const char* kKeyboardLongTail =
    R"~(Accepts an explicit value (`--disable-keyboard-capture=false`) so a caller can force typed-text rows ON and have it beat a persisted `disableKeyboardCapture: true` in the settings store — which is also that store's own default, so an embedder that says nothing gets no typed text. Without a value form there is no way to say otherwise: a bare presence flag can only ever turn keyboard capture off. Bare `--disable-keyboard-capture` still means true, so every existing invocation is unaffected.)~";

std::vector<OptSpec> record_options(const RecordDefaultTexts& d) {
  return {
      O("audio_chunk_duration", K::value, T::u64)
          .sh('d')
          .def(d.audio_chunk_duration)
          .help(R"~(Audio chunk duration in seconds)~"),
      O("port", K::value, T::u16).sh('p').def(d.port).help(R"~(Port to run the server on)~"),
      O("disable_audio", K::flag, T::boolean).def(d.flag_false).help(R"~(Disable audio recording)~"),
      O("audio_device", K::list, T::text).sh('i').help(R"~(Audio devices to use (can be specified multiple times))~"),
      O("use_system_default_audio", K::flag, T::boolean)
          .def(d.flag_true)
          .help(R"~(Follow system default audio devices)~"),
      O("experimental_coreaudio_system_audio", K::flag, T::boolean)
          .def(d.flag_false)
          .help(
              R"~([experimental, macOS 14.4+] Capture System Audio via CoreAudio Process Tap instead of ScreenCaptureKit. Off by default; ignored on older macOS and non-macOS)~"),
      O("windows_input_aec_enabled", K::flag, T::boolean)
          .def(d.flag_false)
          .help(
              R"~([experimental, Windows] Request WASAPI microphone AEC when supported. Ignored on non-Windows platforms and unsupported endpoints)~"),
      O("macos_input_vpio_enabled", K::flag, T::boolean)
          .def(d.flag_false)
          .help(
              R"~([experimental, macOS] Request VoiceProcessingIO AEC on the default microphone. Ignored on non-macOS platforms and non-default input devices)~"),
      O("data_dir", K::value, T::text).help(R"~(Data directory. Default to $HOME/.vistrel)~"),
      O("debug", K::flag, T::boolean).def(d.flag_false).help(R"~(Enable debug logging for vistrel modules)~"),
      O("audio_transcription_engine", K::value, T::engine)
          .sh('a')
          .def(d.audio_transcription_engine)
          .help(R"~(Audio transcription engine to use)~"),
      O("monitor_id", K::list, T::u32)
          .sh('m')
          .help(
              R"~(Monitor IDs to record. May be specified multiple times. When set, only the listed monitors are recorded (implies `--use-all-monitors=false`))~"),
      O("use_all_monitors", K::flag, T::boolean)
          .def(d.flag_true)
          .help(R"~(Automatically record all monitors. Ignored when `--monitor-id` is passed)~"),
      O("language", K::list, T::language).sh('l').help(R"~(Languages for OCR/transcription)~"),
      O("use_pii_removal", K::flag, T::boolean).def(d.flag_true).help(R"~(Enable PII removal)~"),
      O("async_pii_redaction", K::flag, T::boolean)
          .def(d.flag_false)
          .help(
              R"~(Enable the async PII reconciliation worker. Runs a background task after capture that OVERWRITES PII in the source columns of ocr_text, audio_transcriptions, frames.accessibility_text, and ui_events.text_content. Raw secrets are gone after the worker processes the row. Off by default — capture path is unaffected either way)~"),
      O("async_image_pii_redaction", K::flag, T::boolean).def(d.flag_false).help(kAsyncImagePiiHelp),
      O("pii_backend", K::value, T::text)
          .def("local")
          .help(
              R"~(Backend for the AI PII workers — `local` (on-device ONNX, privacy by construction, slower on weak hardware) or `tinfoil` (vistrel-hosted confidential-compute enclave on H200, fast everywhere, requires network). Single flag for both text + image — flipping it swaps the inner adapter for both worker types)~"),
      O("pii_redaction_labels", K::list, T::text)
          .def("secret")
          .split()
          .help(
              R"~(Which PII classes the AI redaction workers rewrite when enabled. Comma-separated canonical labels: secret, person, email, phone, address, sensitive, url, company, repo, handle, channel, id, date. Also accepts fine-grained structured-ID sub-types handled by the deterministic detector: us_ssn, credit_card, iban, spain_dni, brazil_cpf, india_aadhaar, canada_sin, imei (enable one without turning on the whole `id` class). `secret` is always included regardless. Default: secret)~"),
      O("filter_music", K::flag, T::boolean)
          .def(d.flag_false)
          .help(R"~(Filter music-dominant audio before transcription (reduces Spotify/YouTube music noise))~"),
      O("disable_vision", K::settable_flag, T::boolean)
          .def(d.flag_false)
          .help(
              R"~(Disable vision recording. Accepts an explicit value (`--disable-vision=false`) so a caller can force vision ON and have it beat a persisted `disableVision: true` in the settings store. Without a value form there is no way to do that: a bare presence flag can only ever turn vision off, and an embedder whose whole product is screen capture cannot state that it wants it. Bare `--disable-vision` still means true, so every existing invocation is unaffected)~"),
      O("ignored_windows", K::list, T::text)
          .help(
              R"~(Windows to ignore (case-insensitive contains). Use `App::Title` to scope to one window of one app (e.g. `Slack::#hr`). `::title` matches any app whose focused window title contains `title`. `App::` blocks the entire app (equivalent to bare `App`))~"),
      O("included_windows", K::list, T::text)
          .help(
              R"~(Windows to include (case-insensitive contains). Scoped entries (`App::Title`) create a per-app whitelist; other apps remain unaffected. Unscoped entries keep the legacy "must match app or title" global-include semantics)~"),
      O("ignored_urls", K::list, T::text).help(R"~(URLs to ignore for browser privacy filtering)~"),
      O("ignored_meeting_apps", K::list, T::text).help(kIgnoredMeetingAppsHelp),
      O("deepgram_api_key", K::value, T::text).secret().help(R"~(Deepgram API Key for audio transcription)~"),
      O("auto_destruct_pid", K::value, T::u32).hide().help(R"~(PID to watch for auto-destruction)~"),
      O("transcription_mode", K::value, T::transcription_mode)
          .def(d.transcription_mode)
          .help(R"~(Audio transcription scheduling mode: batch (default, longer chunks for quality) or realtime)~"),
      O("disable_telemetry", K::flag, T::boolean).def(d.flag_false).help(R"~(Disable telemetry)~"),
      O("video_quality", K::value, T::text).def("balanced").help(R"~(Video quality preset: low, balanced, high, max)~"),
      O("idle_capture_interval_ms", K::value, T::u64)
          .help(
              R"~(brenquil fork: override the active PowerProfile's idle_capture_interval_ms. Forces this idle snapshot interval regardless of power mode. Useful for fixed desktop / long-running recording where AC-power Performance defaults (30s) are too aggressive. Reference: Balanced=60_000, Saver=120_000)~"),
      O("visual_check_interval_ms", K::value, T::u64)
          .help(
              R"~(brenquil fork: override `EventDrivenCaptureConfig::visual_check_interval_ms`. Sets the interval between frame-diff checks (set to 0 to disable visual change detection))~"),
      O("visual_change_threshold", K::value, T::f64)
          .help(
              R"~(brenquil fork: override `EventDrivenCaptureConfig::visual_change_threshold` (0.0–1.0). Frame diff above this threshold triggers a VisualChange capture)~"),
      O("min_capture_interval_ms", K::value, T::u64)
          .help(
              R"~(brenquil fork: override `EventDrivenCaptureConfig::min_capture_interval_ms`. Debounce floor between any two captures)~"),
      O("capture_on_keystroke", K::value, T::boolean)
          .help(
              R"~(Legacy key-trigger override. Recording sessions keep keyboard-triggered capture on; raw key/text DB rows are controlled separately by `--disable-keyboard-capture`)~"),
      O("capture_on_clipboard", K::value, T::boolean)
          .help(
              R"~(brenquil fork: override `EventDrivenCaptureConfig::capture_on_clipboard`. When true, clipboard changes fire a paired capture. Clipboard DB row persistence is controlled separately by `--disable-clipboard-capture`)~"),
      O("capture_scroll", K::value, T::boolean)
          .help(
              R"~(Override `UiRecorderConfig::capture_scroll` — record scroll wheel events into `ui_events`. Off by default because wheel ticks fire at ~60Hz and inflate the table fast. When on, the recorder's `ScrollBurstTracker` coalesces a wheel flick into one `ScrollStop` trigger at burst-end so only the last row in a burst gets `frame_id` linked)~"),
      O("prioritize_input_latency", K::flag, T::boolean)
          .def(d.flag_false)
          .help(kPrioritizeShort)
          .long_help(std::string(kPrioritizeShort) + "\n\n" + kPrioritizeLongTail),
      O("extraction_thread_priority", K::value, T::text)
          .def("below_normal")
          .help(
              R"~(OS thread priority for a11y extraction threads when --prioritize-input-latency is set. Lower values yield CPU more aggressively to user input threads. Ignored otherwise. Values: "normal" / "below_normal" / "lowest" / "idle")~"),
      O("pause_extraction_on_input_ms", K::value, T::u64)
          .def(d.pause_extraction_on_input_ms)
          .help(
              R"~(Skip UIA tree captures within this many ms after the most recent mouse/keyboard input. 0 disables. Ignored when --prioritize-input-latency is off. Captures immediately after input are likely to be stale (next input is imminent), so skipping costs little data and frees CPU for input responsiveness)~"),
      O("enable_sync", K::flag, T::boolean).def(d.flag_false).help(R"~(Enable cloud sync)~"),
      O("enable_mdns", K::flag, T::boolean)
          .def(d.flag_false)
          .env("VISTREL_ENABLE_MDNS")
          .help(
              R"~(Enable mDNS LAN discovery (advertise this instance + browse for peers). Off by default: it opens a multicast socket, which triggers the macOS "Local Network" permission prompt. Opt in for multi-device sync)~"),
      O("sync_token", K::value, T::text).env("VISTREL_SYNC_TOKEN").secret().help(R"~(API token for cloud sync)~"),
      O("sync_password", K::value, T::text)
          .env("VISTREL_SYNC_PASSWORD")
          .secret()
          .help(R"~(Password for encrypting synced data)~"),
      O("sync_interval_secs", K::value, T::u64)
          .def(d.sync_interval_secs)
          .help(R"~(Interval between sync cycles in seconds)~"),
      O("sync_machine_id", K::value, T::text).help(R"~(Override the machine ID for this device)~"),
      O("pause_on_drm_content", K::flag, T::boolean)
          .def(d.flag_false)
          .help(
              R"~(Pause screen and audio capture when a DRM-protected streaming app (Netflix, Disney+, etc.) or a remote-desktop client (Omnissa/VMware Horizon) is focused — these blank their windows while any app is recording the screen)~"),
      O("disable_clipboard_capture", K::flag, T::boolean)
          .def(d.flag_false)
          .help(
              R"~(Disable clipboard capture entirely. The UI recorder will not record clipboard copy/paste events or contents — useful when piping ~/.vistrel data into a remote LLM (passwords, keys, secrets often pass through the clipboard))~"),
      O("disable_keyboard_capture", K::settable_flag, T::boolean)
          .def(d.flag_false)
          .help(kKeyboardShort)
          .long_help(std::string(kKeyboardShort) + ".\n\n" + kKeyboardLongTail),
      O("disable_file_logging", K::settable_flag, T::boolean)
          .def(d.flag_false)
          .help(
              R"~(Kovalo (KV108): skip the rolling `vistrel.<date>.<n>.log` files in the data directory. Stdout logging is unchanged — Kovalo pipes it into its own kovalo.log — so with this set the recorder writes no log file of its own. A settable bool like --disable-keyboard-capture; bare `--disable-file-logging` means true. Never merged with the settings store: setup_logging() reads it straight off the argv)~"),
      O("api_auth", K::flag, T::boolean)
          .def(d.flag_true)
          .help(
              R"~(Require authentication for remote API access. When enabled, non-localhost requests must include Authorization: Bearer <VISTREL_API_KEY>. Localhost requests are always allowed)~"),
      O("listen_on_lan", K::flag, T::boolean)
          .def(d.flag_false)
          .help(
              R"~(Bind the HTTP server to 0.0.0.0 so other devices on the LAN can reach it. Off by default — the server binds 127.0.0.1 only. `--api-auth` is forced on whenever this flag is used; you can't accidentally expose an unauthenticated API on your network)~"),
      O("encrypt_secrets", K::flag, T::boolean)
          .def(d.flag_false)
          .help(
              R"~(Encrypt secrets (API keys, OAuth tokens) at rest using the OS keychain. Creates a keychain key if one doesn't exist. Without this flag, the CLI will use an existing key (created by the desktop app) but won't create one)~"),
      O("retention_days", K::value, T::u32)
          .def(d.retention_days)
          .help(
              R"~(Local data retention in days. Old screen/audio data is auto-deleted after this period. Set to 0 to disable retention (keep data forever))~"),
      O("retention_mode", K::value, T::retention_mode)
          .def(d.retention_mode)
          .help(
              R"~(What gets cleaned up past the retention cutoff. `media` (default) reclaims mp4/wav/jpeg files but keeps transcripts, ocr text, and the timeline searchable. `all` permanently deletes everything (legacy behavior))~"),
      O("disable_snapshot_compaction", K::flag, T::boolean)
          .def(d.flag_false)
          .help(
              R"~(Skip the background JPEG->MP4 snapshot compaction worker. Use when the MP4 timeline UI is not used, e.g. task-mining tools that consume accessibility_text / ui_events only. Side effect: JPEGs stay uncompacted, so disk usage depends on retention)~"),
      O("disable_meeting_detector", K::flag, T::boolean)
          .def(d.flag_false)
          .help(
              R"~(Skip the v2 meeting detector watcher (5s-interval process / AX scan). Use when meeting detection is not consumed (task-mining, headless analysis) — avoids the constant process enumeration + AX tree walk cost. Side effect: meeting-related DB rows are not generated; the audio pipeline's in_meeting override flag stays false)~"),
      O("schedule_enabled", K::flag, T::boolean).def(d.flag_false).help(R"~(Enable the work-hours recording schedule. When set, capture runs only inside the windows defined by `--schedule-rule` and pauses (without exiting the process) outside them. Off by default (records 24/7). Passing any `--schedule-rule` implies this)~"),
      O("schedule_rules", K::list, T::schedule_rule)
          .lng("schedule-rule")
          .help(
              R"~(A work-hours schedule rule. Repeatable. Format: `day,start,end,mode` where day is 0-6 (0=Monday), start/end are local 24h "HH:MM", and mode is `all`, `audio_only`, or `screen_only`. Example: `--schedule-rule 0,09:00,18:00,all --schedule-rule 1,09:00,18:00,all`)~"),
  };
}

std::vector<OptSpec> search_options() {
  return {
      O("q", K::positional, T::text)
          .help("Search query (omit for a time-only browse — pair with `--start`)")
          .vname("QUERY"),
      O("content_type", K::value, T::text)
          .def("all")
          .help("Content kind: all | ocr | audio | accessibility | input | memory"),
      O("limit", K::value, T::u32).sh('n').def("10").help("Max results returned (default 10 to protect terminals)"),
      O("offset", K::value, T::u32).def("0").help("Pagination offset"),
      O("start", K::value, T::text)
          .help("Start of the time window. Accepts ISO 8601 (`2026-01-15T10:00:00Z`) or relative (`30m ago`, `2h ago`, "
                "`7d ago`, `now`)"),
      O("end", K::value, T::text)
          .help("End of the time window. Same accepted formats as `--start`. Defaults to now if `--start` is set"),
      O("app", K::value, T::text).help("Filter by app name (case-insensitive substring)"),
      O("window", K::value, T::text).help("Filter by window title (case-insensitive substring)"),
      O("browser_url", K::value, T::text).help("Filter by browser URL substring"),
      O("frame_name", K::value, T::text).help("Filter by frame_name substring"),
      O("speaker", K::value, T::text).help("Filter by speaker name (audio rows, case-insensitive partial match)"),
      bool_flag("focused", "Restrict to focused-window rows only"),
      bool_flag("on_screen",
                "Restrict accessibility hits to text visually present on the captured frame (drops off-screen "
                "scrollback). Only meaningful for content_type = `accessibility` or `all`"),
      O("device_name", K::value, T::text).help(R"~(Filter results by device name (e.g. "MacBook Pro"))~"),
      O("machine_id", K::value, T::text).help("Filter results by machine identifier (sync UUID)"),
      O("min_length", K::value, T::usize).help("Drop rows whose text is shorter than this many chars"),
      O("max_length", K::value, T::usize).help("Drop rows whose text is longer than this many chars"),
      O("max_content_length", K::value, T::usize)
          .help("Middle-truncate each result's text to this many chars before printing"),
      O("data_dir", K::value, T::text).help("Data directory. Default `$HOME/.vistrel`"),
      json_flag(
          "Emit JSON-lines (one ContentItem per line) instead of human text. The schema matches `GET /search` exactly"),
  };
}

CmdSpec team_command() {
  const std::string about = std::string("Enterprise: query teammates' screen + audio history via `") + kCloudApiHost +
                            "/api/enterprise/v1/*`. Admin-only — needs a `team_api_token` minted at " + kWebOrigin +
                            "/enterprise?tab=tokens";
  return cmd(
      "team", about, {},
      {
          cmd("devices", "List devices reporting to this org",
              {bool_flag("raw", "Emit compact JSON-lines (one device per line). Default is pretty JSON")}),
          cmd("search", "Substring search across the team's screen + audio history",
              {
                  O("query", K::positional, T::text)
                      .req()
                      .help("Search query (case-insensitive substring across app, window, frame text, audio "
                            "transcript, speaker, device label, browser URL)"),
                  O("device_id", K::value, T::text)
                      .help("Restrict to one device — get the id from `vistrel team devices`"),
                  O("app", K::value, T::text).help("Exact match on app_name (case-insensitive), e.g. `Excel`, `Slack`"),
                  O("since", K::value, T::text)
                      .help("Relative time window — accepts `24h`, `2d`, `30m`, `1w`. Default 24h"),
                  O("start", K::value, T::text).help("ISO 8601 start (alternative to `--since`)"),
                  O("end", K::value, T::text).help("ISO 8601 end. Defaults to now"),
                  O("limit", K::value, T::u32)
                      .sh('n')
                      .def("20")
                      .help("Max results. Server caps at 200; default 20 to protect terminals"),
                  bool_flag("raw", "Emit compact JSON-lines (one result per line). Default is pretty JSON"),
              }),
          cmd("records",
              "Chronological dump for one device — use after `devices` + `search` have narrowed down a person and a "
              "moment",
              {
                  O("device_id", K::value, T::text)
                      .req()
                      .help("Device id to dump records for (required — without it you'd get the whole org, which is "
                            "rarely useful)"),
                  O("kind", K::value, T::text)
                      .def("all")
                      .help("Record kind: `frame` (screen) / `audio` / `all`. Default `all`"),
                  O("since", K::value, T::text).help("Relative time window — `4h`, `1d`, `30m`. Default 4h"),
                  O("start", K::value, T::text).help("ISO 8601 start (alternative to `--since`)"),
                  O("end", K::value, T::text).help("ISO 8601 end. Defaults to now"),
                  O("limit", K::value, T::u32).sh('n').def("50").help("Max records. Server caps at 200; default 50"),
                  bool_flag("raw", "Emit compact JSON-lines (one record per line). Default is pretty JSON"),
              }),
      });
}

OptSpec pipe_name(std::string help = "Pipe name") {
  return O("name", K::positional, T::text).req().help(std::move(help));
}
OptSpec preset_id(std::string help = "Preset id") {
  return O("id", K::positional, T::text).req().help(std::move(help));
}

CmdSpec pipe_models_command() {
  return cmd(
      "models", "Manage AI model presets", {},
      {
          cmd("list", "List available AI presets from settings", {json_flag("Output as JSON")}),
          cmd("show", "Show one preset's full configuration (api key is masked in human view; raw in --json)",
              {preset_id(), json_flag("Output as JSON (returns raw api key — for scripting / backup)")}),
          cmd("create", "Create a new preset",
              {
                  preset_id("Preset id (letters, digits, '-', '_'; max 64 chars)"),
                  O("provider", K::value, T::text)
                      .req()
                      .help("Provider: openai | anthropic | native-ollama | custom | vistrel-cloud"),
                  O("model", K::value, T::text).req().help("Model name (e.g. claude-sonnet-4-5, gpt-4o, llama3.2)"),
                  O("url", K::value, T::text).help("Base URL (required for native-ollama and custom)"),
                  O("api_key", K::value, T::text)
                      .secret()
                      .help("API key (required for openai/anthropic; forbidden for ollama/cloud)"),
                  O("prompt", K::value, T::text).help("Optional system prompt prepended to pipe bodies"),
                  O("max_context_chars", K::value, T::i64).help("Max input context characters (1000–2_000_000)"),
                  O("max_tokens", K::value, T::i64).help("Max output tokens (1–200000)"),
                  bool_flag("set_default", "Make this the default preset for new pipes"),
              }),
          cmd("update", "Update fields on an existing preset (only provided flags change)",
              {
                  preset_id("Preset id to modify"),
                  O("provider", K::value, T::text),
                  O("model", K::value, T::text),
                  O("url", K::value, T::text).help("Empty string clears url"),
                  O("api_key", K::value, T::text).secret().help("Empty string clears api key"),
                  O("prompt", K::value, T::text).help("Empty string clears prompt"),
                  O("max_context_chars", K::value, T::i64),
                  O("max_tokens", K::value, T::i64),
                  bool_flag("set_default", "Promote this preset to default (unsets others atomically)"),
                  bool_flag("unset_default", "Clear default flag on this preset"),
              }),
          cmd("set-default", "Mark a preset as the default (atomically unsets others)", {preset_id()}),
          cmd("delete", "Delete a preset; refuses if any pipe references it (use --force to override)",
              {preset_id(),
               bool_flag("force", "Delete even if pipes reference it (those pipes will fall back to default)")}),
      });
}

CmdSpec pipe_command() {
  const auto slug = [] {
    return OptSpec(O("slug", K::positional, T::text).req().help("Pipe slug (registry identifier)"));
  };
  return cmd(
      "pipe", "Manage pipes (scheduled agents on screen data)", {},
      {
          cmd("list", "List all pipes", {json_flag("Output format")}),
          cmd("install", "Install a pipe from a local path or URL",
              {O("source", K::positional, T::text).req().help("Source: local file/dir path or URL")}),
          cmd("enable", "Enable a pipe", {pipe_name()}),
          cmd("disable", "Disable a pipe", {pipe_name()}),
          cmd("run", "Run a pipe once immediately", {pipe_name()}),
          cmd("logs", "Show pipe logs",
              {pipe_name(), O("follow", K::flag, T::boolean).sh('f').def("false").help("Follow log output")}),
          cmd("delete", "Delete a pipe", {pipe_name()}),
          pipe_models_command(),
          cmd("publish", "Publish a local pipe to the registry",
              {pipe_name("Pipe name (directory name under ~/.vistrel/pipes/)")}),
          cmd("search", "Search the pipe registry", {O("query", K::positional, T::text).req().help("Search query")}),
          cmd("info", "Show pipe detail from the registry", {slug()}),
          cmd("status", "Check publish/review status of a pipe you own", {slug()}),
          cmd("set-preset", "Set which AI preset(s) a pipe uses (overrides inline model/provider)",
              {pipe_name(), O("preset", K::positional_list, T::text)
                                .req()
                                .help("Preset id(s) — multiple ids form a fallback chain (first works wins)")}),
      });
}

std::vector<OptSpec> remote_sync_options() {
  return {
      O("host", K::value, T::text)
          .req()
          .env("VISTREL_REMOTE_HOST")
          .help(std::string("Remote host (IP or DNS, e.g. \"") + kRemoteHostExample + "\")"),
      O("user", K::value, T::text).req().env("VISTREL_REMOTE_USER").help("SSH user"),
      O("key_path", K::value, T::text)
          .req()
          .env("VISTREL_REMOTE_KEY")
          .help("Path to SSH private key (e.g. ~/.ssh/id_ed25519)"),
      O("remote_path", K::value, T::text)
          .req()
          .env("VISTREL_REMOTE_PATH")
          .help("Absolute path on the remote where ~/.vistrel/ should land"),
      O("port", K::value, T::u16).def("22").help("SSH port"),
  };
}

CmdSpec sync_command() {
  auto now_opts = remote_sync_options();
  now_opts.push_back(
      O("data_dir", K::value, T::text).help("Override the local data directory (default: $HOME/.vistrel)"));
  return cmd("sync", "Cloud sync management commands", {},
             {
                 cmd("status", "Show sync status", {output_opt(), port_opt("Server port")}),
                 cmd("now", "Trigger an immediate sync", {port_opt("Server port")}),
                 cmd("download", "Download data from other devices",
                     {O("hours", K::value, T::u32).def("24").help("Time range in hours to download (default: 24)"),
                      port_opt("Server port")}),
                 cmd("remote", "Sync ~/.vistrel to a remote SSH server (SFTP, no cloud account)", {},
                     {
                         cmd("test", "Test SSH connectivity (dry-run, no upload)", remote_sync_options()),
                         cmd("now", "Push `~/.vistrel/` to the remote once", std::move(now_opts)),
                         cmd("discover", "Scan ~/.ssh/config and ~/.ssh/known_hosts for candidate hosts",
                             {json_flag("Output as JSON")}),
                     }),
             });
}

OptSpec integration_id() {
  return O("id", K::positional, T::text).req().help("Integration ID (e.g. telegram, slack, discord)");
}

}  // namespace

CmdSpec build_grammar(const std::string& engine_default) {
  RecordDefaultTexts d;
  d.retention_mode = "media";
  d.transcription_mode = "batch";
  d.output_format = "text";
  d.audio_transcription_engine = engine_default;

  CmdSpec root = cmd(std::string(kRootNameText), kRootAboutText);
  root.subcommands = {
      cmd("record", "Start recording screen, audio, and serve the API", record_options(d)),
      cmd("status", "Show vistrel status (running state, data stats)",
          {json_flag("Output format"),
           O("data_dir", K::value, T::text).help("Data directory. Default to $HOME/.vistrel"),
           port_opt("Port to check for running server")}),
      cmd("search",
          "Search screen + audio history directly from the local SQLite DB (no daemon required — opens "
          "`~/.vistrel/db.sqlite` read-side via WAL while vl may be writing)",
          search_options()),
      team_command(),
      pipe_command(),
      cmd("audio", "Audio device management commands", {},
          {cmd("list", "List available audio devices", {output_opt()})}),
      cmd("vision", "Vision device management commands", {},
          {cmd("list", "List available monitors and vision devices", {output_opt()})}),
      sync_command(),
      cmd("mcp", "MCP Server management commands", {},
          {cmd("setup", "Setup MCP server configuration",
               {O("directory", K::value, T::text).help("Directory to save MCP files (default: $HOME/.vistrel/mcp)"),
                output_opt(), port_opt("Server port"), bool_flag("update", "Force update existing files"),
                bool_flag("purge", "Purge existing MCP directory before setup")})}),
      cmd("connection", "Manage connected integrations (Telegram, Slack, Discord, etc.)", {},
          {
              cmd("list", "List all available integrations and their connection status", {json_flag("Output as JSON")}),
              cmd("get", "Get saved credentials for a connection", {integration_id(), json_flag("Output as JSON")}),
              cmd("set", "Save credentials for a connection (key=value pairs)",
                  {integration_id(), O("credentials", K::positional_list, T::text)
                                         .req()
                                         .secret()
                                         .help("Credentials as key=value pairs (e.g. bot_token=123 chat_id=456)")}),
              cmd("test", "Test saved credentials for a connection", {integration_id()}),
              cmd("remove", "Remove saved credentials for a connection", {integration_id()}),
          }),
      cmd("vault", "Vault: encrypt/lock all vistrel data at rest", {},
          {
              cmd("status", "Check vault status"),
              cmd("setup", "Set up vault encryption (first-time password setup)"),
              cmd("lock", "Lock the vault (encrypt all data; stop vistrel first)",
                  {port_opt("Port vistrel listens on. `vault lock` refuses to run while a daemon is detected here — "
                            "locking encrypts the DB in place and would corrupt it underneath a live daemon, so stop "
                            "vistrel first")}),
              cmd("unlock", "Unlock the vault (decrypt data, resume recording)"),
          }),
      cmd("install", "Install a bundle of pipes from a manifest URL",
          {O("url", K::positional, T::text)
               .def(kStarterManifestUrl)
               .help("Manifest URL (HTTPS, JSON). Defaults to the vistrel starter bundle"),
           bool_flag("allow_untrusted", "Allow manifests hosted outside the trusted host list")}),
      cmd("login", "Authenticate with vistrel cloud"),
      cmd("logout", "Sign out of vistrel cloud (clears the auth token from store.bin)"),
      cmd("whoami", "Show current auth status"),
      cmd("survey", "Open the vistrel survey in your browser"),
      cmd("doctor", "Check system readiness (permissions, ffmpeg, etc.)"),
      cmd("auth", "Manage local API authentication", {},
          {cmd("token", "Print the current local API authentication token")}),
      cmd("db", "Database recovery + storage cleanup (corruption repair, free disk)", {},
          {
              cmd("check", "Run PRAGMA quick_check on the live db.sqlite"),
              cmd("recover",
                  "Recover a corrupt db.sqlite via SQLite's `.recover` page-level scan. Snapshots the corrupt file "
                  "aside, repairs into a sidecar, integrity-checks, and atomically swaps in the recovered db. Refuses "
                  "to run while vistrel is open (the desktop app would race the swap)",
                  {bool_flag("force",
                             "Run even if the vistrel HTTP server is reachable. Dangerous — quitting the app "
                             "cleanly is preferred")}),
              cmd("cleanup",
                  "List stale recovery/backup artifacts (db.sqlite.corrupt-*, db_corrupted.sqlite, db.sqlite.backup, "
                  "db-recovery-* dirs, db-hotfix-* dirs, db.sqlite.pre-recover-*). Defaults to dry-run; pass `--apply` "
                  "to actually delete. Never touches live db.sqlite, recordings under data/, pipes/, or settings",
                  {bool_flag("apply", "Actually delete (default is dry-run for safety)"),
                   bool_flag("force", "Run even if the vistrel HTTP server is reachable")}),
              cmd("unlock",
                  "Force-clear the .db_recovery.lock file (escape hatch if a previous `vistrel db ...` run was killed "
                  "without releasing the lock)",
                  {bool_flag("force",
                             "Remove the lock even if it appears alive — only do this if you're certain no "
                             "real op is in progress")}),
          }),
      cmd("backup", "Database backup & maintenance (checkpoint WAL, export snapshot)",
          {O("data_dir", K::value, T::text).help("Data directory. Default to $HOME/.vistrel")},
          {
              cmd("checkpoint", "Flush WAL into the main database file so it can be safely copied"),
              cmd("export", "Create an atomic database snapshot (VACUUM INTO)",
                  {O("output", K::value, T::text)
                       .sh('o')
                       .help("Output file path (default: <data_dir>/backup.sqlite)")}),
          }),
      cmd("export",
          "Export a recording to a single MP4 (screen frames + synced audio). Pass `--meeting-id` to export a meeting "
          "(start/end resolved for you), or `--start`/`--end` for an arbitrary time range. Reads "
          "`~/.vistrel/db.sqlite` directly — no daemon required",
          {
              O("meeting_id", K::value, T::i64)
                  .alias("id")
                  .excl("start")
                  .excl("end")
                  .help("Meeting id to export — resolves the meeting's start/end automatically (see `vistrel search` "
                        "or the app's meetings list). Mutually exclusive with `--start`/`--end`"),
              O("start", K::value, T::text)
                  .help("Start of the time range. Accepts ISO 8601 (`2026-01-15T10:00:00Z`) or relative (`30m ago`, "
                        "`2h ago`, `7d ago`, `now`). Pair with `--end`"),
              O("end", K::value, T::text)
                  .help("End of the time range. Same accepted formats as `--start`. Defaults to now when `--start` is "
                        "set"),
              O("output", K::value, T::text)
                  .sh('o')
                  .help("Output .mp4 path. Defaults to `<data-dir>/exports/<name>_<timestamp>.mp4`"),
              O("data_dir", K::value, T::text).help("Data directory. Default to $HOME/.vistrel"),
              bool_flag("open", "Open the resulting MP4 with the OS default player when done"),
          }),
  };
  root.subcommands.back().aliases.push_back("export-meeting");
  return root;
}

std::string option_display(const OptSpec& opt) {
  if (opt.is_positional()) {
    return opt.kind == OptKind::positional_list ? "<" + opt.value_name + ">..." : "<" + opt.value_name + ">";
  }
  std::string out = "--" + opt.long_name;
  if (opt.kind == OptKind::value || opt.kind == OptKind::list) out += " <" + opt.value_name + ">";
  return out;
}

}  // namespace vistrel::engine::cli::detail
