-- add elements activity summary index: part of the schema created by the first entry.
SELECT 1;
