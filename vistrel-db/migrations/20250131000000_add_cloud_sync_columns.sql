-- add cloud sync columns: part of the schema created by the first entry.
SELECT 1;
