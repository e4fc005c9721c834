// mcp-bridge.ts
