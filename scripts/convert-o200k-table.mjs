#!/usr/bin/env node
// Converts the o200k_base rank table shipped by js-tiktoken 1.0.21 (dist/ranks/o200k_base.js)
// into the published form, "<base64 token> <rank>" and a line feed per token in rank order, and
// writes it only when its SHA-256 is the digest published for o200k_base.
//
//   node scripts/convert-o200k-table.mjs [path/to/o200k_base.js] [output]
//
// The source defaults to the copy installed by `npm ci` in tests/coordination/oracle, the output
// to src/coordination/o200k_base.tiktoken.
import { createHash } from "node:crypto";
import { renameSync, writeFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const EXPECTED = "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d";
const repo = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const source = resolve(process.argv[2] ??
  `${repo}/tests/coordination/oracle/node_modules/js-tiktoken/dist/ranks/o200k_base.js`);
const output = resolve(process.argv[3] ?? `${repo}/src/coordination/o200k_base.tiktoken`);

function fail(message) {
  console.error(`convert-o200k-table: ${message}`);
  process.exit(1);
}

const table = (await import(pathToFileURL(source).href)).default;
if (typeof table?.bpe_ranks !== "string") fail(`${source} has no bpe_ranks text`);

// Each line of bpe_ranks is "! <first rank> <token> <token> ...", the tokens holding
// consecutive ranks from the first.
const tokens = [];
for (const line of table.bpe_ranks.split("\n")) {
  if (line === "") continue;
  const [mark, first, ...rest] = line.split(" ");
  if (mark !== "!" || !/^[0-9]+$/.test(first)) fail(`unexpected line start "${line.slice(0, 40)}"`);
  rest.forEach((token, i) => {
    const rank = Number(first) + i;
    if (tokens[rank] !== undefined) fail(`rank ${rank} given twice`);
    tokens[rank] = token;
  });
}
let text = "";
for (let rank = 0; rank < tokens.length; rank++) {
  if (tokens[rank] === undefined) fail(`rank ${rank} is missing`);
  text += `${tokens[rank]} ${rank}\n`;
}

const digest = createHash("sha256").update(text).digest("hex");
if (digest !== EXPECTED) fail(`the converted table's SHA-256 is ${digest}, not ${EXPECTED}; nothing written`);
const temporary = `${output}.tmp-${process.pid}`;
writeFileSync(temporary, text, { mode: 0o644 });
renameSync(temporary, output);
console.log(`wrote ${output}: ${tokens.length} tokens, SHA-256 ${digest}`);
