// Loads one extension with a stand-in for the agent's extension API, feeds it events and prints
// what its hooks returned:  bun ext_harness.ts <extension.ts> <spec.json>
// spec: {"cwd"?, "events": [{"event", "payload", "ctx"?} | {"call": name, "args": [...]}],
//        "keep_alive_ms"?, "exit_marker"?}
import * as fs from "node:fs";

const [extPath, specPath] = process.argv.slice(2);
const spec = JSON.parse(fs.readFileSync(specPath, "utf8"));
if (spec.exit_marker) process.on("exit", () => fs.writeFileSync(spec.exit_marker, "exited"));
if (spec.cwd) process.chdir(spec.cwd);

const handlers: Record<string, Function[]> = {};
const tools: string[] = [];
const pi: any = {
  on(event: string, handler: Function) {
    (handlers[event] ??= []).push(handler);
  },
  registerTool(tool: any) {
    tools.push(tool.name);
  },
};
const mod = await import(extPath);
mod.default(pi);

const results: any[] = [];
for (const e of spec.events ?? []) {
  if (e.call) {
    results.push(mod[e.call](...(e.args ?? [])) ?? null);
    continue;
  }
  let r: any;
  for (const h of handlers[e.event] ?? []) r = await h(e.payload, e.ctx ?? {});
  results.push(r === undefined ? null : r);
}
process.stdout.write(JSON.stringify({ registered: Object.keys(handlers), tools, results }) + "\n");
if (spec.keep_alive_ms) await new Promise((r) => setTimeout(r, spec.keep_alive_ms));
