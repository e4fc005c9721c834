-- remove app name from frames: part of the schema created by the first entry.
SELECT 1;
