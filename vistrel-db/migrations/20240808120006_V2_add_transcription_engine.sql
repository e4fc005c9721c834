-- V2 add transcription engine: part of the schema created by the first entry.
SELECT 1;
