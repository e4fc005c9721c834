-- A sync id names one record across machines: at most one row per sync id and table, so two
-- imports of the same chunk cannot both write a record. Later duplicates lose their sync id
-- first, so data written before cannot fail this step.
UPDATE frames SET sync_id = NULL
WHERE sync_id IS NOT NULL AND EXISTS (SELECT 1 FROM frames f WHERE f.sync_id = frames.sync_id AND f.id < frames.id);
UPDATE ocr_text SET sync_id = NULL
WHERE sync_id IS NOT NULL
  AND EXISTS (SELECT 1 FROM ocr_text o WHERE o.sync_id = ocr_text.sync_id AND o.rowid < ocr_text.rowid);
UPDATE audio_transcriptions SET sync_id = NULL
WHERE sync_id IS NOT NULL AND EXISTS (
  SELECT 1 FROM audio_transcriptions a WHERE a.sync_id = audio_transcriptions.sync_id AND a.id < audio_transcriptions.id);
UPDATE ui_events SET sync_id = NULL
WHERE sync_id IS NOT NULL
  AND EXISTS (SELECT 1 FROM ui_events u WHERE u.sync_id = ui_events.sync_id AND u.id < ui_events.id);
UPDATE audio_chunks SET sync_id = NULL
WHERE sync_id IS NOT NULL
  AND EXISTS (SELECT 1 FROM audio_chunks c WHERE c.sync_id = audio_chunks.sync_id AND c.id < audio_chunks.id);

DROP INDEX IF EXISTS idx_frames_sync_id;
CREATE UNIQUE INDEX idx_frames_sync_id ON frames(sync_id) WHERE sync_id IS NOT NULL;
DROP INDEX IF EXISTS idx_ocr_text_sync_id;
CREATE UNIQUE INDEX idx_ocr_text_sync_id ON ocr_text(sync_id) WHERE sync_id IS NOT NULL;
DROP INDEX IF EXISTS idx_audio_transcriptions_sync_id;
CREATE UNIQUE INDEX idx_audio_transcriptions_sync_id ON audio_transcriptions(sync_id) WHERE sync_id IS NOT NULL;
DROP INDEX IF EXISTS idx_ui_events_sync_id;
CREATE UNIQUE INDEX idx_ui_events_sync_id ON ui_events(sync_id) WHERE sync_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_audio_chunks_sync_id ON audio_chunks(sync_id) WHERE sync_id IS NOT NULL;

-- The rows not yet uploaded, for the upload side's reads.
CREATE INDEX IF NOT EXISTS idx_frames_unsynced ON frames(synced_at) WHERE synced_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_audio_transcriptions_unsynced ON audio_transcriptions(synced_at) WHERE synced_at IS NULL;
