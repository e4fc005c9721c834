-- add device name to frame: part of the schema created by the first entry.
SELECT 1;
