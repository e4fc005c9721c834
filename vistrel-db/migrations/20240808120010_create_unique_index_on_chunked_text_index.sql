-- create unique index on chunked text index: part of the schema created by the first entry.
SELECT 1;
