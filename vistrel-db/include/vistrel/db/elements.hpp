#pragma once
// Element rows of a frame: the OCR words and the accessibility tree as a forest of `elements`
// rows with parents, depths, boxes and a per-frame sort order. Runs inside the caller's open
// transaction; failures are logged and never reach the caller, rows written before stay.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vistrel/db/error.hpp"
#include "vistrel/db/ocr_input.hpp"
#include "vistrel/db/sqlite.hpp"

namespace vistrel::db {

inline constexpr std::size_t OCR_BULK_BATCH_ROWS = 80;

// One level-0 OCR row waiting for the bulk statement.
struct OcrBulkRow {
  std::optional<double> left, top, width, height, confidence;
  std::string text;
  std::uint32_t sort_order = 0;
};

void insert_ocr_elements(Connection& conn, std::int64_t frame_id, std::string_view ocr_json);
// One multi-row INSERT for 1..80 rows; no rows runs nothing.
DbResult<void> insert_ocr_block_rows(Connection& conn, std::int64_t frame_id, std::span<const OcrBulkRow> rows);
void insert_ax_elements(Connection& conn, std::int64_t frame_id, std::string_view tree_json);

// Compact JSON of the node's optional attributes, members sorted by name; none when it has none.
std::optional<std::string> ax_properties_json(const AxNode& node);

}  // namespace vistrel::db
