#include "vistrel/engine/routes/handlers.hpp"

#include "vistrel/engine/routes/frame_text.hpp"

#include "handlers_impl.hpp"
#include "pipe_records.hpp"

namespace vistrel::engine::routes {

void add_content_data_handlers(server::HandlerRegistry& h) {
  h.add("vistrel_engine::routes::elements::search_elements", elements::search_elements);
  h.add("vistrel_engine::routes::elements::get_frame_elements",
        pipe_records::guard_frame_route(elements::get_frame_elements));
  h.add("vistrel_engine::routes::content::add_tags", content::add_tags);
  h.add("vistrel_engine::routes::content::remove_tags", content::remove_tags);
  h.add("vistrel_engine::routes::content::execute_raw_sql", content::execute_raw_sql);
  h.add("vistrel_engine::routes::content::validate_media_handler", content::validate_media_handler);
  h.add("vistrel_engine::routes::data::delete_device_data_handler", data::delete_device_data_handler);
  h.add("vistrel_engine::routes::data::evict_media_handler", data::evict_media_handler);
  h.add("vistrel_engine::routes::data::storage_preview_handler", data::storage_preview_handler);
  h.add("vistrel_engine::routes::data::backup_handler", data::backup_handler);
  h.add("vistrel_engine::routes::frames::get_frame_data",
        pipe_records::guard_frame_route(frames::make_get_frame_data()));
  h.add("vistrel_engine::routes::frames::get_frame_text_data",
        pipe_records::guard_frame_route(frames::get_frame_text_data));
  h.add("vistrel_engine::routes::frames::run_frame_ocr", frames::run_frame_ocr);
  h.add("power_status_handler", power::power_status_handler);
  h.add("set_power_mode_handler", power::set_power_mode_handler);
}

}  // namespace vistrel::engine::routes
