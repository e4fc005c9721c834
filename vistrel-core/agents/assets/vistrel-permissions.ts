// vistrel-permissions.ts
