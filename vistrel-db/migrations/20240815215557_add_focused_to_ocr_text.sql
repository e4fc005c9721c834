-- add focused to ocr text: part of the schema created by the first entry.
SELECT 1;
