#include "vistrel/redact/text_worker.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/pool.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/write_ops.hpp"
#include "vistrel/redact/pipeline.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::redact {

namespace {

constexpr std::string_view kTarget = "vistrel_redact::text_worker";

// How a column's text reaches the redactor.
enum class FieldKind {
  Plain,     // the whole value
  OcrWords,  // the OCR word list: the words' texts joined by spaces, mapped back word by word
  NodeTree,  // the accessibility tree: each text-bearing string of its nodes
};

struct Field {
  std::string_view column;
  FieldKind kind = FieldKind::Plain;
};

struct Unit {
  RedactionTable table;
  std::string_view sql_table;
  std::string_view id;     // ocr_text has no key of its own: its rowid
  std::string_view stamp;  // NULL: raw; > 0: redacted at; < 0: redacted without the model step, at -value
  std::vector<Field> fields;
  std::string_view extra;      // further condition of the pending scan
  std::string_view fts;        // the full-text index its triggers feed, if any
  bool with_elements = false;  // the frame's element rows go with it
};

const std::vector<Unit>& units() {
  static const std::vector<Unit> all = {
      {RedactionTable::Ocr,
       "ocr_text",
       "rowid",
       "redacted_at",
       {{"text"}, {"window_name"}, {"text_json", FieldKind::OcrWords}},
       "",
       "",
       false},
      {RedactionTable::AudioTranscription,
       "audio_transcriptions",
       "id",
       "redacted_at",
       {{"transcription"}},
       "",
       "audio_transcriptions_fts",
       false},
      {RedactionTable::Accessibility,
       "frames",
       "id",
       "accessibility_redacted_at",
       {{"accessibility_text"},
        {"full_text"},
        {"window_name"},
        {"browser_url"},
        {"accessibility_tree_json", FieldKind::NodeTree}},
       "",
       "frames_fts",
       true},
      {RedactionTable::UiEvents,
       "ui_events",
       "id",
       "redacted_at",
       {{"text_content"}, {"window_title"}, {"element_name"}, {"element_value"}, {"element_description"}},
       "event_type != 'clipboard'",
       "ui_events_fts",
       false},
      {RedactionTable::Clipboard,
       "ui_events",
       "id",
       "redacted_at",
       {{"text_content"}, {"window_title"}, {"element_name"}, {"element_value"}, {"element_description"}},
       "event_type = 'clipboard'",
       "ui_events_fts",
       false},
      {RedactionTable::LiveSegments,
       "meeting_transcript_segments",
       "id",
       "redacted_at",
       {{"transcript"}},
       "",
       "",
       false},
      {RedactionTable::MeetingNotes, "meetings", "id", "note_redacted_at", {{"note"}}, "", "", false},
  };
  return all;
}

const Unit& unit_of(RedactionTable table) { return units()[static_cast<std::size_t>(table)]; }

// The node fields that hold what a user saw or typed (the capture-time pass covers the same).
constexpr std::array<std::string_view, 12> kNodeTextKeys = {
    "text",        "automation_id",    "class_name", "value",           "help_text",  "url",
    "placeholder", "role_description", "subrole",    "accelerator_key", "access_key", "title"};

bool is_node_text_key(std::string_view key) {
  return std::find(kNodeTextKeys.begin(), kNodeTextKeys.end(), key) != kNodeTextKeys.end();
}

void collect_node_texts(nlohmann::ordered_json& j, std::vector<std::string*>& out) {
  if (j.is_array()) {
    for (auto& e : j) collect_node_texts(e, out);
  } else if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.value().is_string()) {
        if (is_node_text_key(it.key())) {
          auto* s = it.value().get_ptr<std::string*>();
          if (!s->empty()) out.push_back(s);
        }
      } else {
        collect_node_texts(it.value(), out);
      }
    }
  }
}

// One value read, and where its redacted form goes.
struct Slot {
  std::size_t field = 0;
  std::size_t input = 0;  // index into the batch's texts
};

struct PendingRow {
  std::int64_t id = 0;
  std::vector<std::optional<std::string>> values;  // per field; absent: NULL or not text (left alone)
  // Parsed JSON values (OcrWords, NodeTree) kept to write back into.
  std::vector<std::optional<nlohmann::ordered_json>> docs;
  std::vector<std::vector<std::string*>> node_slots;                     // NodeTree: the strings, in input order
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> ranges;  // OcrWords: each word's range
  std::vector<std::pair<std::size_t, std::size_t>> inputs;               // per field: first input, count
  struct Element {
    std::int64_t id = 0;
    std::string text;
    std::size_t input = 0;
  };
  std::vector<Element> elements;
};

std::string pending_query(const Unit& u) {
  std::string any;
  for (std::size_t i = 0; i < u.fields.size(); ++i) {
    if (i) any += " OR ";
    any += fmt::format("({0} IS NOT NULL AND {0} != '')", u.fields[i].column);
  }
  std::string cols;
  for (const auto& f : u.fields) cols += fmt::format(", {}", f.column);
  return fmt::format("SELECT {} AS id{} FROM {} WHERE {} IS NULL AND ({}){} ORDER BY {} DESC LIMIT ?1", u.id, cols,
                     u.sql_table, u.stamp, any, u.extra.empty() ? "" : fmt::format(" AND {}", u.extra), u.id);
}

template <class F>
boost::asio::awaitable<db::DbResult<std::invoke_result_t<F&, db::Connection&>>> on_read_pool(
    const db::DatabaseManager& database, F fn) {
  using R = std::invoke_result_t<F&, db::Connection&>;
  auto pool = database.read_pool();
  if (!pool) co_return std::unexpected(db::DbError::pool_closed());
  auto leased = co_await pool->acquire();
  if (!leased) co_return std::unexpected(std::move(leased.error()));
  db::PooledConnection conn = std::move(*leased);
  auto job = [&conn, &fn]() -> R { return fn(*conn); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

using RowsResult = db::DbResult<std::vector<PendingRow>>;

RowsResult read_pending(db::Connection& conn, const Unit& u, std::uint32_t limit) {
  std::vector<PendingRow> rows;
  {
    VISTREL_TRY(auto st, conn.prepare(pending_query(u)));
    st.bind_int64(1, limit);
    for (;;) {
      VISTREL_TRY(bool more, st.step());
      if (!more) break;
      PendingRow row;
      const auto id = st.column_value(0);
      if (!std::holds_alternative<std::int64_t>(id)) continue;
      row.id = std::get<std::int64_t>(id);
      for (std::size_t i = 0; i < u.fields.size(); ++i) {
        auto v = st.column_value(static_cast<int>(i + 1));
        if (auto* s = std::get_if<std::string>(&v))
          row.values.emplace_back(std::move(*s));
        else
          row.values.emplace_back(std::nullopt);
      }
      rows.push_back(std::move(row));
    }
  }
  if (u.with_elements) {
    VISTREL_TRY(auto st, conn.prepare("SELECT id, text FROM elements WHERE frame_id = ?1 AND text IS NOT NULL AND "
                                      "text != '' ORDER BY id"));
    for (auto& row : rows) {
      st.reset();
      st.bind_int64(1, row.id);
      for (;;) {
        VISTREL_TRY(bool more, st.step());
        if (!more) break;
        auto id = st.column_value(0);
        auto text = st.column_value(1);
        if (!std::holds_alternative<std::int64_t>(id) || !std::holds_alternative<std::string>(text)) continue;
        row.elements.push_back({std::get<std::int64_t>(id), std::get<std::string>(text), 0});
      }
    }
  }
  return rows;
}

// Splits each row's values into the batch's texts.
std::vector<std::string> batch_inputs(const Unit& u, std::vector<PendingRow>& rows) {
  std::vector<std::string> texts;
  for (auto& row : rows) {
    row.docs.resize(u.fields.size());
    row.node_slots.resize(u.fields.size());
    row.ranges.resize(u.fields.size());
    row.inputs.assign(u.fields.size(), {0, 0});
    for (std::size_t f = 0; f < u.fields.size(); ++f) {
      const auto& value = row.values[f];
      row.inputs[f].first = texts.size();
      if (!value || value->empty()) continue;
      switch (u.fields[f].kind) {
        case FieldKind::Plain:
          texts.push_back(*value);
          row.inputs[f].second = 1;
          break;
        case FieldKind::OcrWords: {
          auto doc = nlohmann::ordered_json::parse(*value, nullptr, false);
          if (doc.is_discarded() || !doc.is_array()) {
            // Unread, it cannot be redacted: it is stored as an empty list.
            row.docs[f] = nlohmann::ordered_json::array();
            break;
          }
          std::string joined;
          for (auto& word : doc) {
            if (!joined.empty() || !row.ranges[f].empty()) joined.push_back(' ');
            const std::size_t start = joined.size();
            if (word.is_object() && word.contains("text") && word["text"].is_string())
              joined += word["text"].get_ref<const std::string&>();
            row.ranges[f].emplace_back(start, joined.size());
          }
          row.docs[f] = std::move(doc);
          texts.push_back(std::move(joined));
          row.inputs[f].second = 1;
          break;
        }
        case FieldKind::NodeTree: {
          auto doc = nlohmann::ordered_json::parse(*value, nullptr, false);
          if (doc.is_discarded()) {
            row.docs[f] = nlohmann::ordered_json::array();
            break;
          }
          row.docs[f] = std::move(doc);
          collect_node_texts(*row.docs[f], row.node_slots[f]);
          for (auto* s : row.node_slots[f]) texts.push_back(*s);
          row.inputs[f].second = row.node_slots[f].size();
          break;
        }
      }
    }
    for (auto& e : row.elements) {
      e.input = texts.size();
      texts.push_back(e.text);
    }
  }
  return texts;
}

// Each word's part of the joined text after redaction. Pattern findings are mapped by their
// ranges; when the model changed the text further and it still splits into as many words, the
// words take its pieces; otherwise each word keeps the pattern mapping.
std::vector<std::string> words_after(const RedactionOutput& out,
                                     const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  std::vector<std::string> words;
  const std::string pattern_only = out.spans.empty() ? out.input : render_with_placeholders(out.input, out.spans);
  if (out.redacted != pattern_only) {
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const auto sp = out.redacted.find(' ', pos);
      const bool last = i + 1 == ranges.size();
      if (last) {
        pieces.push_back(out.redacted.substr(pos));
      } else {
        if (sp == std::string::npos) break;
        pieces.push_back(out.redacted.substr(pos, sp - pos));
        pos = sp + 1;
      }
    }
    if (pieces.size() == ranges.size() && (ranges.empty() || out.redacted.find(' ', pos) == std::string::npos ||
                                           pieces.back().find(' ') == std::string::npos))
      return pieces;
  }
  for (const auto& [begin, end] : ranges) {
    std::string text;
    std::size_t pos = begin;
    for (const auto& span : out.spans) {
      if (span.end <= begin) continue;
      if (span.start >= end) break;
      if (span.start < pos && span.end <= pos) continue;
      const std::size_t from = std::max<std::size_t>(span.start, pos);
      text.append(out.input, pos, from - pos);
      if (from < end && (text.empty() || !text.ends_with(placeholder(span.category))))
        text += placeholder(span.category);
      pos = std::min<std::size_t>(span.end, end);
    }
    if (pos < end) text.append(out.input, pos, end - pos);
    words.push_back(std::move(text));
  }
  return words;
}

// A field's redacted value; nullopt for a field left alone (NULL, "" or not text when read).
std::optional<std::string> field_after(const Unit& u, const PendingRow& row, std::size_t f,
                                       const std::vector<RedactionOutput>& outs) {
  const auto& value = row.values[f];
  if (!value || value->empty()) return std::nullopt;
  const auto [first, count] = row.inputs[f];
  switch (u.fields[f].kind) {
    case FieldKind::Plain:
      return outs[first].redacted;
    case FieldKind::OcrWords: {
      auto doc = *row.docs[f];
      if (count == 1) {
        auto words = words_after(outs[first], row.ranges[f]);
        std::size_t i = 0;
        for (auto& word : doc)
          if (i < words.size()) {
            if (word.is_object() && word.contains("text")) word["text"] = words[i];
            ++i;
          }
      }
      return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    case FieldKind::NodeTree: {
      for (std::size_t i = 0; i < count; ++i) *row.node_slots[f][i] = outs[first + i].redacted;
      return row.docs[f]->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
  }
  return std::nullopt;
}

// A field left alone must still be what was read (NULL or "" or not text).
std::string untouched_guard(std::string_view column) {
  return fmt::format("({0} IS NULL OR {0} = '' OR typeof({0}) != 'text')", column);
}

// The redacted values of one row, per field (nullopt: left alone), and its stamp's sign.
struct RowWrite {
  std::vector<std::optional<std::string>> next;
  bool negative = false;
};

db::ExecuteSql row_update(const Unit& u, const PendingRow& row, const RowWrite& w) {
  db::ExecuteSql sql;
  std::string sets;
  std::string guards;
  std::vector<db::SqlParam> set_params;
  std::vector<db::SqlParam> guard_params;
  for (std::size_t f = 0; f < u.fields.size(); ++f) {
    if (!w.next[f]) {
      guards += " AND " + untouched_guard(u.fields[f].column);
      continue;
    }
    sets += fmt::format("{} = ?, ", u.fields[f].column);
    set_params.emplace_back(*w.next[f]);
    guards += fmt::format(" AND {} IS ?", u.fields[f].column);
    guard_params.emplace_back(*row.values[f]);
  }
  sql.sql = fmt::format("UPDATE {} SET {}{} = {}CAST(strftime('%s', 'now') AS INTEGER) WHERE {} = ? AND {} IS NULL{}",
                        u.sql_table, sets, u.stamp, w.negative ? "-" : "", u.id, u.stamp, guards);
  sql.params = std::move(set_params);
  sql.params.emplace_back(row.id);
  for (auto& p : guard_params) sql.params.push_back(std::move(p));
  return sql;
}

// The rows' updates as one statement per set of fields written, each returning the keys of the
// rows it wrote: the same guards and stamps as row_update, one full-text flush per statement.
std::vector<db::ExecuteSql> together_updates(const Unit& u, std::span<const PendingRow> rows,
                                             std::span<const RowWrite> writes) {
  std::vector<std::vector<bool>> shapes;
  std::vector<std::vector<std::size_t>> members;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::vector<bool> shape;
    for (const auto& n : writes[r].next) shape.push_back(n.has_value());
    auto it = std::find(shapes.begin(), shapes.end(), shape);
    if (it == shapes.end()) {
      shapes.push_back(std::move(shape));
      members.emplace_back();
      it = shapes.end() - 1;
    }
    members[static_cast<std::size_t>(it - shapes.begin())].push_back(r);
  }
  std::vector<db::ExecuteSql> out;
  for (std::size_t s = 0; s < shapes.size(); ++s) {
    const auto& shape = shapes[s];
    std::string names = "k, s";
    std::string sets;
    std::string guards;
    std::size_t width = 2;
    for (std::size_t f = 0; f < shape.size(); ++f) {
      const auto column = fmt::format("{}.{}", u.sql_table, u.fields[f].column);
      if (!shape[f]) {
        guards += " AND " + untouched_guard(column);
        continue;
      }
      names += fmt::format(", n{0}, o{0}", f);
      sets += fmt::format("{} = v.n{}, ", u.fields[f].column, f);
      guards += fmt::format(" AND {} IS v.o{}", column, f);
      width += 2;
    }
    std::string tuple = "(?";
    for (std::size_t i = 1; i < width; ++i) tuple += ", ?";
    tuple += ")";
    std::string values;
    db::ExecuteSql sql;
    for (auto r : members[s]) {
      if (!values.empty()) values += ", ";
      values += tuple;
      sql.params.emplace_back(rows[r].id);
      sql.params.emplace_back(std::int64_t{writes[r].negative ? -1 : 1});
      for (std::size_t f = 0; f < shape.size(); ++f) {
        if (!shape[f]) continue;
        sql.params.emplace_back(*writes[r].next[f]);
        sql.params.emplace_back(*rows[r].values[f]);
      }
    }
    sql.sql = fmt::format(
        "WITH v({}) AS (VALUES {}) UPDATE {} SET {}{} = v.s * CAST(strftime('%s', 'now') AS INTEGER) FROM v WHERE "
        "{}.{} = v.k AND {}.{} IS NULL{} RETURNING {}.{}",
        names, values, u.sql_table, sets, u.stamp, u.sql_table, u.id, u.sql_table, u.stamp, guards, u.sql_table, u.id);
    out.push_back(std::move(sql));
  }
  return out;
}

std::string error_text(const db::DbError& e) { return e.to_string(); }

}  // namespace

std::string_view redaction_table_name(RedactionTable table) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "Ocr", "AudioTranscription", "Accessibility", "UiEvents", "Clipboard", "LiveSegments", "MeetingNotes"};
  return kNames[static_cast<std::size_t>(table)];
}

const std::vector<RedactionTable>& all_redaction_tables() {
  static const std::vector<RedactionTable> all = {RedactionTable::Ocr,           RedactionTable::AudioTranscription,
                                                  RedactionTable::Accessibility, RedactionTable::UiEvents,
                                                  RedactionTable::Clipboard,     RedactionTable::LiveSegments,
                                                  RedactionTable::MeetingNotes};
  return all;
}

std::string redaction_table_list(const std::vector<RedactionTable>& tables) {
  std::string out = "[";
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (i) out += ", ";
    out += redaction_table_name(tables[i]);
  }
  return out + "]";
}

bool is_corruption_error(std::string_view text) {
  for (std::string_view needle : {"malformed", "disk image", "(code: 11)", "not a database", "(code: 26)"})
    if (text.find(needle) != std::string_view::npos) return true;
  return false;
}

boost::asio::awaitable<std::expected<std::uint32_t, std::string>> reconcile_table(const TextWorkerConfig& config,
                                                                                  RedactionTable table) {
  const Unit& u = unit_of(table);
  const std::uint32_t limit = config.batch_size;
  auto read = co_await on_read_pool(*config.db, [&u, limit](db::Connection& c) { return read_pending(c, u, limit); });
  if (!read) co_return std::unexpected(error_text(read.error()));
  if (!*read) co_return std::unexpected(error_text(read->error()));
  auto rows = std::move(**read);
  if (rows.empty()) co_return 0u;
  log::debug(kTarget, log::Fields{{"table", redaction_table_name(table)}, {"count", rows.size()}}, "redacting batch");

  auto texts = batch_inputs(u, rows);
  const std::size_t inputs = texts.size();
  auto outs = co_await config.redactor->redact_batch(std::move(texts));
  if (!outs) co_return std::unexpected(outs.error().to_string());
  if (outs->size() != inputs)
    co_return std::unexpected(fmt::format("redactor returned {} outputs for {} inputs", outs->size(), inputs));

  std::vector<std::vector<db::ExecuteSql>> groups;
  std::vector<std::vector<db::ExecuteSql>> fallbacks;
  std::vector<RowWrite> writes;
  for (const auto& row : rows) {
    RowWrite w;
    for (const auto& [first, count] : row.inputs)
      for (std::size_t i = first; i < first + count; ++i) w.negative = w.negative || (*outs)[i].ai_failed;
    for (const auto& e : row.elements) w.negative = w.negative || (*outs)[e.input].ai_failed;
    for (std::size_t f = 0; f < u.fields.size(); ++f) w.next.push_back(field_after(u, row, f, *outs));
    std::vector<db::ExecuteSql> group;
    group.push_back(row_update(u, row, w));
    for (const auto& e : row.elements)
      group.push_back(db::ExecuteSql{"UPDATE elements SET text = ? WHERE id = ? AND text IS ?",
                                     {(*outs)[e.input].redacted, e.id, e.text}});
    groups.push_back(std::move(group));
    // A transcription whose redacted text is already stored for its chunk (the schema keeps one
    // row per chunk and text) goes: the other row holds the same words, and kept raw it would leak.
    std::vector<db::ExecuteSql> fallback;
    if (table == RedactionTable::AudioTranscription && row.values[0])
      fallback.push_back(
          db::ExecuteSql{"DELETE FROM audio_transcriptions WHERE id = ? AND redacted_at IS NULL AND transcription IS ?",
                         {row.id, *row.values[0]}});
    fallbacks.push_back(std::move(fallback));
    writes.push_back(std::move(w));
  }
  // Written a few rows per operation, one after another: a write queued meanwhile waits for one
  // of them, not for the whole batch.
  const std::size_t per_op = std::max<std::size_t>(config.write_batch_size, 1);
  std::uint32_t written = 0;
  for (std::size_t from = 0; from < rows.size(); from += per_op) {
    const std::size_t n = std::min(per_op, rows.size() - from);
    db::GuardedUpdates op;
    for (std::size_t r = from; r < from + n; ++r) {
      op.groups.push_back(std::move(groups[r]));
      op.on_conflict.push_back(std::move(fallbacks[r]));
      op.keys.push_back(rows[r].id);
    }
    // A frame's element rows go in its own savepoint with it, so frames are written row by row.
    if (!u.with_elements)
      op.together = together_updates(u, std::span(rows).subspan(from, n), std::span(writes).subspan(from, n));
    auto reply = co_await config.db->submit(db::WriteOp{std::move(op)});
    if (!reply) co_return std::unexpected(error_text(reply.error()));
    written += static_cast<std::uint32_t>(reply->ids.size());
  }
  co_return written;
}

boost::asio::awaitable<std::expected<std::uint64_t, std::string>> sweep_model_fallbacks(
    const TextWorkerConfig& config) {
  std::uint64_t total = 0;
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& u : units()) {
    if (!seen.insert({u.sql_table, u.stamp}).second) continue;
    auto changed = co_await config.db->execute_queued(
        fmt::format("UPDATE {} SET {} = NULL WHERE {} < 0", u.sql_table, u.stamp, u.stamp), {});
    if (!changed) co_return std::unexpected(error_text(changed.error()));
    total += static_cast<std::uint64_t>(*changed);
  }
  co_return total;
}

boost::asio::awaitable<std::expected<void, std::string>> purge_raw_copies(const TextWorkerConfig& config,
                                                                          const std::vector<RedactionTable>& touched) {
  std::set<std::string_view> indexes;
  for (auto t : touched) {
    if (!unit_of(t).fts.empty()) indexes.insert(unit_of(t).fts);
    if (unit_of(t).with_elements) indexes.insert("elements_fts");
  }
  for (auto index : indexes) {
    auto r = co_await config.db->execute_queued(fmt::format("INSERT INTO {0}({0}) VALUES('optimize')", index), {});
    if (!r) co_return std::unexpected(error_text(r.error()));
  }
  auto cp = co_await config.db->wal_checkpoint();
  if (!cp) co_return std::unexpected(error_text(cp.error()));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::vector<RedactionTable>> redacted_within(const TextWorkerConfig& config,
                                                                    std::chrono::seconds window) {
  std::vector<RedactionTable> out;
  for (auto table : config.tables) {
    const Unit& u = unit_of(table);
    if (u.fts.empty() && !u.with_elements) continue;
    // Stamps are Unix seconds, negative for texts redacted without the model step.
    const std::string sql =
        fmt::format("SELECT 1 FROM {0} WHERE {1} >= ?1 OR {1} <= -?1 LIMIT 1", u.sql_table, u.stamp);
    const std::int64_t since =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
        window.count();
    auto found = co_await on_read_pool(*config.db, [&sql, since](db::Connection& c) -> db::DbResult<bool> {
      VISTREL_TRY(auto st, c.prepare(sql));
      st.bind_int64(1, since);
      return st.step();
    });
    if (found && *found && **found) out.push_back(table);
  }
  co_return out;
}

boost::asio::awaitable<void> text_redaction_worker(TextWorkerConfig config) {
  if (!config.control) config.control = std::make_shared<WorkerControl>();
  auto control = config.control;
  auto pipeline = std::dynamic_pointer_cast<RedactionPipeline>(config.redactor);
  log::info(kTarget,
            log::Fields{{"redactor", config.redactor->name()},
                        {"version", config.redactor->version()},
                        {"tables", redaction_table_list(config.tables)}},
            "starting redaction reconciliation worker");
  bool corruption_logged = false;
  bool swept = false;
  std::set<RedactionTable> touched;
  std::optional<runtime::Instant> last_optimize;
  // A purge held back by the hourly limit ends with the process: what an earlier run redacted
  // within that hour may still sit raw in the index segments, so it counts as touched.
  if (co_await control->begin_batch()) {
    const auto window = std::chrono::duration_cast<std::chrono::seconds>(config.optimize_every);
    for (auto t : co_await redacted_within(config, window)) touched.insert(t);
    control->end_batch();
  }
  while (!control->stop_requested()) {
    bool work = false;
    bool backoff = false;
    for (auto table : config.tables) {
      if (!co_await control->begin_batch()) break;
      auto r = co_await reconcile_table(config, table);
      control->end_batch();
      if (r) {
        corruption_logged = false;
        if (*r > 0) {
          work = true;
          touched.insert(table);
        }
        continue;
      }
      const auto& text = r.error();
      if (is_corruption_error(text)) {
        if (!corruption_logged)
          log::error(kTarget, log::Fields{{"table", redaction_table_name(table)}, {"error", text}},
                     "database corruption detected — backing off reconciliation (retrying every 5 min); recover the DB "
                     "to clear this");
        corruption_logged = true;
        backoff = true;
        break;
      }
      log::warn(kTarget, log::Fields{{"table", redaction_table_name(table)}, {"error", text}},
                "reconciliation error; will retry");
      if (!co_await control->sleep(config.error_wait)) break;
    }
    if (control->stop_requested()) break;
    if (backoff) {
      if (!co_await control->sleep(config.corruption_backoff)) break;
    }
    // Rows redacted with the patterns alone go back to pending once, when the model first answers.
    if (!swept && pipeline && pipeline->ai_successes() > 0) {
      if (co_await control->begin_batch()) {
        auto n = co_await sweep_model_fallbacks(config);
        control->end_batch();
        if (n) {
          swept = true;
          if (*n > 0) {
            log::info(kTarget, "{} texts redacted without the model step are pending again", *n);
            work = true;
          }
        }
      }
    }
    // Drained: the old text may still sit in the indexes' segments and in the WAL.
    if (!work && !backoff && !touched.empty()) {
      const auto now = co_await runtime::now();
      if (!last_optimize || now - *last_optimize >= config.optimize_every) {
        if (co_await control->begin_batch()) {
          auto purged = co_await purge_raw_copies(config, {touched.begin(), touched.end()});
          control->end_batch();
          if (purged) {
            last_optimize = now;
            touched.clear();
          } else {
            log::warn(kTarget, log::Fields{{"error", purged.error()}}, "could not purge raw copies after a drain");
          }
        }
      }
    }
    if (!co_await control->sleep(work ? config.busy_interval : config.idle_interval)) break;
  }
  control->mark_finished();
}

// Every TEXT column of the schema is in one of the two lists below; a new one must be sorted
// into either before the schema walk passes.
std::span<const TextColumnRef> redacted_text_columns() {
  static const std::vector<TextColumnRef> cols = [] {
    std::vector<TextColumnRef> out;
    std::set<std::pair<std::string_view, std::string_view>> seen;
    for (const auto& u : units())
      for (const auto& f : u.fields)
        if (seen.insert({u.sql_table, f.column}).second) out.push_back({u.sql_table, f.column});
    out.push_back({"elements", "text"});
    return out;
  }();
  return cols;
}

std::span<const TextColumnRef> identifier_text_columns() {
  static const std::vector<TextColumnRef> cols = {
      {"audio_chunks", "file_path"},
      {"audio_chunks", "sync_id"},
      {"audio_chunks", "machine_id"},
      {"audio_chunks", "transcription_status"},
      {"audio_chunks", "transcription_failure_reason"},
      {"audio_transcriptions", "device"},
      {"audio_transcriptions", "transcription_engine"},
      {"audio_transcriptions", "sync_id"},
      {"diarization_runs", "mode"},
      {"diarization_runs", "provider"},
      {"diarization_runs", "model"},
      {"diarization_runs", "status"},
      {"diarization_runs", "metadata"},
      {"diarization_segments", "provider_speaker_label"},
      {"diarization_segments", "source"},
      {"diarization_segments", "metadata"},
      {"elements", "source"},
      {"elements", "role"},
      {"elements", "properties"},
      {"frames", "name"},
      {"frames", "app_name"},
      {"frames", "device_name"},
      {"frames", "sync_id"},
      {"frames", "machine_id"},
      {"frames", "snapshot_path"},
      {"frames", "capture_trigger"},
      {"frames", "text_source"},
      {"frames", "cloud_blob_id"},
      {"frames", "document_path"},
      {"meeting_transcript_segments", "provider"},
      {"meeting_transcript_segments", "model"},
      {"meeting_transcript_segments", "item_id"},
      {"meeting_transcript_segments", "device_name"},
      {"meeting_transcript_segments", "device_type"},
      {"meeting_transcript_segments", "speaker_name"},
      {"meeting_transcript_segments", "captured_at"},
      {"meeting_transcript_segments", "created_at"},
      {"meetings", "meeting_start"},
      {"meetings", "meeting_end"},
      {"meetings", "meeting_app"},
      {"meetings", "title"},
      {"meetings", "attendees"},
      {"meetings", "detection_source"},
      {"meetings", "created_at"},
      {"meetings", "end_reason"},
      {"memories", "content"},
      {"memories", "source"},
      {"memories", "source_context"},
      {"memories", "tags"},
      {"memories", "created_at"},
      {"memories", "updated_at"},
      {"memories", "sync_uuid"},
      {"memories", "sync_modified_by"},
      {"ocr_text", "app_name"},
      {"ocr_text", "ocr_engine"},
      {"ocr_text", "sync_id"},
      {"pipe_executions", "pipe_name"},
      {"pipe_executions", "status"},
      {"pipe_executions", "trigger_type"},
      {"pipe_executions", "model"},
      {"pipe_executions", "provider"},
      {"pipe_executions", "started_at"},
      {"pipe_executions", "finished_at"},
      {"pipe_executions", "stdout"},
      {"pipe_executions", "stderr"},
      {"pipe_executions", "error_type"},
      {"pipe_executions", "error_message"},
      {"pipe_executions", "session_path"},
      {"pipe_scheduler_state", "pipe_name"},
      {"pipe_scheduler_state", "last_run_at"},
      {"pipe_scheduler_state", "last_success_at"},
      {"speaker_identity_evidence", "source"},
      {"speaker_identity_evidence", "metadata"},
      {"speakers", "name"},
      {"speakers", "metadata"},
      {"tags", "name"},
      {"ui_events", "session_id"},
      {"ui_events", "event_type"},
      {"ui_events", "app_name"},
      {"ui_events", "browser_url"},
      {"ui_events", "element_role"},
      {"ui_events", "element_automation_id"},
      {"ui_events", "element_bounds"},
      {"ui_events", "sync_id"},
      {"ui_events", "machine_id"},
      {"video_chunks", "file_path"},
      {"video_chunks", "device_name"},
      {"video_chunks", "sync_id"},
      {"video_chunks", "machine_id"},
      {"video_chunks", "cloud_blob_id"},
  };
  return cols;
}

}  // namespace vistrel::redact
