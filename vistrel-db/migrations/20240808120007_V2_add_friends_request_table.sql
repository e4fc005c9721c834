-- V2 add friends request table: part of the schema created by the first entry.
SELECT 1;
