-- The whole current schema in one step. Later entries of the history exist for version
-- bookkeeping only; schema changes from here on are new entries after the last one.
--
-- Time stamps that SQLite fills in itself use the one stored form
-- YYYY-MM-DDTHH:MM:SS.fff+00:00, the same text every writer binds, so that range
-- comparisons on time texts stay correct.

-- Screen capture ------------------------------------------------------------

CREATE TABLE video_chunks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_path TEXT NOT NULL,
    device_name TEXT NOT NULL DEFAULT '',
    sync_id TEXT,
    machine_id TEXT,
    synced_at DATETIME,
    fps REAL NOT NULL DEFAULT 0.5,
    cloud_blob_id TEXT DEFAULT NULL,
    evicted_at TIMESTAMP DEFAULT NULL
);
CREATE INDEX idx_video_chunks_device_name ON video_chunks(device_name);
CREATE INDEX idx_video_chunks_device_name_id ON video_chunks(device_name, id DESC);
CREATE INDEX idx_video_chunks_cloud_blob_id ON video_chunks(cloud_blob_id) WHERE cloud_blob_id IS NULL;
-- Imports of synced chunks rely on this key for ON CONFLICT DO NOTHING.
CREATE UNIQUE INDEX idx_video_chunks_sync_id ON video_chunks(sync_id) WHERE sync_id IS NOT NULL;

CREATE TABLE frames (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    video_chunk_id INTEGER DEFAULT NULL,
    offset_index INTEGER NOT NULL DEFAULT 0,
    timestamp TIMESTAMP NOT NULL,
    name TEXT,
    app_name TEXT DEFAULT NULL,
    window_name TEXT DEFAULT NULL,
    focused BOOLEAN DEFAULT NULL,
    browser_url TEXT DEFAULT NULL,
    device_name TEXT NOT NULL DEFAULT '',
    sync_id TEXT,
    machine_id TEXT,
    synced_at DATETIME,
    snapshot_path TEXT DEFAULT NULL,
    accessibility_text TEXT DEFAULT NULL,
    accessibility_tree_json TEXT DEFAULT NULL,
    content_hash INTEGER DEFAULT NULL,
    simhash INTEGER DEFAULT NULL,
    capture_trigger TEXT DEFAULT NULL,
    text_source TEXT DEFAULT NULL,
    cloud_blob_id TEXT DEFAULT NULL,
    full_text TEXT DEFAULT NULL,
    elements_ref_frame_id INTEGER DEFAULT NULL,
    accessibility_redacted_at INTEGER,
    image_redacted_at INTEGER,
    document_path TEXT DEFAULT NULL,
    FOREIGN KEY (video_chunk_id) REFERENCES video_chunks(id)
);
CREATE INDEX idx_frames_timestamp ON frames(timestamp);
CREATE INDEX idx_frames_video_chunk_id ON frames(video_chunk_id);
CREATE INDEX idx_frames_timestamp_device ON frames(timestamp, device_name);
CREATE INDEX idx_frames_snapshot_path ON frames(snapshot_path) WHERE snapshot_path IS NOT NULL;
CREATE INDEX idx_frames_cloud_blob_id ON frames(cloud_blob_id) WHERE cloud_blob_id IS NULL AND snapshot_path IS NOT NULL;
CREATE INDEX idx_frames_sync_id ON frames(sync_id) WHERE sync_id IS NOT NULL;
CREATE INDEX idx_frames_elements_ref_frame_id ON frames(elements_ref_frame_id) WHERE elements_ref_frame_id IS NOT NULL;
CREATE INDEX idx_frames_accessibility_redacted_at ON frames(accessibility_redacted_at);
CREATE INDEX idx_frames_image_redaction_pending ON frames(id DESC) WHERE image_redacted_at IS NULL;

CREATE TABLE ocr_text (
    frame_id INTEGER NOT NULL,
    text TEXT NOT NULL,
    text_json TEXT,
    app_name TEXT NOT NULL DEFAULT '',
    ocr_engine TEXT NOT NULL DEFAULT 'unknown',
    window_name TEXT,
    focused BOOLEAN DEFAULT FALSE,
    text_length INTEGER,
    sync_id TEXT,
    synced_at DATETIME,
    redacted_at INTEGER
);
CREATE INDEX idx_ocr_text_frame_id ON ocr_text(frame_id);
CREATE INDEX idx_ocr_text_frame_app_window ON ocr_text(frame_id, app_name, window_name);
CREATE INDEX idx_ocr_text_length ON ocr_text(text_length);
CREATE INDEX idx_ocr_text_sync_id ON ocr_text(sync_id) WHERE sync_id IS NOT NULL;
CREATE INDEX idx_ocr_text_redacted_at ON ocr_text(redacted_at);

CREATE TABLE elements (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    frame_id INTEGER NOT NULL,
    source TEXT NOT NULL,
    role TEXT NOT NULL,
    text TEXT,
    parent_id INTEGER,
    depth INTEGER NOT NULL DEFAULT 0,
    left_bound REAL,
    top_bound REAL,
    width_bound REAL,
    height_bound REAL,
    confidence REAL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    properties TEXT,
    on_screen INTEGER,
    FOREIGN KEY (frame_id) REFERENCES frames(id),
    FOREIGN KEY (parent_id) REFERENCES elements(id)
);
CREATE INDEX idx_elements_frame_id ON elements(frame_id);
CREATE INDEX idx_elements_parent_id ON elements(parent_id);
CREATE INDEX idx_elements_source ON elements(source);
CREATE INDEX idx_elements_frame_source ON elements(frame_id, source);
CREATE INDEX idx_elements_source_role_text ON elements(source, role, frame_id) WHERE text IS NOT NULL;
CREATE INDEX idx_elements_frame_source_role ON elements(frame_id, source, role) WHERE text IS NOT NULL;
CREATE INDEX idx_elements_on_screen ON elements(frame_id, on_screen) WHERE on_screen IS NOT NULL;

CREATE TABLE ui_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now')),
    session_id TEXT,
    relative_ms INTEGER NOT NULL DEFAULT 0,
    event_type TEXT NOT NULL,
    x INTEGER,
    y INTEGER,
    delta_x INTEGER,
    delta_y INTEGER,
    button INTEGER,
    click_count INTEGER,
    key_code INTEGER,
    modifiers INTEGER,
    text_content TEXT,
    text_length INTEGER,
    app_name TEXT,
    app_pid INTEGER,
    window_title TEXT,
    browser_url TEXT,
    element_role TEXT,
    element_name TEXT,
    element_value TEXT,
    element_description TEXT,
    element_automation_id TEXT,
    element_bounds TEXT,
    frame_id INTEGER,
    sync_id TEXT,
    machine_id TEXT,
    synced_at DATETIME,
    redacted_at INTEGER
);
CREATE INDEX idx_ui_events_timestamp ON ui_events(timestamp);
CREATE INDEX idx_ui_events_event_type ON ui_events(event_type);
CREATE INDEX idx_ui_events_app_name ON ui_events(app_name);
CREATE INDEX idx_ui_events_session_id ON ui_events(session_id);
CREATE INDEX idx_ui_events_frame_id ON ui_events(frame_id);
CREATE INDEX idx_ui_events_sync_id ON ui_events(sync_id);
CREATE INDEX idx_ui_events_synced_at ON ui_events(synced_at);
CREATE INDEX idx_ui_events_unsynced ON ui_events(synced_at) WHERE synced_at IS NULL;
CREATE INDEX idx_ui_events_redacted_at ON ui_events(redacted_at);
CREATE INDEX idx_ui_events_type_redacted_at ON ui_events(event_type, redacted_at);

-- Audio, speakers, meetings ---------------------------------------------------

CREATE TABLE audio_chunks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_path TEXT NOT NULL,
    timestamp TIMESTAMP,
    sync_id TEXT,
    machine_id TEXT,
    synced_at DATETIME,
    evicted_at TIMESTAMP DEFAULT NULL,
    transcription_status TEXT NOT NULL DEFAULT 'pending' CHECK (transcription_status IN ('pending', 'transcribed', 'silent', 'failed')),
    transcription_attempts INTEGER NOT NULL DEFAULT 0,
    last_transcription_attempt_at TIMESTAMP,
    transcription_failure_reason TEXT
);
CREATE INDEX idx_audio_chunks_timestamp ON audio_chunks(timestamp);
CREATE INDEX idx_audio_chunks_pending_timestamp ON audio_chunks(timestamp) WHERE transcription_status = 'pending';
CREATE INDEX idx_audio_chunks_status ON audio_chunks(transcription_status);

CREATE TABLE audio_transcriptions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    audio_chunk_id INTEGER NOT NULL,
    offset_index INTEGER NOT NULL,
    timestamp TIMESTAMP NOT NULL,
    transcription TEXT NOT NULL,
    device TEXT NOT NULL DEFAULT '',
    is_input_device BOOLEAN NOT NULL DEFAULT TRUE,
    speaker_id INTEGER,
    transcription_engine TEXT NOT NULL DEFAULT 'Whisper',
    start_time REAL,
    end_time REAL,
    text_length INTEGER,
    sync_id TEXT,
    synced_at DATETIME,
    redacted_at INTEGER,
    FOREIGN KEY (audio_chunk_id) REFERENCES audio_chunks(id)
);
CREATE UNIQUE INDEX idx_audio_transcription_chunk_text ON audio_transcriptions(audio_chunk_id, transcription);
CREATE INDEX idx_audio_transcriptions_audio_chunk_id_timestamp ON audio_transcriptions(audio_chunk_id, timestamp);
CREATE INDEX idx_audio_transcriptions_audio_chunk_id ON audio_transcriptions(audio_chunk_id);
CREATE INDEX idx_audio_transcriptions_timestamp ON audio_transcriptions(timestamp);
CREATE INDEX idx_audio_transcriptions_transcription ON audio_transcriptions(transcription);
CREATE INDEX idx_audio_transcriptions_length ON audio_transcriptions(text_length);
CREATE INDEX idx_audio_transcriptions_sync_id ON audio_transcriptions(sync_id) WHERE sync_id IS NOT NULL;
CREATE INDEX idx_audio_transcriptions_speaker_id_timestamp ON audio_transcriptions(speaker_id, timestamp DESC);
CREATE INDEX idx_audio_transcriptions_redacted_at ON audio_transcriptions(redacted_at);

CREATE TABLE speakers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT,
    metadata JSON,
    hallucination BOOLEAN DEFAULT FALSE,
    centroid FLOAT[512],
    embedding_count INTEGER DEFAULT 0
);

CREATE TABLE speaker_embeddings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    embedding FLOAT[512] NOT NULL CHECK (typeof(embedding) == 'blob' AND vec_length(embedding) == 512),
    speaker_id INTEGER REFERENCES speakers(id)
);
CREATE INDEX idx_speaker_embeddings_speaker_id ON speaker_embeddings(speaker_id);

CREATE TABLE diarization_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    audio_chunk_id INTEGER NOT NULL REFERENCES audio_chunks(id) ON DELETE CASCADE,
    mode TEXT NOT NULL CHECK (mode IN ('live', 'background')),
    provider TEXT NOT NULL,
    model TEXT,
    status TEXT NOT NULL DEFAULT 'completed',
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now')),
    metadata JSON
);

CREATE TABLE diarization_segments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    diarization_run_id INTEGER NOT NULL REFERENCES diarization_runs(id) ON DELETE CASCADE,
    audio_chunk_id INTEGER NOT NULL REFERENCES audio_chunks(id) ON DELETE CASCADE,
    provider_speaker_label TEXT NOT NULL,
    speaker_id INTEGER REFERENCES speakers(id) ON DELETE SET NULL,
    source TEXT NOT NULL DEFAULT 'provider',
    start_time REAL NOT NULL,
    end_time REAL NOT NULL,
    confidence REAL,
    overlap BOOLEAN NOT NULL DEFAULT FALSE,
    metadata JSON
);

CREATE TABLE speaker_identity_evidence (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    speaker_id INTEGER NOT NULL REFERENCES speakers(id) ON DELETE CASCADE,
    diarization_segment_id INTEGER REFERENCES diarization_segments(id) ON DELETE SET NULL,
    audio_chunk_id INTEGER REFERENCES audio_chunks(id) ON DELETE CASCADE,
    start_time REAL,
    end_time REAL,
    source TEXT NOT NULL,
    confidence REAL,
    approved BOOLEAN NOT NULL DEFAULT FALSE,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now')),
    metadata JSON
);
CREATE INDEX idx_diarization_runs_audio_chunk ON diarization_runs(audio_chunk_id, mode, created_at DESC);
CREATE INDEX idx_diarization_segments_run ON diarization_segments(diarization_run_id);
CREATE INDEX idx_diarization_segments_chunk_time ON diarization_segments(audio_chunk_id, start_time, end_time);
CREATE INDEX idx_diarization_segments_speaker ON diarization_segments(speaker_id, audio_chunk_id);
CREATE INDEX idx_speaker_identity_evidence_speaker ON speaker_identity_evidence(speaker_id, created_at DESC);

CREATE TABLE meetings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    meeting_start TEXT NOT NULL,
    meeting_end TEXT,
    meeting_app TEXT NOT NULL,
    title TEXT,
    attendees TEXT,
    detection_source TEXT NOT NULL DEFAULT 'app',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now')),
    note TEXT,
    end_reason TEXT
);
CREATE INDEX idx_meetings_start ON meetings(meeting_start);
CREATE INDEX idx_meetings_end ON meetings(meeting_end);
-- At most one open meeting at a time.
CREATE UNIQUE INDEX idx_meetings_single_open ON meetings((1)) WHERE meeting_end IS NULL;

CREATE TABLE meeting_transcript_segments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    meeting_id INTEGER NOT NULL,
    provider TEXT NOT NULL,
    model TEXT,
    item_id TEXT NOT NULL,
    device_name TEXT NOT NULL DEFAULT '',
    device_type TEXT NOT NULL DEFAULT '',
    speaker_name TEXT,
    transcript TEXT NOT NULL,
    captured_at TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now')),
    speaker_id INTEGER,
    FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE,
    UNIQUE (meeting_id, provider, item_id, device_name, device_type)
);
CREATE INDEX idx_meeting_transcript_segments_meeting_time ON meeting_transcript_segments(meeting_id, captured_at);
CREATE INDEX idx_meeting_transcript_segments_speaker ON meeting_transcript_segments(speaker_id);

-- Tags, memories, pipes -----------------------------------------------------------

CREATE TABLE tags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now'))
);

CREATE TABLE vision_tags (
    vision_id INTEGER NOT NULL,
    tag_id INTEGER NOT NULL,
    PRIMARY KEY (vision_id, tag_id),
    FOREIGN KEY (vision_id) REFERENCES frames(id) ON DELETE CASCADE,
    FOREIGN KEY (tag_id) REFERENCES tags(id) ON DELETE CASCADE
);
CREATE INDEX idx_vision_tags_vision_id ON vision_tags(vision_id);
CREATE INDEX idx_vision_tags_tag_id ON vision_tags(tag_id);

CREATE TABLE audio_tags (
    audio_chunk_id INTEGER NOT NULL,
    tag_id INTEGER NOT NULL,
    PRIMARY KEY (audio_chunk_id, tag_id),
    FOREIGN KEY (audio_chunk_id) REFERENCES audio_chunks(id) ON DELETE CASCADE,
    FOREIGN KEY (tag_id) REFERENCES tags(id) ON DELETE CASCADE
);
CREATE INDEX idx_audio_tags_audio_chunk_id ON audio_tags(audio_chunk_id);
CREATE INDEX idx_audio_tags_tag_id ON audio_tags(tag_id);

CREATE TABLE memories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    content TEXT NOT NULL,
    source TEXT NOT NULL DEFAULT 'user',
    source_context TEXT,
    tags TEXT DEFAULT '[]',
    importance REAL DEFAULT 0.5,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now')),
    frame_id INTEGER REFERENCES frames(id) ON DELETE SET NULL,
    sync_uuid TEXT,
    sync_modified_by TEXT
);
CREATE INDEX idx_memories_created_at ON memories(created_at);
CREATE INDEX idx_memories_importance ON memories(importance DESC);
CREATE INDEX idx_memories_source ON memories(source);
CREATE INDEX idx_memories_frame_id ON memories(frame_id);
CREATE UNIQUE INDEX idx_memories_sync_uuid ON memories(sync_uuid) WHERE sync_uuid IS NOT NULL;

CREATE TABLE pipe_executions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    pipe_name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'queued',
    trigger_type TEXT NOT NULL DEFAULT 'manual',
    pid INTEGER,
    model TEXT,
    provider TEXT,
    started_at TEXT,
    finished_at TEXT,
    stdout TEXT DEFAULT '',
    stderr TEXT DEFAULT '',
    exit_code INTEGER,
    error_type TEXT,
    error_message TEXT,
    duration_ms INTEGER,
    session_path TEXT
);
CREATE INDEX idx_pipe_exec_name_status ON pipe_executions(pipe_name, status);
CREATE INDEX idx_pipe_exec_running ON pipe_executions(status) WHERE status = 'running';
CREATE INDEX idx_pipe_exec_name_time ON pipe_executions(pipe_name, id DESC);

CREATE TABLE pipe_scheduler_state (
    pipe_name TEXT PRIMARY KEY,
    last_run_at TEXT,
    last_success_at TEXT,
    consecutive_failures INTEGER DEFAULT 0
);

-- Full-text indexes -------------------------------------------------------------
--
-- Each index reads its content through a view that yields exactly the rows and values
-- the triggers index (with the NULL-as-'' substitutions). The FTS5 integrity check and
-- 'rebuild' read the content source, so a row the triggers skip (a frame without text,
-- a container element) must not appear there, or the check reports the index corrupt.
-- Queries still join each index to its source table by rowid = id.

CREATE VIEW fts_src_frames AS
    SELECT id, full_text, COALESCE(app_name, '') AS app_name,
           COALESCE(window_name, '') AS window_name, COALESCE(browser_url, '') AS browser_url
    FROM frames WHERE full_text IS NOT NULL AND full_text != '';
CREATE VIRTUAL TABLE frames_fts USING fts5(
    full_text, app_name, window_name, browser_url,
    content='fts_src_frames', content_rowid='id', tokenize='unicode61'
);
CREATE TRIGGER frames_ai AFTER INSERT ON frames
WHEN NEW.full_text IS NOT NULL AND NEW.full_text != ''
BEGIN
    INSERT INTO frames_fts(rowid, full_text, app_name, window_name, browser_url)
    VALUES (NEW.id, NEW.full_text, COALESCE(NEW.app_name, ''), COALESCE(NEW.window_name, ''), COALESCE(NEW.browser_url, ''));
END;
CREATE TRIGGER frames_ad AFTER DELETE ON frames
WHEN OLD.full_text IS NOT NULL AND OLD.full_text != ''
BEGIN
    INSERT INTO frames_fts(frames_fts, rowid, full_text, app_name, window_name, browser_url)
    VALUES ('delete', OLD.id, OLD.full_text, COALESCE(OLD.app_name, ''), COALESCE(OLD.window_name, ''), COALESCE(OLD.browser_url, ''));
END;
CREATE TRIGGER frames_au AFTER UPDATE OF full_text, app_name, window_name, browser_url ON frames
BEGIN
    INSERT INTO frames_fts(frames_fts, rowid, full_text, app_name, window_name, browser_url)
    SELECT 'delete', OLD.id, OLD.full_text, COALESCE(OLD.app_name, ''), COALESCE(OLD.window_name, ''), COALESCE(OLD.browser_url, '')
    WHERE OLD.full_text IS NOT NULL AND OLD.full_text != '';
    INSERT INTO frames_fts(rowid, full_text, app_name, window_name, browser_url)
    SELECT NEW.id, NEW.full_text, COALESCE(NEW.app_name, ''), COALESCE(NEW.window_name, ''), COALESCE(NEW.browser_url, '')
    WHERE NEW.full_text IS NOT NULL AND NEW.full_text != '';
END;

CREATE VIEW fts_src_elements AS
    SELECT id, text, role, frame_id FROM elements WHERE text IS NOT NULL AND text != '';
CREATE VIRTUAL TABLE elements_fts USING fts5(
    text, role, frame_id UNINDEXED,
    content='fts_src_elements', content_rowid='id', tokenize='unicode61'
);
CREATE TRIGGER elements_ai AFTER INSERT ON elements
WHEN NEW.text IS NOT NULL AND NEW.text != ''
BEGIN
    INSERT INTO elements_fts(rowid, text, role, frame_id) VALUES (NEW.id, NEW.text, NEW.role, NEW.frame_id);
END;
CREATE TRIGGER elements_ad AFTER DELETE ON elements
WHEN OLD.text IS NOT NULL AND OLD.text != ''
BEGIN
    INSERT INTO elements_fts(elements_fts, rowid, text, role, frame_id) VALUES ('delete', OLD.id, OLD.text, OLD.role, OLD.frame_id);
END;
CREATE TRIGGER elements_au AFTER UPDATE ON elements
BEGIN
    INSERT INTO elements_fts(elements_fts, rowid, text, role, frame_id)
    SELECT 'delete', OLD.id, OLD.text, OLD.role, OLD.frame_id
    WHERE OLD.text IS NOT NULL AND OLD.text != '';
    INSERT INTO elements_fts(rowid, text, role, frame_id)
    SELECT NEW.id, NEW.text, NEW.role, NEW.frame_id
    WHERE NEW.text IS NOT NULL AND NEW.text != '';
END;

CREATE VIRTUAL TABLE ui_events_fts USING fts5(
    text_content, app_name, window_title, element_name,
    content='ui_events', content_rowid='id', tokenize='unicode61'
);
CREATE TRIGGER ui_events_ai AFTER INSERT ON ui_events
BEGIN
    INSERT OR IGNORE INTO ui_events_fts(rowid, text_content, app_name, window_title, element_name)
    VALUES (NEW.id, NEW.text_content, NEW.app_name, NEW.window_title, NEW.element_name);
END;
CREATE TRIGGER ui_events_ad AFTER DELETE ON ui_events
BEGIN
    INSERT INTO ui_events_fts(ui_events_fts, rowid, text_content, app_name, window_title, element_name)
    VALUES ('delete', OLD.id, OLD.text_content, OLD.app_name, OLD.window_title, OLD.element_name);
END;
CREATE TRIGGER ui_events_au AFTER UPDATE ON ui_events
BEGIN
    INSERT INTO ui_events_fts(ui_events_fts, rowid, text_content, app_name, window_title, element_name)
    VALUES ('delete', OLD.id, OLD.text_content, OLD.app_name, OLD.window_title, OLD.element_name);
    INSERT INTO ui_events_fts(rowid, text_content, app_name, window_title, element_name)
    VALUES (NEW.id, NEW.text_content, NEW.app_name, NEW.window_title, NEW.element_name);
END;

CREATE VIEW fts_src_audio_transcriptions AS
    SELECT id, transcription, COALESCE(device, '') AS device, speaker_id
    FROM audio_transcriptions WHERE transcription IS NOT NULL AND transcription != '';
CREATE VIRTUAL TABLE audio_transcriptions_fts USING fts5(
    transcription, device, speaker_id,
    content='fts_src_audio_transcriptions', content_rowid='id', tokenize='unicode61'
);
CREATE TRIGGER audio_transcriptions_ai AFTER INSERT ON audio_transcriptions
WHEN NEW.transcription IS NOT NULL AND NEW.transcription != ''
BEGIN
    INSERT INTO audio_transcriptions_fts(rowid, transcription, device, speaker_id)
    VALUES (NEW.id, NEW.transcription, COALESCE(NEW.device, ''), NEW.speaker_id);
END;
CREATE TRIGGER audio_transcriptions_delete AFTER DELETE ON audio_transcriptions
WHEN OLD.transcription IS NOT NULL AND OLD.transcription != ''
BEGIN
    INSERT INTO audio_transcriptions_fts(audio_transcriptions_fts, rowid, transcription, device, speaker_id)
    VALUES ('delete', OLD.id, OLD.transcription, COALESCE(OLD.device, ''), OLD.speaker_id);
END;
CREATE TRIGGER audio_transcriptions_update AFTER UPDATE ON audio_transcriptions
BEGIN
    INSERT INTO audio_transcriptions_fts(audio_transcriptions_fts, rowid, transcription, device, speaker_id)
    SELECT 'delete', OLD.id, OLD.transcription, COALESCE(OLD.device, ''), OLD.speaker_id
    WHERE OLD.transcription IS NOT NULL AND OLD.transcription != '';
    INSERT INTO audio_transcriptions_fts(rowid, transcription, device, speaker_id)
    SELECT NEW.id, NEW.transcription, COALESCE(NEW.device, ''), NEW.speaker_id
    WHERE NEW.transcription IS NOT NULL AND NEW.transcription != '';
END;

CREATE VIEW fts_src_memories AS
    SELECT id, content, COALESCE(tags, '') AS tags
    FROM memories WHERE content IS NOT NULL AND content != '';
CREATE VIRTUAL TABLE memories_fts USING fts5(
    content, tags,
    content='fts_src_memories', content_rowid='id', tokenize='unicode61'
);
CREATE TRIGGER memories_ai AFTER INSERT ON memories
WHEN NEW.content IS NOT NULL AND NEW.content != ''
BEGIN
    INSERT INTO memories_fts(rowid, content, tags) VALUES (NEW.id, NEW.content, COALESCE(NEW.tags, ''));
END;
CREATE TRIGGER memories_ad AFTER DELETE ON memories
WHEN OLD.content IS NOT NULL AND OLD.content != ''
BEGIN
    INSERT INTO memories_fts(memories_fts, rowid, content, tags) VALUES ('delete', OLD.id, OLD.content, COALESCE(OLD.tags, ''));
END;
CREATE TRIGGER memories_au AFTER UPDATE ON memories
BEGIN
    INSERT INTO memories_fts(memories_fts, rowid, content, tags)
    SELECT 'delete', OLD.id, OLD.content, COALESCE(OLD.tags, '')
    WHERE OLD.content IS NOT NULL AND OLD.content != '';
    INSERT INTO memories_fts(rowid, content, tags)
    SELECT NEW.id, NEW.content, COALESCE(NEW.tags, '')
    WHERE NEW.content IS NOT NULL AND NEW.content != '';
END;
