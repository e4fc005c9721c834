#pragma once
// A thin RAII layer over the SQLite C API: connections, prepared statements, binding and
// typed column reads. Everything here blocks; async callers run it on the blocking pool.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vistrel/db/error.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/runtime/error_kit.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vistrel::db {

using Blob = std::vector<std::uint8_t>;
// One dynamically typed value (a bound parameter or a column value).
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// SQLite storage classes.
enum class ColumnType { integer = 1, real = 2, text = 3, blob = 4, null = 5 };
std::string_view column_type_name(ColumnType t);

// Registers sqlite-vec's entry point with sqlite3_auto_extension, once per process. The
// library is the one the build recorded, or $VISTREL_SQLITE_VEC_PATH when set. Every later
// call returns the first call's outcome.
DbResult<void> ensure_sqlite_vec();
// The path ensure_sqlite_vec loads (env override, else the build's path).
std::string sqlite_vec_path();

// Settings applied, in this order, right after a connection opens.
struct ConnectionPragmas {
  std::string journal_mode = "WAL";
  bool foreign_keys = true;
  std::string synchronous = "NORMAL";
  std::int64_t cache_size = -64000;  // negative: KiB
  std::uint64_t mmap_size = 0;
  std::string temp_store = "MEMORY";
  int wal_autocheckpoint = 4000;
};

struct OpenOptions {
  bool create = false;     // create the file when missing
  bool read_only = false;  // SQLITE_OPEN_READONLY
  std::chrono::milliseconds busy_timeout{5000};
  std::size_t statement_cache_capacity = 128;
  std::optional<ConnectionPragmas> pragmas;  // none: SQLite's defaults
  std::string vfs;                           // the SQLite VFS to open through (empty: the default)
};

class Connection;

// Lets another thread interrupt a running statement; safe to call after the connection closed.
class InterruptHandle {
 public:
  void interrupt();

 private:
  friend class Connection;
  std::mutex mu_;
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  explicit operator bool() const { return stmt_ != nullptr; }

  // Binding (1-based). A failed bind is remembered and reported by the next step()/execute().
  Statement& bind_null(int index);
  Statement& bind_int64(int index, std::int64_t v);
  Statement& bind_double(int index, double v);
  Statement& bind_text(int index, std::string_view v);
  Statement& bind_blob(int index, std::span<const std::uint8_t> v);
  Statement& bind_value(int index, const Value& v);

  // Binds by C++ type: integers and bool as INTEGER, floats as REAL, texts as TEXT, Blob as
  // BLOB, UtcTime as its stored text, nullptr/nullopt as NULL, optionals as NULL or their value.
  template <class T>
  Statement& bind(int index, const T& v);
  // Binds ?1.. ?n in order.
  template <class... A>
  Statement& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  int parameter_count() const;

  // Steps once: true when a row is ready to read.
  DbResult<bool> step();
  // Steps to completion; the number of rows changed.
  DbResult<std::int64_t> execute();
  // Resets for another run and clears the bindings.
  void reset();

  // The current row.
  int column_count() const;
  std::string_view column_name(int i) const;
  int column_index(std::string_view name) const;  // -1 when there is no such column
  ColumnType column_type(int i) const;
  Value column_value(int i) const;

  // Typed reads under the database's column rules: NULL reads as 0 / "" / 0.0 / false for
  // required fields and as absent for optionals; any other storage class than the field's
  // is a decode error naming the column and both types. UtcTime accepts INTEGER (Unix
  // seconds), REAL (Julian day) and TEXT (RFC 3339, then SQLite's forms).
  template <class T>
  DbResult<T> get(int i) const;
  template <class T>
  DbResult<T> get(std::string_view name) const;

  std::string_view sql() const;
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  struct CacheSlot;
  Statement(sqlite3_stmt* s, Connection* cache_owner, CacheSlot* slot = nullptr)
      : stmt_(s), cache_owner_(cache_owner), cache_slot_(slot) {}
  void release();
  void remember(int rc, int index);
  DbError last_error(int rc) const;

  sqlite3_stmt* stmt_ = nullptr;
  Connection* cache_owner_ = nullptr;  // set for statements taken from a connection's cache
  CacheSlot* cache_slot_ = nullptr;    // the cache entry the statement belongs to
  std::optional<DbError> bind_error_;
};

struct Statement::CacheSlot {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
  std::uint64_t last_used = 0;
};

class Connection {
 public:
  using Authorizer =
      std::function<int(int action, const char* a1, const char* a2, const char* db, const char* trigger)>;
  using ProgressHandler = std::function<bool()>;  // true interrupts the statement

  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens (and, with `create`, creates) the database at `path`, loads sqlite-vec, sets the
  // busy time-out and applies the pragmas. A path of ":memory:" opens an in-memory database.
  static DbResult<Connection> open(const std::string& path, const OpenOptions& options = {});

  explicit operator bool() const { return db_ != nullptr; }
  DbResult<void> close();

  // Runs one or more statements with nothing bound (migrations, BEGIN/COMMIT).
  DbResult<void> execute_batch(std::string_view sql);
  // Prepares one statement (the first of `sql`).
  DbResult<Statement> prepare(std::string_view sql);
  // Like prepare, but reuses a statement prepared earlier on this connection. The statement
  // returns to the cache when the Statement is destroyed.
  DbResult<Statement> cached(std::string_view sql);

  // Prepares (cached), binds ?1..?n and runs to completion; the number of rows changed.
  template <class... A>
  DbResult<std::int64_t> execute(std::string_view sql, const A&... args) {
    VISTREL_TRY(auto st, cached(sql));
    st.bind_all(args...);
    return st.execute();
  }

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  bool in_transaction() const;  // not in autocommit mode
  void set_busy_timeout(std::chrono::milliseconds t);

  void interrupt();
  std::shared_ptr<InterruptHandle> interrupt_handle() const { return interrupt_; }
  // nullptr removes the hook.
  void set_authorizer(Authorizer fn);
  void set_progress_handler(int every_n_ops, ProgressHandler fn);

  const std::string& path() const { return path_; }
  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }
  sqlite3* raw() const { return db_; }
  std::size_t cached_statement_count() const { return cache_.size(); }

  // The error SQLite holds for this connection after a failed call that returned `rc`.
  DbError error_from(int rc, std::string_view context = {}) const;

 private:
  friend class Statement;
  void give_back(sqlite3_stmt* s, Statement::CacheSlot* slot);
  void clear_cache();

  struct Hooks {
    Authorizer authorizer;
    ProgressHandler progress;
  };

  sqlite3* db_ = nullptr;
  std::string path_;
  std::chrono::steady_clock::time_point opened_at_{};
  std::shared_ptr<InterruptHandle> interrupt_;
  std::unique_ptr<Hooks> hooks_;
  std::size_t cache_capacity_ = 128;
  // Prepared statements keyed by their SQL text. An entry stays while its statement is in use,
  // so a hit costs neither an allocation nor a copy of the text; the least recently used idle
  // entry goes when the cache is full.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Statement::CacheSlot, TextHash, std::equal_to<>> cache_;
  std::uint64_t cache_tick_ = 0;
};

// Reading rows into types. A row type provides `static DbResult<T> from_row(const Statement&)`;
// any other T is read from column 0 with Statement::get<T>.
template <class T>
concept RowType = requires(const Statement& s) {
  { T::from_row(s) } -> std::same_as<DbResult<T>>;
};

template <class T>
DbResult<T> read_row(const Statement& s) {
  if constexpr (RowType<T>) {
    return T::from_row(s);
  } else {
    return s.get<T>(0);
  }
}

// Every row; the first row that fails to decode fails the whole read.
template <class T>
DbResult<std::vector<T>> fetch_all(Statement& s) {
  std::vector<T> out;
  for (;;) {
    VISTREL_TRY(auto r, s.step());
    if (!r) break;
    VISTREL_TRY(auto v, read_row<T>(s));
    out.push_back(std::move(v));
  }
  return out;
}

template <class T>
DbResult<std::optional<T>> fetch_optional(Statement& s) {
  VISTREL_TRY(auto r, s.step());
  if (!r) return std::optional<T>{};
  VISTREL_TRY(auto v, read_row<T>(s));
  return std::optional<T>{std::move(v)};
}

// The first row; row_not_found when there is none.
template <class T>
DbResult<T> fetch_one(Statement& s) {
  VISTREL_TRY(auto v, fetch_optional<T>(s));
  if (!v) return std::unexpected(DbError::row_not_found());
  return std::move(*v);
}

// Prepares (cached), binds ?1..?n and reads the first row.
template <class T, class... A>
DbResult<T> query_one(Connection& c, std::string_view sql, const A&... args) {
  VISTREL_TRY(auto st, c.cached(sql));
  st.bind_all(args...);
  return fetch_one<T>(st);
}
template <class T, class... A>
DbResult<std::optional<T>> query_optional(Connection& c, std::string_view sql, const A&... args) {
  VISTREL_TRY(auto st, c.cached(sql));
  st.bind_all(args...);
  return fetch_optional<T>(st);
}
template <class T, class... A>
DbResult<std::vector<T>> query_all(Connection& c, std::string_view sql, const A&... args) {
  VISTREL_TRY(auto st, c.cached(sql));
  st.bind_all(args...);
  return fetch_all<T>(st);
}

// ---- implementation of the templates ----

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

DbResult<std::int64_t> read_int64(const Statement& s, int i, bool optional, bool& is_null);
DbResult<double> read_double(const Statement& s, int i, bool optional, bool& is_null);
DbResult<std::string> read_text(const Statement& s, int i, bool optional, bool& is_null);
DbResult<Blob> read_blob(const Statement& s, int i, bool optional, bool& is_null);
DbResult<UtcTime> read_time(const Statement& s, int i, bool optional, bool& is_null);
DbError missing_column(std::string_view name);

template <class T>
DbResult<T> read_plain(const Statement& s, int i, bool optional, bool& is_null) {
  if constexpr (std::same_as<T, bool>) {
    VISTREL_TRY(auto v, read_int64(s, i, optional, is_null));
    return v != 0;
  } else if constexpr (std::same_as<T, std::int64_t>) {
    return read_int64(s, i, optional, is_null);
  } else if constexpr (std::same_as<T, std::int32_t>) {
    VISTREL_TRY(auto v, read_int64(s, i, optional, is_null));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
  } else if constexpr (std::same_as<T, double>) {
    return read_double(s, i, optional, is_null);
  } else if constexpr (std::same_as<T, std::string>) {
    return read_text(s, i, optional, is_null);
  } else if constexpr (std::same_as<T, Blob>) {
    return read_blob(s, i, optional, is_null);
  } else if constexpr (std::same_as<T, UtcTime>) {
    return read_time(s, i, optional, is_null);
  } else if constexpr (std::same_as<T, Value>) {
    is_null = false;
    return s.column_value(i);
  } else {
    static_assert(sizeof(T) == 0, "unsupported column type");
  }
}
}  // namespace detail

template <class T>
DbResult<T> Statement::get(int i) const {
  bool is_null = false;
  if constexpr (detail::is_optional<T>::value) {
    using U = typename T::value_type;
    VISTREL_TRY(auto v, detail::read_plain<U>(*this, i, true, is_null));
    if (is_null) return T{};
    return T{std::move(v)};
  } else {
    return detail::read_plain<T>(*this, i, false, is_null);
  }
}

template <class T>
DbResult<T> Statement::get(std::string_view name) const {
  int i = column_index(name);
  if (i < 0) return std::unexpected(detail::missing_column(name));
  return get<T>(i);
}

template <class T>
Statement& Statement::bind(int index, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::same_as<D, std::nullptr_t> || std::same_as<D, std::nullopt_t>) {
    return bind_null(index);
  } else if constexpr (detail::is_optional<D>::value) {
    if (!v) return bind_null(index);
    return bind(index, *v);
  } else if constexpr (std::same_as<D, bool>) {
    return bind_int64(index, v ? 1 : 0);
  } else if constexpr (std::is_enum_v<D>) {
    return bind_int64(index, static_cast<std::int64_t>(v));
  } else if constexpr (std::integral<D>) {
    return bind_int64(index, static_cast<std::int64_t>(v));
  } else if constexpr (std::floating_point<D>) {
    return bind_double(index, static_cast<double>(v));
  } else if constexpr (std::same_as<D, Blob>) {
    return bind_blob(index, std::span<const std::uint8_t>(v));
  } else if constexpr (std::same_as<D, std::span<const std::uint8_t>>) {
    return bind_blob(index, v);
  } else if constexpr (std::same_as<D, Value>) {
    return bind_value(index, v);
  } else if constexpr (std::same_as<D, UtcTime>) {
    return bind_text(index, format_db_timestamp(v));
  } else if constexpr (std::convertible_to<const D&, std::string_view>) {
    return bind_text(index, std::string_view(v));
  } else {
    static_assert(sizeof(D) == 0, "unsupported parameter type");
  }
}

}  // namespace vistrel::db
