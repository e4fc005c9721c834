#pragma once
// Schema migrations: an ordered list of SQL texts, applied once each and recorded with the
// SHA-384 of their exact text in the history table `_schema_migrations`.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/db/error.hpp"
#include "vistrel/db/sqlite.hpp"

namespace vistrel::db {

enum class MigrationKind { simple, reversible_up, reversible_down };

struct Migration {
  std::int64_t version = 0;
  std::string description;
  MigrationKind kind = MigrationKind::simple;
  std::string sql;
  std::array<std::uint8_t, 48> checksum{};  // SHA-384 of `sql`

  static Migration make(std::int64_t version, std::string description, std::string sql,
                        MigrationKind kind = MigrationKind::simple);
};

inline constexpr std::string_view kMigrationsTable = "_schema_migrations";
// The version whose run rebuilds the frames full-text index (announced before a long run).
inline constexpr std::int64_t kFramesFtsMigrationVersion = 20260415000000;

std::array<std::uint8_t, 48> sha384(std::string_view text);

// The list compiled into the program (vistrel-db/migrations/*.sql), sorted by version.
const std::vector<Migration>& embedded_migrations();

// Applies every list entry not yet recorded, in ascending version order, each in its own
// transaction. Recorded versions the list does not contain are ignored. Fails on a
// `success` = false history row, on a checksum mismatch ("migration {v} was previously
// applied but has been modified") and on the first failing statement (rolled back).
DbResult<void> run_migrations(Connection& conn, std::span<const Migration> list);

// Rewrites the stored checksum of every listed version with the list's one.
DbResult<void> repair_migration_checksums(Connection& conn, std::span<const Migration> list);

// True for the error run_migrations returns on a checksum mismatch.
bool is_checksum_mismatch(const DbError& e);

// The schema part of opening the database, on one connection: the notice before the long
// frames index rebuild, the migration run (with one checksum repair and a second run on a
// mismatch), the frames and memories column back-fills and the frames_fts check. Fails on
// what is fatal to opening; logs and goes on past the rest.
DbResult<void> bring_schema_up_to_date(Connection& conn, std::span<const Migration> list);

}  // namespace vistrel::db
