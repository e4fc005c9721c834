-- reset fts progress for backfill: part of the schema created by the first entry.
SELECT 1;
