// Records the reference o200k_base counts of corpus.json in counts.json: for each case the
// number of tokens js-tiktoken's encode(text, "all") gives, and the byte lengths of the pieces
// it encodes one by one (special-token texts, and the pattern's matches between them).
// Bytes that are not UTF-8 are decoded by TextDecoder, one U+FFFD per maximal ill-formed
// subsequence.
//
//   npm ci && node counts.mjs            rewrite counts.json
//   node counts.mjs --check              exit 1 when counts.json differs from what it would write
import { readFileSync, writeFileSync } from "node:fs";
import { getEncoding } from "js-tiktoken";
import o200k from "js-tiktoken/ranks/o200k_base";

const here = new URL(".", import.meta.url);
const corpus = JSON.parse(readFileSync(new URL("corpus.json", here), "utf8"));
const encoding = getEncoding("o200k_base");
const pattern = new RegExp(o200k.pat_str, "gu");
const specials = Object.keys(o200k.special_tokens);
const utf8 = new TextEncoder();

function pieces(text) {
  const lengths = [];
  let rest = text;
  while (rest.length > 0) {
    let at = rest.length, special = "";
    for (const s of specials) {
      const i = rest.indexOf(s);
      if (i >= 0 && i < at) { at = i; special = s; }
    }
    for (const m of rest.slice(0, at).matchAll(pattern)) lengths.push(utf8.encode(m[0]).length);
    if (special) lengths.push(utf8.encode(special).length);
    rest = rest.slice(at + special.length);
  }
  return lengths;
}

const cases = corpus.cases.map((c) => {
  const text = c.text ?? new TextDecoder().decode(Buffer.from(c.base64, "base64"));
  return { name: c.name, count: encoding.encode(text, "all").length, pieces: pieces(text) };
});
const output = JSON.stringify({ reference: "js-tiktoken 1.0.21 encode(text, \"all\")", encoding: "o200k_base", cases }) + "\n";
if (process.argv.includes("--check")) {
  const committed = JSON.parse(readFileSync(new URL("counts.json", here), "utf8")).cases;
  const differ = cases.filter((c, i) => JSON.stringify(c) !== JSON.stringify(committed[i]));
  if (differ.length > 0 || committed.length !== cases.length) {
    console.error(`counts.json is out of date for: ${differ.map((c) => c.name).join(", ") || "the number of cases"}`);
    process.exit(1);
  }
  console.log(`counts.json holds the reference counts of all ${cases.length} cases`);
} else {
  writeFileSync(new URL("counts.json", here), output);
  console.log(`counted ${cases.length} cases`);
}
