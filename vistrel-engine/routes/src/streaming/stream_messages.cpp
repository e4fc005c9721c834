// The frame stream's messages: frame batches and audio updates.
#include "vistrel/core/json_writer.hpp"
#include "vistrel/engine/routes/streaming.hpp"

namespace vistrel::engine::routes::streaming {

namespace {

void write_audio_entry(core::JsonWriter& w, const StreamAudioEntry& a) {
  w.begin_object();
  w.key("device_name").string(a.device_name);
  w.key("is_input").boolean(a.is_input);
  w.key("transcription").string(a.transcription);
  w.key("audio_file_path").string(a.audio_file_path);
  w.key("duration_secs").f64(a.duration_secs);
  w.key("start_offset").f64(a.start_offset.value_or(0.0));
  w.key("audio_chunk_id").i64(a.audio_chunk_id);
  w.key("speaker_id").value(a.speaker_id);
  w.key("speaker_name").value(a.speaker_name);
  w.end_object();
}

void write_entry(core::JsonWriter& w, const StreamFrame& f) {
  w.begin_object();
  w.key("timestamp").datetime(f.timestamp);
  w.key("devices").begin_array();
  for (const auto& d : f.devices) {
    w.begin_object();
    w.key("device_id").string(d.device_name);
    w.key("frame_id").i64(d.frame_id);
    w.key("offset_index").i64(f.offset_index);
    w.key("fps").f64(f.fps);
    w.key("metadata").begin_object();
    w.key("file_path").string(d.file_path);
    w.key("app_name").string(d.app_name);
    w.key("window_name").string(d.window_name);
    w.key("ocr_text").string(d.text);
    w.key("browser_url").value(d.browser_url);
    w.end_object();
    w.key("audio").begin_array();
    for (const auto& a : d.audio) write_audio_entry(w, a);
    w.end_array();
    w.key("machine_id").value(d.machine_id);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

const std::string& text_of(const SharedText& t) {
  static const std::string kEmpty;
  return t ? *t : kEmpty;
}

}  // namespace

std::size_t frame_stream_limit(std::optional<std::uint64_t> requested) {
  if (!requested || *requested > kFrameStreamLimit) return kFrameStreamLimit;
  return *requested == 0 ? 1 : static_cast<std::size_t>(*requested);
}

void write_frame_batch(std::string& out, std::span<const StreamFrame> batch) {
  core::JsonWriter w(out);
  w.begin_array();
  for (const auto& f : batch) write_entry(w, f);
  w.end_array();
}

std::string audio_update_message(const HotAudio& a) {
  std::string out;
  out.reserve(256);
  core::JsonWriter w(out);
  w.begin_object();
  w.key("audio").begin_object();
  w.key("audio_chunk_id").i64(a.audio_chunk_id);
  w.key("audio_file_path").string(text_of(a.audio_path));
  w.key("device_name").string(text_of(a.device_name));
  w.key("duration_secs").f64(a.duration_secs);
  w.key("is_input").boolean(a.is_input_device);
  w.key("speaker_id").value(a.speaker_id);
  if (a.speaker_name && *a.speaker_name) {
    w.key("speaker_name").string(**a.speaker_name);
  } else {
    w.key("speaker_name").null();
  }
  w.key("start_offset").f64(a.start_time.value_or(0.0));
  w.key("transcription").string(text_of(a.transcription));
  w.end_object();
  w.key("timestamp").datetime(a.timestamp);
  w.key("type").string("audio_update");
  w.end_object();
  return out;
}

}  // namespace vistrel::engine::routes::streaming
