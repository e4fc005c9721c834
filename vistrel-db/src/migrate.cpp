#include "vistrel/db/migrate.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include <openssl/evp.h>

#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

#include "embedded_migrations.hpp"

namespace vistrel::db {

namespace {
constexpr std::string_view kMismatchText = "was previously applied but has been modified";

constexpr std::string_view kCreateHistory =
    "CREATE TABLE IF NOT EXISTS _schema_migrations (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now')),\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ")";

DbResult<void> apply(Connection& conn, const Migration& m) {
  auto started = std::chrono::steady_clock::now();
  if (auto r = conn.execute_batch("BEGIN"); !r) return r;
  auto fail = [&](DbError e) -> DbResult<void> {
    (void)conn.execute_batch("ROLLBACK");
    if (e.context.empty()) e.context = fmt::format("migration {} ({})", m.version, m.description);
    return std::unexpected(std::move(e));
  };
  if (auto r = conn.execute_batch(m.sql); !r) return fail(std::move(r.error()));
  {
    auto st = conn.prepare(
        "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
        "VALUES (?1, ?2, TRUE, ?3, -1)");
    if (!st) return fail(std::move(st.error()));
    st->bind_all(m.version, m.description, Blob(m.checksum.begin(), m.checksum.end()));
    if (auto r = st->execute(); !r) return fail(std::move(r.error()));
  }
  if (auto r = conn.execute_batch("COMMIT"); !r) return fail(std::move(r.error()));
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  VISTREL_TRY_VOID(conn.execute("UPDATE _schema_migrations SET execution_time = ?1 WHERE version = ?2",
                                static_cast<std::int64_t>(elapsed.count()), m.version));
  return {};
}
}  // namespace

std::array<std::uint8_t, 48> sha384(std::string_view text) {
  std::array<std::uint8_t, 48> out{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha384(), nullptr);
  return out;
}

Migration Migration::make(std::int64_t version, std::string description, std::string sql, MigrationKind kind) {
  Migration m;
  m.version = version;
  m.description = std::move(description);
  m.kind = kind;
  m.checksum = sha384(sql);
  m.sql = std::move(sql);
  return m;
}

const std::vector<Migration>& embedded_migrations() {
  static const std::vector<Migration> list = [] {
    std::vector<Migration> v;
    v.reserve(detail::kEmbeddedMigrationCount);
    for (std::size_t i = 0; i < detail::kEmbeddedMigrationCount; ++i) {
      const auto& e = detail::kEmbeddedMigrations[i];
      v.push_back(Migration::make(e.version, std::string(e.description), std::string(e.sql)));
    }
    std::sort(v.begin(), v.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
    return v;
  }();
  return list;
}

bool is_checksum_mismatch(const DbError& e) {
  return e.kind == DbErrorKind::migration && e.message.find(kMismatchText) != std::string::npos;
}

DbResult<void> run_migrations(Connection& conn, std::span<const Migration> list) {
  if (auto r = conn.execute_batch(kCreateHistory); !r) return r;

  VISTREL_TRY(auto failed,
              query_optional<std::int64_t>(
                  conn, "SELECT version FROM _schema_migrations WHERE success = false ORDER BY version LIMIT 1"));
  if (failed) {
    return std::unexpected(DbError::migration(
        fmt::format("migration {} is partially applied; fix it and remove its row from _schema_migrations", *failed)));
  }

  std::map<std::int64_t, Blob> applied;
  {
    VISTREL_TRY(auto st, conn.prepare("SELECT version, checksum FROM _schema_migrations ORDER BY version"));
    for (;;) {
      VISTREL_TRY(auto r, st.step());
      if (!r) break;
      VISTREL_TRY(auto v, st.get<std::int64_t>(0));
      // Checksums written by other builds may have any storage class; compare their bytes.
      Blob sum;
      auto val = st.column_value(1);
      if (auto* b = std::get_if<Blob>(&val)) {
        sum = std::move(*b);
      } else if (auto* s = std::get_if<std::string>(&val)) {
        sum.assign(s->begin(), s->end());
      }
      applied.emplace(v, std::move(sum));
    }
  }

  std::vector<const Migration*> ordered;
  for (const auto& m : list) ordered.push_back(&m);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Migration* a, const Migration* b) { return a->version < b->version; });

  for (const Migration* m : ordered) {
    if (m->kind == MigrationKind::reversible_down) continue;
    if (auto it = applied.find(m->version); it != applied.end()) {
      if (!std::equal(it->second.begin(), it->second.end(), m->checksum.begin(), m->checksum.end())) {
        return std::unexpected(DbError::migration(fmt::format("migration {} {}", m->version, kMismatchText)));
      }
      continue;
    }
    if (auto r = apply(conn, *m); !r) return r;
  }
  return {};
}

DbResult<void> repair_migration_checksums(Connection& conn, std::span<const Migration> list) {
  for (const auto& m : list) {
    if (m.kind == MigrationKind::reversible_down) continue;
    VISTREL_TRY_VOID(conn.execute("UPDATE _schema_migrations SET checksum = ? WHERE version = ?",
                                  Blob(m.checksum.begin(), m.checksum.end()), m.version));
  }
  return {};
}

}  // namespace vistrel::db

namespace vistrel::db {

namespace {
constexpr std::string_view kDbTarget = "vistrel_db::db";

void announce_long_migration(Connection& conn, std::span<const Migration> list) {
  bool listed =
      std::any_of(list.begin(), list.end(), [](const Migration& m) { return m.version == kFramesFtsMigrationVersion; });
  if (!listed) return;
  auto tables = query_one<std::int64_t>(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
                                        kMigrationsTable);
  if (!tables) {
    log::debug(kDbTarget, "could not inspect {} before migrate: {}", kMigrationsTable, tables.error());
    return;
  }
  bool notice = false;
  if (*tables == 0) {
    auto row = query_optional<std::int64_t>(conn, "SELECT 1 FROM frames LIMIT 1");
    if (!row) {
      log::debug(kDbTarget, "could not inspect existing frames before migrate: {}", row.error());
      return;
    }
    notice = row->has_value();
  } else {
    auto n = query_one<std::int64_t>(conn, "SELECT COUNT(*) FROM _schema_migrations WHERE version = ?1",
                                     kFramesFtsMigrationVersion);
    if (!n) {
      log::debug(kDbTarget, "could not inspect applied migrations before migrate: {}", n.error());
      return;
    }
    notice = *n == 0;
  }
  if (notice)
    log::info(kDbTarget, "migrating frames_fts search index, this may take a few minutes on large databases...");
}

struct ColumnFix {
  std::string_view name;
  std::string_view decl;
};

DbResult<void> backfill_columns(Connection& conn, std::string_view table, std::span<const ColumnFix> cols) {
  for (const auto& c : cols) {
    VISTREL_TRY(auto n,
                query_one<std::int64_t>(
                    conn, fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = ?1", table), c.name));
    if (n != 0) continue;
    log::info(kDbTarget, "Adding missing column {}.{}", table, c.name);
    if (auto r = conn.execute_batch(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, c.name, c.decl)); !r) {
      return r;
    }
  }
  return {};
}
}  // namespace

DbResult<void> bring_schema_up_to_date(Connection& conn, std::span<const Migration> list) {
  announce_long_migration(conn, list);

  auto run = run_migrations(conn, list);
  if (!run && is_checksum_mismatch(run.error())) {
    log::warn(kDbTarget, "Migration checksum mismatch detected: {}. Updating checksums and retrying...", run.error());
    if (auto r = repair_migration_checksums(conn, list); !r) return r;
    log::info(kDbTarget, "Migration checksums updated successfully");
    run = run_migrations(conn, list);
  }
  if (!run) return run;

  static constexpr ColumnFix kFrames[] = {
      {"accessibility_tree_json", "TEXT DEFAULT NULL"},
      {"content_hash", "INTEGER DEFAULT NULL"},
      {"simhash", "INTEGER DEFAULT NULL"},
      {"elements_ref_frame_id", "INTEGER DEFAULT NULL"},
      {"document_path", "TEXT DEFAULT NULL"},
  };
  if (auto r = backfill_columns(conn, "frames", kFrames); !r) return r;

  auto fts =
      query_one<std::int64_t>(conn, "SELECT COUNT(*) FROM pragma_table_info('frames_fts') WHERE name = 'full_text'");
  if (!fts || *fts == 0) {
    log::warn(kDbTarget, "frames_fts is missing full_text column — consolidation migration may not have run");
  }

  static constexpr ColumnFix kMemories[] = {{"sync_uuid", "TEXT"}, {"sync_modified_by", "TEXT"}};
  if (auto r = backfill_columns(conn, "memories", kMemories); !r) return r;
  return conn.execute_batch(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_memories_sync_uuid ON memories(sync_uuid) WHERE sync_uuid IS NOT NULL");
}

}  // namespace vistrel::db
