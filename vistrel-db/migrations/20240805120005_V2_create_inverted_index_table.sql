-- V2 create inverted index table: part of the schema created by the first entry.
SELECT 1;
