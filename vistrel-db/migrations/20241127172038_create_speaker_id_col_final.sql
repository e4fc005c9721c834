-- create speaker id col final: part of the schema created by the first entry.
SELECT 1;
