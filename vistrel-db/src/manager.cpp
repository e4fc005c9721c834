#include "vistrel/db/manager.hpp"

#include "vistrel/db/records.hpp"
#include "vistrel/db/write_queue.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::db {

namespace {
constexpr std::string_view kTarget = "vistrel_db::db";

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::shared_ptr<const std::vector<Migration>> migration_list(const DbConfig& config) {
  if (config.migrations) return config.migrations;
  // The embedded list lives for the whole process.
  return std::shared_ptr<const std::vector<Migration>>(&embedded_migrations(), [](const std::vector<Migration>*) {});
}

PoolOptions pool_options(const std::string& path, const DbConfig& config, bool write) {
  PoolOptions p;
  p.path = path;
  p.name = write ? "write_pool" : "read_pool";
  p.open.create = false;  // only the bootstrap creates the file
  p.open.busy_timeout = config.busy_timeout;
  p.open.vfs = config.vfs;
  ConnectionPragmas pragmas;
  pragmas.cache_size = -static_cast<std::int64_t>(config.cache_kb);
  pragmas.mmap_size = config.mmap_bytes;
  p.open.pragmas = pragmas;
  p.max_connections = write ? config.write_pool_max : config.read_pool_max;
  p.min_connections = write ? 1 : config.read_pool_min;
  p.acquire_timeout = write ? config.write_acquire_timeout : config.read_acquire_timeout;
  return p;
}
}  // namespace

DbConfig db_config_for_tier(std::optional<std::string_view> tier) {
  DbConfig c;
  std::string t = tier ? lower_ascii(*tier) : std::string();
  if (t == "mid" || t == "medium") {
    c.read_pool_max = 12;
    c.read_pool_min = 2;
    c.write_pool_max = 6;
    c.cache_kb = 32000;
  } else if (t == "low") {
    c.read_pool_max = 5;
    c.read_pool_min = 1;
    c.write_pool_max = 4;
    c.cache_kb = 8000;
  } else {
    c.read_pool_max = 27;
    c.read_pool_min = 3;
    c.write_pool_max = 8;
    c.cache_kb = 64000;
  }
  c.mmap_bytes = 0;
  return c;
}

std::optional<std::string> build_meeting_update_sql(const MeetingUpdate& u) {
  std::vector<std::string_view> parts;
  if (u.meeting_start) parts.push_back("meeting_start = ?");
  if (u.meeting_end) parts.push_back("meeting_end = ?");
  if (u.title) parts.push_back("title = ?");
  if (u.attendees) parts.push_back("attendees = ?");
  if (u.note) parts.push_back("note = ?");
  if (u.meeting_app) parts.push_back("meeting_app = ?");
  if (parts.empty()) return std::nullopt;
  return fmt::format("UPDATE meetings SET {} WHERE id = ?{}", fmt::join(parts, ", "), parts.size() + 1);
}

DbResult<CheckpointResult> wal_checkpoint_truncate(Connection& conn) {
  VISTREL_TRY(auto st, conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
  VISTREL_TRY(auto row, st.step());
  if (!row) return std::unexpected(DbError::row_not_found());
  CheckpointResult r;
  VISTREL_TRY(r.busy, st.get<std::int32_t>(0));
  VISTREL_TRY(r.log, st.get<std::int32_t>(1));
  VISTREL_TRY(r.checkpointed, st.get<std::int32_t>(2));
  return r;
}

DbResult<std::string> quick_check(Connection& conn) { return query_one<std::string>(conn, "PRAGMA quick_check(1)"); }

boost::asio::awaitable<void> startup_integrity_check(std::shared_ptr<ConnectionPool> read_pool, std::string db_path,
                                                     std::chrono::milliseconds delay) {
  if (delay.count() > 0) co_await runtime::sleep_for(delay);
  auto r = co_await read_pool->with_connection([](Connection& c) { return quick_check(c); });
  if (r) {
    if (*r == "ok") {
      log::debug(kTarget, "startup integrity check: ok");
    } else {
      log::error(kTarget, {{"db", db_path}, {"detail", *r}},
                 "DATABASE CORRUPTION DETECTED at startup. Recording continues but some reads/writes may fail. Quit "
                 "vistrel and run `vistrel db recover` to rebuild the database (it backs up the original first).");
    }
    co_return;
  }
  // The database was closed (or suspended) before the check came due: nothing to check.
  if (r.error().kind == DbErrorKind::pool_closed || r.error().kind == DbErrorKind::suspended) co_return;
  log::error(kTarget, {{"db", db_path}, {"error", r.error().to_string()}},
             "startup integrity check could not run (database may be corrupt). If problems persist, quit vistrel and "
             "run `vistrel db recover`.");
}

boost::asio::awaitable<void> wal_checkpoint_task(std::shared_ptr<ConnectionPool> read_pool,
                                                 runtime::CancellationToken stop) {
  runtime::Interval interval(std::chrono::seconds(300));
  for (;;) {
    // Only the wait races the stop: a checkpoint under way is never cut off.
    auto ticked = co_await runtime::with_cancellation(stop, interval.tick());
    if (!ticked) co_return;
    auto r = co_await read_pool->with_connection([](Connection& c) { return wal_checkpoint_truncate(c); });
    if (!r) {
      if (r.error().kind == DbErrorKind::pool_closed) co_return;  // the database was closed
      if (r.error().kind == DbErrorKind::suspended) {
        log::debug(kTarget, "wal checkpoint skipped: the database is suspended");
      } else {
        log::warn(kTarget, "wal checkpoint failed: {}", r.error());
      }
    } else if (r->busy == 1) {
      log::warn(kTarget, "wal checkpoint: busy (could not truncate), {} pages in WAL", r->log);
    } else {
      log::debug(kTarget, "wal checkpoint: truncated, checkpointed {}/{} pages", r->checkpointed, r->log);
    }
    if (stop.is_cancelled()) co_return;
  }
}

// ---- DatabaseManager ----

DatabaseManager::DatabaseManager(std::string path, DbConfig config)
    : path_(std::move(path)), config_(std::move(config)) {}

DatabaseManager::~DatabaseManager() {
  // Dropping the sending half closes the queue: the writer flushes what it holds and ends.
  // The pools close when their last holder (the writer, a background task) lets go.
  std::lock_guard lk(mu_);
  core_.write_queue.reset();
  core_.writer.detach();
}

boost::asio::awaitable<DbResult<DatabaseManager::Core>> DatabaseManager::start_core(const std::string& path,
                                                                                    const DbConfig& config) {
  Core core;
  PoolOptions read_opts = pool_options(path, config, false);
  PoolOptions write_opts = pool_options(path, config, true);
  VISTREL_CO_TRY(auto rp, co_await ConnectionPool::create(std::move(read_opts)));
  core.read_pool = std::move(rp);
  auto wp = co_await ConnectionPool::create(std::move(write_opts));
  if (!wp) {
    core.read_pool->close();
    co_return std::unexpected(std::move(wp.error()));
  }
  core.write_pool = std::move(*wp);
  core.write_semaphore = std::make_shared<runtime::Semaphore>(1);
  core.heavy_read_semaphore = std::make_shared<runtime::Semaphore>(2);
  start_writer(core, path, config);
  co_return core;
}

void DatabaseManager::start_writer(Core& core, const std::string& path, const DbConfig& config) {
  auto [tx, rx] = runtime::mpsc::channel<PendingWrite>(kWriteQueueCapacity);
  WriteQueueSettings ws = config.write_queue;
  if (!ws.migrations) ws.migrations = migration_list(config);
  core.writer =
      runtime::spawn("write_queue_drain_loop",
                     write_queue_drain_loop(std::move(rx), core.write_pool, core.write_semaphore, path, std::move(ws)));
  core.write_queue = std::make_shared<WriteQueueSender>(std::move(tx));
}

boost::asio::awaitable<void> DatabaseManager::stop_core(Core& core) {
  core.write_queue.reset();
  if (core.writer) (void)co_await core.writer.join();
  if (core.read_pool) core.read_pool->close();
  if (core.write_pool) core.write_pool->close();
  if (core.write_semaphore) core.write_semaphore->close();
  if (core.heavy_read_semaphore) core.heavy_read_semaphore->close();
}

boost::asio::awaitable<DbResult<std::shared_ptr<DatabaseManager>>> DatabaseManager::open(std::string path,
                                                                                         DbConfig config) {
  log::debug(kTarget, "Initializing DatabaseManager with database path: {} (mmap={}MB, cache={}KB, read_pool={})", path,
             config.mmap_bytes >> 20, config.cache_kb, config.read_pool_max);
  if (path.empty()) co_return std::unexpected(DbError::configuration("malformed connection address \"sqlite:\""));
  VISTREL_CO_TRY_VOID(ensure_sqlite_vec());
  ensure_db_parent_dir(path, true);

  auto boot_job = [&path, &config] { return bootstrap_db_file(path, config.vfs); };
  VISTREL_CO_TRY_VOID(co_await runtime::spawn_blocking(std::move(boot_job)));

  VISTREL_CO_TRY(auto core, co_await start_core(path, config));

  auto cp = co_await core.read_pool->with_connection([](Connection& c) { return wal_checkpoint_truncate(c); });
  if (!cp) {
    log::warn(kTarget, "startup wal checkpoint failed (continuing): {}", cp.error());
  } else if (cp->busy == 1 || cp->log >= 1) {
    log::info(kTarget, "startup wal checkpoint: busy={}, pages={}, checkpointed={}", cp->busy, cp->log,
              cp->checkpointed);
  }

  auto list = migration_list(config);
  auto schema_job = [&list](Connection& c) { return bring_schema_up_to_date(c, *list); };
  auto schema = co_await core.read_pool->with_connection(std::move(schema_job));
  if (!schema) {
    co_await stop_core(core);
    co_return std::unexpected(std::move(schema.error()));
  }

  runtime::spawn("startup_integrity_check", startup_integrity_check(core.read_pool, path, config.integrity_check_delay))
      .detach();

  std::shared_ptr<DatabaseManager> mgr(new DatabaseManager(std::move(path), std::move(config)));
  mgr->core_ = std::move(core);
  mgr->runtime_ = runtime::Handle::current();
  co_return mgr;
}

std::shared_ptr<ConnectionPool> DatabaseManager::read_pool() const {
  std::lock_guard lk(mu_);
  return core_.read_pool;
}
std::shared_ptr<ConnectionPool> DatabaseManager::write_pool() const {
  std::lock_guard lk(mu_);
  return core_.write_pool;
}
std::shared_ptr<runtime::Semaphore> DatabaseManager::write_semaphore() const {
  std::lock_guard lk(mu_);
  return core_.write_semaphore;
}
std::shared_ptr<runtime::Semaphore> DatabaseManager::heavy_read_semaphore() const {
  std::lock_guard lk(mu_);
  return core_.heavy_read_semaphore;
}
std::optional<WriteQueueSender> DatabaseManager::write_queue() const {
  std::lock_guard lk(mu_);
  if (!core_.write_queue) return std::nullopt;
  return *core_.write_queue;
}
bool DatabaseManager::is_closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

namespace {
boost::asio::awaitable<DbResult<WriteReply>> suspended_reply() { co_return std::unexpected(DbError::suspended()); }
}  // namespace

boost::asio::awaitable<DbResult<WriteReply>> DatabaseManager::submit(WriteOp op) const {
  std::shared_ptr<WriteQueueSender> q;
  {
    std::lock_guard lk(mu_);
    if (suspended_) return suspended_reply();
    q = core_.write_queue;
  }
  // Handed on, not awaited here: one coroutine frame less on every write.
  return write_queue_submit(std::move(q), std::move(op));
}

boost::asio::awaitable<DbResult<std::int64_t>> DatabaseManager::execute_queued(std::string sql,
                                                                               std::vector<SqlParam> params) const {
  WriteOp op{ExecuteSql{std::move(sql), std::move(params)}};
  VISTREL_CO_TRY(auto reply, co_await submit(std::move(op)));
  co_return reply.changes;
}

boost::asio::awaitable<DbResult<void>> DatabaseManager::add_tags(std::int64_t id, TagContentType type,
                                                                 std::vector<std::string> tags) const {
  VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(*this));
  auto job = [id, type, &tags](Connection& c) -> DbResult<void> {
    const char* link = type == TagContentType::Vision
                           ? "INSERT INTO vision_tags (vision_id, tag_id) VALUES (?, ?) ON CONFLICT DO NOTHING"
                           : "INSERT INTO audio_tags (audio_chunk_id, tag_id) VALUES (?, ?) ON CONFLICT DO NOTHING";
    for (const auto& t : tags) {
      VISTREL_TRY(
          auto tag_id,
          query_one<std::int64_t>(
              c, "INSERT INTO tags (name) VALUES (?) ON CONFLICT(name) DO UPDATE SET name=name RETURNING id", t));
      VISTREL_TRY_VOID(c.execute(link, id, tag_id));
    }
    return {};
  };
  VISTREL_CO_TRY_VOID(co_await tx.run(std::move(job)));
  co_return co_await std::move(tx).commit();
}

boost::asio::awaitable<DbResult<std::int64_t>> DatabaseManager::delete_meeting(std::int64_t id) const {
  VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(*this));
  VISTREL_CO_TRY(auto n,
                 co_await tx.run([id](Connection& c) { return c.execute("DELETE FROM meetings WHERE id = ?1", id); }));
  VISTREL_CO_TRY_VOID(co_await std::move(tx).commit());
  co_return n;
}

boost::asio::awaitable<DbResult<void>> DatabaseManager::update_meeting(std::int64_t id, MeetingUpdate u) const {
  auto sql = build_meeting_update_sql(u);
  if (!sql) co_return DbResult<void>{};
  VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(*this));
  auto job = [id, &u, &sql](Connection& c) -> DbResult<void> {
    VISTREL_TRY(auto st, c.cached(*sql));
    int i = 0;
    if (u.meeting_start) st.bind(++i, normalize_timestamp_text(*u.meeting_start));
    if (u.meeting_end) st.bind(++i, normalize_timestamp_text(*u.meeting_end));
    for (const auto* f : {&u.title, &u.attendees, &u.note, &u.meeting_app}) {
      if (*f) st.bind(++i, **f);
    }
    st.bind(++i, id);
    VISTREL_TRY_VOID(st.execute());
    return {};
  };
  VISTREL_CO_TRY_VOID(co_await tx.run(std::move(job)));
  co_return co_await std::move(tx).commit();
}

boost::asio::awaitable<DbResult<void>> DatabaseManager::insert_ocr_text(std::int64_t frame_id, std::string text,
                                                                        std::string text_json, OcrEngine engine) const {
  VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(*this));
  std::string engine_text = engine.text();
  auto job = [frame_id, &text, &text_json, &engine_text](Connection& c) -> DbResult<void> {
    VISTREL_TRY_VOID(c.execute(
        "INSERT INTO ocr_text (frame_id, text, text_json, ocr_engine, text_length) VALUES (?1, ?2, ?3, ?4, ?5)",
        frame_id, text, text_json, engine_text, static_cast<std::int64_t>(text.size())));
    if (!text.empty()) {
      VISTREL_TRY_VOID(c.execute(
          "UPDATE frames SET full_text = ?1 WHERE id = ?2 AND (full_text IS NULL OR full_text = '')", text, frame_id));
    }
    return {};
  };
  VISTREL_CO_TRY_VOID(co_await tx.run(std::move(job)));
  if (auto c = co_await std::move(tx).commit(); !c) co_return c;
  log::debug(kTarget, "OCR text inserted into db successfully");
  co_return DbResult<void>{};
}

boost::asio::awaitable<DbResult<CheckpointResult>> DatabaseManager::wal_checkpoint() const {
  auto pool = read_pool();
  co_return co_await pool->with_connection([](Connection& c) { return wal_checkpoint_truncate(c); });
}

boost::asio::awaitable<DbResult<void>> DatabaseManager::backup_to(std::string target) const {
  auto pool = read_pool();
  auto job = [&target](Connection& c) -> DbResult<void> {
    VISTREL_TRY_VOID(c.execute("VACUUM INTO ?1", target));
    return {};
  };
  co_return co_await pool->with_connection(std::move(job));
}

runtime::JoinHandle<void> DatabaseManager::start_wal_checkpoint_task(runtime::CancellationToken stop) const {
  auto pool = read_pool();
  if (runtime_ && *runtime_)
    return runtime::spawn(*runtime_, "wal_checkpoint_task", wal_checkpoint_task(std::move(pool), std::move(stop)));
  return runtime::spawn("wal_checkpoint_task", wal_checkpoint_task(std::move(pool), std::move(stop)));
}

boost::asio::awaitable<DbResult<Connection>> DatabaseManager::open_read_only_connection() const {
  OpenOptions o;
  o.read_only = true;
  o.busy_timeout = config_.busy_timeout;
  o.vfs = config_.vfs;
  auto job = [this, &o]() -> DbResult<Connection> {
    auto c = Connection::open(path_, o);
    if (!c) return c;
    VISTREL_TRY_VOID(c->execute_batch("PRAGMA query_only = ON"));
    return c;
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

boost::asio::awaitable<DbResult<void>> DatabaseManager::close() {
  Core core;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return DbResult<void>{};
    closed_ = true;
    core.write_queue = std::move(core_.write_queue);
    core_.write_queue.reset();
    core.writer = std::move(core_.writer);
    core.read_pool = core_.read_pool;
  }
  // Drain: the writer answers everything queued before the channel closed, then ends.
  core.write_queue.reset();
  if (core.writer) (void)co_await core.writer.join();
  DbResult<void> result;
  if (is_suspended()) {  // nothing open to checkpoint
    std::lock_guard lk(mu_);
    core_.read_pool->close();
    core_.write_pool->close();
    core_.write_semaphore->close();
    core_.heavy_read_semaphore->close();
    co_return result;
  }
  auto cp = co_await core.read_pool->with_connection([](Connection& c) { return wal_checkpoint_truncate(c); });
  if (!cp) {
    log::warn(kTarget, "wal checkpoint on close failed: {}", cp.error());
    result = std::unexpected(std::move(cp.error()));
  } else if (cp->busy == 1) {
    log::warn(kTarget, "wal checkpoint on close: busy (could not truncate), {} pages in WAL", cp->log);
  }
  std::lock_guard lk(mu_);
  core_.read_pool->close();
  core_.write_pool->close();
  core_.write_semaphore->close();
  core_.heavy_read_semaphore->close();
  co_return result;
}

bool DatabaseManager::is_suspended() const {
  std::lock_guard lk(mu_);
  return suspended_;
}

std::shared_ptr<DatabaseManager> DatabaseManager::create_suspended(std::string path, DbConfig config) {
  std::shared_ptr<DatabaseManager> mgr(new DatabaseManager(std::move(path), std::move(config)));
  mgr->core_.read_pool =
      ConnectionPool::create_suspended(pool_options(mgr->path_, mgr->config_, false), DbError::suspended());
  mgr->core_.write_pool =
      ConnectionPool::create_suspended(pool_options(mgr->path_, mgr->config_, true), DbError::suspended());
  mgr->core_.write_semaphore = std::make_shared<runtime::Semaphore>(1);
  mgr->core_.heavy_read_semaphore = std::make_shared<runtime::Semaphore>(2);
  mgr->suspended_ = true;
  mgr->runtime_ = runtime::Handle::current();
  log::info(kTarget, "database {} stays closed until the vault is unlocked", mgr->path_);
  return mgr;
}

boost::asio::awaitable<DbResult<void>> DatabaseManager::suspend() {
  std::shared_ptr<WriteQueueSender> queue;
  runtime::JoinHandle<void> writer;
  std::shared_ptr<ConnectionPool> rp, wp;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return std::unexpected(DbError::pool_closed());
    if (suspended_) co_return DbResult<void>{};
    suspended_ = true;  // new submits fail from here on
    queue = std::move(core_.write_queue);
    core_.write_queue.reset();
    writer = std::move(core_.writer);
    rp = core_.read_pool;
    wp = core_.write_pool;
  }
  // Drain: what was queued is written (the pools are still open for it), then the writer ends.
  queue.reset();
  if (writer) (void)co_await writer.join();
  rp->suspend(DbError::suspended());
  wp->suspend(DbError::suspended());

  const auto deadline = std::chrono::steady_clock::now() + config_.suspend_lease_wait;
  while (rp->size() + wp->size() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      const std::size_t leased = rp->size() + wp->size();
      log::error(kTarget, "cannot suspend the database: {} connections still in use after {} ms", leased,
                 config_.suspend_lease_wait.count());
      rp->resume();
      wp->resume();
      std::lock_guard lk(mu_);
      start_writer(core_, path_, config_);
      suspended_ = false;
      auto e = DbError::pool_timed_out();
      e.context = fmt::format("suspend: {} connections still in use", leased);
      co_return std::unexpected(std::move(e));
    }
    co_await runtime::sleep_for(std::chrono::milliseconds(5));
  }

  // The last connection: fold the WAL back into the file, so the closed database is one file.
  OpenOptions o;
  o.busy_timeout = config_.busy_timeout;
  o.vfs = config_.vfs;
  auto job = [this, &o]() -> DbResult<CheckpointResult> {
    VISTREL_TRY(auto c, Connection::open(path_, o));
    return wal_checkpoint_truncate(c);
  };
  auto cp = co_await runtime::spawn_blocking(std::move(job));
  if (!cp) {
    log::warn(kTarget, "wal checkpoint on suspend failed: {}", cp.error());
  } else if (cp->busy == 1) {
    log::warn(kTarget, "wal checkpoint on suspend: busy, {} pages in WAL", cp->log);
  }
  log::info(kTarget, "database suspended");
  co_return DbResult<void>{};
}

boost::asio::awaitable<DbResult<void>> DatabaseManager::resume() {
  std::shared_ptr<ConnectionPool> rp, wp;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return std::unexpected(DbError::pool_closed());
    if (!suspended_ || core_.writer) co_return DbResult<void>{};
    rp = core_.read_pool;
    wp = core_.write_pool;
  }
  VISTREL_CO_TRY_VOID(ensure_sqlite_vec());
  ensure_db_parent_dir(path_, true);
  auto boot_job = [this] { return bootstrap_db_file(path_, config_.vfs); };
  VISTREL_CO_TRY_VOID(co_await runtime::spawn_blocking(std::move(boot_job)));
  rp->resume();
  wp->resume();
  auto back_off = [&](DbError e) -> DbResult<void> {
    rp->suspend(DbError::suspended());
    wp->suspend(DbError::suspended());
    return std::unexpected(std::move(e));
  };

  auto cp = co_await rp->with_connection([](Connection& c) { return wal_checkpoint_truncate(c); });
  if (!cp) log::warn(kTarget, "wal checkpoint on resume failed (continuing): {}", cp.error());
  auto list = migration_list(config_);
  auto schema_job = [&list](Connection& c) { return bring_schema_up_to_date(c, *list); };
  auto schema = co_await rp->with_connection(std::move(schema_job));
  if (!schema) co_return back_off(std::move(schema.error()));
  auto check = co_await rp->with_connection([](Connection& c) { return quick_check(c); });
  if (!check) co_return back_off(std::move(check.error()));
  if (*check != "ok") {
    log::error(kTarget, {{"db", path_}, {"detail", *check}},
               "DATABASE CORRUPTION DETECTED on reopening. Recording continues but some reads/writes may fail. Quit "
               "vistrel and run `vistrel db recover` to rebuild the database (it backs up the original first).");
  }
  {
    std::lock_guard lk(mu_);
    start_writer(core_, path_, config_);
    suspended_ = false;
  }
  log::info(kTarget, "database resumed");
  co_return DbResult<void>{};
}

boost::asio::awaitable<DbResult<ImmediateTx>> ImmediateTx::begin(const DatabaseManager& db) {
  return begin(db.write_pool(), db.write_semaphore(), db.config().tx);
}

}  // namespace vistrel::db
