// The `record` command from settings to shutdown.
#include "vistrel/engine/record/record.hpp"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vistrel/a11y/platform/platform.hpp"
#include "vistrel/a11y/recorder/config.hpp"
#include "vistrel/audio/audio_manager/manager.hpp"
#include "vistrel/audio/meeting_streaming/controller.hpp"
#include "vistrel/audio/transcription/engine.hpp"
#include "vistrel/core/ffmpeg/locator.hpp"
#include "vistrel/core/permissions/permissions.hpp"
#include "vistrel/core/pii_removal.hpp"
#include "vistrel/core/transcription_engine.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/engine/analytics/analytics.hpp"
#include "vistrel/engine/apidocs/apidocs.hpp"
#include "vistrel/engine/archive/state.hpp"
#include "vistrel/engine/calendar_speaker_id/calendar_naming.hpp"
#include "vistrel/engine/calendar_speaker_id/dedup.hpp"
#include "vistrel/engine/calendar_speaker_id/own_voice.hpp"
#include "vistrel/engine/cli/startup_merge.hpp"
#include "vistrel/engine/logging.hpp"
#include "vistrel/engine/mcp_servers_api/mcp_servers_api.hpp"
#include "vistrel/engine/meetings/detector/detector.hpp"
#include "vistrel/engine/meetings/meetings.hpp"
#include "vistrel/engine/middleware/middleware.hpp"
#include "vistrel/engine/middleware/pipe_token_registry.hpp"
#include "vistrel/engine/middleware/reporters.hpp"
#include "vistrel/engine/monitors/permission_monitor.hpp"
#include "vistrel/engine/monitors/schedule_monitor.hpp"
#include "vistrel/engine/monitors/sleep_monitor.hpp"
#include "vistrel/engine/pipes_api/pipes_api.hpp"
#include "vistrel/engine/power/power_manager.hpp"
#include "vistrel/engine/power/power_state_cell.hpp"
#include "vistrel/engine/record/audio_timeline.hpp"
#include "vistrel/engine/record/background.hpp"
#include "vistrel/engine/record/banner.hpp"
#include "vistrel/engine/record/crash.hpp"
#include "vistrel/engine/resource_monitor/resource_monitor.hpp"
#include "vistrel/engine/retention/state.hpp"
#include "vistrel/engine/routes/api_handlers.hpp"
#include "vistrel/engine/routes/health.hpp"
#include "vistrel/engine/routes/power.hpp"
#include "vistrel/engine/routes/websocket.hpp"
#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/engine/server/meeting_state.hpp"
#include "vistrel/engine/server/server.hpp"
#include "vistrel/engine/snapshot_compaction/worker.hpp"
#include "vistrel/engine/sync_api/routes.hpp"
#include "vistrel/engine/sync_api/startup.hpp"
#include "vistrel/engine/sync_api/state.hpp"
#include "vistrel/engine/video_cache/frame_cache.hpp"
#include "vistrel/engine/video_utils/video_utils.hpp"
#include "vistrel/engine/vision/high_fps_controller.hpp"
#include "vistrel/engine/vision/hot_frame_cache.hpp"
#include "vistrel/engine/vision/manager.hpp"
#include "vistrel/engine/vision/monitor_watcher.hpp"
#include "vistrel/engine/vision/ui_recorder.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/pipes/manager.hpp"
#include "vistrel/redact/startup.hpp"
#include "vistrel/runtime/broadcast.hpp"
#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/mpsc.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/sck_capture/platform.hpp"
#include "vistrel/screen/metrics.hpp"
#include "vistrel/screen/monitor_async.hpp"
#include "vistrel/secrets/keychain.hpp"
#include "vistrel/secrets/secret_store.hpp"
#include "vistrel/settings/platform/os_version_probe.hpp"
#include "vistrel/settings/record_config.hpp"
#include "vistrel/settings/ui_capture.hpp"
#include "vistrel/vault/manager.hpp"

#include "audio_internal.hpp"
#include "pipes_band.hpp"

namespace vistrel::engine::record {
namespace {

using boost::asio::awaitable;

struct ShutdownSignal {};
using ShutdownTx = runtime::broadcast::Sender<ShutdownSignal>;
using ShutdownRx = runtime::broadcast::Receiver<ShutdownSignal>;

enum class Ending { interrupt, terminate, recording_done, server_done };
struct Outcome {
  Ending ending;
  std::optional<std::string> error;  // the server's
};
using OutcomeTx = runtime::mpsc::Sender<Outcome>;

std::string quoted(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", items[i]);
  return out + "]";
}

// Screen capture's life: start the manager and the watcher, wait for the shutdown signal, stop
// the watcher before the manager.
// `quiet`: the stop was a vault lock's, not the end of the run.
awaitable<void> vision_startup_task(std::shared_ptr<VisionManager> vm, ShutdownRx rx, OutcomeTx done,
                                    std::shared_ptr<std::atomic<bool>> quiet, MonitorWatcherDeps watcher) {
  co_await start_vision_and_watcher(vm, std::move(watcher));
  (void)co_await rx.recv();  // a value, a lag or a closed channel all count as the signal
  log::info(kTarget, "received shutdown signal for VisionManager");
  stop_monitor_watcher();
  auto stopped = co_await vm->shutdown();
  if (!stopped) log::error(kTarget, "Error shutting down VisionManager: {}", stopped.error().to_string());
  vm.reset();
  if (!quiet->load()) (void)done.try_send(Outcome{Ending::recording_done, {}});
}

// Stands for the vision task when vision is disabled.
awaitable<void> placeholder_task(ShutdownRx rx, OutcomeTx done, std::shared_ptr<std::atomic<bool>> quiet) {
  (void)co_await rx.recv();
  if (!quiet->load()) (void)done.try_send(Outcome{Ending::recording_done, {}});
}

awaitable<void> serve_task(server::HttpServer* srv, OutcomeTx done) {
  co_await srv->serve();
  (void)done.try_send(Outcome{Ending::server_done, {}});
}

awaitable<void> signal_task(std::vector<int> signals, OutcomeTx done) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set set(ex);
  for (int s : signals) set.add(s);
  auto [ec, signo] = co_await set.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // A handler that could not be installed counts as an interrupt.
  const Ending ending = (!ec && signo == SIGTERM) ? Ending::terminate : Ending::interrupt;
  (void)done.try_send(Outcome{ending, {}});
}

// Ends the run as the end of recording does.
awaitable<void> auto_destruct_task(std::uint64_t pid, OutcomeTx done) {
  co_await auto_destruct_watch(pid, process_alive);
  (void)done.try_send(Outcome{Ending::recording_done, {}});
}

template <class T>
awaitable<bool> join_within(runtime::JoinHandle<T>& handle, std::chrono::milliseconds limit) {
  auto joined = co_await runtime::timeout(limit, handle.join());
  if (!joined && joined.error().kind == runtime::ErrorKind::timed_out) {
    handle.abort();
    co_return false;
  }
  co_return true;
}

// The recording half: screen capture with its watcher (or its placeholder) and UI event
// capture. Started at start-up or by the unlock of a locked start; stopped by a vault lock and
// by the shutdown, with the shutdown's bounds, and started again as at start-up.
struct RecordingHalf {
  std::function<std::shared_ptr<VisionManager>()> make_vision;  // empty: vision is off
  std::function<std::optional<UiRecorderTask>(const std::shared_ptr<VisionManager>&)> make_ui;
  std::optional<OutcomeTx> outcome;
  std::chrono::milliseconds vision_limit{0}, ui_limit{0};
  boost::asio::any_io_executor executor;
  MonitorWatcherDeps watcher;  // the audio manager's operations when audio is on

  bool running = false;
  std::optional<ShutdownTx> stop_tx;
  std::shared_ptr<std::atomic<bool>> quiet;
  std::shared_ptr<VisionManager> vm;
  runtime::JoinHandle<void> recording;
  std::optional<UiRecorderTask> ui;

  void start() {
    if (running) return;
    auto [tx, rx] = runtime::broadcast::channel<ShutdownSignal>(1);
    quiet = std::make_shared<std::atomic<bool>>(false);
    if (make_vision) {
      vm = make_vision();
      recording =
          runtime::spawn(executor, "vision_startup", vision_startup_task(vm, std::move(rx), *outcome, quiet, watcher));
    } else {
      recording = runtime::spawn(executor, "recording_placeholder", placeholder_task(std::move(rx), *outcome, quiet));
    }
    stop_tx = std::move(tx);
    ui = make_ui(vm);
    running = true;
  }

  awaitable<void> stop(bool for_vault) {
    if (!running) co_return;
    running = false;
    if (for_vault) quiet->store(true);
    if (ui) {
      log::info(kTarget, "stopping UI event capture");
      ui->stop->store(true);
    }
    (void)stop_tx->send(ShutdownSignal{});
    // Plain statements around each co_await: g++ 12 miscompiles one inside a && operand.
    const bool vision_stopped = co_await join_within(recording, vision_limit);
    if (!vision_stopped) log::warn(kTarget, "screen capture did not stop within {} ms", vision_limit.count());
    vm.reset();
    if (ui) {
      const bool ui_stopped = co_await join_within(ui->task, ui_limit);
      if (!ui_stopped) log::warn(kTarget, "UI event capture did not stop within {} ms", ui_limit.count());
    }
    ui.reset();
    stop_tx.reset();
  }
};

// Snapshot compaction's life: started at start-up (or by the unlock of a locked start), stopped
// by a vault lock and by the shutdown, and started afresh by an unlock. A stop abandons the
// running batch (its encoder killed and reaped, the partial chunk removed, every JPEG kept).
struct CompactionTask {
  snapshot_compaction::WorkerConfig config;                        // its stop is new at each start
  std::function<void(snapshot_compaction::WorkerConfig&)> adjust;  // tests
  std::chrono::milliseconds limit{0};

  bool running = false;
  runtime::CancellationToken stop_token;
  runtime::JoinHandle<void> task;

  void start() {
    if (running) return;
    auto c = config;
    c.stop = runtime::CancellationToken();
    if (adjust) adjust(c);
    stop_token = c.stop;
    task = snapshot_compaction::start_snapshot_compaction(std::move(c));
    running = true;
  }

  awaitable<void> stop() {
    if (!running) co_return;
    running = false;
    stop_token.cancel();
    const bool stopped = co_await join_within(task, limit);
    if (!stopped) log::warn(kTarget, "snapshot compaction did not stop within {} ms", limit.count());
  }
};

// The meeting detector's task: spawned once (at start-up, or by the unlock of a locked start),
// ended by its shutdown broadcast before the database closes, so its "shutdown" end is stored.
struct MeetingWatcher {
  meetings::detector::DetectorArgs args;
  boost::asio::any_io_executor executor;
  std::optional<meetings::detector::ShutdownSender> shutdown_tx;
  runtime::JoinHandle<void> task;
  bool running = false;

  void spawn() {
    if (running) return;
    auto [tx, rx] = runtime::broadcast::channel<meetings::detector::EngineShutdown>(1);
    task = runtime::spawn(executor, "meeting_detector", meetings::detector::meeting_detector_loop(args, std::move(rx)));
    shutdown_tx = std::move(tx);
    running = true;
  }

  awaitable<void> stop(std::chrono::milliseconds limit) {
    if (!running) co_return;
    running = false;
    (void)shutdown_tx->send(meetings::detector::EngineShutdown{});
    const bool stopped = co_await join_within(task, limit);
    if (!stopped) log::warn(kTarget, "meeting watcher did not stop within {} ms", limit.count());
    shutdown_tx.reset();
  }
};

awaitable<void> speaker_alias_cleanup_task(std::shared_ptr<db::DatabaseManager> db) {
  co_await calendar_speaker_id::cleanup_speaker_aliases(*db);
}

// The one-shot alias clean-up, then the own-voice naming when the settings name the user, then the
// naming from calendar attendees during meetings. They
// only read and write the database, so they run with audio capture off too.
void spawn_speaker_tasks(const boost::asio::any_io_executor& executor, const std::shared_ptr<db::DatabaseManager>& db,
                         const std::optional<std::string>& user_name) {
  (void)runtime::spawn(executor, "speaker_alias_cleanup", speaker_alias_cleanup_task(db));
  if (user_name && !db::trim_white_space(*user_name).empty()) {
    (void)runtime::spawn(executor, "auto_identify_user_speaker",
                         calendar_speaker_id::auto_identify_user_speaker(db, *user_name));
  }
  (void)runtime::spawn(executor, "calendar_speaker_identification",
                       calendar_speaker_id::calendar_speaker_identification(db, user_name));
}

using Step = awaitable<std::expected<void, std::string>>;

// A background task that a lock aborts (its state kept) and the unlock starts again.
template <class Slot>
std::shared_ptr<vault::VaultParticipant> held_task(std::string name, std::shared_ptr<db::DatabaseManager> db,
                                                   std::shared_ptr<Slot> slot,
                                                   awaitable<void> (*halt)(std::shared_ptr<Slot>),
                                                   awaitable<void> (*resume)(std::shared_ptr<db::DatabaseManager>,
                                                                             std::shared_ptr<Slot>)) {
  return vault::make_participant(
      std::move(name),
      [slot, halt]() -> Step {
        co_await halt(slot);
        co_return std::expected<void, std::string>{};
      },
      [db, slot, resume]() -> Step {
        co_await resume(db, slot);
        co_return std::expected<void, std::string>{};
      });
}

// What a lock must quiet besides the database, in start order (a lock stops them newest first).
void register_vault_participants(vault::VaultManager& vault, const std::shared_ptr<db::DatabaseManager>& db,
                                 const std::shared_ptr<HotFrameCache>& hot_frames,
                                 const std::shared_ptr<server::AppState>& state,
                                 const std::shared_ptr<RecordingHalf>& half,
                                 const std::shared_ptr<CompactionTask>& compaction,
                                 std::function<awaitable<void>()> first_unlock) {
  const std::shared_ptr<FrameCache> frame_cache = state ? state->frame_cache : nullptr;
  vault.set_database(vault::make_participant(
      "database",
      [db]() -> Step {
        auto r = co_await db->suspend();
        if (!r) co_return std::unexpected(r.error().to_string());
        co_return std::expected<void, std::string>{};
      },
      [db]() -> Step {
        auto r = co_await db->resume();
        if (!r) co_return std::unexpected(r.error().to_string());
        co_return std::expected<void, std::string>{};
      }));
  vault.add_participant(vault::make_participant(
      "temp purge",
      []() -> Step {
        auto purge = [] { video_utils::purge_extracted_frames(); };
        co_await runtime::spawn_blocking(std::move(purge));
        co_return std::expected<void, std::string>{};
      },
      nullptr));
  // The frame cache lies outside the data folder, so a lock empties it instead of sealing it.
  if (frame_cache) {
    vault.add_participant(vault::make_participant(
        "frame cache",
        [frame_cache]() -> Step {
          auto r = co_await frame_cache->suspend();
          if (!r) co_return std::unexpected(r.error().to_string());
          co_return std::expected<void, std::string>{};
        },
        [frame_cache]() -> Step {
          auto r = co_await frame_cache->resume();
          if (!r) co_return std::unexpected(r.error().to_string());
          co_return std::expected<void, std::string>{};
        }));
  }
  vault.add_participant(vault::make_participant(
      "caches",
      // Weak: the state holds the vault that holds this participant.
      [hot_frames, weak = std::weak_ptr<server::AppState>(state)]() -> Step {
        if (hot_frames) hot_frames->remove_range(UtcTime::min(), UtcTime::max());
        if (auto st = weak.lock(); st && st->search_cache) st->search_cache->clear();
        co_return std::expected<void, std::string>{};
      },
      nullptr));
  // The archive and retention tasks delete rows and files: held while the files are encrypted,
  // and started again (their settings kept) after the unlock.
  if (auto slot = state->archive_state)
    vault.add_participant(held_task("archive", db, slot, archive::halt_archive_task, archive::resume_archive_task));
  if (auto slot = state->retention_state)
    vault.add_participant(
        held_task("retention", db, slot, retention::halt_retention_task, retention::resume_retention_task));
  // Uploads and downloads read and write the database: paused, their keys and runtime kept.
  if (auto slot = state->sync_state) vault.add_participant(sync_api::make_sync_participant(slot));
  auto started_once = std::make_shared<bool>(false);
  vault.add_participant(vault::make_participant(
      "recording",
      [half]() -> Step {
        co_await half->stop(true);
        co_return std::expected<void, std::string>{};
      },
      [half, started_once, first_unlock]() -> Step {
        // The first start after a locked start also runs the tasks that start-up left out.
        if (!*started_once && first_unlock) co_await first_unlock();
        *started_once = true;
        half->start();
        co_return std::expected<void, std::string>{};
      }));
  if (!compaction) return;
  vault.add_participant(vault::make_participant(
      "snapshot compaction",
      [compaction]() -> Step {
        co_await compaction->stop();
        co_return std::expected<void, std::string>{};
      },
      [compaction]() -> Step {
        compaction->start();
        co_return std::expected<void, std::string>{};
      }));
}

// The store from the start-up's key and the database's pool.
awaitable<std::shared_ptr<secrets::SecretStore>> open_secrets(const std::filesystem::path& data_dir, bool encrypt,
                                                              std::shared_ptr<db::DatabaseManager> db,
                                                              const core::EnvReader& env) {
  SecretStoreOpener opener = [data_dir, encrypt, db,
                              env]() -> awaitable<std::expected<std::shared_ptr<secrets::SecretStore>, std::string>> {
    auto key = secrets::secret_store_key(data_dir, encrypt, env);
    if (!key) co_return std::unexpected(key.error().to_string());
    if (key->key) log::info(kTarget, "keychain: using existing encryption key");
    auto opened = co_await secrets::SecretStore::open(db->write_pool(), *key);
    if (!opened) co_return std::unexpected(opened.error().to_string());
    co_return *opened;
  };
  auto store = co_await start_secret_store(data_dir, std::move(opener));
  co_return store;
}

#ifndef VISTREL_RELEASE_NOTES_URL
#define VISTREL_RELEASE_NOTES_URL ""
#endif
#ifndef VISTREL_ONBOARDING_URL
#define VISTREL_ONBOARDING_URL ""
#endif

// Ids of all monitors when every monitor is wanted (or "default"), else the plain decimal ones.
std::vector<std::uint32_t> resolve_monitor_ids(const settings::RecordConfig& config,
                                               const std::vector<std::uint32_t>& all) {
  if (config.use_all_monitors || config.monitor_ids.empty() ||
      (config.monitor_ids.size() == 1 && config.monitor_ids[0] == "default"))
    return all;
  std::vector<std::uint32_t> out;
  for (std::string_view t : config.monitor_ids) {
    if (t.starts_with('+')) t.remove_prefix(1);
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc{} && end == t.data() + t.size() && !t.empty()) out.push_back(v);
  }
  return out;
}

}  // namespace

awaitable<std::shared_ptr<secrets::SecretStore>> start_secret_store(std::filesystem::path data_dir,
                                                                    SecretStoreOpener open) {
  auto opened = co_await open();
  if (!opened) {
    // Without a store nothing is tightened or imported: the files stay where a later start finds them.
    log::warn(kTarget, "failed to initialize secret store: {}", opened.error());
    co_return nullptr;
  }
  auto store = *opened;
  if (auto n = secrets::fix_credential_permissions(data_dir))
    log::info(kTarget, "fixed permissions on {} credential files", n);
  if (auto n = secrets::fix_credential_permissions(data_dir))
    log::info(kTarget, "fixed permissions on {} secret files", n);
  auto imported = co_await secrets::migrate_legacy_secrets(data_dir, store);
  if (!imported) {
    log::warn(kTarget, "legacy secret migration failed: {}", imported.error().to_string());
  } else {
    if (!imported->migrated.empty())
      log::info(kTarget, "migrated {} legacy secrets: {}", imported->migrated.size(), quoted(imported->migrated));
    if (!imported->errors.empty()) log::warn(kTarget, "secret migration errors: {}", quoted(imported->errors));
  }
  co_return store;
}

awaitable<std::optional<ResolvedKey>> resolve_key_with_store(std::shared_ptr<secrets::SecretStore> store,
                                                             std::string settings_key, const core::EnvReader& env) {
  StoredKey stored;
  if (store) {
    auto got = co_await store->get("api_auth_key");
    if (!got) {
      stored.read_failed = true;
      log::error(kTarget,
                 "api auth: failed to read api_auth_key from secret store — keeping the encrypted blob intact and "
                 "minting a one-shot ephemeral key for this process to avoid overwriting the user's persisted key. "
                 "Likely cause: keychain ACL mismatch (dev↔prod bundle id, recent encryption toggle, or revoked "
                 "keychain item). Error: {}",
                 got.error().to_string());
    } else if (*got && !(*got)->empty()) {
      std::string text((*got)->begin(), (*got)->end());
      if (core::is_valid_utf8(text)) stored.value = std::move(text);
    }
  }
  ResolvedKey chosen;
  auto from_env = env("VISTREL_API_KEY");
  if (from_env && !from_env->empty()) {
    chosen = {*from_env, "VISTREL_API_KEY env"};
  } else {
    chosen = resolve_local_api_key(settings_key, stored.value, env);
  }
  log::info(kTarget, "api auth: key resolved via {}", chosen.source);
  if (store && !stored.read_failed && stored.value != chosen.key) {
    auto put = co_await store->set("api_auth_key", vault::Bytes(chosen.key.begin(), chosen.key.end()));
    if (!put) log::warn(kTarget, "failed to persist api auth key: {}", put.error().to_string());
  }
  co_return chosen;
}

awaitable<EngineResult> run_record(cli::RecordArgs args, cli::RecordExplicitFlags flags, std::filesystem::path data_dir,
                                   RecordDeps deps) {
  auto err = deps.write_stderr ? deps.write_stderr : [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  };
  if (!deps.permissions) deps.permissions = PermissionProbe::linux_probe();
  if (deps.stop_signals.empty()) deps.stop_signals = {SIGINT, SIGTERM};

  // Settings assembly. Logging does not exist yet: its events are kept and replayed.
  auto buffered = std::make_shared<BufferedLog>();
  log::install(buffered);
  bool store_key_ready = false;
  if (args.encrypt_secrets) {
    auto key = secrets::secret_store_key(data_dir, true, deps.env);
    if (!key) {
      log::install(nullptr);
      co_return std::unexpected(EngineError(key.error().to_string()));
    }
    store_key_ready = key->key.has_value();
    if (!store_key_ready)
      buffered->add(log::Level::warn, "keychain: failed to create encryption key — secrets will be stored unencrypted");
  }
  cli::StartupMergeEnv merge_env;
  merge_env.write_stderr_line = [&err](std::string_view line) { err(fmt::format("{}\n", line)); };
  auto assembled = cli::assemble_recording_settings(data_dir, args, flags, store_key_ready, merge_env);
  if (!assembled) {
    log::install(nullptr);
    co_return std::unexpected(EngineError(assembled.error().to_string()));
  }
  auto config = settings::build_record_config(assembled->settings, data_dir, deps.env);
  if (!config.disable_audio) {
    if (config.audio_chunk_duration < 1) {
      log::install(nullptr);
      co_return std::unexpected(EngineError("audio chunk duration must be at least 1 second"));
    }
  }
  auto vision_config = vision_manager_config(assembled->settings, data_dir.string());
  const std::string settings_key = assembled->settings.api_key;
  const bool auth_switch = api_auth_switch(args, *buffered);
  const bool server_auth = config.api_auth || args.listen_on_lan;
  assembled->settings = {};

  // Logging, then what was said before it.
  auto guard = init_logging(data_dir, args.debug, !config.analytics_enabled, !args.disable_file_logging);
  if (!guard) {
    log::install(nullptr);
    co_return std::unexpected(EngineError(guard.error().message));
  }
  buffered->replay();

  {
    UpdateCheckDeps update;
    update.env = deps.env;
    update.registry = std::string(default_update_registry());
    update.write_stderr = err;
    update.colour = stdout_wants_colour();
    auto executor0 = co_await boost::asio::this_coro::executor;
    (void)runtime::spawn(executor0, "update_check", update_check_task(std::move(update)));
  }

  // Crash reporting only with telemetry on; the panic writer in every case.
  {
    const auto release = crash_release(deps.env);
    std::shared_ptr<CrashReportSink> crash_sink;
    if (config.analytics_enabled && !args.disable_telemetry)
      crash_sink = deps.crash_sink ? deps.crash_sink : crash_sink_for_dsn(default_crash_dsn());
    if (crash_sink) (void)set_crash_report_layer(std::make_shared<CrashReportingLayer>(crash_sink, release));
    rotate_last_panic_log(data_dir);
    install_panic_hooks(data_dir, panic_extra_text(deps.env), crash_sink, release);
  }

  if (config.disable_audio) {
    log::debug(kTarget, "audio disabled; skipping ffmpeg preflight");
  } else if (!core::ffmpeg::ffmpeg_path_cached() && !core::ffmpeg::ffmpeg_path_cached()) {
    err("ffmpeg not found and installation failed. please install ffmpeg manually.\n");
    co_return std::unexpected(EngineError("ffmpeg not found and installation failed. please install ffmpeg manually."));
  }
  auto permitted = co_await wait_for_permissions(*deps.permissions, config.disable_vision, config.disable_audio, err);
  if (!permitted) co_return permitted;

  if (!port_is_free(config.port)) {
    log::error(kTarget,
               "you're likely already running vistrel instance in a different environment, e.g. terminal/ide, close "
               "it and restart or use different port");
    co_return std::unexpected(EngineError("port already in use"));
  }

  std::vector<std::string> audio_devices;
  if (!config.disable_audio)
    audio_devices =
        select_audio_devices(config.audio_devices, config.use_system_default_audio, system_default_input_name);

  // Telemetry: the resource monitor, then the analytics switch and the version report. Both stay
  // off without an ingest; whatever ends the run turns the switch off first.
  const bool telemetry = config.analytics_enabled && !args.disable_telemetry;
  resource_monitor::ResourceMonitorOptions monitor_options;
  monitor_options.env = deps.env;
  monitor_options.release = engine_version_string();
  auto resource_monitor = resource_monitor::ResourceMonitor::create(telemetry, std::move(monitor_options));
  auto monitoring = resource_monitor::start_monitoring(resource_monitor);
  analytics::AnalyticsOptions analytics_options;
  analytics_options.env = deps.env;
  analytics_options.release = engine_version_string();
  analytics::init_analytics(telemetry, std::move(analytics_options));
  struct AnalyticsOff {
    ~AnalyticsOff() { analytics::shutdown_analytics(); }
  } analytics_off;
  analytics::report_macos_version(*settings::platform::os_version_probe_from_env(deps.env));

  // The media folder: audio chunks land directly in it, snapshots in dated folders below it.
  {
    std::error_code ec;
    std::filesystem::create_directories(data_dir / "data", ec);
    if (ec) log::warn(kTarget, "could not create the media folder {}: {}", (data_dir / "data").string(), ec.message());
  }
  const std::string db_path = data_dir.string() + "/db.sqlite";
  // The pools and page cache of the machine's tier; an unrecognised tier takes the high row.
  std::optional<std::string_view> tier_text;
  if (config.device_tier) tier_text = settings::settings_text(*config.device_tier);
  auto db_config = db::db_config_for_tier(tier_text);
  // The vault first: while it is locked the database stays closed until the unlock, and only
  // /health and /vault/* answer.
  auto vault_mgr = vault::VaultManager::create(data_dir);
  const bool locked_start = vault::is_locked(vault_mgr->status());
  std::shared_ptr<db::DatabaseManager> db;
  if (locked_start) {
    log::warn(kTarget, "the vault is locked: capture, secrets and tasks wait for POST /vault/unlock");
    db = db::DatabaseManager::create_suspended(db_path, std::move(db_config));
  } else {
    auto opened = co_await db::DatabaseManager::open(db_path, std::move(db_config));
    if (!opened) {
      const std::string text = opened.error().to_string();
      err(fmt::format("failed to initialize database: {}\n", text));
      co_return std::unexpected(EngineError(fmt::format("failed to initialize database: {}", text)));
    }
    db = *opened;
  }
  if (deps.database_opened) deps.database_opened(db);
  // The keychain reading looks at this run's data folder, not the default one.
  monitors::PermissionReaders permission_readers;
  permission_readers.keychain = [data_dir] { return core::permissions::keychain_accessible(data_dir); };
  auto permission_monitor = monitors::permission_monitor_start(std::move(permission_readers));

  // The audio manager, built in every case; audio off never starts it.
  // The audio side's meeting state exists only for the detector, and is in the manager before it starts.
  std::shared_ptr<audio::MeetingDetector> meeting_audio_state;
  if (!config.disable_audio && config.disable_meeting_detector) {
    log::info(kTarget, "meeting detector disabled via --disable-meeting-detector");
  } else if (!config.disable_audio) {
    meeting_audio_state = std::make_shared<audio::MeetingDetector>();
  }
  std::shared_ptr<audio::AudioManager> audio_manager;
  {
    auto options = co_await audio_manager_builder(config, data_dir, audio_devices).build();
    if (!options) {
      log::error(kTarget, "{}", options.error().message);
      co_return std::unexpected(EngineError(options.error().message));
    }
    if (meeting_audio_state) options->meeting_detector = meeting_audio_state;
    // The live meeting transcription controller lives with the manager: its start spawns it,
    // its stop cancels it (before the database closes).
    audio::AudioManagerHooks hooks;
    hooks.spawn_meeting_streaming = audio::meeting_streaming::meeting_streaming_controller_spawner();
    auto built = co_await audio::AudioManager::create(std::move(*options), db, std::move(hooks));
    if (!built) {
      log::error(kTarget, "{}", built.error().message);
      co_return std::unexpected(EngineError(built.error().message));
    }
    audio_manager = std::move(*built);
  }
  if (!deps.audio) deps.audio = manager_audio_service(audio_manager);

  // From here on an interrupt is kept and ends the run once serving has begun.
  auto [outcome_tx, outcome_rx] = runtime::mpsc::channel<Outcome>(8);
  auto signal_executor = co_await boost::asio::this_coro::executor;
  auto signals = runtime::spawn(signal_executor, "stop_signals", signal_task(deps.stop_signals, outcome_tx));

  // Cloud sync only when asked for; a locked start has no database to read yet.
  std::shared_ptr<SyncService> startup_sync;
  if (args.enable_sync) {
    sync_api::StartupSyncOptions sync_options;
    sync_options.token = args.sync_token;
    sync_options.password = args.sync_password;
    sync_options.machine_id = args.sync_machine_id;
    sync_options.interval_secs = args.sync_interval_secs;
    sync_options.data_dir = data_dir;
    sync_options.db = db;
    auto started = co_await sync_api::start_startup_sync(std::move(sync_options));
    if (started) {
      startup_sync = std::move(*started);
    } else {
      log::error(kTarget, "failed to start sync service: {}", started.error());
    }
  }

  events::SCHEDULE_PAUSED = false;
  events::SCHEDULE_AUDIO_PAUSED = false;
  auto [schedule_tx, schedule_rx] = runtime::broadcast::channel<monitors::Shutdown>(1);
  std::optional<runtime::JoinHandle<void>> schedule_monitor;
  if (config.schedule_enabled) {
    schedule_monitor = monitors::start_schedule_monitor(config.schedule_rules, schedule_tx.subscribe());
    log::info(kTarget, "work-hours schedule monitor started");
  }
  // The background redaction workers, each from a detached task.
  std::shared_ptr<redact::RedactionWorkers> redaction;
  {
    redact::RedactionStartupOptions redaction_options;
    redaction_options.text = config.async_pii_redaction;
    redaction_options.image = config.async_image_pii_redaction;
    redaction_options.labels = config.pii_redaction_labels;
    redaction_options.backend = config.pii_backend;
    redaction_options.db = db;
    redaction_options.env = deps.env;
    redaction = co_await redact::start_redaction_workers(std::move(redaction_options));
    // A locked start has no database to redact until the unlock resumes the worker.
    if (locked_start) {
      if (redaction->text_control) co_await redaction->text_control->pause();
      if (redaction->image_control) co_await redaction->image_control->pause();
    }
  }
  log::info(kTarget, "reminders are not available in this build");

  // The secret store lives in the database: a locked start opens it at the unlock.
  std::shared_ptr<secrets::SecretStore> store;
  if (!locked_start) store = co_await open_secrets(data_dir, args.encrypt_secrets, db, deps.env);
  std::optional<std::string> api_key;
  // A locked start cannot read a key kept only in the secret store: the unlock resolves it.
  std::shared_ptr<server::SealedApiKey> sealed_key;
  if (auth_switch) {
    auto chosen = co_await resolve_key_with_store(store, settings_key, deps.env);
    if (chosen) api_key = std::move(chosen->key);
    const auto env_key = deps.env("VISTREL_API_KEY");
    if (locked_start && settings_key.empty() && (!env_key || env_key->empty())) {
      sealed_key = std::make_shared<server::SealedApiKey>();
    }
  }

  // Sleep, wake and lock; its wake probe asks this engine's own port with its key.
  {
    monitors::SleepMonitorOptions sleep_options;
    if (!config.disable_vision) sleep_options.displays = sck_capture::platform();
    sleep_options.port = config.port;
    sleep_options.api_key = api_key;
    monitors::sleep_monitor_start(std::move(sleep_options));
  }

  // The API server record and its address.
  server::ApiServer api;
  api.data_dir = data_dir.string();
  api.video_quality = config.video_quality;
  api.api_key = api_key;
  api.listen_address = {config.listen_address, config.port};
  api.db = db;
  api.secret_store = store;
  api.vision_disabled = config.disable_vision;
  api.audio_disabled = config.disable_audio;
  api.audio_manager = audio_manager;
  api.audio_metrics = audio_manager->metrics();
  api.pii_removal_enabled = config.use_pii_removal;
  api.api_auth_enabled = server_auth;
  api.timeline_disabled = config.disable_timeline;
  api.listen_on_lan = args.listen_on_lan;
  api.database_path = db_path;
  api.network_exposed = !config.listen_address.starts_with("127.");
  api.vault_manager = vault_mgr;
  api.sealed_api_key = sealed_key;
  api.sync_service = startup_sync;
  // The manual meeting slot, one for the server state and the meeting detector.
  api.meeting_state = std::make_shared<MeetingStateSlot>();
  if (api.network_exposed) {
    log::warn(kTarget, "API server listening on {}:{} — accessible from the network", config.listen_address,
              config.port);
  } else {
    log::info(kTarget, "API server listening on 127.0.0.1:{} (localhost only)", config.port);
  }
  // Pipes: the run tokens are credentials of the request layers too.
  {
    auto registry = std::make_shared<PipeTokenRegistry>();
    PipesBandOptions pipes_options;
    pipes_options.data_dir = data_dir;
    pipes_options.port = config.port;
    pipes_options.db = db;
    if (server_auth) pipes_options.local_api_key = api_key;
    pipes_options.registry = registry;
    api.pipe_manager = co_await start_pipes_band(std::move(pipes_options));
    if (api.pipe_manager) api.pipe_permission_registry = registry;
  }
  if (server_auth) log::info(kTarget, "API auth enabled — run `vistrel auth token` to view your key");
  if (!deps.env("VISTREL_ANALYTICS_ID"))
    err(fmt::format("\n  tip: get the desktop app for chat, timeline, and search UI\n       → {}\n\n",
                    VISTREL_ONBOARDING_URL));

  std::vector<std::uint32_t> monitor_ids;
  if (!config.disable_vision) {
    auto monitors = co_await screen::list_monitors();
    std::vector<std::uint32_t> all;
    for (const auto& m : monitors) all.push_back(m.id());
    monitor_ids = resolve_monitor_ids(config, all);
  }

  BannerInfo banner;
  banner.audio_chunk_duration = config.audio_chunk_duration;
  banner.port = config.port;
  banner.audio_disabled = config.disable_audio;
  banner.audio_devices = audio_devices;
  banner.vision_disabled = config.disable_vision;
  banner.pause_on_drm_content = config.pause_on_drm_content;
  banner.engine_name =
      config.parsed_engine ? std::string(core::display_name(*config.parsed_engine)) : config.audio_transcription_engine;
  banner.data_dir = data_dir.string();
  banner.debug = args.debug;
  banner.telemetry = !args.disable_telemetry;
  banner.use_pii_removal = config.use_pii_removal;
  banner.use_all_monitors = config.use_all_monitors;
  banner.ignored_windows = config.ignored_windows;
  banner.included_windows = config.included_windows;
  banner.cloud_sync = args.enable_sync;
  banner.sync_interval_secs = args.sync_interval_secs;
  banner.auto_destruct_pid = args.auto_destruct_pid;
  banner.deepgram_key = config.deepgram_api_key.has_value();
  banner.api_auth = server_auth;
  banner.encrypt_secrets = store && store->has_key();
  banner.retention_days = args.retention_days;
  banner.retention_full_delete = args.retention_mode == cli::RetentionMode::All;
  for (auto l : config.languages) banner.language_names.emplace_back(core::language_name(l));
  banner.monitor_ids = monitor_ids;
  banner.release_notes_url = VISTREL_RELEASE_NOTES_URL;
  {
    const std::string text = startup_banner(banner, stdout_wants_colour());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  // Receivers are taken before their tasks are spawned, so no early signal is lost.
  auto executor = co_await boost::asio::this_coro::executor;
  // One hot frame cache for capture and the API's timeline.
  std::shared_ptr<HotFrameCache> hot_frames;
  if (!config.disable_timeline) hot_frames = std::make_shared<HotFrameCache>();
  api.hot_frame_cache = hot_frames;
  if (hot_frames) {
    // Each stored transcript goes into the timeline's cache too.
    auto hook = audio_timeline_hook(*runtime::Handle::current(), hot_frames);
    audio_manager->set_transcript_listener(
        std::make_shared<const audio::TranscriptListener>([hook](const audio::StoredTranscript& t) {
          TranscriptionRecord r;
          r.transcription = t.transcription;
          r.device_name = t.device;
          r.is_input_device = t.is_input;
          r.audio_path = t.path;
          r.audio_chunk_id = t.audio_chunk_id;
          r.start_time = t.start_time;
          r.end_time = t.end_time;
          r.speaker_id = t.speaker_id;
          r.duration_secs = t.duration;
          r.timestamp_secs = static_cast<std::int64_t>(t.timestamp);
          hook(r);
        }));
  }
  // The power state first: compaction runs only on AC power and slows down when hot.
  auto power_source = power::power_source_for(deps.env("VISTREL_POWER_SOURCE").value_or(""));
  if (!power_source) {
    log::error(kTarget, "VISTREL_POWER_SOURCE: {}; reading the power state from the system", power_source.error());
    power_source = power::linux_power_source();
  }
  // Every start is in Auto mode; the settings' power mode is not read.
  power::PowerManagerOptions power_options;
  power_options.source = std::shared_ptr<power::PowerSource>(std::move(*power_source));
  power_options.speech_ratio = [](float ratio) { audio::set_min_speech_ratio(ratio); };
  auto power_manager = power::start_power_manager(std::move(power_options));
  api.power_manager = power_control_for(power_manager.manager);
  auto power_cell = power_manager.manager->cell();
  std::shared_ptr<CompactionTask> compaction;
  if (config.disable_snapshot_compaction) {
    log::info(kTarget, "snapshot compaction disabled via --disable-snapshot-compaction");
  } else {
    compaction = std::make_shared<CompactionTask>();
    compaction->config.db = db;
    compaction->config.video_quality = config.video_quality;
    compaction->config.power = [power_cell] { return power_cell->current(); };
    compaction->config.hot_cache = hot_frames;
    // Raw pixels must not reach a chunk before the image worker has been over them.
    compaction->config.redacted_images_only = config.async_image_pii_redaction;
    compaction->adjust = deps.compaction_config;
    compaction->limit = deps.compaction_stop_limit;
    // A locked start has no database yet: the unlock starts it.
    if (!locked_start) compaction->start();
  }
  // The one HD controller, with its meeting hooks: "always" 1, "never" 2, otherwise ask.
  std::optional<bool> hd_default;
  if (config.hd_default_code == 1) hd_default = true;
  if (config.hd_default_code == 2) hd_default = false;
  auto hd = std::make_shared<HighFpsController>(config.hd_recording_interval_ms, nullptr, hd_default);
  spawn_hd_meeting_tasks(hd);
  api.hd_controller = hd;
  // One set of capture counters for the pipeline, its health reporter and /vision/metrics.
  auto vision_metrics = screen::VisionPipelineMetrics::create();
  api.vision_metrics = vision_metrics;
  // The walk counters of every display, published to /health.
  auto walk_metrics = std::make_shared<a11y::TreeWalkerMetrics>();
  auto half = std::make_shared<RecordingHalf>();
  half->executor = executor;
  half->outcome = outcome_tx;
  half->vision_limit = deps.vision_stop_limit;
  half->ui_limit = deps.ui_stop_limit;
  if (!config.disable_audio) half->watcher.audio_manager = manager_audio_control(audio_manager);
  half->watcher.permission_check = [](std::string_view kind, bool granted, std::optional<std::string> reason) {
    if (auto k = monitors::parse_permission_kind(kind)) monitors::permission_check(*k, granted, std::move(reason));
  };
  if (!config.disable_vision) {
    half->make_vision = [vision_config, db, vision_metrics, walk_metrics, hot_frames, hd,
                         power = power_manager.manager] {
      VisionManagerDeps vdeps;
      vdeps.remove_passwords = [](std::string_view s) { return core::pii_removal::remove_passwords(s); };
      vdeps.metrics = vision_metrics;
      vdeps.walk_metrics = walk_metrics;
      auto vm = VisionManager::create(vision_config, db, std::move(vdeps));
      if (hot_frames) vm->with_hot_frame_cache(hot_frames);
      vm->with_hd_controller(hd);
      vm->with_power_profile(power->subscribe());
      return vm;
    };
  }
  // UI event capture, with the password pass on typed and copied text.
  half->make_ui = [config, data_dir, db](const std::shared_ptr<VisionManager>& vm) {
    log::info(kTarget, "starting UI event capture");
    UiRecorderStartArgs ua;
    ua.config = a11y::recorder::build_ui_recorder_config(settings::ui_capture_settings(config));
    ua.recorder_deps.ax = a11y::platform();
    ua.recorder_deps.data_dir = data_dir;
    ua.recorder_deps.password_pass = [](std::string_view t) { return core::pii_removal::remove_passwords(t); };
    ua.rows.keyboard_rows = !config.disable_keyboard_capture;
    ua.rows.clipboard_rows = !config.disable_clipboard_capture;
    ua.ignored_windows = config.ignored_windows;
    ua.db = db;
    if (vm) {
      ua.links.triggers = vm->trigger_sender();
      ua.links.frame_linker = vm->frame_linker_sender();
    }
    auto ui = start_ui_recorder(std::move(ua));
    if (!ui)
      log::error(kTarget, "failed to start UI event recording: {}",
                 "accessibility is missing or the input recorder could not start");
    return ui;
  };
  if (!locked_start) half->start();
  if (!config.disable_audio && !locked_start)
    (void)runtime::spawn(executor, "audio_manager_start",
                         audio_manager_start_task(deps.audio, config.pause_on_drm_content));

  // The meeting watcher, after the audio manager; a locked start spawns it at the unlock.
  auto meeting_watcher = std::make_shared<MeetingWatcher>();
  if (config.disable_audio) {
    log::info(kTarget, "meeting watcher skipped because audio capture is disabled");
  } else if (meeting_audio_state) {
    meeting_watcher->executor = executor;
    meeting_watcher->args.db = db;
    meeting_watcher->args.ignored_meeting_apps = config.ignored_meeting_apps;
    meeting_watcher->args.manual_meeting_id = api.meeting_state;
    meeting_watcher->args.audio = co_await audio_manager->meeting_detector();
    meeting_watcher->args.ax = a11y::platform();
    meeting_watcher->args.remove_pii = config.use_pii_removal;
    if (!locked_start) meeting_watcher->spawn();
  }

  // A locked start spawns them at the unlock, once the database is open.
  if (!locked_start) spawn_speaker_tasks(executor, db, config.user_name);
  // Keeps db.sqlite-wal from growing between SQLite's own checkpoints under read load.
  runtime::CancellationToken checkpoint_stop;
  auto checkpoints = db->start_wal_checkpoint_task(checkpoint_stop);
  RetentionTaskArgs retention;
  retention.retention_days = args.retention_days;
  retention.port = config.port;
  retention.full_delete = args.retention_mode == cli::RetentionMode::All;
  retention.api_key = api_key;
  if (!locked_start) (void)runtime::spawn(executor, "local_retention", local_retention_task(retention));
  if (args.auto_destruct_pid) {
    log::info(kTarget, "watching pid {} for auto-destruction", *args.auto_destruct_pid);
    (void)runtime::spawn(executor, "auto_destruct", auto_destruct_task(*args.auto_destruct_pid, outcome_tx));
  }

  // Serving.
  server::HandlerRegistry handlers;
  routes::health::HealthInputs health;
  health.tree_walker = [walk_metrics] { return walk_metrics->latest(); };
  if (!config.disable_audio) health.audio = manager_health_source(audio_manager);
  routes::add_api_handlers(handlers, health);
  routes::websocket::set_meeting_status_source(meetings::meeting_status_source);
  sync_api::add_sync_handlers(handlers);
  mcp_servers_api::add_mcp_handlers(handlers);
  pipes_api::add_pipes_handlers(handlers);
  apidocs::register_documentation(server::ApiSchemaRegistry::global(), server::OperationRegistry::global());
  server::ApiRouterHooks hooks;
  hooks.placeholder_operations = false;  // a route without its entry stops start-up
  hooks.middleware = middleware::middleware_hook();
  // Kept here too: the shutdown ends the stdio servers still running.
  auto mcp_live = std::make_shared<std::shared_ptr<McpLiveServers>>();
  hooks.mcp_live_servers = [mcp_live](const server::McpServersApiState& state) {
    *mcp_live = mcp_servers_api::make_live_servers(state);
    return *mcp_live;
  };
  hooks.start_reporters =
      middleware::reporters_hook([devices = audio_manager->device_manager()] { return devices->streaming_devices(); });
  hooks.new_hot_frame_cache = middleware::new_hot_frame_cache_hook();
  hooks.start_warm_up = middleware::warm_up_hook();
  hooks.prepare_state = [](server::AppState& state, const server::ApiServer& server) {
    sync_api::prepare_sync_state(state, server);
  };
  hooks.open_frame_cache =
      [](std::string,
         std::shared_ptr<db::DatabaseManager>) -> awaitable<std::expected<std::shared_ptr<FrameCache>, std::string>> {
    auto opened = co_await FrameCache::create();
    if (!opened) co_return std::unexpected(opened.error().to_string());
    co_return std::move(*opened);
  };
  auto routed = co_await server::build_api_router(api, handlers, std::move(hooks));
  std::unique_ptr<server::HttpServer> http;
  std::optional<std::string> serve_error;
  if (!routed) {
    serve_error = routed.error().to_string();
  } else {
    std::function<awaitable<void>()> first_unlock;
    if (locked_start) {
      // Weak: the state holds the vault that holds this step.
      first_unlock = [executor, retention, sealed_key, data_dir, encrypt = args.encrypt_secrets, db, env = deps.env,
                      settings_key, user_name = config.user_name, audio = config.disable_audio ? nullptr : deps.audio,
                      pause_on_drm = config.pause_on_drm_content, meeting_watcher,
                      weak = std::weak_ptr<server::AppState>(routed->state)]() -> awaitable<void> {
        auto unlocked_store = co_await open_secrets(data_dir, encrypt, db, env);
        if (auto st = weak.lock()) st->secret_store->store(unlocked_store);
        if (sealed_key) {
          auto chosen = co_await resolve_key_with_store(unlocked_store, settings_key, env);
          std::optional<std::string> key;
          if (chosen) key = std::move(chosen->key);
          sealed_key->resolve(std::move(key));
        }
        (void)runtime::spawn(executor, "local_retention", local_retention_task(retention));
        spawn_speaker_tasks(executor, db, user_name);
        // Audio writes chunks and rows: like the rest it waits for the open database.
        if (audio) (void)runtime::spawn(executor, "audio_manager_start", audio_manager_start_task(audio, pause_on_drm));
        if (meeting_watcher->args.db) meeting_watcher->spawn();
        co_return;
      };
    }
    // Made here rather than by the first request, so the vault and the shutdown can hold its task.
    if (!routed->state->retention_state)
      routed->state->retention_state = std::make_shared<RetentionStateSlot>(routed->state->data_dir);
    if (!routed->state->archive_state)
      routed->state->archive_state = std::make_shared<ArchiveStateSlot>(routed->state->data_dir);
    register_vault_participants(*vault_mgr, db, hot_frames, routed->state, half, compaction, std::move(first_unlock));
    for (auto& participant : redaction->participants()) vault_mgr->add_participant(participant);
    // A locked start's service waits for the unlock, as after a lock.
    if (locked_start && routed->state->sync_state) {
      routed->state->sync_state->pause()->set_paused(true);
      if (startup_sync) {
        sync::SyncServiceHandle handle = startup_sync->handle;
        (void)co_await handle.pause();
      }
    }
    // Locked, the cache holds nothing until the unlock starts it again.
    if (locked_start && routed->state->frame_cache) (void)co_await routed->state->frame_cache->suspend();
    if (deps.serving_state) deps.serving_state(routed->state);
    auto bound = server::HttpServer::bind(executor, {.address = config.listen_address, .port = config.port},
                                          std::move(routed->router));
    if (!bound)
      serve_error = bound.error().to_string();
    else
      http = std::move(*bound);
  }
  std::shared_ptr<RetentionStateSlot> retention_slot;
  std::shared_ptr<ArchiveStateSlot> archive_slot;
  if (routed) {
    retention_slot = routed->state->retention_state;
    archive_slot = routed->state->archive_state;
  }
  runtime::JoinHandle<void> serving;
  Outcome outcome{Ending::server_done, serve_error};
  if (http) {
    log::info(kTarget, "Server listening on {}", http->local_address().to_string());
    if (api.network_exposed) {
      log::warn(kTarget, "mdns advertisement failed (non-fatal): mdns advertisement is not available in this build");
    } else {
      log::debug(kTarget, "mdns advertisement skipped for loopback-only server");
    }
    serving = runtime::spawn(executor, "api_server", serve_task(http.get(), outcome_tx));
    auto got = co_await outcome_rx.recv();
    if (got) outcome = std::move(*got);
  }

  switch (outcome.ending) {
    case Ending::interrupt:
      log::info(kTarget, "received ctrl+c, initiating shutdown");
      break;
    case Ending::terminate:
      log::info(kTarget, "received terminate signal, initiating shutdown");
      break;
    case Ending::recording_done:
      log::info(kTarget, "recording completed");
      break;
    case Ending::server_done:
      if (outcome.error)
        log::error(kTarget, "server stopped with error: {}", *outcome.error);
      else
        log::info(kTarget, "server stopped normally");
      break;
  }

  // Every ending runs the same stops, each wait bounded.
  analytics::shutdown_analytics();
  monitoring.stop();
  EngineResult result;
  // The detector ends its open meeting with "shutdown" while the database still takes writes.
  co_await meeting_watcher->stop(std::chrono::milliseconds(10000));
  auto audio_stopped = co_await deps.audio->stop();
  co_await deps.audio->shutdown();
  if (!audio_stopped) result = std::unexpected(EngineError(audio_stopped.error()));
  co_await half->stop(false);
  co_await sync_api::stop_startup_sync(startup_sync);
  // Its batches write through the queue: it ends before the database closes.
  if (compaction) co_await compaction->stop();
  power_manager.loop.abort();
  if (permission_monitor) permission_monitor->abort();
  if (schedule_monitor) {
    (void)schedule_tx.send(monitors::Shutdown{});
    (void)co_await join_within(*schedule_monitor, std::chrono::milliseconds(1000));
  }
  // Running agents end with their run tasks; their rows are marked at the next start.
  if (api.pipe_manager) co_await api.pipe_manager->shutdown_scheduler(std::chrono::seconds(5));
  signals.abort();
  if (http) {
    http->stop();
    if (serving.is_finished() || co_await join_within(serving, std::chrono::milliseconds(5000))) {
    }
    // stop() shut the open streams down; their tasks end before the database closes. Waited in
    // real time (at most 5 s): the runtime's clock may be a test's, which does not move here.
    auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    for (int i = 0; i < 250 && http->open_connections() > 0; ++i) co_await runtime::spawn_blocking(pause);
  }
  // No request starts a stdio MCP server any more: end the ones still running.
  const std::size_t mcp_stopped = *mcp_live ? (*mcp_live)->stop_stdio_servers() : 0;
  log::info(kTarget, "mcp: stopped {} stdio servers", mcp_stopped);
  // Frames extracted for the API are temporary copies of stored media.
  auto purge = [] { video_utils::purge_extracted_frames(); };
  co_await runtime::spawn_blocking(std::move(purge));
  // The maintenance tasks write through their own transactions: they end before the pools close.
  if (archive_slot) co_await archive::halt_archive_task(archive_slot);
  if (retention_slot) co_await retention::halt_retention_task(retention_slot);
  if (routed) co_await sync_api::halt_sync(routed->state->sync_state);
  // The redaction workers write through the queue: each gets at most 5 s to finish its batch.
  (void)co_await redaction->shutdown(std::chrono::seconds(5));
  // A checkpoint under way finishes before the pools close.
  checkpoint_stop.cancel();
  if (!co_await join_within(checkpoints, deps.checkpoint_stop_limit))
    log::warn(kTarget, "WAL checkpoint did not stop within {} ms", deps.checkpoint_stop_limit.count());
  // A queue paused for sleep would hold close() for the whole pause limit.
  co_await monitors::sleep_monitor_stop();
  auto closed = co_await db->close();
  if (!closed) log::error(kTarget, "failed to close database: {}", closed.error().to_string());
  log::info(kTarget, "shutdown complete");
  http.reset();
  if (serve_error && result) result = std::unexpected(EngineError(*serve_error));
  co_return result;
}

}  // namespace vistrel::engine::record
