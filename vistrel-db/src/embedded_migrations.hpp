#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vistrel::db::detail {

struct EmbeddedMigration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

extern const EmbeddedMigration kEmbeddedMigrations[];
extern const std::size_t kEmbeddedMigrationCount;

}  // namespace vistrel::db::detail
