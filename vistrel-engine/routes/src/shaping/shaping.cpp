#include "vistrel/engine/routes/shaping.hpp"

#include <limits>

#include <fmt/format.h>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/db/text.hpp"

namespace vistrel::engine::routes {

namespace {

std::optional<std::string> shortened(const std::string& text, std::optional<std::size_t> max) {
  if (!max) return text;
  return truncate_middle(text, *max);
}

template <class Narrow>
std::optional<Narrow> narrow(const std::optional<std::int32_t>& v) {
  if (!v || *v < static_cast<std::int32_t>(std::numeric_limits<Narrow>::min()) ||
      *v > static_cast<std::int32_t>(std::numeric_limits<Narrow>::max()))
    return std::nullopt;
  return static_cast<Narrow>(*v);
}

std::vector<std::string> tags_from_text(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  auto v = core::parse_json(*text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

api::ContentItem convert(const db::OCRResult& r, std::optional<std::size_t> max) {
  api::OCRContent c;
  c.frame_id = r.frame_id;
  c.text = *shortened(r.ocr_text, max);
  c.timestamp = r.timestamp;
  c.file_path = r.file_path;
  c.offset_index = r.offset_index;
  c.app_name = r.app_name;
  c.window_name = r.window_name;
  c.tags = r.tags;
  c.frame_name = r.frame_name;
  c.browser_url = r.browser_url;
  c.focused = r.focused;
  c.device_name = r.device_name;
  c.text_source = r.text_source;
  return c;
}

api::ContentItem convert(const db::AudioResult& r, std::optional<std::size_t> max) {
  api::AudioContent c;
  c.chunk_id = r.audio_chunk_id;
  c.transcription = *shortened(r.transcription, max);
  c.text = c.transcription;
  c.timestamp = r.timestamp;
  c.file_path = r.file_path;
  c.offset_index = r.offset_index;
  c.tags = r.tags;
  c.device_name = r.device_name;
  c.device_type = r.device_type;
  if (r.speaker.id != 0 || !r.speaker.name.empty())
    c.speaker = api::Speaker{r.speaker.id, r.speaker.name, r.speaker.metadata};
  c.speaker_label = r.speaker_label;
  c.speaker_source = r.speaker_source;
  c.speaker_confidence = r.speaker_confidence;
  c.speaker_provisional = r.speaker_provisional;
  c.start_time = r.start_time;
  c.end_time = r.end_time;
  c.source = r.source;
  c.meeting_id = r.meeting_id;
  c.provider = r.provider;
  c.model = r.model;
  return c;
}

api::ContentItem convert(const db::UiContent& r, std::optional<std::size_t> max) {
  api::UiContent c;
  c.id = r.id;
  c.text = *shortened(r.text, max);
  c.timestamp = r.timestamp;
  c.app_name = r.app_name;
  c.window_name = r.window_name;
  c.initial_traversal_at = r.initial_traversal_at;
  c.file_path = r.file_path;
  c.offset_index = r.offset_index;
  c.frame_name = r.frame_name;
  c.browser_url = r.browser_url;
  return c;
}

api::ContentItem convert(const db::UiEventRecord& r, std::optional<std::size_t> max) {
  api::InputContent c;
  c.id = r.id;
  c.timestamp = r.timestamp;
  c.event_type = std::string(db::as_str(r.event_type));
  c.app_name = r.app_name;
  c.window_title = r.window_title;
  c.browser_url = r.browser_url;
  if (r.text_content) c.text_content = shortened(*r.text_content, max);
  c.x = r.x;
  c.y = r.y;
  c.key_code = narrow<std::uint16_t>(r.key_code);
  c.modifiers = narrow<std::uint8_t>(r.modifiers);
  c.element_role = r.element.role;
  c.element_name = r.element.name;
  c.frame_id = r.frame_id;
  return c;
}

api::ContentItem convert(const db::MemoryRecord& r, std::optional<std::size_t> max) {
  api::MemoryContent c;
  c.id = r.id;
  c.content = *shortened(r.content, max);
  c.source = r.source;
  if (r.source_context) {
    if (auto v = core::parse_json(*r.source_context)) c.source_context = std::move(*v);
  }
  c.tags = tags_from_text(r.tags);
  c.importance = r.importance;
  c.created_at = r.created_at;
  c.updated_at = r.updated_at;
  return c;
}

}  // namespace

bool is_own_app_name(std::string_view app_name) {
  return db::lowercase_full(app_name).find("vistrel") != std::string::npos;
}

bool keep_search_hit(const db::SearchResult& hit) {
  if (const auto* o = std::get_if<db::OCRResult>(&hit.hit)) return !is_own_app_name(o->app_name);
  if (const auto* u = std::get_if<db::UiContent>(&hit.hit)) return !is_own_app_name(u->app_name);
  if (const auto* e = std::get_if<db::UiEventRecord>(&hit.hit)) return !(e->app_name && is_own_app_name(*e->app_name));
  return true;
}

std::string truncate_middle(std::string_view text, std::size_t max) {
  const std::size_t c = db::utf8_char_count(text);
  if (c <= max) return std::string(text);
  const std::size_t h = max / 2;
  return fmt::format("{}...(truncated {} chars)...{}", db::take_chars(text, 0, h), c - max,
                     db::take_chars(text, c - (max - h), max - h));
}

api::ContentItem search_hit_to_content_item(const db::SearchResult& hit,
                                            std::optional<std::size_t> max_content_length) {
  return std::visit([&](const auto& r) { return convert(r, max_content_length); }, hit.hit);
}

}  // namespace vistrel::engine::routes
