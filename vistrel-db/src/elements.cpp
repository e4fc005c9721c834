#include "vistrel/db/elements.hpp"

#include <map>
#include <tuple>
#include <vector>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::db {

namespace {

constexpr std::string_view kTarget = "vistrel_db::db";

constexpr std::string_view kOcrRowSql =
    "INSERT INTO elements (frame_id, source, role, text, parent_id, depth, left_bound, top_bound, width_bound, "
    "height_bound, confidence, sort_order) VALUES (?1, 'ocr', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) RETURNING id";
constexpr std::string_view kOcrBulkHead =
    "INSERT INTO elements (frame_id, source, role, text, parent_id, depth, left_bound, top_bound, width_bound, "
    "height_bound, confidence, sort_order) VALUES ";
constexpr std::string_view kOcrBulkTuple = "(?,'ocr','block',?,NULL,0,?,?,?,?,?,?)";
constexpr std::string_view kAxRowSql =
    "INSERT INTO elements (frame_id, source, role, text, parent_id, depth, left_bound, top_bound, width_bound, "
    "height_bound, confidence, sort_order, properties, on_screen) VALUES (?1, 'accessibility', ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8, ?9, NULL, ?10, ?11, ?12) RETURNING id";

template <class... A>
DbResult<std::int64_t> insert_returning(Connection& conn, std::string_view sql, const A&... args) {
  VISTREL_TRY(auto st, conn.cached(sql));
  st.bind_all(args...);
  VISTREL_TRY(auto row, st.step());
  if (!row) return std::unexpected(DbError::row_not_found());
  VISTREL_TRY(auto id, st.get<std::int64_t>(0));
  // Finish the statement so the insert is complete before the next one.
  VISTREL_TRY_VOID(st.step());
  return id;
}

struct OcrLevel {
  const char* role;
  int depth;
};
constexpr OcrLevel kLevels[6] = {{"block", 0}, {"page", 0}, {"block", 1}, {"paragraph", 2}, {"line", 3}, {"word", 4}};

}  // namespace

DbResult<void> insert_ocr_block_rows(Connection& conn, std::int64_t frame_id, std::span<const OcrBulkRow> rows) {
  if (rows.empty()) return {};
  std::string sql(kOcrBulkHead);
  sql.reserve(sql.size() + rows.size() * (kOcrBulkTuple.size() + 1));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) sql += ',';
    sql += kOcrBulkTuple;
  }
  // Only the full batch's text recurs. Cached, the statement of every other row count stayed in
  // the cache (a program over each of its tuples, up to 80 of them) and a recording's memory crept
  // up for many minutes as new counts appeared: those are prepared for their one use.
  auto prepared = rows.size() == OCR_BULK_BATCH_ROWS ? conn.cached(sql) : conn.prepare(sql);
  VISTREL_TRY(auto st, std::move(prepared));
  int p = 0;
  for (const auto& r : rows) {
    st.bind(++p, frame_id);
    st.bind(++p, r.text);
    st.bind(++p, r.left);
    st.bind(++p, r.top);
    st.bind(++p, r.width);
    st.bind(++p, r.height);
    st.bind(++p, r.confidence);
    st.bind(++p, static_cast<std::int64_t>(r.sort_order));
  }
  VISTREL_TRY_VOID(st.execute());
  return {};
}

void insert_ocr_elements(Connection& conn, std::int64_t frame_id, std::string_view ocr_json) {
  auto blocks = parse_ocr_text_blocks(ocr_json);
  if (!blocks) {
    log::debug(kTarget, "elements: skipping OCR parse for frame {}: {}", frame_id, blocks.error().to_string());
    return;
  }
  if (blocks->empty()) return;

  std::vector<OcrBulkRow> pending;
  pending.reserve(OCR_BULK_BATCH_ROWS);
  std::map<std::int64_t, std::int64_t> pages;
  std::map<std::tuple<std::int64_t, std::int64_t>, std::int64_t> block_rows;
  std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, std::int64_t> paragraphs;
  std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>, std::int64_t> lines;
  std::uint32_t sort = 0;

  auto flush = [&]() -> bool {
    if (pending.empty()) return true;
    auto r = insert_ocr_block_rows(conn, frame_id, pending);
    if (!r) {
      log::warn(kTarget, "elements: OCR bulk insert failed for frame {}: {}", frame_id, r.error());
      return false;
    }
    pending.clear();
    return true;
  };

  for (const auto& b : *blocks) {
    const std::int64_t level = read_ocr_integer(b.level);
    const std::int64_t page = read_ocr_integer(b.page_num);
    const std::int64_t block = read_ocr_integer(b.block_num);
    const std::int64_t par = read_ocr_integer(b.par_num);
    const std::int64_t line = read_ocr_integer(b.line_num);
    const auto left = read_ocr_number(b.left);
    const auto top = read_ocr_number(b.top);
    const auto width = read_ocr_number(b.width);
    const auto height = read_ocr_number(b.height);
    const auto conf = read_ocr_number(b.conf);

    if (level == 0) {
      if (trim_white_space(b.text).empty()) continue;
      pending.push_back(OcrBulkRow{left, top, width, height, conf, b.text, sort});
      ++sort;
      if (pending.size() >= OCR_BULK_BATCH_ROWS && !flush()) return;
      continue;
    }
    if (!flush()) return;

    std::optional<std::int64_t> parent;
    auto find = [](const auto& map, const auto& key) -> std::optional<std::int64_t> {
      auto it = map.find(key);
      if (it == map.end()) return std::nullopt;
      return it->second;
    };
    switch (level) {
      case 1:
        if (pages.contains(page)) continue;
        break;
      case 2:
        if (block_rows.contains({page, block})) continue;
        parent = find(pages, page);
        break;
      case 3:
        if (paragraphs.contains({page, block, par})) continue;
        parent = find(block_rows, std::tuple{page, block});
        break;
      case 4:
        if (lines.contains({page, block, par, line})) continue;
        parent = find(paragraphs, std::tuple{page, block, par});
        break;
      case 5:
        if (trim_white_space(b.text).empty()) continue;
        parent = find(lines, std::tuple{page, block, par, line});
        break;
      default:
        continue;
    }
    const auto& lv = kLevels[level];
    const bool word = level == 5;
    std::optional<std::string_view> text;
    if (word) text = b.text;
    auto id = insert_returning(conn, kOcrRowSql, frame_id, std::string_view(lv.role), text, parent,
                               static_cast<std::int64_t>(lv.depth), left, top, width, height,
                               word ? conf : std::optional<double>{}, static_cast<std::int64_t>(sort));
    if (!id) {
      log::warn(kTarget, "elements: OCR insert failed for frame {}: {}", frame_id, id.error());
      return;
    }
    switch (level) {
      case 1:
        pages[page] = *id;
        break;
      case 2:
        block_rows[{page, block}] = *id;
        break;
      case 3:
        paragraphs[{page, block, par}] = *id;
        break;
      case 4:
        lines[{page, block, par, line}] = *id;
        break;
      default:
        break;
    }
    ++sort;
  }
  (void)flush();
}

std::optional<std::string> ax_properties_json(const AxNode& n) {
  std::string out;
  core::JsonWriter w(out);
  bool any = false;
  auto str = [&](std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    if (!any) w.begin_object();
    any = true;
    w.member(key, *v);
  };
  auto flag = [&](std::string_view key, const std::optional<bool>& v) {
    if (!v) return;
    if (!any) w.begin_object();
    any = true;
    w.member(key, *v);
  };
  // Sorted by name in byte order.
  str("accelerator_key", n.accelerator_key);
  str("access_key", n.access_key);
  str("automation_id", n.automation_id);
  str("class_name", n.class_name);
  str("help_text", n.help_text);
  flag("is_enabled", n.is_enabled);
  flag("is_expanded", n.is_expanded);
  flag("is_focused", n.is_focused);
  flag("is_keyboard_focusable", n.is_keyboard_focusable);
  flag("is_password", n.is_password);
  flag("is_selected", n.is_selected);
  str("placeholder", n.placeholder);
  str("role_description", n.role_description);
  str("subrole", n.subrole);
  str("url", n.url);
  str("value", n.value);
  if (!any) return std::nullopt;
  w.end_object();
  return out;
}

void insert_ax_elements(Connection& conn, std::int64_t frame_id, std::string_view tree_json) {
  auto nodes = parse_ax_nodes(tree_json);
  if (!nodes) {
    log::debug(kTarget, "elements: skipping AX parse for frame {}: {}", frame_id, nodes.error().to_string());
    return;
  }
  if (nodes->empty()) return;
  // (depth, element id), depths strictly increasing from the bottom.
  std::vector<std::pair<int, std::int64_t>> stack;
  std::int64_t sort = 0;
  for (const auto& n : *nodes) {
    const int d = n.depth;
    std::optional<std::int64_t> parent;
    if (d > 0) {
      for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        if (it->first == d - 1) {
          parent = it->second;
          break;
        }
      }
    }
    std::optional<std::string_view> text;
    if (!n.text.empty()) text = n.text;
    std::optional<double> l, t, w, h;
    if (n.bounds) {
      l = n.bounds->left;
      t = n.bounds->top;
      w = n.bounds->width;
      h = n.bounds->height;
    }
    auto props = ax_properties_json(n);
    std::optional<std::int64_t> on_screen;
    if (n.on_screen) on_screen = *n.on_screen ? 1 : 0;
    auto id = insert_returning(conn, kAxRowSql, frame_id, std::string_view(n.role), text, parent,
                               static_cast<std::int64_t>(d), l, t, w, h, sort, props, on_screen);
    if (!id) {
      log::warn(kTarget, "elements: AX insert failed for frame {}: {}", frame_id, id.error());
      return;
    }
    while (!stack.empty() && stack.back().first >= d) stack.pop_back();
    stack.emplace_back(d, *id);
    ++sort;
  }
}

}  // namespace vistrel::db
