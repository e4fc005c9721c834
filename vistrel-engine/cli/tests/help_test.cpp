// Help screens: verbatim texts, hidden items, -h against --help, group listings.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/engine/cli/parse.hpp"

namespace cli = vistrel::engine::cli;

namespace {

cli::Exit run(std::vector<std::string> args) {
  args.insert(args.begin(), "vistrel");
  cli::ParseOptions o;
  o.env = vistrel::core::map_env_reader({});
  o.device_tier = vistrel::settings::DeviceTier::Mid;
  auto outcome = cli::parse_command_line(args, o);
  EXPECT_TRUE(std::holds_alternative<cli::Exit>(outcome));
  return std::holds_alternative<cli::Exit>(outcome) ? std::get<cli::Exit>(outcome) : cli::Exit{};
}

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The record help texts shown the same in both helps (the two long variants aside).
const char* const kRecordTexts[] = {
    R"~(Audio chunk duration in seconds)~",
    R"~(Port to run the server on)~",
    R"~(Disable audio recording)~",
    R"~(Audio devices to use (can be specified multiple times))~",
    R"~(Follow system default audio devices)~",
    R"~([experimental, macOS 14.4+] Capture System Audio via CoreAudio Process Tap instead of ScreenCaptureKit. Off by default; ignored on older macOS and non-macOS)~",
    R"~([experimental, Windows] Request WASAPI microphone AEC when supported. Ignored on non-Windows platforms and unsupported endpoints)~",
    R"~([experimental, macOS] Request VoiceProcessingIO AEC on the default microphone. Ignored on non-macOS platforms and non-default input devices)~",
    R"~(Data directory. Default to $HOME/.vistrel)~",
    R"~(Enable debug logging for vistrel modules)~",
    R"~(Audio transcription engine to use)~",
    R"~(Monitor IDs to record. May be specified multiple times. When set, only the listed monitors are recorded (implies `--use-all-monitors=false`))~",
    R"~(Automatically record all monitors. Ignored when `--monitor-id` is passed)~",
    R"~(Languages for OCR/transcription)~",
    R"~(Enable PII removal)~",
    R"~(Enable the async PII reconciliation worker. Runs a background task after capture that OVERWRITES PII in the source columns of ocr_text, audio_transcriptions, frames.accessibility_text, and ui_events.text_content. Raw secrets are gone after the worker processes the row. Off by default — capture path is unaffected either way)~",
    R"~(Backend for the AI PII workers — `local` (on-device ONNX, privacy by construction, slower on weak hardware) or `tinfoil` (vistrel-hosted confidential-compute enclave on H200, fast everywhere, requires network). Single flag for both text + image — flipping it swaps the inner adapter for both worker types)~",
    R"~(Which PII classes the AI redaction workers rewrite when enabled. Comma-separated canonical labels: secret, person, email, phone, address, sensitive, url, company, repo, handle, channel, id, date. Also accepts fine-grained structured-ID sub-types handled by the deterministic detector: us_ssn, credit_card, iban, spain_dni, brazil_cpf, india_aadhaar, canada_sin, imei (enable one without turning on the whole `id` class). `secret` is always included regardless. Default: secret)~",
    R"~(Filter music-dominant audio before transcription (reduces Spotify/YouTube music noise))~",
    R"~(Disable vision recording. Accepts an explicit value (`--disable-vision=false`) so a caller can force vision ON and have it beat a persisted `disableVision: true` in the settings store. Without a value form there is no way to do that: a bare presence flag can only ever turn vision off, and an embedder whose whole product is screen capture cannot state that it wants it. Bare `--disable-vision` still means true, so every existing invocation is unaffected)~",
    R"~(Windows to ignore (case-insensitive contains). Use `App::Title` to scope to one window of one app (e.g. `Slack::#hr`). `::title` matches any app whose focused window title contains `title`. `App::` blocks the entire app (equivalent to bare `App`))~",
    R"~(Windows to include (case-insensitive contains). Scoped entries (`App::Title`) create a per-app whitelist; other apps remain unaffected. Unscoped entries keep the legacy "must match app or title" global-include semantics)~",
    R"~(URLs to ignore for browser privacy filtering)~",
    R"~(Deepgram API Key for audio transcription)~",
    R"~(Audio transcription scheduling mode: batch (default, longer chunks for quality) or realtime)~",
    R"~(Disable telemetry)~",
    R"~(Video quality preset: low, balanced, high, max)~",
    R"~(brenquil fork: override the active PowerProfile's idle_capture_interval_ms. Forces this idle snapshot interval regardless of power mode. Useful for fixed desktop / long-running recording where AC-power Performance defaults (30s) are too aggressive. Reference: Balanced=60_000, Saver=120_000)~",
    R"~(brenquil fork: override `EventDrivenCaptureConfig::visual_check_interval_ms`. Sets the interval between frame-diff checks (set to 0 to disable visual change detection))~",
    R"~(brenquil fork: override `EventDrivenCaptureConfig::visual_change_threshold` (0.0–1.0). Frame diff above this threshold triggers a VisualChange capture)~",
    R"~(brenquil fork: override `EventDrivenCaptureConfig::min_capture_interval_ms`. Debounce floor between any two captures)~",
    R"~(Legacy key-trigger override. Recording sessions keep keyboard-triggered capture on; raw key/text DB rows are controlled separately by `--disable-keyboard-capture`)~",
    R"~(brenquil fork: override `EventDrivenCaptureConfig::capture_on_clipboard`. When true, clipboard changes fire a paired capture. Clipboard DB row persistence is controlled separately by `--disable-clipboard-capture`)~",
    R"~(Override `UiRecorderConfig::capture_scroll` — record scroll wheel events into `ui_events`. Off by default because wheel ticks fire at ~60Hz and inflate the table fast. When on, the recorder's `ScrollBurstTracker` coalesces a wheel flick into one `ScrollStop` trigger at burst-end so only the last row in a burst gets `frame_id` linked)~",
    R"~(OS thread priority for a11y extraction threads when --prioritize-input-latency is set. Lower values yield CPU more aggressively to user input threads. Ignored otherwise. Values: "normal" / "below_normal" / "lowest" / "idle")~",
    R"~(Skip UIA tree captures within this many ms after the most recent mouse/keyboard input. 0 disables. Ignored when --prioritize-input-latency is off. Captures immediately after input are likely to be stale (next input is imminent), so skipping costs little data and frees CPU for input responsiveness)~",
    R"~(Enable cloud sync)~",
    R"~(Enable mDNS LAN discovery (advertise this instance + browse for peers). Off by default: it opens a multicast socket, which triggers the macOS "Local Network" permission prompt. Opt in for multi-device sync)~",
    R"~(API token for cloud sync)~",
    R"~(Password for encrypting synced data)~",
    R"~(Interval between sync cycles in seconds)~",
    R"~(Override the machine ID for this device)~",
    R"~(Pause screen and audio capture when a DRM-protected streaming app (Netflix, Disney+, etc.) or a remote-desktop client (Omnissa/VMware Horizon) is focused — these blank their windows while any app is recording the screen)~",
    R"~(Disable clipboard capture entirely. The UI recorder will not record clipboard copy/paste events or contents — useful when piping ~/.vistrel data into a remote LLM (passwords, keys, secrets often pass through the clipboard))~",
    R"~(Kovalo (KV108): skip the rolling `vistrel.<date>.<n>.log` files in the data directory. Stdout logging is unchanged — Kovalo pipes it into its own kovalo.log — so with this set the recorder writes no log file of its own. A settable bool like --disable-keyboard-capture; bare `--disable-file-logging` means true. Never merged with the settings store: setup_logging() reads it straight off the argv)~",
    R"~(Require authentication for remote API access. When enabled, non-localhost requests must include Authorization: Bearer <VISTREL_API_KEY>. Localhost requests are always allowed)~",
    R"~(Bind the HTTP server to 0.0.0.0 so other devices on the LAN can reach it. Off by default — the server binds 127.0.0.1 only. `--api-auth` is forced on whenever this flag is used; you can't accidentally expose an unauthenticated API on your network)~",
    R"~(Encrypt secrets (API keys, OAuth tokens) at rest using the OS keychain. Creates a keychain key if one doesn't exist. Without this flag, the CLI will use an existing key (created by the desktop app) but won't create one)~",
    R"~(Local data retention in days. Old screen/audio data is auto-deleted after this period. Set to 0 to disable retention (keep data forever))~",
    R"~(What gets cleaned up past the retention cutoff. `media` (default) reclaims mp4/wav/jpeg files but keeps transcripts, ocr text, and the timeline searchable. `all` permanently deletes everything (legacy behavior))~",
    R"~(Skip the background JPEG->MP4 snapshot compaction worker. Use when the MP4 timeline UI is not used, e.g. task-mining tools that consume accessibility_text / ui_events only. Side effect: JPEGs stay uncompacted, so disk usage depends on retention)~",
    R"~(Skip the v2 meeting detector watcher (5s-interval process / AX scan). Use when meeting detection is not consumed (task-mining, headless analysis) — avoids the constant process enumeration + AX tree walk cost. Side effect: meeting-related DB rows are not generated; the audio pipeline's in_meeting override flag stays false)~",
    R"~(Enable the work-hours recording schedule. When set, capture runs only inside the windows defined by `--schedule-rule` and pauses (without exiting the process) outside them. Off by default (records 24/7). Passing any `--schedule-rule` implies this)~",
    R"~(A work-hours schedule rule. Repeatable. Format: `day,start,end,mode` where day is 0-6 (0=Monday), start/end are local 24h "HH:MM", and mode is `all`, `audio_only`, or `screen_only`. Example: `--schedule-rule 0,09:00,18:00,all --schedule-rule 1,09:00,18:00,all`)~",
};

constexpr const char* kPrioritizeShort =
    "Prioritize mouse/keyboard input latency over a11y event metadata completeness. When enabled, three opt-in "
    "optimizations are activated together: 1. mouse/keyboard hook locks switch to try_lock (contended → "
    "app_name/window=None) 2. a11y extraction threads self-deprioritize via SetThreadPriority 3. UIA tree captures "
    "are skipped within N ms after the most recent input";
constexpr const char* kPrioritizeTail =
    "Fine-tune via --extraction-thread-priority and --pause-extraction-on-input-ms.";
constexpr const char* kKeyboardShort =
    "Disable persisting keyboard / typed-text rows. Keyboard events still wake event-driven capture, and the "
    "accessibility tree + OCR still capture on-screen text. Useful when piping ~/.vistrel data into a remote LLM "
    "(secrets get typed)";
constexpr const char* kKeyboardTailStart = "Accepts an explicit value (`--disable-keyboard-capture=false`)";
constexpr const char* kKeyboardTailEnd =
    "Bare `--disable-keyboard-capture` still means true, so every existing invocation is unaffected.";

}  // namespace

TEST(CliHelp, RecordHelpTextsVerbatim) {
  const auto short_help = run({"record", "-h"});
  const auto long_help = run({"record", "--help"});
  ASSERT_EQ(short_help.code, 0);
  ASSERT_EQ(long_help.code, 0);
  EXPECT_EQ(short_help.stderr_text, "");
  ASSERT_EQ(std::size(kRecordTexts), 54u);
  for (const char* text : kRecordTexts) {
    EXPECT_TRUE(has(short_help.stdout_text, text)) << text;
    EXPECT_TRUE(has(long_help.stdout_text, text)) << text;
  }
  // The two texts given in words, by their fixed opening and ending.
  for (const auto* out : {&short_help.stdout_text, &long_help.stdout_text}) {
    EXPECT_TRUE(
        has(*out, "Enable the async IMAGE-PII reconciliation worker. Independent of `--async-pii-redaction` (text)."));
    EXPECT_TRUE(has(*out, "`onnx-*` features. Off by default\n"));
    EXPECT_TRUE(
        has(*out, "Apps / meeting services to exclude from automatic meeting detection (case-insensitive contains)."));
    EXPECT_TRUE(has(*out, "Repeatable. Other meeting apps stay detected\n"));
  }
  // -h and --help differ for the two long variants.
  EXPECT_TRUE(has(short_help.stdout_text, std::string(kPrioritizeShort) + "\n"));
  EXPECT_FALSE(has(short_help.stdout_text, kPrioritizeTail));
  EXPECT_TRUE(has(long_help.stdout_text, std::string(kPrioritizeShort) + "\n\n          " + kPrioritizeTail + "\n"));
  EXPECT_TRUE(has(short_help.stdout_text, std::string(kKeyboardShort) + " [default: false]"));
  EXPECT_FALSE(has(short_help.stdout_text, kKeyboardTailStart));
  EXPECT_TRUE(has(long_help.stdout_text, std::string(kKeyboardShort) + ".\n\n          " + kKeyboardTailStart));
  EXPECT_TRUE(has(long_help.stdout_text, kKeyboardTailEnd));
  EXPECT_TRUE(has(short_help.stdout_text, "Print help (see more with '--help')"));
  EXPECT_TRUE(has(long_help.stdout_text, "Print help (see a summary with '-h')"));
  // Value help shows only in the long form; smart is never listed.
  EXPECT_TRUE(has(long_help.stdout_text, "- disabled: Disable transcription (audio capture only, no speech-to-text)"));
  EXPECT_TRUE(has(long_help.stdout_text, "- realtime: Transcribe immediately as audio is captured"));
  EXPECT_TRUE(has(short_help.stdout_text, "[possible values: realtime, batch]"));
  EXPECT_FALSE(has(long_help.stdout_text, "smart"));
  EXPECT_FALSE(has(short_help.stdout_text, "smart"));
  EXPECT_TRUE(has(short_help.stdout_text, "-a, --audio-transcription-engine <AUDIO_TRANSCRIPTION_ENGINE>"));
  EXPECT_TRUE(has(short_help.stdout_text, "--schedule-rule <SCHEDULE_RULES>"));
  EXPECT_TRUE(has(short_help.stdout_text, "--disable-vision[=<DISABLE_VISION>]"));
  EXPECT_TRUE(has(short_help.stdout_text, "[env: VISTREL_ENABLE_MDNS]"));
}

TEST(CliHelp, HiddenItemsStayHidden) {
  const auto record = run({"record", "--help"}).stdout_text + run({"record", "-h"}).stdout_text;
  EXPECT_FALSE(has(record, "auto-destruct"));
  EXPECT_FALSE(has(record, "PID to watch"));
  const auto root = run({"-h"}).stdout_text + run({"--help"}).stdout_text;
  EXPECT_FALSE(has(root, "export-meeting"));
  EXPECT_TRUE(has(root, "  export "));
  const auto exp = run({"export", "--help"}).stdout_text + run({"export", "-h"}).stdout_text;
  EXPECT_TRUE(has(exp, "--meeting-id <MEETING_ID>"));
  EXPECT_FALSE(has(exp, "--id"));
}

TEST(CliHelp, GroupsListHelpLastAndVersionAtTheRootOnly) {
  const auto sync = run({"sync", "--help"}).stdout_text;
  const std::vector<std::string> order{"  status ", "  now ", "  download ", "  remote ", "  help "};
  std::size_t at = 0;
  for (const auto& name : order) {
    auto pos = sync.find(name, at);
    ASSERT_NE(pos, std::string::npos) << name << " in\n" << sync;
    at = pos;
  }
  EXPECT_FALSE(has(sync, "--version"));
  for (std::vector<std::string> group : {std::vector<std::string>{"pipe", "-h"},
                                         {"pipe", "models", "-h"},
                                         {"sync", "remote", "-h"},
                                         {"team", "-h"},
                                         {"db", "-h"},
                                         {"-h"}}) {
    const auto out = run(group).stdout_text;
    const auto commands_end = out.find("\nOptions:");
    ASSERT_NE(commands_end, std::string::npos);
    const auto last_row = out.rfind("\n  ", commands_end - 1);
    EXPECT_EQ(out.substr(last_row + 3, 5), "help ") << out;
  }
  EXPECT_TRUE(has(run({"-h"}).stdout_text, "-V, --version"));
  EXPECT_FALSE(has(run({"status", "-h"}).stdout_text, "--version"));
}

TEST(CliHelp, BareGroupsPrintTheirHelpOnStderr) {
  for (std::vector<std::string> group :
       {std::vector<std::string>{}, {"sync"}, {"sync", "remote"}, {"vault"}, {"pipe", "models"}, {"backup"}}) {
    const auto exit = run(group);
    EXPECT_EQ(exit.code, 2);
    EXPECT_EQ(exit.stdout_text, "");
    EXPECT_TRUE(has(exit.stderr_text, "Usage: vistrel")) << exit.stderr_text;
    EXPECT_TRUE(has(exit.stderr_text, "Commands:")) << exit.stderr_text;
  }
  EXPECT_TRUE(has(run({}).stderr_text, "vistrel: power AI by everything you've seen, said or heard\n"));
}

TEST(CliHelp, OtherCommandTables) {
  const auto search = run({"search", "-h"}).stdout_text;
  for (const char* t :
       {"Search query (omit for a time-only browse — pair with `--start`)", "[QUERY]", "-n, --limit <LIMIT>",
        "[default: 10]", "Filter results by device name (e.g. \"MacBook Pro\")",
        "Emit JSON-lines (one ContentItem per line) instead of human text. The schema matches `GET /search` exactly"})
    EXPECT_TRUE(has(search, t)) << t;
  const auto remote = run({"sync", "remote", "test", "-h"}).stdout_text;
  for (const char* t : {"Remote host (IP or DNS, e.g. \"", "[env: VISTREL_REMOTE_HOST]", "[env: VISTREL_REMOTE_KEY]",
                        "Path to SSH private key (e.g. ~/.ssh/id_ed25519)", "SSH port [default: 22]"})
    EXPECT_TRUE(has(remote, t)) << t;
  const auto team = run({"team", "-h"}).stdout_text;
  EXPECT_TRUE(has(team, "Enterprise: query teammates' screen + audio history via `"));
  EXPECT_TRUE(has(team, "/api/enterprise/v1/*`. Admin-only — needs a `team_api_token` minted at "));
  EXPECT_TRUE(has(team, "/enterprise?tab=tokens"));
  const auto install = run({"install", "-h"}).stdout_text;
  EXPECT_TRUE(has(install, std::string("[default: ") + std::string(cli::starter_manifest_url()) + "]"));
  EXPECT_TRUE(cli::starter_manifest_url().starts_with("https://"));
  EXPECT_TRUE(cli::starter_manifest_url().ends_with("/start.json"));
  const auto models = run({"pipe", "models", "update", "-h"}).stdout_text;
  EXPECT_TRUE(has(models, "Empty string clears api key"));
  EXPECT_TRUE(has(models, "--provider <PROVIDER>\n"));  // no help text of its own
}
