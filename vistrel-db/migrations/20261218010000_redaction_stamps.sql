-- Background redaction of live meeting transcripts and meeting notes: one stamp per text, NULL
-- while the text is raw.
ALTER TABLE meeting_transcript_segments ADD COLUMN redacted_at INTEGER;
ALTER TABLE meetings ADD COLUMN note_redacted_at INTEGER;
CREATE INDEX IF NOT EXISTS idx_meeting_transcript_segments_redacted_at ON meeting_transcript_segments(redacted_at);
CREATE INDEX IF NOT EXISTS idx_meetings_note_redacted_at ON meetings(note_redacted_at);
-- The full-text triggers that fired on every update follow their indexed columns only, so a
-- stamp's own update (below) leaves the index alone; fired nested inside the update of the text,
-- before the index took the new text, it would delete tokens the index never held.
DROP TRIGGER IF EXISTS audio_transcriptions_update;
CREATE TRIGGER audio_transcriptions_update AFTER UPDATE OF transcription, device, speaker_id ON audio_transcriptions
BEGIN
    INSERT INTO audio_transcriptions_fts(audio_transcriptions_fts, rowid, transcription, device, speaker_id)
    SELECT 'delete', OLD.id, OLD.transcription, COALESCE(OLD.device, ''), OLD.speaker_id
    WHERE OLD.transcription IS NOT NULL AND OLD.transcription != '';
    INSERT INTO audio_transcriptions_fts(rowid, transcription, device, speaker_id)
    SELECT NEW.id, NEW.transcription, COALESCE(NEW.device, ''), NEW.speaker_id
    WHERE NEW.transcription IS NOT NULL AND NEW.transcription != '';
END;
DROP TRIGGER IF EXISTS ui_events_au;
CREATE TRIGGER ui_events_au AFTER UPDATE OF text_content, app_name, window_title, element_name ON ui_events
BEGIN
    INSERT INTO ui_events_fts(ui_events_fts, rowid, text_content, app_name, window_title, element_name)
    VALUES ('delete', OLD.id, OLD.text_content, OLD.app_name, OLD.window_title, OLD.element_name);
    INSERT INTO ui_events_fts(rowid, text_content, app_name, window_title, element_name)
    VALUES (NEW.id, NEW.text_content, NEW.app_name, NEW.window_title, NEW.element_name);
END;
-- A text rewritten by anyone but the redaction worker (which sets the stamp in the same
-- statement) is raw again.
CREATE TRIGGER IF NOT EXISTS meetings_note_raw_again AFTER UPDATE OF note ON meetings
WHEN NEW.note_redacted_at IS NOT NULL AND NEW.note_redacted_at IS OLD.note_redacted_at
BEGIN
    UPDATE meetings SET note_redacted_at = NULL WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS meeting_segments_raw_again AFTER UPDATE OF transcript ON meeting_transcript_segments
WHEN NEW.redacted_at IS NOT NULL AND NEW.redacted_at IS OLD.redacted_at
BEGIN
    UPDATE meeting_transcript_segments SET redacted_at = NULL WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS audio_transcriptions_raw_again AFTER UPDATE OF transcription ON audio_transcriptions
WHEN NEW.redacted_at IS NOT NULL AND NEW.redacted_at IS OLD.redacted_at
BEGIN
    UPDATE audio_transcriptions SET redacted_at = NULL WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS ocr_text_raw_again AFTER UPDATE OF text, text_json, window_name ON ocr_text
WHEN NEW.redacted_at IS NOT NULL AND NEW.redacted_at IS OLD.redacted_at
BEGIN
    UPDATE ocr_text SET redacted_at = NULL WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS ui_events_raw_again
AFTER UPDATE OF text_content, window_title, element_name, element_value, element_description ON ui_events
WHEN NEW.redacted_at IS NOT NULL AND NEW.redacted_at IS OLD.redacted_at
BEGIN
    UPDATE ui_events SET redacted_at = NULL WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS frames_text_raw_again
AFTER UPDATE OF accessibility_text, full_text, window_name, browser_url, accessibility_tree_json ON frames
WHEN NEW.accessibility_redacted_at IS NOT NULL AND NEW.accessibility_redacted_at IS OLD.accessibility_redacted_at
BEGIN
    UPDATE frames SET accessibility_redacted_at = NULL WHERE id = NEW.id;
END;
-- OCR stored after its frame was redacted may fill the frame's full_text with raw text.
CREATE TRIGGER IF NOT EXISTS ocr_text_frame_raw_again AFTER INSERT ON ocr_text
BEGIN
    UPDATE frames SET accessibility_redacted_at = NULL
    WHERE id = NEW.frame_id AND accessibility_redacted_at IS NOT NULL;
END;
