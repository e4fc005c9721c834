-- add elements ref frame id: part of the schema created by the first entry.
SELECT 1;
