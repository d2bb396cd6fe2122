#!/usr/bin/env python3
"""Writes corpus.json, the texts the o200k_base counts are checked on (run once; the corpus is
committed and `node counts.mjs` records the reference counts for it).

Each case is {"name", "text"} or, for bytes that are not UTF-8, {"name", "base64"}. Only code
points of Unicode 14.0 appear, and none of U+0085, U+FEFF or a long s after an apostrophe,
where the reference's pattern reads white space and case folding differently (the scanner tests
pin those)."""
import base64
import json
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))

cases = []


def text(name, value):
    cases.append({"name": name, "text": value})


def raw(name, value):
    cases.append({"name": name, "base64": base64.b64encode(value).decode()})


text("empty", "")
text("prose", "The quick brown fox jumps over the lazy dog. It wasn't the dog's fault; they'd been "
     "told the fox would've left by noon, and we'll never know what I'm supposed to say.")
text("prose_paragraphs", "First paragraph, with a list:\n\n- one\n- two\n\nSecond paragraph.  Two spaces "
     "after the stop.\n\n\n\nFour line feeds above.\n")
text("contractions_lower", "it's don't they're we've I'm you'll he'd")
text("contractions_upper", "DON'T IT'S THEY'RE WE'VE I'M YOU'LL HE'D")
text("contractions_mixed", "Don'T it'S They'rE we'Ve i'M you'Ll he'D dON'T")
text("contractions_not", "'x 'r 've'll''s ''' rock'n'roll o'clock '")
text("contractions_after_caps", "HELLO's WORLD'll McDONALD'S iPHONE's")
text("apostrophe_other", "it\u2019s don\u2019t l\u2019homme")
text("case_runs", "HelloWorld helloWorld HELLOworld ABCdef aBcDeF XMLHttpRequest iPhone McDonald")
text("titlecase", "\u01c5ungla \u01c8jubljana \u01cbuna DZ\u01c6")
text("modifier_letters", "a\u02b0b \u02b0\u02b1 \u02c6x X\u02b0Y \u3005\u3005")
text("digits", "0 12 123 1234 12345 123456 1234567 3.14159 1,000,000 2024-01-31 0x1F 1e10")
text("digit_runs", "9" * 50 + " " + "0123456789" * 7)
text("other_numbers", "\u00bd \u00b2\u00b3 \u2460\u2461\u2462\u2463 \u216b\u2160 \u0663\u0664\u0665\u0666 \u0e51\u0e52")
text("numbers_letters", "abc123def 123abc A1B2C3 x86_64 utf8 H2O")
text("whitespace_runs", "a  b   c    d\t\te \t \tf   \n  g\n\n\n  h        ")
text("whitespace_unicode", "a\u00a0b\u00a0\u00a0c\u2003d\u3000e\u2028f\u2029g\u202fh\u205fi\u1680j\u2000\u200ak")
text("trailing_spaces", "end with spaces   ")
text("leading_spaces", "   start with spaces")
text("only_spaces", "     ")
text("only_newlines", "\n\n\n")
text("crlf", "line one\r\nline two\r\n\r\nline four\r\n")
text("cr_alone", "a\rb\r\rc \r d")
text("newline_spaces", "x  \n  \n\t\ny \n")
text("punctuation", "Hello, world!!! What?! (yes) [no] {maybe} <tag/> a--b a---b ... ,,, ;;; ::")
text("punctuation_newlines", "}\n}\n\n)\r\n//\n/* */\n###\n")
text("slashes", "a/b/c //comment /path/to/file.txt http://example.invalid/x?y=1&z=2 ///\n/")
text("symbols", "$100 \u20ac50 \u00a3 \u00a5 \u00a9 \u00ae \u2122 \u00b0C \u00b1 \u00d7 \u00f7 \u2260 \u2264 \u221e \u2211 \u222b")
text("code_cpp", """#include <string>

namespace demo {
// Counts the words of a line.
int count_words(const std::string& line) {
    int n = 0;
    bool in_word = false;
    for (char c : line) {
        if (c == ' ' || c == '\\t') { in_word = false; continue; }
        if (!in_word) ++n;
        in_word = true;
    }
    return n;  // done
}
}  // namespace demo
""")
text("code_python", """def fib(n: int) -> int:
    \"\"\"Return the n-th Fibonacci number.\"\"\"
    a, b = 0, 1
    for _ in range(n):
        a, b = b, a + b
    return a


if __name__ == "__main__":
    print({k: fib(k) for k in range(10)})
""")
text("code_json", '{"jsonrpc":"2.0","id":17,"method":"workspace/state","params":{"workspace_id":"ws_0123456789abcdef",'
     '"files":[{"path":"src/main.cpp","size":1024}],"ok":true,"n":null}}')
text("code_shell", "set -euo pipefail\nfor f in *.txt; do\n  wc -l \"$f\" | awk '{print $1}' >> out.log 2>&1\ndone\n")
text("markdown", "# Title\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```sh\nmake test\n```\n\n**bold** _it_ `code`\n")
text("base64_blob", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3ODkrLw==")
text("hex_blob", "sha256:446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d")
text("url", "https://docs.example.invalid/a/b_c-d/e.html#section-2?query=on&x=%20y")
text("cjk_chinese", "\u4eba\u5de5\u667a\u80fd\u6b63\u5728\u6539\u53d8\u4e16\u754c\u3002\u6211\u4eec\u4eca\u5929\u8ba8\u8bba\u4ee3\u7801\uff0c\u6d4b\u8bd5\u548c\u6587\u6863\u3002")
text("cjk_japanese", "\u65e5\u672c\u8a9e\u306e\u6587\u7ae0\u3067\u3059\u3002\u30ab\u30bf\u30ab\u30ca\u3068\u3072\u3089\u304c\u306a\u3001\u30fc\u9577\u97f3\u3002\uff33\uff34\uff32\uff29\uff2e\uff27")
text("cjk_korean", "\ud55c\uad6d\uc5b4 \ubb38\uc7a5\uc785\ub2c8\ub2e4. \ud14c\uc2a4\ud2b8 \ucf54\ub4dc\ub97c \uc2e4\ud589\ud569\ub2c8\ub2e4!")
text("cjk_mixed_ascii", "\u6587\u4ef6 src/main.cpp \u6709 3 \u4e2a\u9519\u8bef (error) \u2014 \u8bf7\u4fee\u590d\u3002")
text("emoji", "\U0001f600\U0001f601 \U0001f44d\U0001f3fd \U0001f468\u200d\U0001f469\u200d\U0001f467 \U0001f1eb\U0001f1f7 \u2764\ufe0f \U0001f680launch \u2705done")
text("emoji_runs", "\U0001f525" * 12 + " ok " + "\U0001f389\U0001f38a" * 5)
text("marks_combining", "e\u0301te\u0301 cafe\u0301 n\u0303 a\u0308\u0304 \u0301alone x\u20dd Z\u0351\u0352\u0353")
text("marks_devanagari", "\u0928\u092e\u0938\u094d\u0924\u0947 \u0926\u0941\u0928\u093f\u092f\u093e \u0939\u093f\u0928\u094d\u0926\u0940")
text("marks_hebrew_arabic", "\u05e9\u05b8\u05c1\u05dc\u05d5\u05b9\u05dd \u0627\u0644\u0633\u0651\u064e\u0644\u0627\u0645 \u0639\u0644\u064a\u0643\u0645")
text("thai", "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35\u0e04\u0e23\u0e31\u0e1a \u0e20\u0e32\u0e29\u0e32\u0e44\u0e17\u0e22")
text("greek_cyrillic", "\u0391\u03b8\u03ae\u03bd\u03b1 \u039a\u0391\u039b\u0397\u039c\u0395\u03a1\u0391 \u041f\u0440\u0438\u0432\u0435\u0442 \u041c\u0418\u0420 \u0451\u0436")
text("accented_latin", "na\u00efve r\u00e9sum\u00e9 \u00c9COLE \u00dcber stra\u00dfe \u0141\u00f3d\u017a \u00c6sir \u0153uvre")
text("special_alone", "<|endoftext|>")
text("special_prompt", "<|endofprompt|>")
text("special_inline", "before<|endoftext|>after <|endofprompt|> x<|endoftext|><|endoftext|>y")
text("special_in_words", "word<|endoftext|>'s  <|endoftext|>  \n<|endofprompt|>\n")
text("special_lookalikes", "<|endoftext <|endoftext|  endoftext|> <|unknown|> <|<|endoftext|>|> <| |>")
text("mixed_everything", "User: fix `parse()` in src/x.cpp \u2014 it's off by one (see #42).\n"
     "\u52a9\u624b: \u597d\u7684 \U0001f44d\n\tdone = True  # \u00e9t\u00e9\r\n")
text("long_word_a", "a" * 300)
text("long_word_mixed", "".join("abcdefghijklmnopqrstuvwxyz"[(i * 7 + i // 3) % 26] for i in range(2000)))
text("long_caps", "ABCDEFGHIJKLMNOPQRSTUVWXYZ" * 20)
text("long_cjk", "\u6f22\u5b57\u6587\u5b57\u5217\u306e\u9577\u3044\u884c" * 40)
text("long_punct", "=-" * 200 + "\n")
text("long_spaces", " " * 500 + "x" + "\t" * 100)
text("long_emoji", "\U0001f642\U0001f643" * 100)
text("long_hex", "".join("0123456789abcdef"[(i * 11 + 3) % 16] for i in range(1500)))

raw("invalid_lone_continuation", b"abc\x80def")
raw("invalid_truncated", b"caf\xc3 ok \xe2\x82 euro \xf0\x9f\x98 face")
raw("invalid_overlong", b"\xc0\xaf slash \xe0\x80\xaf \xed\xa0\x80 surrogate")
raw("invalid_high", b"\xf5\x80\x80\x80 \xff\xfe bytes")
raw("invalid_mixed", "\u4e2d\u6587".encode() + b"\x9f\xa0" + "\U0001f600".encode()[:2] + b"<|endoftext|>\xc3")

# Random mixtures over characters of every class the pre-tokenizer tells apart.
pool = (list("abcxyzABCXYZ") + list("0123456789") + list(" \t\n\r") + list(".,;:!?'\"()[]{}<>/\\|-_=+*&^%$#@~`") +
        ["'s", "'T", "'re", "'LL", "'d", "'Ve", "'m"] +
        ["\u00e9", "\u00c9", "\u00df", "\u01c5", "\u02b0", "\u0301", "\u0308", "\u20dd", "\u0903", "\u093e",
         "\u00bd", "\u00b2", "\u2460", "\u216b", "\u0663", "\u00a0", "\u2003", "\u3000", "\u2028", "\u202f",
         "\u4e2d", "\u6587", "\u3042", "\u30ab", "\ud55c", "\u05d0", "\u0627", "\u0e01", "\u0391", "\u03b1",
         "\u0416", "\u0436", "\u20ac", "\u00a9", "\u2014", "\u201c", "\u3002", "\uff0c",
         "\U0001f600", "\U0001f44d", "\U0001f3fd", "\u200d", "\ufe0f", "\U0001d400", "\U0001d41a", "\U00020000"])
rng = random.Random(2300)
for i in range(40):
    text("random_%02d" % i, "".join(rng.choice(pool) for _ in range(rng.randint(20, 160))))

with open(os.path.join(HERE, "corpus.json"), "w", encoding="utf-8") as f:
    json.dump({"cases": cases}, f, ensure_ascii=False, indent=1)
    f.write("\n")
print("wrote %d cases" % len(cases))
