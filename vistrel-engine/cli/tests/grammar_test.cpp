// The whole grammar, in process: argv rows with their exit code, stream and typed value.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/engine/cli/parse.hpp"
#include "vistrel/testing/matchers.hpp"

#include "dump.hpp"

using vistrel::testing::IsOk;

namespace cli = vistrel::engine::cli;
using cli::testing::Json;
using vistrel::settings::DeviceTier;

namespace {

using Env = std::map<std::string, std::string, std::less<>>;

cli::ParseOptions options(Env env = {}, DeviceTier tier = DeviceTier::Mid) {
  cli::ParseOptions o;
  o.env = vistrel::core::map_env_reader(std::move(env));
  o.device_tier = tier;
  return o;
}

cli::ParseOutcome run(std::vector<std::string> args, Env env = {}, DeviceTier tier = DeviceTier::Mid) {
  args.insert(args.begin(), "/opt/vistrel/bin/vistrel-engine");
  return cli::parse_command_line(args, options(std::move(env), tier));
}

// Every member of `expected` is in `actual` with the same value (objects recursively).
::testing::AssertionResult json_contains(const Json& actual, const Json& expected, const std::string& at = "") {
  if (expected.is_object() && actual.is_object()) {
    for (const auto& [key, value] : expected.items()) {
      if (!actual.contains(key)) return ::testing::AssertionFailure() << "missing " << at << "/" << key;
      auto r = json_contains(actual.at(key), value, at + "/" + key);
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (actual == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << at << ": got " << actual.dump() << ", want " << expected.dump();
}

enum class Stream { parsed, out, err };

struct Row {
  std::vector<std::string> args;
  int code;
  Stream stream;
  std::string expect;  // parsed: a JSON subset of the dump; out/err: a substring of that stream
  Env env = {};
};

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

void check(const Row& row) {
  SCOPED_TRACE(join(row.args));
  auto outcome = run(row.args, row.env);
  if (row.stream == Stream::parsed) {
    if (auto* exit = std::get_if<cli::Exit>(&outcome)) {
      ADD_FAILURE() << "exit " << exit->code << ": " << exit->stderr_text;
      return;
    }
    EXPECT_EQ(row.code, 0);
    const Json actual = cli::testing::dump(std::get<cli::Parsed>(outcome).cli.command);
    EXPECT_TRUE(json_contains(actual, Json::parse(row.expect))) << actual.dump();
    return;
  }
  auto* exit = std::get_if<cli::Exit>(&outcome);
  ASSERT_NE(exit, nullptr) << "parsed, but expected an exit";
  EXPECT_EQ(exit->code, row.code);
  const std::string& text = row.stream == Stream::out ? exit->stdout_text : exit->stderr_text;
  const std::string& other = row.stream == Stream::out ? exit->stderr_text : exit->stdout_text;
  EXPECT_NE(text.find(row.expect), std::string::npos) << text;
  EXPECT_EQ(other, "");
}

const std::string kStarter = std::string(cli::starter_manifest_url());

}  // namespace

TEST(CliGrammar, CommandTreeOutcomes) {
  const Row rows[] = {
      {{}, 2, Stream::err, "Usage: vistrel-engine <COMMAND>"},
      {{"sync"}, 2, Stream::err, "Usage: vistrel-engine sync <COMMAND>"},
      {{"sync", "remote"}, 2, Stream::err, "Usage: vistrel-engine sync remote <COMMAND>"},
      {{"pipe", "models"}, 2, Stream::err, "Usage: vistrel-engine pipe models <COMMAND>"},
      {{"-V"}, 0, Stream::out, "vistrel 0.4.15\n"},
      {{"--version"}, 0, Stream::out, "vistrel 0.4.15\n"},
      {{"-h"}, 0, Stream::out, "Usage: vistrel-engine <COMMAND>"},
      {{"help"}, 0, Stream::out, "Usage: vistrel-engine <COMMAND>"},
      {{"help", "sync"}, 0, Stream::out, "Usage: vistrel-engine sync <COMMAND>"},
      {{"sync", "help", "remote"}, 0, Stream::out, "Usage: vistrel-engine sync remote <COMMAND>"},
      {{"help", "pipe", "models", "create"}, 0, Stream::out, "pipe models create"},
      {{"help", "nope"}, 2, Stream::err, "unrecognized subcommand 'nope'"},
      {{"sync", "--help"}, 0, Stream::out, "Cloud sync management commands"},
      {{"status", "--version"}, 2, Stream::err, "unexpected argument '--version'"},
      {{"status", "-V"}, 2, Stream::err, "unexpected argument '-V'"},
      {{"--port", "3030"}, 2, Stream::err, "unexpected argument '--port'"},
      {{"nope"}, 2, Stream::err, "unexpected argument 'nope'"},
      {{"record", "status"}, 2, Stream::err, "unexpected argument 'status'"},
      {{"help", "sync", "remote"}, 0, Stream::out, "Sync ~/.vistrel to a remote SSH server"},
      {{"backup", "--data-dir", "/d"}, 2, Stream::err, "requires a subcommand but one was not provided"},
      {{"export-meeting", "--meeting-id", "5"}, 0, Stream::parsed, R"({"Export":{"meeting_id":5}})"},
      {{"login"}, 0, Stream::parsed, R"({"Login":{}})"},
      {{"logout"}, 0, Stream::parsed, R"({"Logout":{}})"},
      {{"whoami"}, 0, Stream::parsed, R"({"Whoami":{}})"},
      {{"survey"}, 0, Stream::parsed, R"({"Survey":{}})"},
      {{"doctor"}, 0, Stream::parsed, R"({"Doctor":{}})"},
      {{"auth", "token"}, 0, Stream::parsed, R"({"Auth":{"Token":{}}})"},
      // Invalid UTF-8 never reaches a text value, and is not echoed raw.
      {{"record", "--ignored-windows", "a\xff"},
       2,
       Stream::err,
       "invalid UTF-8 was detected in the value of '--ignored-windows"},
      {{"search", "\xc3\x28"}, 2, Stream::err, "invalid UTF-8 was detected in the value of '<QUERY>'"},
      {{"\xff\xfe"}, 2, Stream::err, "unexpected argument '\xef\xbf\xbd"},
  };
  for (const auto& r : rows) check(r);
}

TEST(CliGrammar, RecordOptions) {
  const Row rows[] = {
      {{"record"}, 0, Stream::parsed, R"({"Record":{
          "audio_chunk_duration":30,"port":3030,"disable_audio":false,"audio_device":[],
          "use_system_default_audio":true,"experimental_coreaudio_system_audio":false,
          "windows_input_aec_enabled":false,"macos_input_vpio_enabled":false,"data_dir":null,"debug":false,
          "audio_transcription_engine":"parakeet","monitor_id":[],"use_all_monitors":true,"language":[],
          "use_pii_removal":true,"async_pii_redaction":false,"async_image_pii_redaction":false,
          "pii_backend":"local","pii_redaction_labels":["secret"],"filter_music":false,"disable_vision":false,
          "ignored_windows":[],"included_windows":[],"ignored_urls":[],"ignored_meeting_apps":[],
          "deepgram_api_key":null,"auto_destruct_pid":null,"transcription_mode":"batch","disable_telemetry":false,
          "video_quality":"balanced","idle_capture_interval_ms":null,"visual_check_interval_ms":null,
          "visual_change_threshold":null,"min_capture_interval_ms":null,"capture_on_keystroke":null,
          "capture_on_clipboard":null,"capture_scroll":null,"prioritize_input_latency":false,
          "extraction_thread_priority":"below_normal","pause_extraction_on_input_ms":150,"enable_sync":false,
          "enable_mdns":false,"sync_token":null,"sync_password":null,"sync_interval_secs":300,
          "sync_machine_id":null,"pause_on_drm_content":false,"disable_clipboard_capture":false,
          "disable_keyboard_capture":false,"disable_file_logging":false,"api_auth":true,"listen_on_lan":false,
          "encrypt_secrets":false,"retention_days":14,"retention_mode":"media","disable_snapshot_compaction":false,
          "disable_meeting_detector":false,"schedule_enabled":false,"schedule_rules":[]}})"},
      // Settable flags: bare, attached value, separate word.
      {{"record", "--disable-vision"}, 0, Stream::parsed, R"({"Record":{"disable_vision":true}})"},
      {{"record", "--disable-vision=false"}, 0, Stream::parsed, R"({"Record":{"disable_vision":false}})"},
      {{"record", "--disable-vision=true"}, 0, Stream::parsed, R"({"Record":{"disable_vision":true}})"},
      {{"record", "--disable-vision", "false"}, 2, Stream::err, "unexpected argument 'false' found"},
      {{"record", "--disable-vision=maybe"}, 2, Stream::err, "[possible values: true, false]"},
      {{"record", "--disable-vision", "--disable-vision"}, 2, Stream::err, "cannot be used multiple times"},
      {{"record", "--disable-keyboard-capture=false"},
       0,
       Stream::parsed,
       R"({"Record":{"disable_keyboard_capture":false}})"},
      {{"record", "--disable-keyboard-capture"}, 0, Stream::parsed, R"({"Record":{"disable_keyboard_capture":true}})"},
      {{"record", "--disable-keyboard-capture", "false"}, 2, Stream::err, "unexpected argument 'false'"},
      {{"record", "--disable-file-logging=false"}, 0, Stream::parsed, R"({"Record":{"disable_file_logging":false}})"},
      {{"record", "--disable-file-logging"}, 0, Stream::parsed, R"({"Record":{"disable_file_logging":true}})"},
      {{"record", "--disable-file-logging", "false"}, 2, Stream::err, "unexpected argument 'false'"},
      // Plain flags take no value and come once.
      {{"record", "--debug=true"}, 2, Stream::err, "flag override"},
      {{"record", "--debug", "--debug"}, 2, Stream::err, "the argument '--debug' cannot be used multiple times"},
      {{"record", "--api-auth"}, 0, Stream::parsed, R"({"Record":{"api_auth":true}})"},
      // A single-value option given twice.
      {{"record", "--port", "1", "--port", "2"}, 2, Stream::err, "--port"},
      {{"record", "--capture-scroll"}, 2, Stream::err, "--capture-scroll"},
      {{"record", "--capture-scroll", "true"}, 0, Stream::parsed, R"({"Record":{"capture_scroll":true}})"},
      {{"record", "--capture-on-keystroke", "false"},
       0,
       Stream::parsed,
       R"({"Record":{"capture_on_keystroke":false}})"},
      {{"record", "--capture-on-clipboard=yes"}, 2, Stream::err, "[possible values: true, false]"},
      // Labels split at "," and a typed list replaces the default.
      {{"record", "--pii-redaction-labels", "person,email", "--pii-redaction-labels", "phone"},
       0,
       Stream::parsed,
       R"({"Record":{"pii_redaction_labels":["person","email","phone"]}})"},
      // Numbers and ranges.
      {{"record", "--port", "65535"}, 0, Stream::parsed, R"({"Record":{"port":65535}})"},
      {{"record", "-p", "0"}, 0, Stream::parsed, R"({"Record":{"port":0}})"},
      {{"record", "--port", "65536"}, 2, Stream::err, "65536 is not in 0..=65535"},
      {{"record", "--port", "-1"}, 2, Stream::err, "-1 is not in 0..=65535"},
      {{"record", "--port=010"}, 0, Stream::parsed, R"({"Record":{"port":10}})"},
      {{"record", "--port", "0x10"}, 2, Stream::err, "invalid value '0x10' for '--port <PORT>'"},
      {{"record", "-d", "0"}, 0, Stream::parsed, R"({"Record":{"audio_chunk_duration":0}})"},
      {{"record", "-d", "-5"}, 2, Stream::err, "--audio-chunk-duration"},
      {{"record", "--retention-days", "4294967295"}, 0, Stream::parsed, R"({"Record":{"retention_days":4294967295}})"},
      {{"record", "--retention-days", "4294967296"}, 2, Stream::err, "is not in 0..=4294967295"},
      {{"record", "-m", "1", "-m", "2"}, 0, Stream::parsed, R"({"Record":{"monitor_id":[1,2]}})"},
      {{"record", "--visual-change-threshold", "1.5"},
       0,
       Stream::parsed,
       R"({"Record":{"visual_change_threshold":1.5}})"},
      {{"record", "--visual-change-threshold", "abc"}, 2, Stream::err, "--visual-change-threshold"},
      {{"record", "--auto-destruct-pid", "4242"}, 0, Stream::parsed, R"({"Record":{"auto_destruct_pid":4242}})"},
      // Value sets.
      {{"record", "--language", "English"}, 2, Stream::err, "invalid value 'English' for '--language <LANGUAGE>'"},
      {{"record", "-l", "javanese", "-l", "english", "-l", "english"},
       0,
       Stream::parsed,
       R"({"Record":{"language":["jw","en","en"]}})"},
      {{"record", "--transcription-mode", "smart"}, 0, Stream::parsed, R"({"Record":{"transcription_mode":"batch"}})"},
      {{"record", "--transcription-mode", "realtime"},
       0,
       Stream::parsed,
       R"({"Record":{"transcription_mode":"realtime"}})"},
      {{"record", "--transcription-mode", "Batch"}, 2, Stream::err, "[possible values: realtime, batch]\n"},
      {{"record", "-a", "disabled"}, 0, Stream::parsed, R"({"Record":{"audio_transcription_engine":"disabled"}})"},
      {{"record", "-a", "whisper-large-v3-turbo-quantized"},
       0,
       Stream::parsed,
       R"({"Record":{"audio_transcription_engine":"whisper-large-v3-turbo-quantized"}})"},
      {{"record", "-a", "parakeet-mlx"}, 2, Stream::err, "invalid value 'parakeet-mlx'"},
      {{"record", "--retention-mode", "all"}, 0, Stream::parsed, R"({"Record":{"retention_mode":"all"}})"},
      // Schedule rules: trimmed, normalised, repeated in order.
      {{"record", "--schedule-rule", " 0 , 9:05 , 18:00 , all ", "--schedule-rule", "2,22:00,06:00,audio_only"},
       0,
       Stream::parsed,
       R"({"Record":{"schedule_rules":[
           {"dayOfWeek":0,"startTime":"09:05","endTime":"18:00","recordMode":"all"},
           {"dayOfWeek":2,"startTime":"22:00","endTime":"06:00","recordMode":"audio_only"}]}})"},
      {{"record", "--schedule-rule", "7,09:00,18:00,all"}, 2, Stream::err, "day must be 0-6 (0=Monday), got '7'"},
      {{"record", "--schedule-rule", "0,09:00,18:00"},
       2,
       Stream::err,
       "expected `day,start,end,mode` (4 comma-separated fields), got 3 in '0,09:00,18:00'"},
      // The data folder and the hidden option.
      {{"record", "--data-dir", "/tmp/x"}, 0, Stream::parsed, R"({"Record":{"data_dir":"/tmp/x"}})"},
      // The environment: mDNS only as "true"/"false"; the sync secrets.
      {{"record"}, 0, Stream::parsed, R"({"Record":{"enable_mdns":true}})", {{"VISTREL_ENABLE_MDNS", "true"}}},
      {{"record"}, 0, Stream::parsed, R"({"Record":{"enable_mdns":false}})", {{"VISTREL_ENABLE_MDNS", "false"}}},
      {{"record"}, 2, Stream::err, "VISTREL_ENABLE_MDNS", {{"VISTREL_ENABLE_MDNS", "1"}}},
      {{"record"}, 2, Stream::err, "[possible values: true, false]", {{"VISTREL_ENABLE_MDNS", "yes"}}},
      {{"record", "--enable-mdns"},
       0,
       Stream::parsed,
       R"({"Record":{"enable_mdns":true}})",
       {{"VISTREL_ENABLE_MDNS", "nope"}}},
      {{"record"},
       0,
       Stream::parsed,
       R"({"Record":{"sync_token":"***","sync_password":null}})",
       {{"VISTREL_SYNC_TOKEN", "tok"}}},
      // The engine default follows the injected tier (Mid here).
      {{"record", "--port", "3030"}, 0, Stream::parsed, R"({"Record":{"audio_transcription_engine":"parakeet"}})"},
  };
  for (const auto& r : rows) check(r);
}

TEST(CliGrammar, SearchAndSmallCommands) {
  const Row rows[] = {
      {{"search"}, 0, Stream::parsed, R"({"Search":{"q":null,"content_type":"all","limit":10,"offset":0,
          "start":null,"end":null,"app":null,"window":null,"browser_url":null,"frame_name":null,"speaker":null,
          "focused":false,"on_screen":false,"device_name":null,"machine_id":null,"min_length":null,
          "max_length":null,"max_content_length":null,"data_dir":null,"json":false}})"},
      {{"search", "-n", "5", "foo"}, 0, Stream::parsed, R"({"Search":{"q":"foo","limit":5}})"},
      {{"search", "foo", "--limit", "5"}, 0, Stream::parsed, R"({"Search":{"q":"foo","limit":5}})"},
      {{"search", "--limit", "4294967295"}, 0, Stream::parsed, R"({"Search":{"limit":4294967295}})"},
      {{"search", "--limit", "-1"}, 2, Stream::err, "--limit"},
      {{"search", "--limit", "4294967296"}, 2, Stream::err, "--limit"},
      {{"search", "--min-length", "+12"}, 0, Stream::parsed, R"({"Search":{"min_length":12}})"},
      {{"search", "--min-length", "-3"}, 2, Stream::err, "--min-length"},
      {{"search", "--max-content-length", "18446744073709551616"}, 2, Stream::err, "--max-content-length"},
      {{"search", "--content-type", "pictures"}, 0, Stream::parsed, R"({"Search":{"content_type":"pictures"}})"},
      {{"search", "a", "b"}, 2, Stream::err, "unexpected argument 'b' found"},
      {{"search", "--focused", "--on-screen", "--json", "--start", "2h ago"},
       0,
       Stream::parsed,
       R"({"Search":{"focused":true,"on_screen":true,"json":true,"start":"2h ago"}})"},
      {{"status"}, 0, Stream::parsed, R"({"Status":{"json":false,"data_dir":null,"port":3030}})"},
      {{"status", "-p", "4040", "--json"}, 0, Stream::parsed, R"({"Status":{"json":true,"port":4040}})"},
      {{"audio", "list", "-o", "JSON"}, 2, Stream::err, "[possible values: text, json]"},
      {{"audio", "list", "-o", "json"}, 0, Stream::parsed, R"({"Audio":{"List":{"output":"json"}}})"},
      {{"audio", "list"}, 0, Stream::parsed, R"({"Audio":{"List":{"output":"text"}}})"},
      {{"vision", "list", "--output", "json"}, 0, Stream::parsed, R"({"Vision":{"List":{"output":"json"}}})"},
      {{"sync", "status"}, 0, Stream::parsed, R"({"Sync":{"Status":{"output":"text","port":3030}}})"},
      {{"sync", "now", "-p", "1"}, 0, Stream::parsed, R"({"Sync":{"Now":{"port":1}}})"},
      {{"sync", "download"}, 0, Stream::parsed, R"({"Sync":{"Download":{"hours":24,"port":3030}}})"},
      {{"sync", "download", "--hours", "4294967296"}, 2, Stream::err, "--hours"},
      {{"sync", "download", "--hours", "abc"}, 2, Stream::err, "invalid value 'abc' for '--hours <HOURS>'"},
      {{"sync", "remote", "discover", "--json"},
       0,
       Stream::parsed,
       R"({"Sync":{"Remote":{"Discover":{"json":true}}}})"},
      {{"mcp", "setup"},
       0,
       Stream::parsed,
       R"({"Mcp":{"Setup":{"directory":null,"output":"text","port":3030,"update":false,"purge":false}}})"},
      {{"connection", "list"}, 0, Stream::parsed, R"({"Connection":{"List":{"json":false}}})"},
      {{"connection", "get", "slack", "--json"},
       0,
       Stream::parsed,
       R"({"Connection":{"Get":{"id":"slack","json":true}}})"},
      {{"connection", "set", "telegram", "bot_token=1", "chat_id=2"},
       0,
       Stream::parsed,
       R"({"Connection":{"Set":{"id":"telegram","credentials":["***","***"]}}})"},
      {{"connection", "set", "telegram"}, 2, Stream::err, "credentials is required"},
      {{"connection", "test"}, 2, Stream::err, "id is required"},
      {{"connection", "remove", "x"}, 0, Stream::parsed, R"({"Connection":{"Remove":{"id":"x"}}})"},
      {{"vault", "lock"}, 0, Stream::parsed, R"({"Vault":{"Lock":{"port":3030}}})"},
      {{"vault", "unlock"}, 0, Stream::parsed, R"({"Vault":{"Unlock":{}}})"},
      {{"install"}, 0, Stream::parsed, R"({"Install":{"url":")" + kStarter + R"(","allow_untrusted":false}})"},
      {{"install", "https://example.org/m.json", "--allow-untrusted"},
       0,
       Stream::parsed,
       R"({"Install":{"url":"https://example.org/m.json","allow_untrusted":true}})"},
      {{"db", "check"}, 0, Stream::parsed, R"({"Db":{"Check":{}}})"},
      {{"db", "cleanup"}, 0, Stream::parsed, R"({"Db":{"Cleanup":{"apply":false,"force":false}}})"},
      {{"db", "cleanup", "--apply"}, 0, Stream::parsed, R"({"Db":{"Cleanup":{"apply":true,"force":false}}})"},
      {{"db", "recover", "--force"}, 0, Stream::parsed, R"({"Db":{"Recover":{"force":true}}})"},
      {{"db", "unlock"}, 0, Stream::parsed, R"({"Db":{"Unlock":{"force":false}}})"},
      {{"backup", "--data-dir", "/d", "checkpoint"},
       0,
       Stream::parsed,
       R"({"Backup":{"command":{"Checkpoint":{}},"data_dir":"/d"}})"},
      {{"backup", "export"}, 0, Stream::parsed, R"({"Backup":{"command":{"Export":{"output":null}},"data_dir":null}})"},
      {{"backup", "export", "--data-dir", "/x"}, 2, Stream::err, "unexpected argument '--data-dir' found"},
      {{"export"},
       0,
       Stream::parsed,
       R"({"Export":{"meeting_id":null,"start":null,"end":null,"output":null,"data_dir":null,"open":false}})"},
      {{"export", "--id", "12", "-o", "out.mp4"},
       0,
       Stream::parsed,
       R"({"Export":{"meeting_id":12,"output":"out.mp4"}})"},
      {{"export", "--meeting-id", "-7"}, 0, Stream::parsed, R"({"Export":{"meeting_id":-7}})"},
      {{"export", "--meeting-id", "12", "--end", "now"}, 2, Stream::err, "excludes --end"},
      {{"export", "--id", "12", "--start", "now"}, 2, Stream::err, "excludes --start"},
      {{"export", "--meeting-id", "x"}, 2, Stream::err, "--meeting-id"},
      {{"export", "--start", "2h ago", "--end", "now", "--open"},
       0,
       Stream::parsed,
       R"({"Export":{"start":"2h ago","end":"now","open":true}})"},
  };
  for (const auto& r : rows) check(r);
}

TEST(CliGrammar, TeamPipeAndRemoteSync) {
  const Env remote_env{{"VISTREL_REMOTE_HOST", "h.env"},
                       {"VISTREL_REMOTE_USER", "u.env"},
                       {"VISTREL_REMOTE_KEY", "~/.ssh/k"},
                       {"VISTREL_REMOTE_PATH", "/backup"}};
  const Row rows[] = {
      {{"team", "devices"}, 0, Stream::parsed, R"({"Team":{"Devices":{"raw":false}}})"},
      {{"team", "search", "budget"}, 0, Stream::parsed, R"({"Team":{"Search":{"query":"budget","device_id":null,
          "app":null,"since":null,"start":null,"end":null,"limit":20,"raw":false}}})"},
      {{"team", "records", "--device-id", "d1"},
       0,
       Stream::parsed,
       R"({"Team":{"Records":{"device_id":"d1","kind":"all","since":null,"limit":50,"raw":false}}})"},
      {{"team", "search"}, 2, Stream::err, "query is required"},
      {{"team", "records"}, 2, Stream::err, "--device-id is required"},
      {{"team", "search", "x", "-n", "4294967296"}, 2, Stream::err, "--limit"},
      {{"team", "search", "x", "-n", "500"}, 0, Stream::parsed, R"({"Team":{"Search":{"limit":500}}})"},
      {{"team", "search", "x", "--since", "2d", "--start", "2026-01-01T00:00:00Z"},
       0,
       Stream::parsed,
       R"({"Team":{"Search":{"since":"2d","start":"2026-01-01T00:00:00Z"}}})"},
      {{"team"}, 2, Stream::err, "Usage: vistrel-engine team <COMMAND>"},
      {{"pipe", "list"}, 0, Stream::parsed, R"({"Pipe":{"List":{"json":false}}})"},
      {{"pipe", "install", "./dir"}, 0, Stream::parsed, R"({"Pipe":{"Install":{"source":"./dir"}}})"},
      {{"pipe", "logs", "p", "-f"}, 0, Stream::parsed, R"({"Pipe":{"Logs":{"name":"p","follow":true}}})"},
      {{"pipe", "logs", "p"}, 0, Stream::parsed, R"({"Pipe":{"Logs":{"name":"p","follow":false}}})"},
      {{"pipe", "enable"}, 2, Stream::err, "name is required"},
      {{"pipe", "run", "p"}, 0, Stream::parsed, R"({"Pipe":{"Run":{"name":"p"}}})"},
      {{"pipe", "info", "s"}, 0, Stream::parsed, R"({"Pipe":{"Info":{"slug":"s"}}})"},
      {{"pipe", "set-preset", "mypipe", "a", "b", "c"},
       0,
       Stream::parsed,
       R"({"Pipe":{"SetPreset":{"name":"mypipe","preset":["a","b","c"]}}})"},
      {{"pipe", "set-preset", "mypipe"}, 2, Stream::err, "preset is required"},
      {{"pipe", "models", "update", "p1"}, 0, Stream::parsed, R"({"Pipe":{"Models":{"Update":{"id":"p1",
          "provider":null,"model":null,"url":null,"api_key":null,"prompt":null,"max_context_chars":null,
          "max_tokens":null,"set_default":false,"unset_default":false}}}})"},
      {{"pipe", "models", "update", "p1", "--url", ""},
       0,
       Stream::parsed,
       R"({"Pipe":{"Models":{"Update":{"url":""}}}})"},
      {{"pipe", "models", "update", "p1", "--api-key", "k", "--set-default", "--unset-default"},
       0,
       Stream::parsed,
       R"({"Pipe":{"Models":{"Update":{"api_key":"***","set_default":true,"unset_default":true}}}})"},
      {{"pipe", "models", "create", "p1", "--provider", "openai", "--model", "gpt", "--max-tokens", "0"},
       0,
       Stream::parsed,
       R"({"Pipe":{"Models":{"Create":{"id":"p1","provider":"openai","model":"gpt","max_tokens":0}}}})"},
      {{"pipe", "models", "create", "p1", "--provider", "o", "--model", "m", "--max-context-chars",
        "9223372036854775808"},
       2,
       Stream::err,
       "--max-context-chars"},
      {{"pipe", "models", "create", "p1", "--provider", "o", "--model", "m", "--max-tokens", "-9223372036854775808"},
       0,
       Stream::parsed,
       R"({"Pipe":{"Models":{"Create":{"max_tokens":-9223372036854775808}}}})"},
      {{"pipe", "models", "create", "p1", "--model", "m"}, 2, Stream::err, "--provider is required"},
      {{"pipe", "models", "show", "p1"}, 0, Stream::parsed, R"({"Pipe":{"Models":{"Show":{"id":"p1","json":false}}}})"},
      {{"pipe", "models", "delete", "p1", "--force"},
       0,
       Stream::parsed,
       R"({"Pipe":{"Models":{"Delete":{"id":"p1","force":true}}}})"},
      {{"pipe", "models", "set-default", "p1"}, 0, Stream::parsed, R"({"Pipe":{"Models":{"SetDefault":{"id":"p1"}}}})"},
      // Remote sync: the environment supplies the four required options.
      {{"sync", "remote", "test"},
       0,
       Stream::parsed,
       R"({"Sync":{"Remote":{"Test":{"args":{"host":"h.env","user":"u.env","key_path":"~/.ssh/k",
           "remote_path":"/backup","port":22}}}}})",
       remote_env},
      {{"sync", "remote", "test", "--host", "typed"},
       0,
       Stream::parsed,
       R"({"Sync":{"Remote":{"Test":{"args":{"host":"typed","user":"u.env"}}}}})",
       remote_env},
      {{"sync", "remote", "now", "--port", "0", "--data-dir", "/d"},
       0,
       Stream::parsed,
       R"({"Sync":{"Remote":{"Now":{"args":{"port":0},"data_dir":"/d"}}}})",
       remote_env},
      {{"sync", "remote", "now", "--port", "65536"}, 2, Stream::err, "--port", remote_env},
      {{"sync", "remote", "test", "--host", "h", "--key-path", "k", "--remote-path", "/r"},
       2,
       Stream::err,
       "--user <USER> is required"},
      {{"sync", "remote", "test", "--host", "h", "--user", "u", "--key-path", "k", "--remote-path", "/r"},
       0,
       Stream::parsed,
       R"({"Sync":{"Remote":{"Test":{"args":{"host":"h","port":22}}}}})"},
      // An empty variable does not supply its option.
      {{"sync", "remote", "test", "--user", "u", "--key-path", "k", "--remote-path", "/r"},
       2,
       Stream::err,
       "--host <HOST> is required",
       Env{{"VISTREL_REMOTE_HOST", ""}}},
  };
  for (const auto& r : rows) check(r);
}

TEST(CliGrammar, AliasesYieldTheSameCommand) {
  auto a = run({"export-meeting", "--meeting-id", "5"});
  auto b = run({"export", "--id", "5"});
  auto c = run({"export", "--meeting-id", "5"});
  ASSERT_TRUE(std::holds_alternative<cli::Parsed>(a));
  ASSERT_TRUE(std::holds_alternative<cli::Parsed>(b));
  ASSERT_TRUE(std::holds_alternative<cli::Parsed>(c));
  EXPECT_EQ(std::get<cli::Parsed>(a).cli, std::get<cli::Parsed>(c).cli);
  EXPECT_EQ(std::get<cli::Parsed>(b).cli, std::get<cli::Parsed>(c).cli);
}

TEST(CliGrammar, SecretsReachTheValueButNeverAnErrorText) {
  auto typed = run({"record", "--sync-token", "typed-token", "--deepgram-api-key", "dg-key"},
                   {{"VISTREL_SYNC_TOKEN", "env-token"}, {"VISTREL_SYNC_PASSWORD", "pw"}});
  ASSERT_TRUE(std::holds_alternative<cli::Parsed>(typed));
  const auto& rec = std::get<cli::RecordArgs>(std::get<cli::Parsed>(typed).cli.command);
  EXPECT_EQ(rec.sync_token, "typed-token");  // the typed value wins over the variable
  EXPECT_EQ(rec.sync_password, "pw");
  EXPECT_EQ(rec.deepgram_api_key, "dg-key");

  auto creds = run({"connection", "set", "tg", "bot_token=123", "chat_id=456"});
  ASSERT_TRUE(std::holds_alternative<cli::Parsed>(creds));
  const auto& set =
      std::get<cli::ConnectionSet>(std::get<cli::ConnectionCommand>(std::get<cli::Parsed>(creds).cli.command).value);
  EXPECT_EQ(set.credentials, (std::vector<std::string>{"bot_token=123", "chat_id=456"}));

  // A repeated secret option fails without echoing either value.
  auto twice = run({"record", "--sync-token=first-secret", "--sync-token=second-secret"});
  ASSERT_TRUE(std::holds_alternative<cli::Exit>(twice));
  const auto& err = std::get<cli::Exit>(twice).stderr_text;
  EXPECT_EQ(std::get<cli::Exit>(twice).code, 2);
  EXPECT_EQ(err.find("first-secret"), std::string::npos) << err;
  EXPECT_EQ(err.find("second-secret"), std::string::npos) << err;

  // Help names the variables but never shows their values.
  auto help =
      run({"record", "--help"}, {{"VISTREL_SYNC_TOKEN", "env-token-value"}, {"VISTREL_SYNC_PASSWORD", "pw-value"}});
  const auto& out = std::get<cli::Exit>(help).stdout_text;
  EXPECT_NE(out.find("VISTREL_SYNC_TOKEN"), std::string::npos);
  EXPECT_NE(out.find("VISTREL_SYNC_PASSWORD"), std::string::npos);
  EXPECT_NE(out.find("VISTREL_ENABLE_MDNS"), std::string::npos);
  EXPECT_EQ(out.find("env-token-value"), std::string::npos);
  EXPECT_EQ(out.find("pw-value"), std::string::npos);
}

TEST(CliGrammar, TypedOptionMarks) {
  const auto marks = [](std::vector<std::string> args, Env env = {}) {
    auto o = run(std::move(args), std::move(env));
    EXPECT_TRUE(std::holds_alternative<cli::Parsed>(o));
    return std::holds_alternative<cli::Parsed>(o) ? std::get<cli::Parsed>(o).explicit_flags
                                                  : cli::RecordExplicitFlags{};
  };
  const auto& table = cli::record_explicit_flag_table();
  const auto set_ids = [&](const cli::RecordExplicitFlags& f) {
    std::vector<std::string> ids;
    for (const auto& e : table)
      if (f.*(e.member)) ids.emplace_back(e.id);
    return ids;
  };
  using Ids = std::vector<std::string>;

  EXPECT_EQ(set_ids(marks({"record"})), Ids{});
  EXPECT_EQ(set_ids(marks({"record", "--port", "3030"})), Ids{"port"});
  // Typed with the default's own value still counts; defaults and variables never do.
  EXPECT_EQ(set_ids(marks({"record", "--use-all-monitors", "-m", "1"})), (Ids{"monitor_id", "use_all_monitors"}));
  EXPECT_EQ(set_ids(marks({"record"}, {{"VISTREL_ENABLE_MDNS", "true"}, {"VISTREL_SYNC_TOKEN", "t"}})), Ids{});
  EXPECT_EQ(set_ids(marks({"record", "--disable-vision=false", "--pii-redaction-labels", "email", "--schedule-rule",
                           "0,09:00,17:00,all", "--encrypt-secrets", "--deepgram-api-key", "k"})),
            (Ids{"pii_redaction_labels", "disable_vision", "deepgram_api_key", "encrypt_secrets", "schedule_rules"}));
  // Options that are never stored have no mark.
  EXPECT_EQ(set_ids(marks({"record", "--debug", "--data-dir", "/d", "--retention-days", "3"})), Ids{});
  // Every other command leaves all 37 false.
  EXPECT_EQ(marks({"status", "--port", "1"}), cli::RecordExplicitFlags{});

  ASSERT_EQ(table.size(), 37u);
  EXPECT_EQ(table.front().id, "audio_chunk_duration");
  EXPECT_EQ(table[18].id, "disable_vision");
  EXPECT_EQ(table.back().id, "schedule_rules");
}

TEST(CliGrammar, EngineDefaultFollowsTier) {
  const std::pair<DeviceTier, const char*> cases[] = {
      {DeviceTier::High, "parakeet"}, {DeviceTier::Mid, "parakeet"}, {DeviceTier::Low, "whisper-tiny"}};
  for (const auto& [tier, name] : cases) {
    auto o = run({"record"}, {}, tier);
    ASSERT_TRUE(std::holds_alternative<cli::Parsed>(o));
    const auto& rec = std::get<cli::RecordArgs>(std::get<cli::Parsed>(o).cli.command);
    EXPECT_EQ(cli::value_name(rec.audio_transcription_engine), name);
    auto help = run({"record", "-h"}, {}, tier);
    EXPECT_NE(std::get<cli::Exit>(help).stdout_text.find(std::string("[default: ") + name + "]"), std::string::npos);
  }
}

// ---- The readers on hand-built parse results ----

TEST(CliGrammar, ReadersOnHandBuiltResults) {
  using cli::ArgMatches;
  using cli::CliErrorKind;

  auto none = cli::read_cli_command(ArgMatches{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, CliErrorKind::missing_subcommand);
  EXPECT_EQ(none.error().message, "a subcommand is required but one was not provided");

  ArgMatches unknown;
  unknown.set_subcommand("frobnicate", ArgMatches{});
  auto bad = cli::read_cli_command(unknown);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, CliErrorKind::invalid_subcommand);
  EXPECT_EQ(bad.error().message, "the subcommand 'frobnicate' wasn't recognized");

  // Names are compared exactly: aliases are the parser's business.
  ArgMatches alias;
  alias.set_subcommand("export-meeting", ArgMatches{});
  EXPECT_EQ(cli::read_cli_command(alias).error().kind, CliErrorKind::invalid_subcommand);

  ArgMatches status;
  status.set("json", true).set("data_dir", std::string("/d"));
  ArgMatches root;
  root.set_subcommand("status", status);
  auto missing = cli::read_cli_command(root);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CliErrorKind::missing_required_argument);
  EXPECT_EQ(missing.error().message, "the following required argument was not provided: port");

  status.set("port", std::uint16_t{4040});
  root.set_subcommand("status", status);
  auto ok = cli::read_cli_command(root);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(std::get<cli::StatusArgs>(ok->command), (cli::StatusArgs{true, "/d", 4040}));

  // A value of another type than the reader asks for is refused, not a crash.
  status.set("port", std::string("4040"));
  root.set_subcommand("status", status);
  EXPECT_EQ(cli::read_cli_command(root).error().kind, CliErrorKind::argument_type_mismatch);

  // Nested groups: the missing child is reported at its level.
  ArgMatches db_root;
  db_root.set_subcommand("db", ArgMatches{});
  EXPECT_EQ(cli::read_cli_command(db_root).error().message, "a subcommand is required but one was not provided");
  ArgMatches vault;
  vault.set_subcommand("shred", ArgMatches{});
  EXPECT_EQ(cli::read_vault_command(vault).error().message, "the subcommand 'shred' wasn't recognized");

  ArgMatches export_args;
  export_args.set("meeting_id", std::int64_t{3});
  auto no_open = cli::read_export_args(export_args);
  EXPECT_EQ(no_open.error().message, "the following required argument was not provided: open");
  ArgMatches export_ok;
  export_ok.set("open", false);
  auto all_absent = cli::read_export_args(export_ok);
  ASSERT_THAT(all_absent, IsOk());
  EXPECT_EQ(*all_absent, cli::ExportArgs{});
  EXPECT_TRUE(export_ok.args.empty());  // values are taken out as they are read

  ArgMatches remote;
  remote.set("host", std::string("h")).set("user", std::string("u")).set("key_path", std::string("k"));
  remote.set("port", std::uint16_t{22});
  EXPECT_EQ(cli::read_remote_sync_args(remote).error().message,
            "the following required argument was not provided: remote_path");

  // backup reads its nested command before its own option.
  ArgMatches backup;
  backup.set("data_dir", std::string("/d"));
  ArgMatches backup_root;
  backup_root.set_subcommand("backup", backup);
  EXPECT_EQ(cli::read_cli_command(backup_root).error().kind, CliErrorKind::missing_subcommand);

  ArgMatches record;
  auto rec = cli::read_record_args(record);
  EXPECT_EQ(rec.error().message, "the following required argument was not provided: audio_chunk_duration");
}

TEST(CliGrammar, ParsedResultReadsAgainFromACopy) {
  auto parsed = cli::parse_matches(std::vector<std::string>{"vistrel", "pipe", "set-preset", "p", "a", "b"}, options());
  ASSERT_TRUE(std::holds_alternative<cli::ArgMatches>(parsed));
  const cli::ArgMatches original = std::get<cli::ArgMatches>(parsed);
  ASSERT_NE(original.subcommand_name(), nullptr);
  EXPECT_EQ(*original.subcommand_name(), "pipe");
  auto first = cli::read_cli_command(original);
  auto second = cli::read_cli_command(original);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(*first, *second);
  const auto* preset = original.subcommand_matches()->subcommand_matches()->find("preset");
  ASSERT_NE(preset, nullptr);
  EXPECT_EQ(preset->source, cli::ValueSource::CommandLine);
  EXPECT_EQ(preset->values.size(), 2u);
}
