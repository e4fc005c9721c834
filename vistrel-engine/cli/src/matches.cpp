#include "vistrel/engine/cli/matches.hpp"

#include <array>

#include <fmt/format.h>

namespace vistrel::engine::cli {

// ---- ArgMatches ----

ArgMatches::ArgMatches(const ArgMatches& other)
    : args(other.args),
      sub_name_(other.sub_name_),
      sub_(other.sub_ ? std::make_unique<ArgMatches>(*other.sub_) : nullptr) {}

ArgMatches& ArgMatches::operator=(const ArgMatches& other) {
  if (this != &other) {
    ArgMatches copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ArgMatches& ArgMatches::set(std::string id, ArgValue value, ValueSource source) {
  args[std::move(id)] = MatchedArg{source, {std::move(value)}};
  return *this;
}

ArgMatches& ArgMatches::set_all(std::string id, std::vector<ArgValue> values, ValueSource source) {
  args[std::move(id)] = MatchedArg{source, std::move(values)};
  return *this;
}

ArgMatches& ArgMatches::set_subcommand(std::string name, ArgMatches sub) {
  sub_name_ = std::move(name);
  sub_ = std::make_unique<ArgMatches>(std::move(sub));
  return *this;
}

const MatchedArg* ArgMatches::find(std::string_view id) const {
  auto it = args.find(id);
  return it == args.end() ? nullptr : &it->second;
}

const std::string* ArgMatches::subcommand_name() const { return sub_ ? &sub_name_ : nullptr; }
const ArgMatches* ArgMatches::subcommand_matches() const { return sub_.get(); }

std::optional<std::pair<std::string, ArgMatches>> ArgMatches::take_subcommand() {
  if (!sub_) return std::nullopt;
  auto out = std::make_pair(std::move(sub_name_), std::move(*sub_));
  sub_.reset();
  sub_name_.clear();
  return out;
}

bool operator==(const ArgMatches& a, const ArgMatches& b) {
  if (a.args != b.args || a.sub_name_ != b.sub_name_ || static_cast<bool>(a.sub_) != static_cast<bool>(b.sub_))
    return false;
  return !a.sub_ || *a.sub_ == *b.sub_;
}

// ---- Reading ----
namespace {

CliError missing_subcommand() {
  return {CliErrorKind::missing_subcommand, {}, "a subcommand is required but one was not provided"};
}
CliError invalid_subcommand(std::string_view name) {
  return {CliErrorKind::invalid_subcommand, {}, fmt::format("the subcommand '{}' wasn't recognized", name)};
}
CliError missing_argument(std::string_view id) {
  return {CliErrorKind::missing_required_argument,
          {},
          fmt::format("the following required argument was not provided: {}", id)};
}
CliError type_mismatch(std::string_view id) {
  return {CliErrorKind::argument_type_mismatch,
          {},
          fmt::format("mismatch between definition and access of `{}`: the value has another type", id)};
}

// Takes values out of one level; remembers the first failure and ignores everything after it.
class Take {
 public:
  explicit Take(ArgMatches& m) : m_(m) {}

  template <class T>
  std::optional<T> optional(std::string_view id) {
    if (error_) return std::nullopt;
    auto it = m_.args.find(id);
    if (it == m_.args.end()) return std::nullopt;
    auto node = m_.args.extract(it);
    if (node.mapped().values.empty()) return std::nullopt;
    auto& v = node.mapped().values.front();
    if (!std::holds_alternative<T>(v)) {
      fail(type_mismatch(id));
      return std::nullopt;
    }
    return std::move(std::get<T>(v));
  }

  template <class T>
  T required(std::string_view id) {
    if (error_) return T{};
    const bool present = m_.find(id) != nullptr && !m_.find(id)->values.empty();
    auto v = optional<T>(id);
    if (!v) {
      if (!error_ && !present) fail(missing_argument(id));
      return T{};
    }
    return std::move(*v);
  }

  template <class T>
  std::vector<T> all(std::string_view id) {
    std::vector<T> out;
    if (error_) return out;
    auto it = m_.args.find(id);
    if (it == m_.args.end()) return out;
    auto node = m_.args.extract(it);
    out.reserve(node.mapped().values.size());
    for (auto& v : node.mapped().values) {
      if (!std::holds_alternative<T>(v)) {
        fail(type_mismatch(id));
        return {};
      }
      out.push_back(std::move(std::get<T>(v)));
    }
    return out;
  }

  // The chosen child, matched against `names`: its index and values.
  template <std::size_t N>
  std::optional<std::pair<std::size_t, ArgMatches>> choose(const std::array<std::string_view, N>& names) {
    if (error_) return std::nullopt;
    auto sub = m_.take_subcommand();
    if (!sub) {
      fail(missing_subcommand());
      return std::nullopt;
    }
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == sub->first) return std::make_pair(i, std::move(sub->second));
    fail(invalid_subcommand(sub->first));
    return std::nullopt;
  }

  void fail(CliError e) {
    if (!error_) error_ = std::move(e);
  }
  // Folds a nested reader's result in.
  template <class T>
  T nested(CliResult<T> r) {
    if (!r) {
      fail(std::move(r.error()));
      return T{};
    }
    return std::move(*r);
  }

  template <class T>
  CliResult<T> finish(T value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

  bool failed() const { return error_.has_value(); }

 private:
  ArgMatches& m_;
  std::optional<CliError> error_;
};

using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;
using str = std::string;
using ostr = std::optional<std::string>;

SearchArgs read_search(Take& t) {
  SearchArgs a;
  a.q = t.optional<str>("q");
  a.content_type = t.required<str>("content_type");
  a.limit = t.required<u32>("limit");
  a.offset = t.required<u32>("offset");
  a.start = t.optional<str>("start");
  a.end = t.optional<str>("end");
  a.app = t.optional<str>("app");
  a.window = t.optional<str>("window");
  a.browser_url = t.optional<str>("browser_url");
  a.frame_name = t.optional<str>("frame_name");
  a.speaker = t.optional<str>("speaker");
  a.focused = t.required<bool>("focused");
  a.on_screen = t.required<bool>("on_screen");
  a.device_name = t.optional<str>("device_name");
  a.machine_id = t.optional<str>("machine_id");
  a.min_length = t.optional<u64>("min_length");
  a.max_length = t.optional<u64>("max_length");
  a.max_content_length = t.optional<u64>("max_content_length");
  a.data_dir = t.optional<str>("data_dir");
  a.json = t.required<bool>("json");
  return a;
}

CliResult<TeamCommand> read_team(ArgMatches& m) {
  Take t(m);
  constexpr std::array<std::string_view, 3> kNames{"devices", "search", "records"};
  auto sub = t.choose(kNames);
  if (!sub) return t.finish(TeamCommand{});
  Take s(sub->second);
  TeamCommand out;
  switch (sub->first) {
    case 0:
      out.value = TeamDevicesArgs{s.required<bool>("raw")};
      break;
    case 1: {
      TeamSearchArgs a;
      a.query = s.required<str>("query");
      a.device_id = s.optional<str>("device_id");
      a.app = s.optional<str>("app");
      a.since = s.optional<str>("since");
      a.start = s.optional<str>("start");
      a.end = s.optional<str>("end");
      a.limit = s.required<u32>("limit");
      a.raw = s.required<bool>("raw");
      out.value = std::move(a);
      break;
    }
    default: {
      TeamRecordsArgs a;
      a.device_id = s.required<str>("device_id");
      a.kind = s.required<str>("kind");
      a.since = s.optional<str>("since");
      a.start = s.optional<str>("start");
      a.end = s.optional<str>("end");
      a.limit = s.required<u32>("limit");
      a.raw = s.required<bool>("raw");
      out.value = std::move(a);
      break;
    }
  }
  return s.finish(std::move(out));
}

CliResult<PipeModelCommand> read_pipe_models(ArgMatches& m) {
  using P = PipeModelCommand;
  Take t(m);
  constexpr std::array<std::string_view, 6> kNames{"list", "show", "create", "update", "set-default", "delete"};
  auto sub = t.choose(kNames);
  if (!sub) return t.finish(P{});
  Take s(sub->second);
  P out;
  switch (sub->first) {
    case 0:
      out.value = P::List{s.required<bool>("json")};
      break;
    case 1: {
      P::Show v;
      v.id = s.required<str>("id");
      v.json = s.required<bool>("json");
      out.value = std::move(v);
      break;
    }
    case 2: {
      P::Create v;
      v.id = s.required<str>("id");
      v.provider = s.required<str>("provider");
      v.model = s.required<str>("model");
      v.url = s.optional<str>("url");
      v.api_key = s.optional<str>("api_key");
      v.prompt = s.optional<str>("prompt");
      v.max_context_chars = s.optional<i64>("max_context_chars");
      v.max_tokens = s.optional<i64>("max_tokens");
      v.set_default = s.required<bool>("set_default");
      out.value = std::move(v);
      break;
    }
    case 3: {
      P::Update v;
      v.id = s.required<str>("id");
      v.provider = s.optional<str>("provider");
      v.model = s.optional<str>("model");
      v.url = s.optional<str>("url");
      v.api_key = s.optional<str>("api_key");
      v.prompt = s.optional<str>("prompt");
      v.max_context_chars = s.optional<i64>("max_context_chars");
      v.max_tokens = s.optional<i64>("max_tokens");
      v.set_default = s.required<bool>("set_default");
      v.unset_default = s.required<bool>("unset_default");
      out.value = std::move(v);
      break;
    }
    case 4:
      out.value = P::SetDefault{s.required<str>("id")};
      break;
    default: {
      P::Delete v;
      v.id = s.required<str>("id");
      v.force = s.required<bool>("force");
      out.value = std::move(v);
      break;
    }
  }
  return s.finish(std::move(out));
}

CliResult<PipeCommand> read_pipe(ArgMatches& m) {
  using P = PipeCommand;
  Take t(m);
  constexpr std::array<std::string_view, 13> kNames{"list", "install", "enable",    "disable", "run",
                                                    "logs", "delete",  "models",    "publish", "search",
                                                    "info", "status",  "set-preset"};
  auto sub = t.choose(kNames);
  if (!sub) return t.finish(P{});
  Take s(sub->second);
  P out;
  switch (sub->first) {
    case 0:
      out.value = P::List{s.required<bool>("json")};
      break;
    case 1:
      out.value = P::Install{s.required<str>("source")};
      break;
    case 2:
      out.value = P::Enable{s.required<str>("name")};
      break;
    case 3:
      out.value = P::Disable{s.required<str>("name")};
      break;
    case 4:
      out.value = P::Run{s.required<str>("name")};
      break;
    case 5: {
      P::Logs v;
      v.name = s.required<str>("name");
      v.follow = s.required<bool>("follow");
      out.value = std::move(v);
      break;
    }
    case 6:
      out.value = P::Delete{s.required<str>("name")};
      break;
    case 7:
      out.value = P::Models{s.nested(read_pipe_models(sub->second))};
      break;
    case 8:
      out.value = P::Publish{s.required<str>("name")};
      break;
    case 9:
      out.value = P::Search{s.required<str>("query")};
      break;
    case 10:
      out.value = P::Info{s.required<str>("slug")};
      break;
    case 11:
      out.value = P::Status{s.required<str>("slug")};
      break;
    default: {
      P::SetPreset v;
      v.name = s.required<str>("name");
      v.preset = s.all<str>("preset");
      out.value = std::move(v);
      break;
    }
  }
  return s.finish(std::move(out));
}

CliResult<AudioCommand> read_audio(ArgMatches& m) {
  Take t(m);
  constexpr std::array<std::string_view, 1> kNames{"list"};
  auto sub = t.choose(kNames);
  if (!sub) return t.finish(AudioCommand{});
  Take s(sub->second);
  AudioCommand out{AudioCommand::List{s.required<OutputFormat>("output")}};
  return s.finish(std::move(out));
}

CliResult<RemoteSyncCommand> read_remote_sync(ArgMatches& m) {
  using R = RemoteSyncCommand;
  Take t(m);
  constexpr std::array<std::string_view, 3> kNames{"test", "now", "discover"};
  auto sub = t.choose(kNames);
  if (!sub) return t.finish(R{});
  Take s(sub->second);
  R out;
  switch (sub->first) {
    case 0:
      out.value = R::Test{s.nested(read_remote_sync_args(sub->second))};
      break;
    case 1: {
      R::Now v;
      v.args = s.nested(read_remote_sync_args(sub->second));
      v.data_dir = s.optional<str>("data_dir");
      out.value = std::move(v);
      break;
    }
    default:
      out.value = R::Discover{s.required<bool>("json")};
      break;
  }
  return s.finish(std::move(out));
}

CliResult<SyncCommand> read_sync(ArgMatches& m) {
  using S = SyncCommand;
  Take t(m);
  constexpr std::array<std::string_view, 4> kNames{"status", "now", "download", "remote"};
  auto sub = t.choose(kNames);
  if (!sub) return t.finish(S{});
  Take s(sub->second);
  S out;
  switch (sub->first) {
    case 0: {
      S::Status v;
      v.output = s.required<OutputFormat>("output");
      v.port = s.required<u16>("port");
      out.value = v;
      break;
    }
    case 1:
      out.value = S::Now{s.required<u16>("port")};
      break;
    case 2: {
      S::Download v;
      v.hours = s.required<u32>("hours");
      v.port = s.required<u16>("port");
      out.value = v;
      break;
    }
    default:
      out.value = S::Remote{s.nested(read_remote_sync(sub->second))};
      break;
  }
  return s.finish(std::move(out));
}

}  // namespace

CliResult<RecordArgs> read_record_args(ArgMatches& m) {
  Take t(m);
  RecordArgs a;
  a.audio_chunk_duration = t.required<u64>("audio_chunk_duration");
  a.port = t.required<u16>("port");
  a.disable_audio = t.required<bool>("disable_audio");
  a.audio_device = t.all<str>("audio_device");
  a.use_system_default_audio = t.required<bool>("use_system_default_audio");
  a.experimental_coreaudio_system_audio = t.required<bool>("experimental_coreaudio_system_audio");
  a.windows_input_aec_enabled = t.required<bool>("windows_input_aec_enabled");
  a.macos_input_vpio_enabled = t.required<bool>("macos_input_vpio_enabled");
  a.data_dir = t.optional<str>("data_dir");
  a.debug = t.required<bool>("debug");
  a.audio_transcription_engine = t.required<CliAudioTranscriptionEngine>("audio_transcription_engine");
  a.monitor_id = t.all<u32>("monitor_id");
  a.use_all_monitors = t.required<bool>("use_all_monitors");
  a.language = t.all<Language>("language");
  a.use_pii_removal = t.required<bool>("use_pii_removal");
  a.async_pii_redaction = t.required<bool>("async_pii_redaction");
  a.async_image_pii_redaction = t.required<bool>("async_image_pii_redaction");
  a.pii_backend = t.required<str>("pii_backend");
  a.pii_redaction_labels = t.all<str>("pii_redaction_labels");
  a.filter_music = t.required<bool>("filter_music");
  a.disable_vision = t.required<bool>("disable_vision");
  a.ignored_windows = t.all<str>("ignored_windows");
  a.included_windows = t.all<str>("included_windows");
  a.ignored_urls = t.all<str>("ignored_urls");
  a.ignored_meeting_apps = t.all<str>("ignored_meeting_apps");
  a.deepgram_api_key = t.optional<str>("deepgram_api_key");
  a.auto_destruct_pid = t.optional<u32>("auto_destruct_pid");
  a.transcription_mode = t.required<TranscriptionMode>("transcription_mode");
  a.disable_telemetry = t.required<bool>("disable_telemetry");
  a.video_quality = t.required<str>("video_quality");
  a.idle_capture_interval_ms = t.optional<u64>("idle_capture_interval_ms");
  a.visual_check_interval_ms = t.optional<u64>("visual_check_interval_ms");
  a.visual_change_threshold = t.optional<double>("visual_change_threshold");
  a.min_capture_interval_ms = t.optional<u64>("min_capture_interval_ms");
  a.capture_on_keystroke = t.optional<bool>("capture_on_keystroke");
  a.capture_on_clipboard = t.optional<bool>("capture_on_clipboard");
  a.capture_scroll = t.optional<bool>("capture_scroll");
  a.prioritize_input_latency = t.required<bool>("prioritize_input_latency");
  a.extraction_thread_priority = t.required<str>("extraction_thread_priority");
  a.pause_extraction_on_input_ms = t.required<u64>("pause_extraction_on_input_ms");
  a.enable_sync = t.required<bool>("enable_sync");
  a.enable_mdns = t.required<bool>("enable_mdns");
  a.sync_token = t.optional<str>("sync_token");
  a.sync_password = t.optional<str>("sync_password");
  a.sync_interval_secs = t.required<u64>("sync_interval_secs");
  a.sync_machine_id = t.optional<str>("sync_machine_id");
  a.pause_on_drm_content = t.required<bool>("pause_on_drm_content");
  a.disable_clipboard_capture = t.required<bool>("disable_clipboard_capture");
  a.disable_keyboard_capture = t.required<bool>("disable_keyboard_capture");
  a.disable_file_logging = t.required<bool>("disable_file_logging");
  a.api_auth = t.required<bool>("api_auth");
  a.listen_on_lan = t.required<bool>("listen_on_lan");
  a.encrypt_secrets = t.required<bool>("encrypt_secrets");
  a.retention_days = t.required<u32>("retention_days");
  a.retention_mode = t.required<RetentionMode>("retention_mode");
  a.disable_snapshot_compaction = t.required<bool>("disable_snapshot_compaction");
  a.disable_meeting_detector = t.required<bool>("disable_meeting_detector");
  a.schedule_enabled = t.required<bool>("schedule_enabled");
  a.schedule_rules = t.all<ScheduleRule>("schedule_rules");
  return t.finish(std::move(a));
}

CliResult<RemoteSyncArgs> read_remote_sync_args(ArgMatches& m) {
  Take t(m);
  RemoteSyncArgs a;
  a.host = t.required<str>("host");
  a.user = t.required<str>("user");
  a.key_path = t.required<str>("key_path");
  a.remote_path = t.required<str>("remote_path");
  a.port = t.required<u16>("port");
  return t.finish(std::move(a));
}

CliResult<VisionCommand> read_vision_command(ArgMatches& m) {
  Take t(m);
  constexpr std::array<std::string_view, 1> kNames{"list"};
  auto sub = t.choose(kNames);
  if (!sub) return t.finish(VisionCommand{});
  Take s(sub->second);
  VisionCommand out{VisionCommand::List{s.required<OutputFormat>("output")}};
  return s.finish(std::move(out));
}

CliResult<McpCommand> read_mcp_command(ArgMatches& m) {
  Take t(m);
  constexpr std::array<std::string_view, 1> kNames{"setup"};
  auto sub = t.choose(kNames);
  if (!sub) return t.finish(McpCommand{});
  Take s(sub->second);
  McpCommand::Setup v;
  v.directory = s.optional<str>("directory");
  v.output = s.required<OutputFormat>("output");
  v.port = s.required<u16>("port");
  v.update = s.required<bool>("update");
  v.purge = s.required<bool>("purge");
  return s.finish(McpCommand{std::move(v)});
}

CliResult<ConnectionCommand> read_connection_command(ArgMatches& m) {
  using C = ConnectionCommand;
  Take t(m);
  constexpr std::array<std::string_view, 5> kNames{"list", "get", "set", "test", "remove"};
  auto sub = t.choose(kNames);
  if (!sub) return t.finish(C{});
  Take s(sub->second);
  C out;
  switch (sub->first) {
    case 0:
      out.value = C::List{s.required<bool>("json")};
      break;
    case 1: {
      C::Get v;
      v.id = s.required<str>("id");
      v.json = s.required<bool>("json");
      out.value = std::move(v);
      break;
    }
    case 2: {
      C::Set v;
      v.id = s.required<str>("id");
      v.credentials = s.all<str>("credentials");
      out.value = std::move(v);
      break;
    }
    case 3:
      out.value = C::Test{s.required<str>("id")};
      break;
    default:
      out.value = C::Remove{s.required<str>("id")};
      break;
  }
  return s.finish(std::move(out));
}

CliResult<VaultCommand> read_vault_command(ArgMatches& m) {
  using V = VaultCommand;
  Take t(m);
  constexpr std::array<std::string_view, 4> kNames{"status", "setup", "lock", "unlock"};
  auto sub = t.choose(kNames);
  if (!sub) return t.finish(V{});
  Take s(sub->second);
  V out;
  switch (sub->first) {
    case 0:
      out.value = V::Status{};
      break;
    case 1:
      out.value = V::Setup{};
      break;
    case 2:
      out.value = V::Lock{s.required<u16>("port")};
      break;
    default:
      out.value = V::Unlock{};
      break;
  }
  return s.finish(std::move(out));
}

CliResult<AuthCommand> read_auth_command(ArgMatches& m) {
  Take t(m);
  constexpr std::array<std::string_view, 1> kNames{"token"};
  auto sub = t.choose(kNames);
  if (!sub) return t.finish(AuthCommand{});
  return AuthCommand{AuthCommand::Token{}};
}

CliResult<DbCommand> read_db_command(ArgMatches& m) {
  using D = DbCommand;
  Take t(m);
  constexpr std::array<std::string_view, 4> kNames{"check", "recover", "cleanup", "unlock"};
  auto sub = t.choose(kNames);
  if (!sub) return t.finish(D{});
  Take s(sub->second);
  D out;
  switch (sub->first) {
    case 0:
      out.value = D::Check{};
      break;
    case 1:
      out.value = D::Recover{s.required<bool>("force")};
      break;
    case 2: {
      D::Cleanup v;
      v.apply = s.required<bool>("apply");
      v.force = s.required<bool>("force");
      out.value = v;
      break;
    }
    default:
      out.value = D::Unlock{s.required<bool>("force")};
      break;
  }
  return s.finish(std::move(out));
}

CliResult<BackupCommand> read_backup_command(ArgMatches& m) {
  using B = BackupCommand;
  Take t(m);
  constexpr std::array<std::string_view, 2> kNames{"checkpoint", "export"};
  auto sub = t.choose(kNames);
  if (!sub) return t.finish(B{});
  Take s(sub->second);
  B out;
  if (sub->first == 0) {
    out.value = B::Checkpoint{};
  } else {
    out.value = B::Export{s.optional<str>("output")};
  }
  return s.finish(std::move(out));
}

CliResult<ExportArgs> read_export_args(ArgMatches& m) {
  Take t(m);
  ExportArgs a;
  a.meeting_id = t.optional<i64>("meeting_id");
  a.start = t.optional<str>("start");
  a.end = t.optional<str>("end");
  a.output = t.optional<str>("output");
  a.data_dir = t.optional<str>("data_dir");
  a.open = t.required<bool>("open");
  return t.finish(std::move(a));
}

CliResult<Cli> read_cli_command(ArgMatches matches) {
  Take t(matches);
  constexpr std::array<std::string_view, 21> kNames{
      "record",  "status", "search", "team",   "pipe",   "audio",  "vision", "sync", "mcp",    "connection", "vault",
      "install", "login",  "logout", "whoami", "survey", "doctor", "auth",   "db",   "backup", "export"};
  auto sub = t.choose(kNames);
  if (!sub) return t.finish(Cli{});
  ArgMatches& m = sub->second;
  Take s(m);
  Cli cli;
  switch (sub->first) {
    case 0:
      cli.command = s.nested(read_record_args(m));
      break;
    case 1: {
      StatusArgs a;
      a.json = s.required<bool>("json");
      a.data_dir = s.optional<str>("data_dir");
      a.port = s.required<u16>("port");
      cli.command = std::move(a);
      break;
    }
    case 2:
      cli.command = read_search(s);
      break;
    case 3:
      cli.command = s.nested(read_team(m));
      break;
    case 4:
      cli.command = s.nested(read_pipe(m));
      break;
    case 5:
      cli.command = s.nested(read_audio(m));
      break;
    case 6:
      cli.command = s.nested(read_vision_command(m));
      break;
    case 7:
      cli.command = s.nested(read_sync(m));
      break;
    case 8:
      cli.command = s.nested(read_mcp_command(m));
      break;
    case 9:
      cli.command = s.nested(read_connection_command(m));
      break;
    case 10:
      cli.command = s.nested(read_vault_command(m));
      break;
    case 11: {
      InstallArgs a;
      a.url = s.required<str>("url");
      a.allow_untrusted = s.required<bool>("allow_untrusted");
      cli.command = std::move(a);
      break;
    }
    case 12:
      cli.command = LoginArgs{};
      break;
    case 13:
      cli.command = LogoutArgs{};
      break;
    case 14:
      cli.command = WhoamiArgs{};
      break;
    case 15:
      cli.command = SurveyArgs{};
      break;
    case 16:
      cli.command = DoctorArgs{};
      break;
    case 17:
      cli.command = s.nested(read_auth_command(m));
      break;
    case 18:
      cli.command = s.nested(read_db_command(m));
      break;
    case 19: {
      BackupArgs a;
      a.command = s.nested(read_backup_command(m));
      a.data_dir = s.optional<str>("data_dir");
      cli.command = std::move(a);
      break;
    }
    default:
      cli.command = s.nested(read_export_args(m));
      break;
  }
  return s.finish(std::move(cli));
}

RecordExplicitFlags record_explicit_flags(const ArgMatches& root) {
  RecordExplicitFlags flags;
  const std::string* name = root.subcommand_name();
  if (name == nullptr || *name != "record") return flags;
  const ArgMatches& record = *root.subcommand_matches();
  for (const auto& f : record_explicit_flag_table()) {
    const MatchedArg* arg = record.find(f.id);
    flags.*(f.member) = arg != nullptr && arg->source == ValueSource::CommandLine;
  }
  return flags;
}

const std::array<RecordExplicitFlag, kRecordExplicitFlagCount>& record_explicit_flag_table() noexcept {
  using F = RecordExplicitFlags;
  static const std::array<RecordExplicitFlag, kRecordExplicitFlagCount> kTable{{
      {"audio_chunk_duration", &F::audio_chunk_duration},
      {"port", &F::port},
      {"disable_audio", &F::disable_audio},
      {"audio_device", &F::audio_device},
      {"use_system_default_audio", &F::use_system_default_audio},
      {"experimental_coreaudio_system_audio", &F::experimental_coreaudio_system_audio},
      {"windows_input_aec_enabled", &F::windows_input_aec_enabled},
      {"macos_input_vpio_enabled", &F::macos_input_vpio_enabled},
      {"audio_transcription_engine", &F::audio_transcription_engine},
      {"monitor_id", &F::monitor_id},
      {"use_all_monitors", &F::use_all_monitors},
      {"language", &F::language},
      {"use_pii_removal", &F::use_pii_removal},
      {"async_pii_redaction", &F::async_pii_redaction},
      {"async_image_pii_redaction", &F::async_image_pii_redaction},
      {"pii_backend", &F::pii_backend},
      {"pii_redaction_labels", &F::pii_redaction_labels},
      {"filter_music", &F::filter_music},
      {"disable_vision", &F::disable_vision},
      {"ignored_windows", &F::ignored_windows},
      {"included_windows", &F::included_windows},
      {"ignored_urls", &F::ignored_urls},
      {"ignored_meeting_apps", &F::ignored_meeting_apps},
      {"deepgram_api_key", &F::deepgram_api_key},
      {"transcription_mode", &F::transcription_mode},
      {"disable_telemetry", &F::disable_telemetry},
      {"video_quality", &F::video_quality},
      {"pause_on_drm_content", &F::pause_on_drm_content},
      {"disable_clipboard_capture", &F::disable_clipboard_capture},
      {"disable_keyboard_capture", &F::disable_keyboard_capture},
      {"api_auth", &F::api_auth},
      {"listen_on_lan", &F::listen_on_lan},
      {"encrypt_secrets", &F::encrypt_secrets},
      {"disable_snapshot_compaction", &F::disable_snapshot_compaction},
      {"disable_meeting_detector", &F::disable_meeting_detector},
      {"schedule_enabled", &F::schedule_enabled},
      {"schedule_rules", &F::schedule_rules},
  }};
  return kTable;
}

std::string_view command_name(const CliCommand& command) noexcept {
  static constexpr std::array<std::string_view, 21> kNames{
      "record",  "status", "search", "team",   "pipe",   "audio",  "vision", "sync", "mcp",    "connection", "vault",
      "install", "login",  "logout", "whoami", "survey", "doctor", "auth",   "db",   "backup", "export"};
  static_assert(std::variant_size_v<CliCommand> == kNames.size());
  return kNames[command.index()];
}

std::string_view kind_name(CliErrorKind kind) noexcept {
  switch (kind) {
    case CliErrorKind::missing_subcommand:
      return "missing_subcommand";
    case CliErrorKind::invalid_subcommand:
      return "invalid_subcommand";
    case CliErrorKind::missing_required_argument:
      return "missing_required_argument";
    case CliErrorKind::argument_type_mismatch:
      return "argument_type_mismatch";
  }
  return "unknown";
}

}  // namespace vistrel::engine::cli
