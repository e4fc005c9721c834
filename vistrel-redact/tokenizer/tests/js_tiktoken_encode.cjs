// Reads a JSON array of texts on standard input and prints, as JSON, the ids the js-tiktoken
// package's own encoder gives for each with every special token allowed.
// usage: node js_tiktoken_encode.cjs <js-tiktoken dir>   (NODE_PATH must reach base64-js)
const fs = require("fs");
const path = require("path");
const dir = process.argv[2];
const { Tiktoken } = require(path.join(dir, "dist", "lite.cjs"));
const text = fs.readFileSync(path.join(dir, "dist", "ranks", "o200k_base.js"), "utf8");
const ranks = JSON.parse(text.slice("export default ".length).trim().replace(/;$/, ""));
const enc = new Tiktoken(ranks);
const texts = JSON.parse(fs.readFileSync(0, "utf8"));
process.stdout.write(JSON.stringify(texts.map((t) => enc.encode(t, "all"))));
