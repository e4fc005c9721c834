-- add elements on screen: part of the schema created by the first entry.
SELECT 1;
