#include <type_traits>
#include <utility>

#include "vistrel/engine/routes/shaping.hpp"

namespace vistrel::engine::routes {

namespace {

// One device frame per OCR entry not of this app; a record the caller gives up has its texts
// moved, not copied.
template <class Record>
std::vector<StreamDeviceFrame> device_frames(Record& record, const std::string& transcript) {
  constexpr bool take = !std::is_const_v<Record>;
  auto pass = [](auto& v) -> decltype(auto) {
    if constexpr (take) {
      return std::move(v);
    } else {
      return static_cast<const std::remove_reference_t<decltype(v)>&>(v);
    }
  };
  std::vector<StreamDeviceFrame> out;
  out.reserve(record.ocr_entries.size());
  for (auto& e : record.ocr_entries) {
    if (is_own_app_name(e.app_name)) continue;
    StreamDeviceFrame d;
    d.frame_id = record.frame_id;
    d.device_name = pass(e.device_name);
    d.file_path = pass(e.video_file_path);
    d.app_name = pass(e.app_name);
    d.window_name = pass(e.window_name);
    d.text = pass(e.text);
    d.browser_url = pass(e.browser_url);
    d.machine_id = record.machine_id;
    d.transcript = transcript;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

std::vector<StreamDeviceFrame> frame_stream_device_frames(const db::FrameData& record, const std::string& transcript) {
  return device_frames(record, transcript);
}

StreamFrame assemble_stream_chunk(db::FrameData record) {
  std::vector<StreamAudioEntry> audio;
  audio.reserve(record.audio_entries.size());
  std::string transcript;
  for (auto& a : record.audio_entries) {
    if (!audio.empty()) transcript += ' ';
    transcript += a.transcription;
    StreamAudioEntry e;
    e.transcription = std::move(a.transcription);
    e.device_name = std::move(a.device_name);
    e.is_input = a.is_input;
    e.audio_file_path = std::move(a.audio_file_path);
    e.duration_secs = a.duration_secs;
    e.audio_chunk_id = a.audio_chunk_id;
    e.start_offset = a.start_time;
    e.end_offset = a.end_time;
    e.speaker_id = a.speaker_id;
    e.speaker_name = std::move(a.speaker_name);
    audio.push_back(std::move(e));
  }
  StreamFrame out;
  out.timestamp = record.timestamp;
  out.offset_index = record.offset_index;
  out.fps = record.fps;
  out.devices = device_frames(record, transcript);
  if (!out.devices.empty()) {
    out.devices.front().audio = std::move(audio);
  } else if (!audio.empty()) {
    StreamDeviceFrame d;
    d.frame_id = record.frame_id;
    d.device_name = "audio-only";
    d.app_name = "Audio Recording";
    d.machine_id = std::move(record.machine_id);
    d.transcript = std::move(transcript);
    d.audio = std::move(audio);
    out.devices.push_back(std::move(d));
  }
  return out;
}

}  // namespace vistrel::engine::routes
