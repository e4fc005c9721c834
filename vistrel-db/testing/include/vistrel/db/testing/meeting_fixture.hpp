#pragma once
// A migrated database on a virtual clock for the meeting suites: rows written with plain SQL on
// a connection of its own, operations run through DatabaseManager on the test runtime.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/meetings.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

namespace vistrel::db::test {

inline UtcTime at_utc(std::string_view text) {
  auto p = parse_rfc3339(text);
  if (!p) throw std::runtime_error("bad test time: " + std::string(text));
  return p->instant;
}

// A SQL text literal ('' doubled), or NULL.
inline std::string sql_text(const std::optional<std::string>& v) {
  if (!v) return "NULL";
  std::string out = "'";
  for (char c : *v) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

class MeetingDb {
 public:
  explicit MeetingDb(std::string_view now = "2024-05-01T12:00:00Z")
      : clock_(std::make_shared<runtime::VirtualClock>()), rt_(clock_) {
    set_now(now);
    db_ = open_db(rt_, dir_.file("db.sqlite"));
    raw_ = open_raw(dir_.file("db.sqlite"), false);
  }
  ~MeetingDb() {
    if (db_) rt_.run(db_->close());
  }

  void set_now(std::string_view now) {
    clock_->set_system_time(std::chrono::time_point_cast<std::chrono::system_clock::duration>(at_utc(now)));
  }
  runtime::VirtualClock& clock() { return *clock_; }
  TestRuntime& rt() { return rt_; }
  DatabaseManager& db() { return *db_; }
  const std::shared_ptr<DatabaseManager>& shared() { return db_; }
  Connection& raw() { return raw_; }
  const TempDir& dir() const { return dir_; }
  void sql(std::string_view s) { exec(raw_, s); }
  template <class T = std::int64_t>
  T value(std::string_view s) {
    return scalar<T>(raw_, s);
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return rt_.run(std::move(aw));
  }

  // A meetings row; its id.
  std::int64_t meeting(std::string_view start, std::optional<std::string> end, std::string_view app = "zoom",
                       std::string_view source = "ui_scan", std::optional<std::string> title = std::nullopt,
                       std::optional<std::string> attendees = std::nullopt,
                       std::optional<std::string> note = std::nullopt, std::optional<std::int64_t> id = std::nullopt) {
    sql(fmt::format(
        "INSERT INTO meetings (id, meeting_start, meeting_end, meeting_app, detection_source, title, attendees, note) "
        "VALUES ({}, '{}', {}, '{}', '{}', {}, {}, {})",
        id ? std::to_string(*id) : std::string("NULL"), start, sql_text(end), app, source, sql_text(title),
        sql_text(attendees), sql_text(note)));
    return value(fmt::format("SELECT id FROM meetings WHERE rowid = {}", id ? *id : raw_.last_insert_rowid()));
  }
  std::optional<MeetingRecord> row(std::int64_t id) {
    auto r = query_optional<MeetingRecord>(raw_, std::string(MeetingRecord::kSelect) + " WHERE id = ?1", id);
    if (!r) throw std::runtime_error(r.error().to_string());
    return *r;
  }
  std::optional<std::string> end_reason(std::int64_t id) {
    auto r = query_one<std::optional<std::string>>(raw_, "SELECT end_reason FROM meetings WHERE id = ?1", id);
    if (!r) throw std::runtime_error(r.error().to_string());
    return *r;
  }

 private:
  TempDir dir_;
  std::shared_ptr<runtime::VirtualClock> clock_;
  TestRuntime rt_;
  std::shared_ptr<DatabaseManager> db_;
  Connection raw_;
};

}  // namespace vistrel::db::test
