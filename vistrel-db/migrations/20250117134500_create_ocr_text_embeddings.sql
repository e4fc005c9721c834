-- create ocr text embeddings: part of the schema created by the first entry.
SELECT 1;
