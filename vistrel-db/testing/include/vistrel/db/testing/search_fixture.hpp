#pragma once
// A small database for the query tests, written with plain SQL on the real schema, opened
// through DatabaseManager. Times are on 2024-05-01 (UTC).
#include <string>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/db/transcription.hpp"
#include "vistrel/db/write_queue.hpp"

namespace vistrel::db::test {

inline UtcTime utc(std::string_view text) { return parse_rfc3339(text)->instant; }

class SearchFixture {
 public:
  explicit SearchFixture(DbConfig cfg = test_config()) {
    db_ = open_db(rt_, dir_.file("db.sqlite"), std::move(cfg));
    raw_ = open_raw(dir_.file("db.sqlite"), false);
  }
  ~SearchFixture() {
    if (db_) rt_.run(db_->close());
  }
  TestRuntime& rt() { return rt_; }
  DatabaseManager& db() { return *db_; }
  Connection& raw() { return raw_; }
  void sql(std::string_view s) { exec(raw_, s); }

  // Frames, OCR rows, elements, UI events, chunks, transcriptions, speakers, diarization,
  // meeting segments, memories and tags.
  void seed() {
    sql(R"SQL(
INSERT INTO video_chunks (id, file_path, device_name, fps) VALUES (1, '/v/1.mp4', 'monitor_1', 1.0);
INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, name, app_name, window_name, focused, browser_url,
                    device_name, full_text, accessibility_text, snapshot_path, machine_id)
VALUES
 (1, 1, 0, '2024-05-01T10:00:00+00:00', 'frame-one', 'Chrome', 'Docs - Report', 1, 'https://example.com/report',
  'monitor_1', 'alpha report quarterly', NULL, NULL, 'm1'),
 (2, NULL, 0, '2024-05-01T10:01:00+00:00', 'frame-two', 'Slack', 'general', 0, NULL,
  'monitor_1', NULL, 'Slack general channel', '/snap/2.jpg', NULL),
 (3, NULL, 0, '2024-05-01T10:02:00+00:00', NULL, 'Settings', 'Panel', NULL, NULL,
  'monitor_2', '', 'gamma settings panel', '/snap/3.jpg', NULL),
 (4, NULL, 0, '2024-05-01T10:03:00+00:00', NULL, 'Finder', 'Home', NULL, NULL,
  'monitor_1', 'cloud kept frame', NULL, 'cloud://bucket/4.jpg', NULL),
 (5, NULL, 0, '2024-05-01T11:00:00+00:00', NULL, 'Notes', 'Omega', NULL, NULL,
  'monitor_1', 'omega words', 'omega words', '/snap/5.jpg', NULL);
INSERT INTO ocr_text (frame_id, text, text_json, app_name, ocr_engine, window_name) VALUES
 (1, 'alpha report quarterly', '[{"text":"alpha","left":"0.1","top":"0.2","width":"0.3","height":"0.05","conf":"91"},{"text":" ","left":"0","top":"0","width":"1","height":"1","conf":"1"}]', 'Chrome', 'Tesseract', 'Docs - Report'),
 (2, 'beta notes', 'not json', 'Slack', 'Tesseract', 'general');
INSERT INTO elements (frame_id, source, role, text, on_screen) VALUES
 (2, 'accessibility', 'AXStaticText', 'general channel', 1),
 (3, 'accessibility', 'AXStaticText', 'settings panel', 0),
 (1, 'accessibility', 'AXStaticText', 'report', NULL),
 (5, 'accessibility', 'AXStaticText', 'omega words', 1);
INSERT INTO tags (id, name) VALUES (1, 'work'), (2, 'urgent');
INSERT INTO vision_tags (vision_id, tag_id) VALUES (1, 1), (1, 2), (2, 1);

INSERT INTO speakers (id, name, metadata, hallucination) VALUES (1, 'Alice', '{"team":"a"}', 0), (2, 'Ghost', NULL, 1);
INSERT INTO audio_chunks (id, file_path, timestamp, machine_id) VALUES
 (1, '/a/1.mp4', '2024-05-01T10:00:30+00:00', 'm1'),
 (2, '/a/2.mp4', '2024-05-01T10:01:30+00:00', NULL),
 (3, 'cloud://a/3.mp4', '2024-05-01T10:02:30+00:00', NULL),
 (4, '/a/4.mp4', '2024-05-01T10:02:45+00:00', NULL),
 (5, '/a/5.mp4', '2024-05-01T11:00:00+00:00', NULL),
 (6, '/a/6.mp4', '2024-05-01T10:05:00+00:00', NULL);
INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription, device, is_input_device,
                                  speaker_id, start_time, end_time, text_length) VALUES
 (1, 1, 0, '2024-05-01T10:00:30+00:00', 'alpha meeting notes spoken', 'MacBook Mic', 1, 1, 0.0, 2.0, 26),
 (2, 2, 0, '2024-05-01T10:01:30+00:00', 'beta spoken words', 'MacBook Mic', 1, 2, NULL, NULL, 17),
 (3, 3, 0, '2024-05-01T10:02:30+00:00', 'alpha cloud audio', 'Speakers', 0, NULL, NULL, NULL, 17),
 (4, 4, 0, '2024-05-01T10:02:45+00:00', 'delta words', 'Speakers', 0, NULL, 1.0, 3.0, 11),
 (5, 5, 0, '2024-05-01T11:00:00+00:00', 'omega words', 'Speakers', 0, NULL, NULL, NULL, 11);
INSERT INTO audio_tags (audio_chunk_id, tag_id) VALUES (1, 1);
INSERT INTO diarization_runs (id, audio_chunk_id, mode, provider, created_at) VALUES
 (1, 4, 'background', 'pyannote', '2024-05-01T10:10:00+00:00');
INSERT INTO diarization_segments (diarization_run_id, audio_chunk_id, provider_speaker_label, source, start_time,
                                  end_time, confidence) VALUES (1, 4, 'SPEAKER_01', 'provider', 1.01, 2.99, 0.8);

INSERT INTO meetings (id, meeting_start, meeting_app, title) VALUES (7, '2024-05-01T10:00:00+00:00', 'Zoom', 'Sync');
INSERT INTO meeting_transcript_segments (id, meeting_id, provider, item_id, device_name, device_type, speaker_name,
                                         transcript, captured_at) VALUES
 (3, 7, 'openai', 'i1', '', 'output', 'Bob', 'alpha live segment', '2024-05-01T10:04:00+00:00'),
 (4, 7, 'openai', 'i2', 'Desk Mic', 'input', '  ', 'second live words', '2024-05-01T10:04:30+00:00');

INSERT INTO ui_events (id, timestamp, event_type, app_name, window_title, text_content, element_role) VALUES
 (1, '2024-05-01T10:00:10+00:00', 'click', 'Chrome', 'Docs', 'hello alpha', 'AXButton'),
 (2, '2024-05-01 10:00:20 UTC', 'drag', 'Slack', 'general', NULL, NULL),
 (3, '2024-05-01 10:00:30.5', 'key', 'Slack', 'general', 'typed', NULL),
 (4, 'garbage', 'text', 'Notes', 'n', NULL, NULL);

INSERT INTO memories (id, content, source, tags, importance, created_at, updated_at) VALUES
 (1, 'alpha preference dark mode', 'user', '["work","ui"]', 0.9, '2024-05-01T10:00:00.000Z', '2024-05-01T10:00:00.000Z'),
 (2, 'beta decision', 'agent', '["work"]', 0.2, '2024-05-02T00:00:00.000Z', '2024-05-02T00:00:00.000Z'),
 (3, 'gamma fact', 'user', '[]', 0.5, 'not a date', 'not a date');
)SQL");
  }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return rt_.run(std::move(aw));
  }

 private:
  TempDir dir_;
  TestRuntime rt_;
  std::shared_ptr<DatabaseManager> db_;
  Connection raw_;
};

}  // namespace vistrel::db::test
