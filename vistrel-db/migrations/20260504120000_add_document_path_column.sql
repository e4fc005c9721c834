-- add document path column: part of the schema created by the first entry.
SELECT 1;
