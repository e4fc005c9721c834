-- consolidate search to frames full text: part of the schema created by the first entry.
SELECT 1;
