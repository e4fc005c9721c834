-- browser url fts and move window app to frames: part of the schema created by the first entry.
SELECT 1;
