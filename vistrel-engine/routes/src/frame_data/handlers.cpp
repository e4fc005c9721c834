#include "vistrel/engine/routes/frame_data_handlers.hpp"

#include "../pipe_records.hpp"
#include "frame_data_impl.hpp"

namespace vistrel::engine::routes {

void add_frame_data_handlers(server::HandlerRegistry& h) {
  h.add("vistrel_engine::routes::frames::get_next_valid_frame", frames::get_next_valid_frame);
  h.add("vistrel_engine::routes::frames::get_frame_metadata",
        pipe_records::guard_frame_route(frames::get_frame_metadata));
  h.add("vistrel_engine::routes::frames::get_frame_context",
        pipe_records::guard_frame_route(frames::get_frame_context));
  h.add("vistrel_engine::routes::health::api_list_monitors", health::api_list_monitors);
  h.add("vision_status_handler", status::vision_status_handler);
  h.add("vision_metrics_handler", status::vision_metrics_handler);
  h.add("audio_metrics_handler", status::audio_metrics_handler);
  h.add("hd_status_handler", capture::hd_status_handler);
  h.add("hd_start_handler", capture::hd_start_handler);
  h.add("hd_stop_handler", capture::hd_stop_handler);
  h.add("hd_extend_handler", capture::hd_extend_handler);
  h.add("hd_settings_handler", capture::hd_settings_handler);
  h.add("vistrel_engine::routes::content::merge_frames_handler", content::merge_frames_handler);
  h.add("vistrel_engine::routes::content::get_tags_batch", content::get_tags_batch);
  h.add("vistrel_engine::routes::content::add_to_database", content::add_to_database);
  h.add("vistrel_engine::routes::data::delete_time_range_handler", data::delete_time_range_handler);
  h.add("vistrel_engine::routes::data::device_storage_handler", data::device_storage_handler);
  h.add("vistrel_engine::routes::data::checkpoint_handler", data::checkpoint_handler);
}

}  // namespace vistrel::engine::routes
