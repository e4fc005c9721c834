-- Speakers by input-device transcriptions (the own-voice naming counts them over all stored audio)
-- from the index alone, without reading the rows.
CREATE INDEX IF NOT EXISTS idx_audio_transcriptions_input_speaker ON audio_transcriptions(is_input_device, speaker_id);
