-- V2 remove fields: part of the schema created by the first entry.
SELECT 1;
