#include "vistrel/db/sqlite.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include <dlfcn.h>
#include <sqlite3.h>

#include "vistrel/runtime/error_kit.hpp"

#ifndef VISTREL_SQLITE_VEC_DEFAULT_PATH
#define VISTREL_SQLITE_VEC_DEFAULT_PATH ""
#endif

namespace vistrel::db {

namespace {

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string column_label(const Statement& s, int i) {
  auto n = s.column_name(i);
  return n.empty() ? fmt::format("#{}", i) : std::string(n);
}

DbError mismatch(const Statement& s, int i, std::string_view want, ColumnType got) {
  return DbError::decode(column_label(s, i),
                         fmt::format("expected {} but the value is {}", want, column_type_name(got)));
}

struct VecState {
  std::once_flag once;
  DbResult<void> result;
};
VecState& vec_state() {
  static VecState s;
  return s;
}

}  // namespace

std::string_view column_type_name(ColumnType t) {
  switch (t) {
    case ColumnType::integer:
      return "INTEGER";
    case ColumnType::real:
      return "REAL";
    case ColumnType::text:
      return "TEXT";
    case ColumnType::blob:
      return "BLOB";
    case ColumnType::null:
      return "NULL";
  }
  return "?";
}

std::string sqlite_vec_path() {
  if (const char* env = std::getenv("VISTREL_SQLITE_VEC_PATH"); env && *env) return env;
  return VISTREL_SQLITE_VEC_DEFAULT_PATH;
}

DbResult<void> ensure_sqlite_vec() {
  auto& st = vec_state();
  std::call_once(st.once, [&] {
    std::string path = sqlite_vec_path();
    std::string build_path = VISTREL_SQLITE_VEC_DEFAULT_PATH;
    auto fail = [&](std::string why) {
      st.result = std::unexpected(DbError::configuration(
          fmt::format("cannot load sqlite-vec from {}: {} (build path: {}; override with VISTREL_SQLITE_VEC_PATH)",
                      path.empty() ? "<unset>" : path, why, build_path.empty() ? "<unset>" : build_path)));
    };
    if (path.empty()) return fail("no path configured");
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = dlerror();
      return fail(e ? e : "dlopen failed");
    }
    void* sym = dlsym(h, "sqlite3_vec_init");
    if (!sym) return fail("the library has no sqlite3_vec_init");
    // The handle stays open for the life of the process: every connection calls into it.
    using Entry = void (*)();
    int rc = sqlite3_auto_extension(reinterpret_cast<Entry>(sym));
    if (rc != SQLITE_OK) return fail(fmt::format("sqlite3_auto_extension failed with code {}", rc));
    st.result = {};
  });
  return st.result;
}

// ---- InterruptHandle ----

void InterruptHandle::interrupt() {
  std::lock_guard lk(mu_);
  if (db_) sqlite3_interrupt(db_);
}

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)),
      cache_owner_(std::exchange(o.cache_owner_, nullptr)),
      cache_slot_(std::exchange(o.cache_slot_, nullptr)),
      bind_error_(std::move(o.bind_error_)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    cache_owner_ = std::exchange(o.cache_owner_, nullptr);
    cache_slot_ = std::exchange(o.cache_slot_, nullptr);
    bind_error_ = std::move(o.bind_error_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (!stmt_) return;
  if (cache_owner_) {
    cache_owner_->give_back(stmt_, cache_slot_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_owner_ = nullptr;
  cache_slot_ = nullptr;
}

DbError Statement::last_error(int rc) const {
  sqlite3* db = sqlite3_db_handle(stmt_);
  int code = sqlite3_extended_errcode(db);
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  const char* msg = sqlite3_errmsg(db);
  return DbError::database(code, msg ? msg : sqlite3_errstr(rc));
}

void Statement::remember(int rc, int index) {
  if (rc == SQLITE_OK || bind_error_) return;
  auto e = last_error(rc);
  e.context = fmt::format("binding parameter {}", index);
  bind_error_ = std::move(e);
}

Statement& Statement::bind_null(int index) {
  remember(sqlite3_bind_null(stmt_, index), index);
  return *this;
}
Statement& Statement::bind_int64(int index, std::int64_t v) {
  remember(sqlite3_bind_int64(stmt_, index, v), index);
  return *this;
}
Statement& Statement::bind_double(int index, double v) {
  remember(sqlite3_bind_double(stmt_, index, v), index);
  return *this;
}
Statement& Statement::bind_text(int index, std::string_view v) {
  remember(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8), index);
  return *this;
}
Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> v) {
  // A zero-length blob must still bind as a blob, not NULL.
  static const std::uint8_t empty = 0;
  const void* p = v.empty() ? static_cast<const void*>(&empty) : v.data();
  remember(sqlite3_bind_blob64(stmt_, index, p, v.size(), SQLITE_TRANSIENT), index);
  return *this;
}
Statement& Statement::bind_value(int index, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::same_as<X, std::nullptr_t>) {
          bind_null(index);
        } else if constexpr (std::same_as<X, std::int64_t>) {
          bind_int64(index, x);
        } else if constexpr (std::same_as<X, double>) {
          bind_double(index, x);
        } else if constexpr (std::same_as<X, std::string>) {
          bind_text(index, x);
        } else {
          bind_blob(index, std::span<const std::uint8_t>(x));
        }
      },
      v);
  return *this;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

DbResult<bool> Statement::step() {
  if (bind_error_) {
    auto e = std::move(*bind_error_);
    bind_error_.reset();
    return std::unexpected(std::move(e));
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  auto e = last_error(rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

DbResult<std::int64_t> Statement::execute() {
  for (;;) {
    VISTREL_TRY(auto r, step());
    if (!r) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? std::string_view(n) : std::string_view();
}

int Statement::column_index(std::string_view name) const {
  int n = column_count();
  for (int i = 0; i < n; ++i) {
    if (column_name(i) == name) return i;
  }
  return -1;
}

ColumnType Statement::column_type(int i) const { return static_cast<ColumnType>(sqlite3_column_type(stmt_, i)); }

Value Statement::column_value(int i) const {
  switch (column_type(i)) {
    case ColumnType::integer:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
    case ColumnType::real:
      return sqlite3_column_double(stmt_, i);
    case ColumnType::text: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
      return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
    }
    case ColumnType::blob: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
      auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
      return p ? Blob(p, p + n) : Blob();
    }
    case ColumnType::null:
      break;
  }
  return nullptr;
}

std::string_view Statement::sql() const {
  const char* s = stmt_ ? sqlite3_sql(stmt_) : nullptr;
  return s ? std::string_view(s) : std::string_view();
}

namespace detail {

DbError missing_column(std::string_view name) { return DbError::column_not_found(std::string(name)); }

DbResult<std::int64_t> read_int64(const Statement& s, int i, bool, bool& is_null) {
  auto t = s.column_type(i);
  if (t == ColumnType::null) {
    is_null = true;
    return 0;
  }
  if (t != ColumnType::integer) return std::unexpected(mismatch(s, i, "INTEGER", t));
  return static_cast<std::int64_t>(sqlite3_column_int64(s.raw(), i));
}

DbResult<double> read_double(const Statement& s, int i, bool, bool& is_null) {
  auto t = s.column_type(i);
  if (t == ColumnType::null) {
    is_null = true;
    return 0.0;
  }
  if (t != ColumnType::real) return std::unexpected(mismatch(s, i, "REAL", t));
  return sqlite3_column_double(s.raw(), i);
}

DbResult<std::string> read_text(const Statement& s, int i, bool, bool& is_null) {
  auto t = s.column_type(i);
  if (t == ColumnType::null) {
    is_null = true;
    return std::string();
  }
  if (t != ColumnType::text) return std::unexpected(mismatch(s, i, "TEXT", t));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.raw(), i));
  std::string out(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s.raw(), i)));
  if (!valid_utf8(out)) return std::unexpected(DbError::decode(column_label(s, i), "invalid UTF-8 in TEXT value"));
  return out;
}

DbResult<Blob> read_blob(const Statement& s, int i, bool, bool& is_null) {
  auto t = s.column_type(i);
  if (t == ColumnType::null) {
    is_null = true;
    return Blob();
  }
  if (t != ColumnType::blob) return std::unexpected(mismatch(s, i, "BLOB", t));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s.raw(), i));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(s.raw(), i));
  return p ? Blob(p, p + n) : Blob();
}

DbResult<UtcTime> read_time(const Statement& s, int i, bool optional, bool& is_null) {
  auto t = s.column_type(i);
  switch (t) {
    case ColumnType::null:
      is_null = true;
      if (optional) return UtcTime{};
      return std::unexpected(DbError::decode(column_label(s, i), "expected a date-time but the value is NULL"));
    case ColumnType::integer:
      return UtcTime{std::chrono::seconds{sqlite3_column_int64(s.raw(), i)}};
    case ColumnType::real:
      return julian_day_to_utc(sqlite3_column_double(s.raw(), i));
    case ColumnType::text: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.raw(), i));
      std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s.raw(), i)));
      if (auto v = parse_utc_datetime_text(text)) return *v;
      return std::unexpected(DbError::decode(column_label(s, i), fmt::format("\"{}\" is not a date-time text", text)));
    }
    case ColumnType::blob:
      break;
  }
  return std::unexpected(mismatch(s, i, "a date-time", t));
}

}  // namespace detail

// ---- Connection ----

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      path_(std::move(o.path_)),
      opened_at_(o.opened_at_),
      interrupt_(std::move(o.interrupt_)),
      hooks_(std::move(o.hooks_)),
      cache_capacity_(o.cache_capacity_),
      cache_(std::move(o.cache_)),
      cache_tick_(o.cache_tick_) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    (void)close();
    db_ = std::exchange(o.db_, nullptr);
    path_ = std::move(o.path_);
    opened_at_ = o.opened_at_;
    interrupt_ = std::move(o.interrupt_);
    hooks_ = std::move(o.hooks_);
    cache_capacity_ = o.cache_capacity_;
    cache_ = std::move(o.cache_);
    cache_tick_ = o.cache_tick_;
  }
  return *this;
}

Connection::~Connection() { (void)close(); }

DbResult<Connection> Connection::open(const std::string& path, const OpenOptions& options) {
  VISTREL_TRY_VOID(ensure_sqlite_vec());
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, options.vfs.empty() ? nullptr : options.vfs.c_str());
  if (rc != SQLITE_OK) {
    int code = db ? sqlite3_extended_errcode(db) : rc;
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return std::unexpected(DbError::database(code, std::move(msg), fmt::format("opening {}", path)));
  }
  sqlite3_extended_result_codes(db, 1);
  Connection c;
  c.db_ = db;
  c.path_ = path;
  c.opened_at_ = std::chrono::steady_clock::now();
  c.interrupt_ = std::make_shared<InterruptHandle>();
  c.interrupt_->db_ = db;
  c.hooks_ = std::make_unique<Hooks>();
  c.cache_capacity_ = options.statement_cache_capacity;
  c.set_busy_timeout(options.busy_timeout);
  if (options.pragmas) {
    const auto& p = *options.pragmas;
    std::string sql = fmt::format(
        "PRAGMA journal_mode = {}; PRAGMA foreign_keys = {}; PRAGMA synchronous = {}; PRAGMA cache_size = {}; "
        "PRAGMA mmap_size = {}; PRAGMA temp_store = {}; PRAGMA wal_autocheckpoint = {};",
        p.journal_mode, p.foreign_keys ? "ON" : "OFF", p.synchronous, p.cache_size, p.mmap_size, p.temp_store,
        p.wal_autocheckpoint);
    VISTREL_TRY_VOID(c.execute_batch(sql));
  }
  return c;
}

DbResult<void> Connection::close() {
  if (!db_) return {};
  clear_cache();
  if (interrupt_) {
    std::lock_guard lk(interrupt_->mu_);
    interrupt_->db_ = nullptr;
  }
  int rc = sqlite3_close_v2(db_);
  sqlite3* db = std::exchange(db_, nullptr);
  (void)db;
  if (rc != SQLITE_OK) return std::unexpected(DbError::database(rc, sqlite3_errstr(rc), "closing connection"));
  return {};
}

DbError Connection::error_from(int rc, std::string_view context) const {
  int code = db_ ? sqlite3_extended_errcode(db_) : rc;
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  const char* msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return DbError::database(code, msg ? msg : "", std::string(context));
}

DbResult<void> Connection::execute_batch(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    int code = sqlite3_extended_errcode(db_);
    if ((code & 0xff) != (rc & 0xff)) code = rc;
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return std::unexpected(DbError::database(code, std::move(msg)));
  }
  return {};
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &s, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  if (!s) return std::unexpected(DbError::database(SQLITE_MISUSE, "empty statement"));
  return Statement(s, nullptr);
}

DbResult<Statement> Connection::cached(std::string_view sql) {
  if (cache_capacity_ == 0) return prepare(sql);
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    it->second.last_used = ++cache_tick_;
    return Statement(it->second.stmt, this, &it->second);
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  if (!s) return std::unexpected(DbError::database(SQLITE_MISUSE, "empty statement"));
  // A text already in use elsewhere gets a statement of its own, finalized after use.
  if (it != cache_.end()) return Statement(s, nullptr);
  if (cache_.size() >= cache_capacity_) {
    auto victim = cache_.end();
    for (auto e = cache_.begin(); e != cache_.end(); ++e) {
      if (!e->second.in_use && (victim == cache_.end() || e->second.last_used < victim->second.last_used)) victim = e;
    }
    if (victim == cache_.end()) return Statement(s, nullptr);
    sqlite3_finalize(victim->second.stmt);
    cache_.erase(victim);
  }
  auto [slot, added] = cache_.try_emplace(std::string(sql));
  (void)added;
  slot->second = Statement::CacheSlot{s, true, ++cache_tick_};
  return Statement(s, this, &slot->second);
}

void Connection::give_back(sqlite3_stmt* s, Statement::CacheSlot* slot) {
  // A statement of a connection that has since been closed (or replaced) is only finalized.
  if (!db_ || !slot || sqlite3_db_handle(s) != db_ || slot->stmt != s) {
    sqlite3_finalize(s);
    return;
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  slot->in_use = false;
}

void Connection::clear_cache() {
  // Statements still in use are finalized when they are dropped.
  for (auto& [k, slot] : cache_) {
    if (!slot.in_use) sqlite3_finalize(slot.stmt);
  }
  cache_.clear();
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
void Connection::set_busy_timeout(std::chrono::milliseconds t) {
  sqlite3_busy_timeout(db_, static_cast<int>(t.count()));
}
void Connection::interrupt() { sqlite3_interrupt(db_); }

void Connection::set_authorizer(Authorizer fn) {
  hooks_->authorizer = std::move(fn);
  if (!hooks_->authorizer) {
    sqlite3_set_authorizer(db_, nullptr, nullptr);
    return;
  }
  sqlite3_set_authorizer(
      db_,
      [](void* ud, int action, const char* a, const char* b, const char* d, const char* t) -> int {
        return static_cast<Hooks*>(ud)->authorizer(action, a, b, d, t);
      },
      hooks_.get());
}

void Connection::set_progress_handler(int every_n_ops, ProgressHandler fn) {
  hooks_->progress = std::move(fn);
  if (!hooks_->progress) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    return;
  }
  sqlite3_progress_handler(
      db_, every_n_ops, [](void* ud) -> int { return static_cast<Hooks*>(ud)->progress() ? 1 : 0; }, hooks_.get());
}

}  // namespace vistrel::db
