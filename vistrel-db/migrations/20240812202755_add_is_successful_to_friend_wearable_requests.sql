-- add is successful to friend wearable requests: part of the schema created by the first entry.
SELECT 1;
