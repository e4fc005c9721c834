-- drop ocr text delete trigger: part of the schema created by the first entry.
SELECT 1;
