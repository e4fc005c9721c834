// orphan-guard.ts
