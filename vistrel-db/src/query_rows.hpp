#pragma once
// Row readers shared by the search, the count and the memory queries.
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/db/queries.hpp"
#include "vistrel/db/record_types.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::db::detail {

// "a,b" -> ["a", "b"]; absent -> [].
std::vector<std::string> split_tag_list(const std::optional<std::string>& joined);

DbResult<OCRResult> read_ocr_result(const Statement& s);
DbResult<UiContent> read_ui_content(const Statement& s);
DbResult<UiEventRecord> read_ui_event(const Statement& s);
DbResult<MemoryRecord> read_memory(const Statement& s);

// Steps every row through `read`; the first error fails.
template <class T, class R>
DbResult<std::vector<T>> collect(Statement& st, R read) {
  std::vector<T> out;
  for (;;) {
    VISTREL_TRY(auto r, st.step());
    if (!r) return out;
    VISTREL_TRY(auto v, read(st));
    out.push_back(std::move(v));
  }
}

// The single integer of a COUNT statement.
DbResult<std::int64_t> read_count(Statement& st);

// The memory-search and memory-count filter of the content search and its count.
MemoryFilter memory_filter_for_search(const std::string& query, const std::optional<UtcTime>& start,
                                      const std::optional<UtcTime>& end, const std::vector<std::string>& tags);

// True when the text is non-empty after trimming Unicode white space.
bool counts_as_non_empty(std::string_view text);
// The input-event filters are substring LIKEs of the text, app and window; false when one of
// them is too long for SQLite's LIKE, and so matches nothing.
bool like_filters_fit(std::string_view query, const std::optional<std::string>& app,
                      const std::optional<std::string>& window);
// Parts that are non-empty, joined with one space.
std::string join_match_parts(const std::vector<std::string>& parts);

}  // namespace vistrel::db::detail
