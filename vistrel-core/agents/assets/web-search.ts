// web-search.ts
