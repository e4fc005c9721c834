-- deferred fts indexing: part of the schema created by the first entry.
SELECT 1;
