#!/usr/bin/env bash
# redaction_workers.sh BUILD_DIR RFDETR_FIXTURES — `record --async-pii-redaction
# --async-image-pii-redaction` (run it under scripts/with-xvfb.sh) over data stored raw while it
# runs: a 2-minute-old frame (a grey 1920x1080 JPEG) whose full text, accessibility text and
# tree, OCR row and words and elements, a transcription and a typed text all hold a key; the image
# detector a pinned stand-in that finds a Secret and a Person box in any image. Within 90 s every copy reads "[SECRET]", /search finds the key
# nowhere, the detected box of the JPEG is black (a new file, the same mode) and the box of a class
# not asked for is not; SIGINT stops both workers before the database closes.
set -euo pipefail
here=$(cd "$(dirname "$0")/../../../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
engine=$build/vistrel-engine/vistrel-engine
probe=$build/vistrel-screen/probe/screen-probe
name=redaction-workers
fixtures=${2:?the RF-DETR stand-in folder}
[[ -f $fixtures/standin.onnx ]] || { echo "$name: no stand-in in $fixtures" >&2; exit 2; }
source "$here/scripts/e2e-common.sh"
auth=(-H "Authorization: Bearer $key")
secret="AIzaSyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q"

# The image detector: the stand-in on disk, pinned by the manifest override. Nothing may be fetched:
# no model base, so the text worker runs on the patterns.
mkdir -p "$T/.vistrel/models" "$T/f"
cp "$fixtures/standin.onnx" "$T/.vistrel/models/rfdetr_v12.onnx"
printf '{"pii-image-redactor/resolve/main/rfdetr_v12.onnx": "%s"}\n' \
  "$(sha256sum "$T/.vistrel/models/rfdetr_v12.onnx" | cut -d' ' -f1)" >"$T/manifest.json"
jpeg=$T/f/e2e.jpg
ffmpeg -loglevel error -f lavfi -i "color=c=0x808080:s=1920x1080" -frames:v 1 -q:v 2 "$jpeg" || fail "no JPEG"
chmod 0640 "$jpeg"
inode_before=$(stat -c %i "$jpeg")
env -u VISTREL_MODEL_BASE_URL -u TINFOIL_API_KEY -u TINFOIL_BASE_URL VISTREL_MODEL_MANIFEST="$T/manifest.json" \
  HOME=$T VISTREL_API_KEY=$key "$engine" record --data-dir "$T" --port "$port" --disable-audio --disable-vision \
  --async-pii-redaction --async-image-pii-redaction >"$T/engine.log" 2>&1 &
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
  VALUES (last_insert_rowid(), 0, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-2 minutes'), '$jpeg', 'Terminal',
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
image_stamp() { sqlite3 "$T/db.sqlite" ".timeout 5000" "SELECT coalesce(max(image_redacted_at), 0) FROM frames"; }
left=$(copies)
stamp=0
for _ in $(seq 180); do
  kill -0 "$engine_pid" 2>/dev/null || fail "the engine ended early"
  left=$(copies)
  stamp=$(image_stamp)
  [[ $left == 0 && $stamp -gt 0 ]] && break
  sleep 0.5
done
[[ $left == 0 ]] || fail "$left rows still hold the key after 90 s"
[[ $stamp -gt 0 ]] || fail "the frame's image is not stamped redacted after 90 s (stamp $stamp)"
# Mean grey level of a region of the JPEG: the Secret box (360, 405, 240, 270) is painted, the
# Person box (1320, 202, 240, 135) is not (only "secret" is asked for), nor the corner.
mean() {
  ffmpeg -loglevel error -i "$jpeg" -vf "crop=$1" -f rawvideo -pix_fmt gray - |
    /usr/bin/python3 -c 'import sys; b = sys.stdin.buffer.read(); print(sum(b) // max(len(b), 1))'
}
box=$(mean 240:270:360:405)
[[ $box -le 8 ]] || fail "the detected box reads $box, not black"
inner=$(mean 200:230:380:425)
[[ $inner -le 2 ]] || fail "the inside of the detected box reads $inner"
person=$(mean 200:100:1340:220)
[[ $person -ge 100 ]] || fail "the box of a class not asked for was painted ($person)"
corner=$(mean 100:100:0:0)
[[ $corner -ge 100 ]] || fail "the corner was painted ($corner)"
[[ $(stat -c %i "$jpeg") != "$inode_before" ]] || fail "the JPEG was rewritten in place, not replaced"
[[ $(stat -c %a "$jpeg") == 640 ]] || fail "the JPEG's mode is $(stat -c %a "$jpeg"), not 640"
ls "$T/f" | grep -q redact-tmp && fail "a temporary image was left behind"
full=$(sqlite3 "$T/db.sqlite" ".timeout 5000" "SELECT full_text FROM frames ORDER BY id DESC LIMIT 1")
[[ $full == "key [SECRET]" ]] || fail "full_text reads '$full'"
words_now=$(sqlite3 "$T/db.sqlite" ".timeout 5000" "SELECT json_extract(text_json, '\$[1].text') FROM ocr_text")
[[ $words_now == "[SECRET]" ]] || fail "the OCR word reads '$words_now'"
found=$(curl -fsS "${auth[@]}" "127.0.0.1:$port/search?q=$secret&limit=5") || fail "/search failed"
python3 -c 'import json, sys; d = json.load(sys.stdin); sys.exit(0 if not d.get("data") else 1)' <<<"$found" ||
  fail "/search still finds the key: $found"
grep -q "starting redaction reconciliation worker" "$T/engine.log" || fail "no text worker start line"
grep -q "starting async image-PII reconciliation worker" "$T/engine.log" || fail "no image worker start line"

kill -INT "$engine_pid"
for _ in $(seq 150); do kill -0 "$engine_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$engine_pid" 2>/dev/null && fail "the engine did not stop within 15 s"
wait "$engine_pid" || true
engine_pid=""
grep -q "shutdown complete" "$T/engine.log" || fail "no shutdown line"
grep -q "did not stop within" "$T/engine.log" && fail "a redaction worker did not stop in time"
echo "$name: ok"
