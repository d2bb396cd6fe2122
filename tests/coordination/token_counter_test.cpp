/*
 * Checks token counting from the rank table up to the counters a caller gets by name. Text is cut
 * into pieces, the bytes of a piece are merged by rank into tokens, and a text's count must equal
 * the sum over its pieces. Expected values come from a JSON corpus paired by index with a
 * reference tokenizer's counts, and from small tables written here. The later tests cover the
 * estimate made from byte length, the lookup of names, and the cache around a counter, which is
 * driven with a fake that counts its calls.
 */
#include "coordination/token_counter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "coordination/o200k_encoder.hpp"
#include "coordination/o200k_table.hpp"
#include "platform/base64.hpp"
#include "platform/digest.hpp"
#include "platform/utf8.hpp"

namespace tavrin::coordination {
namespace {

// The pieces are copied into strings that own their bytes, so a caller may pass a temporary string
// and still loop over the result after it is gone.
std::vector<std::string> pieces_of(std::string_view text) {
    std::vector<std::string> out;
    O200kPieces scanner(text);
    std::string_view piece;
    while (scanner.next(piece)) out.emplace_back(piece);
    return out;
}

// Builds a new counter for each call, so threads calling this share no counter object, only what
// lies behind it.
std::uint64_t count(std::string_view text) { return O200kCounter().count_text(text).value(); }

// A file that cannot be opened leaves the buffer empty, and parsing empty text throws, so a
// missing file fails the test instead of passing as no cases.
nlohmann::json read_json(const std::string& name) {
    std::ifstream in(std::string(TAVRIN_TEST_SOURCE_DIR) + "/tests/coordination/oracle/" + name);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return nlohmann::json::parse(buffer.str());
}

TEST(O200kTable, EmbeddedTableIsThePublishedOne) {
    EXPECT_EQ(platform::sha256_hex(o200k_table_text()),
              "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d");
    EXPECT_EQ(o200k::table_size(), 199998u);
    EXPECT_EQ(o200k::rank_of("!"), 0);
    EXPECT_EQ(o200k::rank_of(" the"), 290);
    EXPECT_EQ(o200k::rank_of("<|endoftext|>"), -1);  // special tokens live outside the table
    // With a rank for each single byte, merging has a starting point for any input, even bytes
    // that are not UTF-8. The loop variable is an int because an unsigned char would wrap at 255
    // and never end the loop.
    for (int b = 0; b < 256; ++b) EXPECT_GE(o200k::rank_of(std::string(1, static_cast<char>(b))), 0) << b;
}

// Every case of the committed corpus against the counts and pieces the reference tokenizer gave.
TEST(O200kCounter, MatchesTheReferenceOnTheCorpus) {
    const nlohmann::json corpus = read_json("corpus.json");
    const nlohmann::json counts = read_json("counts.json");
    ASSERT_EQ(corpus["cases"].size(), counts["cases"].size());
    // Keeps a corpus that has shrunk to little or nothing from passing.
    ASSERT_GT(corpus["cases"].size(), 100u);
    O200kCounter counter;
    for (std::size_t i = 0; i < corpus["cases"].size(); ++i) {
        const auto& c = corpus["cases"][i];
        const auto& want = counts["cases"][i];
        const std::string name = c["name"];
        // Cases are matched by position, so a case added to or moved in only one of the files
        // stops here instead of being compared with another case's numbers.
        ASSERT_EQ(name, want["name"].get<std::string>());
        std::string bytes;
        // Bytes that are not valid UTF-8 cannot stand in a JSON string, so those cases come as
        // base64 and skip the count_text check. Text cases must give the same count through both
        // methods.
        if (c.contains("base64")) {
            bytes = platform::base64_decode(c["base64"].get<std::string>()).value();
            EXPECT_FALSE(platform::is_valid_utf8(bytes)) << name;
        } else {
            bytes = c["text"].get<std::string>();
            EXPECT_EQ(counter.count_text(bytes).value(), want["count"].get<std::uint64_t>()) << name;
        }
        EXPECT_EQ(counter.count_bytes(bytes).value(), want["count"].get<std::uint64_t>()) << name;

        // The pieces, and the count as their sum, which is what a piece-by-piece caller relies on.
        const std::string text = platform::from_utf8_lossy(bytes);
        // Lengths are in bytes, not characters, and for base64 cases they are measured after the
        // invalid bytes have been replaced.
        std::vector<std::size_t> lengths;
        std::uint64_t sum = 0;
        for (const std::string& piece : pieces_of(text)) {
            lengths.push_back(piece.size());
            sum += O200kCounter::count_piece(piece);
        }
        EXPECT_EQ(lengths, want["pieces"].get<std::vector<std::size_t>>()) << name;
        EXPECT_EQ(sum, want["count"].get<std::uint64_t>()) << name;
    }
}

// The committed counts are what the pinned reference tokenizer gives today (after `npm ci`).
TEST(O200kCounter, CommittedCountsAreTheReferenceTokenizersOwn) {
    const std::string dir = std::string(TAVRIN_TEST_SOURCE_DIR) + "/tests/coordination/oracle";
    if (!std::filesystem::exists(dir + "/node_modules/js-tiktoken"))
        GTEST_SKIP() << "npm ci has not been run in tests/coordination/oracle";
    // Sending stderr into the pipe puts the script's complaints into the failure message below.
    FILE* pipe = popen(("cd '" + dir + "' && node counts.mjs --check 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    // Reads to the end before pclose, so the script cannot block on a full pipe or be cut off
    // while writing. The byte count is passed to append because a read is not null-terminated.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << out;
}

// Where our pattern reads the Unicode White_Space set and case folding, and the reference's
// JavaScript pattern does not: U+0085 is white space, U+FEFF is not, and an apostrophe with a
// long s ends a word as "'s" does.
TEST(O200kPieces, WhiteSpaceAndCaseFoldingAsPublished) {
    // A run of white space before a word gives up its last character to that word, so two U+0085
    // before y split as one alone and one with y. Two U+FEFF are no white space, so they stay
    // together and y stands apart.
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"x\u0085\u0085y", {"x", "\u0085", "\u0085y"}},
        {"x.\u0085", {"x", ".", "\u0085"}},
        {"a\u0085\nb", {"a", "\u0085\n", "b"}},
        {"x\ufeff\ufeffy", {"x", "\ufeff\ufeff", "y"}},
        {"\ufeff hi", {"\ufeff", " hi"}},
        {"it'\u017f", {"it'\u017f"}},
        {"IT'\u017f NOT'S", {"IT'\u017f", " NOT'S"}},
        {"it'\u017fs", {"it'\u017f", "s"}},
    };
    for (const Case& c : cases) EXPECT_EQ(pieces_of(c.text), c.pieces) << c.text;
}

TEST(O200kPieces, SplitsAtSpecialTokensAndBacktracksLikeThePattern) {
    // In "a \n\n b" the white space is taken through its last line feed, which leaves the final
    // space to b. Digits go in threes, and symbols take the line feeds after them. The literal
    // with \xff is split in two because d, e and f would otherwise be read as more hex digits of
    // the escape.
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {}},
        {"a<|endoftext|>b", {"a", "<|endoftext|>", "b"}},
        {"<|endofprompt|><|endoftext|>", {"<|endofprompt|>", "<|endoftext|>"}},
        {"  <|endoftext|>", {"  ", "<|endoftext|>"}},  // white space before a special token ends there
        {"<|endoftext", {"<|", "endoftext"}},
        {"  x", {" ", " x"}},
        {"a \n\n b", {"a", " \n\n", " b"}},
        {"ABc DEF'll", {"ABc", " DEF'll"}},
        {"\u0301x", {"\u0301x"}},      // a mark is the word's prefix
        {"\u03019", {"\u0301", "9"}},  // then alone, when no word follows
        {"12345", {"123", "45"}},
        {"foo//\n\nbar", {"foo", "//\n\n", "bar"}},
        {"abc\xff"
         "def",
         {"abc",
          "\xff"
          "def"}},  // a stray byte scans as one symbol
    };
    for (const Case& c : cases) EXPECT_EQ(pieces_of(c.text), c.pieces) << c.text;
}

// The heap merging of long pieces gives the same counts as the array merging of short ones.
TEST(O200kMerge, LongPieceMergingAgreesWithShortPieceMerging) {
    const nlohmann::json corpus = read_json("corpus.json");
    std::size_t compared = 0;
    for (const auto& c : corpus["cases"]) {
        if (!c.contains("text")) continue;
        for (const std::string& piece : pieces_of(c["text"].get<std::string>())) {
            // Leaves out pieces with no pair to merge, those that come out as one token, and those
            // over 48 bytes. The check on compared after the loop shows that enough were left to
            // mean something.
            if (piece.size() < 2 || piece.size() > 48 || O200kCounter::count_piece(piece) == 1) continue;
            EXPECT_EQ(o200k::merge_count_long(piece), o200k::merge_count(piece)) << piece;
            ++compared;
        }
    }
    EXPECT_GT(compared, 100u);
    // Repetitive bytes, where equal ranks compete and the leftmost pair must win.
    std::uint32_t state = 7;
    const std::string alphabet[] = {"a", "b", "e", "r", " ", "=", "0", "\u00e9", "\u4e2d"};
    for (int round = 0; round < 3000; ++round) {
        std::string piece;
        // Targets run from 2 to 41 bytes. A piece can end up to two bytes longer, since the last
        // symbol added may be three bytes long.
        const std::size_t want = 2 + round % 40;
        while (piece.size() < want) {
            state = state * 1103515245u + 12345u;
            // Odd rounds draw from a, b and e only, which makes repeats and equal ranks frequent;
            // even rounds use all nine symbols. The seed is fixed, so a failing piece comes back
            // on the next run. The high bits are used because the low bits of such a generator
            // repeat quickly.
            piece += alphabet[(state >> 16) % (round % 2 ? 3 : 9)];
        }
        EXPECT_EQ(o200k::merge_count_long(piece), o200k::merge_count(piece)) << piece;
    }
}

TEST(O200kCounter, EdgeCases) {
    O200kCounter counter;
    EXPECT_EQ(counter.id(), "o200k_base");
    EXPECT_TRUE(counter.exact());
    EXPECT_EQ(count(""), 0u);
    EXPECT_EQ(count("<|endoftext|>"), 1u);
    EXPECT_EQ(count("<|endofprompt|>"), 1u);
    // Holds sequences cut short: one byte of two, two of three and three of four.
    const std::string bad = "caf\xc3 \xe2\x82 \xf0\x9f\x98";
    EXPECT_EQ(counter.count_bytes(bad).value(), count(platform::from_utf8_lossy(bad)));
    EXPECT_EQ(counter.count_bytes("hello world").value(), count("hello world"));
    // One run of letters a mebibyte long is one piece; it still merges in reasonable time.
    std::string letters(1 << 20, 'a');
    // The i / 5 term lengthens the cycle from 26 letters to 65: 65 * 7 + 13 = 468, which is 18 *
    // 26.
    for (std::size_t i = 0; i < letters.size(); ++i) letters[i] = static_cast<char>('a' + (i * 7 + i / 5) % 26);
    EXPECT_GT(count(letters), 100000u);
}

TEST(O200kCounter, ConcurrentFirstUsersShareOneEncoder) {
    // Nothing in this process has counted yet: the threads race to build the encoder.
    const std::string text = "Concurrent counting of the same text: 42 tokens? \u4e2d\u6587 \U0001f600";
    std::vector<std::uint64_t> counts(8);
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it. Each thread writes only its own element
    // and the vector is never resized, so no lock is needed, and the joins come before the reads.
    for (std::size_t t = 0; t < counts.size(); ++t) threads.emplace_back([&, t] { counts[t] = count(text); });
    for (auto& t : threads) t.join();
    for (std::uint64_t n : counts) EXPECT_EQ(n, count(text));
    EXPECT_GT(counts[0], 10u);
}

TEST(DensityCounter, CountsBytesDividedByFourRoundedUp) {
    DensityCounter counter;
    EXPECT_EQ(counter.id(), "density-4.0");
    EXPECT_FALSE(counter.exact());
    for (auto [n, want] :
         std::vector<std::pair<std::size_t, std::uint64_t>>{{0, 0}, {1, 1}, {3, 1}, {4, 1}, {5, 2}, {8, 2}, {9, 3}})
        EXPECT_EQ(counter.count_bytes(std::string(n, 'x')).value(), want) << n;
    EXPECT_EQ(counter.count_text("\u00e9").value(), 1u);
    // Six bytes give (6 + 3) / 4 = 2, where counting three characters would give 1.
    EXPECT_EQ(counter.count_text("\u00e9\u00e9\u00e9").value(), 2u);
    // Invalid bytes count as they are: five give 2, where replacing each with the three-byte
    // U+FFFD would make 15 bytes and give 4.
    EXPECT_EQ(counter.count_bytes("\xff\xff\xff\xff\xff").value(), 2u);
    // Saturating arithmetic: exact up to the documented bound, capped beyond.
    EXPECT_EQ(DensityCounter::estimate(18446744073709548ull), (18446744073709548ull + 3) / 4);
    EXPECT_EQ(DensityCounter::estimate(~0ull), 4611686018427387ull);
    // 18446744073709552 is the first size that overflows 64 bits when multiplied by 1000. Its
    // exact quarter would be 4611686018427388, one above the cap.
    EXPECT_EQ(DensityCounter::estimate(~0ull / 1000 + 1), 4611686018427387ull);
}

TEST(ResolveTokenizer, NamesAndAliases) {
    struct Case {
        // No name at all selects the default, unlike an empty name, which is refused in the next
        // test.
        std::optional<std::string> name;
        const char* id;
        bool exact;
    } cases[] = {
        {std::nullopt, "o200k_base", true},
        {"o200k_base", "o200k_base", true},
        {"O200K_BASE", "o200k_base", true},
        {"  GPT-4O \t", "o200k_base", true},
        {"gpt-4o-mini", "o200k_base", true},
        {"gpt-4.1", "o200k_base", true},
        {"gpt-4.5", "o200k_base", true},
        {"o1", "o200k_base", true},
        {"O3", "o200k_base", true},
        {"o4", "o200k_base", true},
        {"density-4.0", "density-4.0", false},
        {"DENSITY-4.0", "density-4.0", false},
        {"ESTIMATED", "density-4.0", false},
        {"gpt-4o-density", "density-4.0", false},
        {"\u3000estimated\u00a0", "density-4.0", false},
    };
    for (const Case& c : cases) {
        auto counter = resolve_tokenizer(c.name);
        ASSERT_TRUE(counter) << c.name.value_or("(none)");
        EXPECT_EQ((*counter)->id(), c.id);
        EXPECT_EQ((*counter)->exact(), c.exact);
        // The cast gives null for any other type, so this shows that the counter comes wrapped in
        // a cache, with id and exact passed through from the one inside.
        EXPECT_NE(dynamic_cast<CachedCounter*>(counter->get()), nullptr);
    }
}

// Trimming keeps the caller's letter case in the error, although matching ignores it. U+200B is
// not white space, so it stays and keeps the name from matching gpt-4o.
TEST(ResolveTokenizer, UnsupportedNamesCarryTheTrimmedNameAsGiven) {
    struct Case {
        const char* name;
        const char* carried;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"cl100k_base", "cl100k_base"},
        {"gpt-4", "gpt-4"},
        {"density-4", "density-4"},
        {"  Cl100K_Base \n", "Cl100K_Base"},
        {"o200k_bas\u00c9", "o200k_bas\u00c9"},
        {"gpt-4o\u200b", "gpt-4o\u200b"},
    };
    for (const Case& c : cases) {
        auto counter = resolve_tokenizer(std::string_view(c.name));
        ASSERT_FALSE(counter) << c.name;
        EXPECT_EQ(counter.error(), TokenError::Unsupported(c.carried));
        EXPECT_EQ(counter.error().message(), std::string("unsupported tokenizer ") + c.carried +
                                                 "; use o200k_base / gpt-4o (exact) or density-4.0 (estimated)");
    }
    EXPECT_EQ(TokenError::Failed("out of table").message(), "tokenizer failed: out of table");
}

class FakeCounter : public TokenCounter {
public:
    explicit FakeCounter(std::atomic<int>& calls, bool fail = false) : calls_(calls), fail_(fail) {}
    std::string_view id() const override { return "fake"; }
    bool exact() const override { return true; }
    TokenResult<std::uint64_t> count_text(std::string_view text) const override { return count_bytes(text); }
    TokenResult<std::uint64_t> count_bytes(std::string_view bytes) const override {
        // Counted before the failure check, so failed attempts show in the total too.
        ++calls_;
        if (fail_) return unexpected(TokenError::Failed("no table"));
        return bytes.size() * 10;
    }

private:
    // A reference, so the test can still read the total after the cache has taken ownership of the
    // fake. The atomic must outlive the counter, which the tests ensure by declaring it first.
    std::atomic<int>& calls_;
    bool fail_;
};

TEST(CachedCounter, RemembersByContentAndEmptiesPast2048) {
    std::atomic<int> calls{0};
    CachedCounter cached(std::make_unique<FakeCounter>(calls));
    EXPECT_EQ(cached.id(), "fake");
    EXPECT_EQ(cached.cached_entries(), 0u);
    EXPECT_EQ(cached.count_bytes("abc").value(), 30u);
    EXPECT_EQ(cached.count_text("abc").value(), 30u);  // the same bytes, through the same cache
    EXPECT_EQ(calls.load(), 1);
    // Adds 2048 contents to "abc", 2049 in all. The prefix is 8 bytes long, so "content 10" is 10
    // bytes and counts 100.
    for (int i = 1; i < 2049; ++i)
        ASSERT_EQ(cached.count_bytes("content " + std::to_string(i)).value(), 10u * (8 + std::to_string(i).size()));
    EXPECT_EQ(cached.cached_entries(), 2049u);
    EXPECT_EQ(calls.load(), 2049);
    EXPECT_EQ(cached.count_bytes("one more").value(), 80u);
    // The size is checked before a new entry goes in: 2049 entries are past the limit, so all are
    // dropped and only the new one remains.
    EXPECT_EQ(cached.cached_entries(), 1u);
    EXPECT_EQ(cached.count_bytes("abc").value(), 30u);  // forgotten with the rest
    // 2049 calls so far, one for "one more" and one for "abc" counted again.
    EXPECT_EQ(calls.load(), 2051);
}

TEST(CachedCounter, ErrorsPassThroughAndAreNotRemembered) {
    std::atomic<int> calls{0};
    CachedCounter cached(std::make_unique<FakeCounter>(calls, true));
    for (int i = 0; i < 2; ++i) {
        auto r = cached.count_text("same");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "tokenizer failed: no table");
    }
    // A remembered failure would have left this at 1.
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(cached.cached_entries(), 0u);
}

TEST(CachedCounter, EachResolvedCounterStartsEmpty) {
    auto first = resolve_tokenizer(std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)->count_text("hello world").value(), 2u);
    // The reference cast throws if the counter is not a cache. The first counter stays alive with
    // its one entry while the second is made, so a cache shared between them would show up below.
    EXPECT_EQ(dynamic_cast<CachedCounter&>(**first).cached_entries(), 1u);
    auto second = resolve_tokenizer("gpt-4o");
    EXPECT_EQ(dynamic_cast<CachedCounter&>(**second).cached_entries(), 0u);
}

}  // namespace
}  // namespace tavrin::coordination
