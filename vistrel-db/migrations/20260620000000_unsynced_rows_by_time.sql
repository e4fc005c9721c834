-- The upload side reads the oldest unsynced rows ten at a time. Keyed by time, a read stops after
-- ten index entries instead of fetching and sorting every pending row. Accessibility frames go up
-- as their own kind and have their own index: a device that never uploads them would otherwise
-- step over all of them on every read of the other frames.
DROP INDEX IF EXISTS idx_frames_unsynced;
CREATE INDEX idx_frames_unsynced ON frames(timestamp)
WHERE synced_at IS NULL AND COALESCE(text_source, '') != 'accessibility';
CREATE INDEX idx_frames_unsynced_accessibility ON frames(timestamp)
WHERE synced_at IS NULL AND text_source = 'accessibility';
DROP INDEX IF EXISTS idx_audio_transcriptions_unsynced;
CREATE INDEX idx_audio_transcriptions_unsynced ON audio_transcriptions(timestamp) WHERE synced_at IS NULL;
DROP INDEX IF EXISTS idx_ui_events_unsynced;
CREATE INDEX idx_ui_events_unsynced ON ui_events(timestamp) WHERE synced_at IS NULL;
