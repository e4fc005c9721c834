// Checks API documents with the pinned outside validator, plus what it leaves out for 3.0.
//
//   node check.mjs [--golden route_table.golden] [--equal] doc.json...
//
// Each document must pass SwaggerParser.validate (the OpenAPI 3.0 schema and every $ref), carry
// unique operationIds, name its path parameters after its path templates one to one, and keep
// enum values of the schema's own type (a YAML 1.1 reader turns a bare `off` into false). With
// --golden, every documented row of the route table (its sixth column, the operationId) is
// present under its method and path; with --equal, every document equals the first.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import { isDeepStrictEqual } from "node:util";
import path from "node:path";

const installed = process.env.VISTREL_OPENAPI_CHECK_DIR;
if (!installed) {
  console.error("openapi: VISTREL_OPENAPI_CHECK_DIR is not set (run.sh sets it)");
  process.exit(2);
}
const require = createRequire(path.join(installed, "package.json"));
const SwaggerParser = require("@apidevtools/swagger-parser");

const args = process.argv.slice(2);
let golden = null;
let equal = false;
const files = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--golden") golden = args[++i];
  else if (args[i] === "--equal") equal = true;
  else files.push(args[i]);
}

const METHODS = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];

function templateNames(p) {
  return p
    .split("/")
    .filter((s) => s.startsWith("{") && s.endsWith("}"))
    .map((s) => s.slice(1, -1));
}

function routerToDocumentPath(p) {
  return p.replace(/\/:([a-zA-Z0-9_]+)/g, "/{$1}");
}

// Our own checks: the ones the validator skips for 3.0.
function ownChecks(doc) {
  const errors = [];
  const ids = new Map();
  for (const [p, item] of Object.entries(doc.paths ?? {})) {
    const templates = templateNames(p);
    for (const method of METHODS) {
      const op = item[method];
      if (!op) continue;
      const where = `${method.toUpperCase()} ${p}`;
      if (op.operationId !== undefined) {
        if (ids.has(op.operationId))
          errors.push(`duplicate operationId ${op.operationId} (${ids.get(op.operationId)} and ${where})`);
        else ids.set(op.operationId, where);
      }
      const inPath = [...(item.parameters ?? []), ...(op.parameters ?? [])]
        .filter((q) => q.in === "path")
        .map((q) => q.name);
      if (!isDeepStrictEqual(inPath, templates))
        errors.push(`${where}: path parameters [${inPath}] do not match the template [${templates}]`);
    }
  }
  const walk = (v, pointer) => {
    if (Array.isArray(v)) return v.forEach((e, i) => walk(e, `${pointer}/${i}`));
    if (v === null || typeof v !== "object") return;
    if (typeof v.type === "string" && Array.isArray(v.enum)) {
      const want = { string: "string", integer: "number", number: "number", boolean: "boolean" }[v.type];
      for (const e of v.enum)
        if (want && typeof e !== want) errors.push(`${pointer}/enum: ${JSON.stringify(e)} is not a ${v.type}`);
    }
    for (const [k, e] of Object.entries(v)) walk(e, `${pointer}/${k.replace(/~/g, "~0").replace(/\//g, "~1")}`);
  };
  walk(doc, "");
  return errors;
}

function goldenChecks(doc, file) {
  const errors = [];
  let documented = 0;
  for (const line of readFileSync(file, "utf8").split("\n")) {
    const cols = line.trim().split(" ");
    if (cols.length < 6) continue;
    documented++;
    const [method, routerPath, , , , id] = cols;
    const p = routerToDocumentPath(routerPath);
    const op = doc.paths?.[p]?.[method.toLowerCase()];
    if (!op) errors.push(`route table: ${method} ${p} has no operation in the document`);
    else if (op.operationId !== id) errors.push(`route table: ${method} ${p} is ${op.operationId}, expected ${id}`);
  }
  if (documented === 0) errors.push(`route table: ${file} names no documented row`);
  return errors;
}

let failed = false;
const docs = [];
for (const file of files) {
  const errors = [];
  let doc;
  try {
    doc = JSON.parse(readFileSync(file, "utf8"));
  } catch (e) {
    errors.push(`not JSON: ${e.message}`);
  }
  if (doc !== undefined) {
    docs.push([file, doc]);
    try {
      await SwaggerParser.validate(structuredClone(doc));
    } catch (e) {
      errors.push(`validator: ${e.message}`);
    }
    errors.push(...ownChecks(doc));
    if (golden) errors.push(...goldenChecks(doc, golden));
  }
  for (const e of errors) console.error(`${file}: ${e}`);
  failed ||= errors.length > 0;
}
if (equal)
  for (const [file, doc] of docs.slice(1))
    if (!isDeepStrictEqual(doc, docs[0][1])) {
      console.error(`${file}: not the same document as ${docs[0][0]}`);
      failed = true;
    }
process.exit(failed ? 1 : 0);
