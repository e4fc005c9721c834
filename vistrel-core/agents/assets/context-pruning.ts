// context-pruning.ts
