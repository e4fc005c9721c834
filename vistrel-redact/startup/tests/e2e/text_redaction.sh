#!/usr/bin/env bash
# text_redaction.sh BUILD_DIR — `record --async-pii-redaction` (run it under scripts/with-xvfb.sh)
# over texts stored raw while it runs: a frame's full text, accessibility text and tree, its OCR
# row and words, its elements, a transcription and a typed text all holding an API key. Within
# 60 s every copy reads "[SECRET]", /search finds the key nowhere, and SIGINT stops the worker
# before the database closes.
set -euo pipefail
here=$(cd "$(dirname "$0")/../../../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
engine=$build/vistrel-engine/vistrel-engine
probe=$build/vistrel-screen/probe/screen-probe
name=text-redaction
source "$here/scripts/e2e-common.sh"
auth=(-H "Authorization: Bearer $key")
secret="AIzaSyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q"

# Nothing may be fetched: no model base, so the worker runs on the patterns.
env -u VISTREL_MODEL_BASE_URL -u VISTREL_MODEL_MANIFEST -u TINFOIL_API_KEY -u TINFOIL_BASE_URL \
  HOME=$T VISTREL_API_KEY=$key "$engine" record --data-dir "$T" --port "$port" --disable-audio --disable-vision \
  --async-pii-redaction >"$T/engine.log" 2>&1 &
engine_pid=$!
for _ in $(seq 200); do
  kill -0 "$engine_pid" 2>/dev/null || fail "the engine ended early"
  curl -fsS "${auth[@]}" "127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.2
done

words="[{\"text\":\"key\",\"left\":\"1\"},{\"text\":\"$secret\",\"left\":\"2\"}]"
tree="[{\"role\":\"AXTextField\",\"text\":\"key $secret\",\"value\":\"key $secret\",\"depth\":0}]"
sqlite3 "$T/db.sqlite" <<SQL || fail "seeding failed"
.timeout 5000
INSERT INTO video_chunks (file_path, device_name) VALUES ('/v/e2e.mp4', 'monitor_e2e');
INSERT INTO frames (video_chunk_id, offset_index, timestamp, name, app_name, window_name, accessibility_text,
                    accessibility_tree_json, full_text)
  VALUES (last_insert_rowid(), 0, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-2 minutes'), '/f/e2e.jpg', 'Terminal',
          'key $secret', 'key $secret', '$tree', 'key $secret');
INSERT INTO ocr_text (frame_id, text, text_json, app_name, ocr_engine) SELECT max(id), 'key $secret', '$words',
  'Terminal', 'Tesseract' FROM frames;
INSERT INTO elements (frame_id, source, role, text) SELECT max(id), 'ocr', 'line', 'key $secret' FROM frames;
INSERT INTO audio_chunks (file_path, timestamp) VALUES ('/a/e2e.mp4', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device)
  VALUES (last_insert_rowid(), 0, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 'key $secret', 'mic');
INSERT INTO ui_events (timestamp, event_type, relative_ms, text_content, window_title)
  VALUES (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 'text', 0, 'key $secret', 'key $secret');
SQL

copies() {
  sqlite3 "$T/db.sqlite" ".timeout 5000" "SELECT
    (SELECT count(*) FROM frames WHERE instr(coalesce(full_text,'') || coalesce(accessibility_text,'') ||
       coalesce(accessibility_tree_json,'') || coalesce(window_name,''), '$secret') > 0) +
    (SELECT count(*) FROM ocr_text WHERE instr(text || coalesce(text_json,''), '$secret') > 0) +
    (SELECT count(*) FROM elements WHERE instr(coalesce(text,''), '$secret') > 0) +
    (SELECT count(*) FROM audio_transcriptions WHERE instr(transcription, '$secret') > 0) +
    (SELECT count(*) FROM ui_events WHERE instr(coalesce(text_content,'') || coalesce(window_title,''), '$secret') > 0)"
}
left=$(copies)
for _ in $(seq 120); do
  kill -0 "$engine_pid" 2>/dev/null || fail "the engine ended early"
  left=$(copies)
  [[ $left == 0 ]] && break
  sleep 0.5
done
[[ $left == 0 ]] || fail "$left rows still hold the key after 60 s"
full=$(sqlite3 "$T/db.sqlite" ".timeout 5000" "SELECT full_text FROM frames ORDER BY id DESC LIMIT 1")
[[ $full == "key [SECRET]" ]] || fail "full_text reads '$full'"
words_now=$(sqlite3 "$T/db.sqlite" ".timeout 5000" "SELECT json_extract(text_json, '\$[1].text') FROM ocr_text")
[[ $words_now == "[SECRET]" ]] || fail "the OCR word reads '$words_now'"
found=$(curl -fsS "${auth[@]}" "127.0.0.1:$port/search?q=$secret&limit=5") || fail "/search failed"
python3 -c 'import json, sys; d = json.load(sys.stdin); sys.exit(0 if not d.get("data") else 1)' <<<"$found" ||
  fail "/search still finds the key: $found"
grep -q "starting redaction reconciliation worker" "$T/engine.log" || fail "no worker start line"

kill -INT "$engine_pid"
for _ in $(seq 150); do kill -0 "$engine_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$engine_pid" 2>/dev/null && fail "the engine did not stop within 15 s"
wait "$engine_pid" || true
engine_pid=""
grep -q "shutdown complete" "$T/engine.log" || fail "no shutdown line"
grep -q "did not stop within" "$T/engine.log" && fail "a redaction worker did not stop in time"
echo "$name: ok"
