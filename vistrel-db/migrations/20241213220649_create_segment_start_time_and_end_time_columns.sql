-- create segment start time and end time columns: part of the schema created by the first entry.
SELECT 1;
