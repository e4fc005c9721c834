// sub-agent.ts
