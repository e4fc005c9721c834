-- drop ui monitoring: part of the schema created by the first entry.
SELECT 1;
