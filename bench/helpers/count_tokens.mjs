// bench/run's tokenizer_o200k row: the same measurement with js-tiktoken, run from a scratch
// directory where `npm ci` installed the version pinned in tests/coordination/oracle.
//
//   node count_tokens.mjs FILE [REPEAT]
import { readFileSync } from "node:fs";
import { performance } from "node:perf_hooks";
import { getEncoding } from "js-tiktoken";

const text = readFileSync(process.argv[2], "utf8");
const repeat = Math.max(1, Number(process.argv[3] ?? 3));
let t0 = performance.now();
const encoding = getEncoding("o200k_base");
encoding.encode("x", "all");
const loadMs = performance.now() - t0;
let tokens = 0;
const runs = [];
for (let i = 0; i < repeat; i++) {
  t0 = performance.now();
  tokens = encoding.encode(text, "all").length;
  runs.push(performance.now() - t0);
}
runs.sort((a, b) => a - b);
console.log(JSON.stringify({ load_ms: loadMs, bytes: Buffer.byteLength(text), tokens, count_ms: runs[Math.floor(runs.length / 2)] }));
