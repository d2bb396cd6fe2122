/*
 * Counts the tokens of a text under the o200k byte-pair encoding. O200kPieces::next cuts the text
 * into special markers and the pieces that piece_end finds with a hand-written form of the
 * pre-tokenizer pattern; O200kCounter::count_piece then counts one piece. A piece that is itself a
 * token counts as one, and other pieces are merged by rank, with a small array scan when short and
 * a heap when long. The rank table and the character classes are built once, on first use or ahead
 * of time by load(), and only read afterwards.
 */
#include "coordination/o200k_encoder.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coordination/o200k_table.hpp"
#include "coordination/token_counter.hpp"

namespace tavrin::coordination {
namespace o200k {
namespace {

// The largest value of its type, so a pair that is no token loses every "lower rank" comparison
// without a test of its own.
constexpr std::uint32_t kNoRank = 0xFFFFFFFFu;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// ---------------------------------------------------------------------------------------------
// Character classes of the pre-tokenizer.

enum : std::uint8_t {
    kSpace = 1,    // White_Space
    kLineEnd = 2,  // CR, LF
    kLetter = 4,   // \p{L}
    kNumber = 8,   // \p{N}
    kUpper = 16,   // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]
    kLower = 32,   // [\p{Ll}\p{Lm}\p{Lo}\p{M}]
};

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Letters without case and marks get both kUpper and kLower, since the pattern admits them in
// either run of a word. Marks do not get kLetter, so they may also stand as the prefix of a word
// or inside a punctuation run.
std::uint8_t classify(char32_t c) {
    std::uint8_t f = 0;
    if (is_white_space(c)) f |= kSpace;
    if (c == '\r' || c == '\n') f |= kLineEnd;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
        case U_TITLECASE_LETTER:
            f |= kLetter | kUpper;
            break;
        case U_LOWERCASE_LETTER:
            f |= kLetter | kLower;
            break;
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
            f |= kLetter | kUpper | kLower;
            break;
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK:
            f |= kUpper | kLower;
            break;
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            f |= kNumber;
            break;
        default:
            break;
    }
    return f;
}

// The basic multilingual plane is looked up in a table built once; the rest asks ICU.
struct BmpClasses {
    std::array<std::uint8_t, 0x10000> flags;
    BmpClasses() {
        for (char32_t c = 0; c < 0x10000; ++c) flags[c] = classify(c);
    }
};

// A function-local static: the first caller builds the table, and callers arriving meanwhile on
// other threads wait for it.
const BmpClasses& bmp_classes() {
    static const BmpClasses classes;
    return classes;
}

struct Char {
    std::uint32_t len;
    std::uint8_t flags;
};

// The character at byte i (< end): its length and classes. A byte that does not start a
// well-formed character stands alone, classed as U+FFFD.
inline Char char_at(const unsigned char* s, std::size_t i, std::size_t end, const BmpClasses& bmp) {
    // Each result has a length of at least 1, so the loops built on this function move forward on
    // malformed input too.
    unsigned c = s[i];
    if (c < 0x80) return {1, bmp.flags[c]};
    auto cont = [&](std::size_t k, unsigned lo, unsigned hi) {
        return i + k < end && s[i + k] >= lo && s[i + k] <= hi;
    };
    // Starting at C2 leaves out C0 and C1, which could only begin overlong forms.
    if (c >= 0xC2 && c <= 0xDF && cont(1, 0x80, 0xBF)) return {2, bmp.flags[((c & 0x1F) << 6) | (s[i + 1] & 0x3F)]};
    if (c >= 0xE0 && c <= 0xEF) {
        // The second byte's range depends on the first: after E0 it starts at A0 to exclude
        // overlong forms, and after ED it stops at 9F to exclude surrogates.
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        if (cont(1, lo, hi) && cont(2, 0x80, 0xBF))
            return {3, bmp.flags[((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F)]};
    } else if (c >= 0xF0 && c <= 0xF4) {
        // Likewise F0 needs at least 90 to exclude overlong forms, and F4 at most 8F to stay
        // within U+10FFFF.
        unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        if (cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF)) {
            char32_t cp =
                ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
            return {4, classify(cp)};
        }
    }
    // U+FFFD is a symbol and has no class flag, so a stray byte behaves like punctuation in
    // piece_end.
    return {1, bmp.flags[0xFFFD]};
}

// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+ at q, as a backtracking matcher
// takes it: the greedy first run gives back characters until the second can start.
std::size_t match_lower_word(const unsigned char* s, std::size_t q, std::size_t end, const BmpClasses& bmp) {
    // Finds in one pass what backtracking would find. In "HTTPServer" the first run takes "HTTPS",
    // then 'e' starts the second run and the whole word matches. "HELLO" has nothing for the
    // second run and gives kNone.
    std::size_t k = q, after_last_lower = kNone;
    while (k < end) {
        Char c = char_at(s, k, end, bmp);
        if (!(c.flags & kUpper)) {
            if (!(c.flags & kLower)) break;
            std::size_t e = k + c.len;
            while (e < end) {
                Char d = char_at(s, e, end, bmp);
                if (!(d.flags & kLower)) break;
                e += d.len;
            }
            return e;
        }
        // A character of both classes is a place where the second run could start. For U+4E2D
        // followed by 'A' the match ends after the first character, at 3 bytes, because 'A' fits
        // only the first run.
        if (c.flags & kLower) after_last_lower = k + c.len;
        k += c.len;
    }
    // The second run starts at the last character of the first that it accepts; the characters
    // after that one accept only the first run, so it ends there.
    return after_last_lower;
}

// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]* at q.
std::size_t match_upper_word(const unsigned char* s, std::size_t q, std::size_t end, const BmpClasses& bmp) {
    std::size_t k = q;
    while (k < end) {
        Char c = char_at(s, k, end, bmp);
        if (!(c.flags & kUpper)) break;
        k += c.len;
    }
    // The first run needs at least one character; kNone tells piece_end to try its next
    // alternative.
    if (k == q) return kNone;
    while (k < end) {
        Char c = char_at(s, k, end, bmp);
        if (!(c.flags & kLower)) break;
        k += c.len;
    }
    return k;
}

// (?i:'s|'t|'re|'ve|'m|'ll|'d)? at e. Under simple case folding only U+017F (long s) folds to
// one of these ASCII letters besides their capitals.
std::size_t match_contraction(const unsigned char* s, std::size_t e, std::size_t end) {
    // Returns `e` unchanged when no contraction follows, so callers can return the result
    // directly. For "don't" the word ends at 3 and the result is 5. What comes after the
    // contraction is not looked at: "it'sx" splits into "it's" and "x".
    if (e + 1 >= end || s[e] != '\'') return e;
    unsigned a = s[e + 1];
    auto is = [](unsigned c, char lower) {
        return c == static_cast<unsigned>(lower) || c == static_cast<unsigned>(lower - 32);
    };
    if (is(a, 's') || is(a, 't') || is(a, 'm') || is(a, 'd')) return e + 2;
    // C5 BF is the UTF-8 form of U+017F, hence three bytes with the apostrophe.
    if (a == 0xC5 && e + 2 < end && s[e + 2] == 0xBF) return e + 3;
    if (e + 2 < end) {
        unsigned b = s[e + 2];
        if ((is(a, 'r') || is(a, 'v')) && is(b, 'e')) return e + 3;
        if (is(a, 'l') && is(b, 'l')) return e + 3;
    }
    return e;
}

// ---------------------------------------------------------------------------------------------
// The rank table.

inline std::uint64_t hash_bytes(const unsigned char* p, std::size_t n) {
    // The length goes into the starting value because the tail below is padded with zeros: without
    // it "a" and "a" followed by a zero byte would hash alike.
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
    while (n >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        h = (h ^ v) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    if (n) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        h = (h ^ v) * 0xC4CEB9FE1A85EC53ull;
    }
    // The table uses both ends of the result, the low bits as slot index and the upper 32 as tag,
    // so the high bits are folded down and the low ones spread up.
    h ^= h >> 32;
    h *= 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    return h;
}

class Table {
public:
    // Reads lines of the form "<base64 bytes> <decimal rank>", skipping malformed ones, then
    // builds the hash table and last the pair table, which is filled through the hash table. The
    // line "IQ== 0" gives the byte 0x21, '!', rank 0.
    explicit Table(std::string_view text) {
        std::array<std::uint8_t, 256> value;
        value.fill(0xFF);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);

        bytes_.reserve(text.size() / 2);
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t nl = text.find('\n', pos);
            if (nl == std::string_view::npos) nl = text.size();
            std::string_view line = text.substr(pos, nl - pos);
            pos = nl + 1;
            std::size_t sp = line.find(' ');
            if (sp == std::string_view::npos || sp % 4 != 0) continue;
            std::uint64_t rank = 0;
            std::string_view digits = line.substr(sp + 1);
            // At most nine digits keep the rank below 10^9, so it fits the 32-bit fields and stays
            // clear of kNoRank.
            if (digits.empty() || digits.size() > 9) continue;
            bool ok = true;
            for (char d : digits) {
                if (d < '0' || d > '9') ok = false;
                rank = rank * 10 + static_cast<unsigned>(d - '0');
            }
            if (!ok) continue;
            std::size_t start = bytes_.size();
            for (std::size_t i = 0; ok && i < sp; i += 4) {
                std::uint8_t q[4];
                int pad = 0;
                for (int k = 0; k < 4; ++k) {
                    char ch = line[i + k];
                    // Padding is accepted only in the last two places of the last group. Once one
                    // '=' was seen, any other character after it rejects the line, so "QQ=A" is
                    // refused.
                    if (ch == '=' && i + 4 == sp && k >= 2) {
                        q[k] = 0;
                        ++pad;
                    } else if (pad || (q[k] = value[static_cast<unsigned char>(ch)]) == 0xFF) {
                        ok = false;
                    }
                }
                if (!ok) break;
                // Four 6-bit values make 24 bits, of which each '=' removes one byte. "aGk=" has
                // the values 26, 6, 36 and 0, which make 0x686900; with one pad the bytes 68 69,
                // "hi", are kept.
                std::uint32_t v = (q[0] << 18) | (q[1] << 12) | (q[2] << 6) | q[3];
                bytes_.push_back(static_cast<char>(v >> 16));
                if (pad < 2) bytes_.push_back(static_cast<char>((v >> 8) & 0xFF));
                if (pad < 1) bytes_.push_back(static_cast<char>(v & 0xFF));
            }
            // A line can fail after some of its groups were stored, so its bytes are cut off
            // again.
            if (!ok || bytes_.size() == start) {
                bytes_.resize(start);
                continue;
            }
            // Both vectors are indexed by rank. Ranks that no line supplied keep length 0, which
            // the loop that fills the slots takes as "no token".
            if (rank >= offset_.size()) {
                offset_.resize(rank + 1, 0);
                length_.resize(rank + 1, 0);
            }
            offset_[rank] = static_cast<std::uint32_t>(start);
            length_[rank] = static_cast<std::uint32_t>(bytes_.size() - start);
            ++count_;
        }

        std::size_t capacity = 1;
        while (capacity < count_ * 5 / 2 + 16) capacity <<= 1;
        // The capacity is a power of two, so the mask replaces a division, and at least 2.5 times
        // the token count. For 1000 tokens the bound is 2516 and the capacity 4096. There are
        // therefore empty slots left, and these are what ends a failed lookup.
        mask_ = capacity - 1;
        slots_.assign(capacity, 0);
        for (std::size_t r = 0; r < length_.size(); ++r) {
            if (length_[r] == 0) continue;
            max_length_ = std::max<std::size_t>(max_length_, length_[r]);
            auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + offset_[r]);
            std::uint64_t h = hash_bytes(p, length_[r]);
            std::size_t i = h & mask_;
            while (slots_[i] != 0 && rank_at(i, p, length_[r]) == kNoRank) i = (i + 1) & mask_;
            // The rank is stored plus one because 0 means empty. If two ranks have the same bytes,
            // the probe stops at the entry already there and the lower rank stays, as ranks are
            // inserted in ascending order.
            if (slots_[i] == 0) slots_[i] = (h & 0xFFFFFFFF00000000ull) | (r + 1);
        }
        // Pairs of bytes are by far the most frequent question while merging: a direct table.
        pair_rank_.resize(1 << 16);
        // Needs the finished slots and max_length_. The index is the first byte times 256 plus the
        // second, the same form rank() uses: "ab" is at 0x6162.
        for (std::size_t pair = 0; pair < pair_rank_.size(); ++pair) {
            const unsigned char two[2] = {static_cast<unsigned char>(pair >> 8), static_cast<unsigned char>(pair)};
            pair_rank_[pair] = hashed_rank(two, 2);
        }
    }

    std::uint32_t rank(const unsigned char* p, std::size_t n) const {
        if (n == 2) return pair_rank_[(p[0] << 8) | p[1]];
        return hashed_rank(p, n);
    }

    std::size_t size() const { return count_; }

private:
    std::uint32_t hashed_rank(const unsigned char* p, std::size_t n) const {
        // Nothing longer than the longest token can match, which spares hashing long joined parts.
        if (n > max_length_ || n == 0) return kNoRank;
        std::uint64_t h = hash_bytes(p, n);
        std::uint64_t tag = h & 0xFFFFFFFF00000000ull;
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            std::uint64_t slot = slots_[i];
            if (slot == 0) return kNoRank;
            // Comparing tags first avoids reading token bytes for most slots met on the way. Equal
            // tags prove nothing, so rank_at still compares length and bytes.
            if ((slot & 0xFFFFFFFF00000000ull) == tag) {
                std::uint32_t r = rank_at(i, p, n);
                if (r != kNoRank) return r;
            }
        }
    }

    std::uint32_t rank_at(std::size_t slot, const unsigned char* p, std::size_t n) const {
        // The slot must be occupied: an empty one would give the index 0xFFFFFFFF. Both callers
        // check for 0 first.
        std::uint32_t r = static_cast<std::uint32_t>(slots_[slot] & 0xFFFFFFFFu) - 1;
        return length_[r] == n && std::memcmp(bytes_.data() + offset_[r], p, n) == 0 ? r : kNoRank;
    }

    std::string bytes_;
    std::vector<std::uint32_t> offset_, length_;
    std::vector<std::uint64_t> slots_;      // hash's upper half << 32 | rank + 1; 0 is empty
    std::vector<std::uint32_t> pair_rank_;  // rank of each two-byte string, by its bytes
    std::size_t mask_ = 0, count_ = 0, max_length_ = 0;
};

const Table& table() {
    static const Table t(o200k_table_text());
    return t;
}

// ---------------------------------------------------------------------------------------------
// Merging. Repeatedly join the adjacent pair whose bytes have the lowest rank, the leftmost on a
// tie, until no adjacent pair is a token; the count is the number of parts left.

// Short pieces: a scan over a small array is cheaper than a heap.
constexpr std::size_t kShortPiece = 48;

// Needs 2 to kShortPiece bytes. start[i] is where part i begins, with start[parts] == n closing
// the last one, and pair[i] is the rank of parts i and i + 1 joined.
std::uint64_t merge_short(const Table& t, const unsigned char* p, std::size_t n) {
    std::uint32_t start[kShortPiece + 1];
    std::uint32_t pair[kShortPiece];
    std::size_t parts = n;
    for (std::size_t i = 0; i <= n; ++i) start[i] = static_cast<std::uint32_t>(i);
    for (std::size_t i = 0; i + 1 < n; ++i) pair[i] = t.rank(p + i, 2);
    while (parts > 1) {
        std::size_t best = kNone;
        std::uint32_t best_rank = kNoRank;
        for (std::size_t i = 0; i + 1 < parts; ++i) {
            // The strict comparison keeps the leftmost pair on a tie and never picks one without a
            // rank, so `best` stays kNone when nothing can be joined.
            if (pair[i] < best_rank) {
                best_rank = pair[i];
                best = i;
            }
        }
        if (best == kNone) break;
        // Parts best and best + 1 become one.
        std::memmove(start + best + 1, start + best + 2, (parts - best - 1) * sizeof start[0]);
        std::memmove(pair + best + 1, pair + best + 2, (parts - best - 2) * sizeof pair[0]);
        --parts;
        // Only the pairs on either side of the joined part have new bytes, so just these two ranks
        // are looked up again. With three parts and best == 0, start goes from {0,1,2,3} to
        // {0,2,3} and pair[0] becomes the rank of all three bytes.
        if (best + 1 < parts) pair[best] = t.rank(p + start[best], start[best + 2] - start[best]);
        if (best > 0) pair[best - 1] = t.rank(p + start[best - 1], start[best + 1] - start[best - 1]);
    }
    return parts;
}

// Long pieces: candidate pairs in a heap ordered by (rank, position); a candidate whose
// parts have changed since it was pushed is recognised by its length and skipped. O(n log n).
// A candidate is one integer: rank in the top 18 bits, position in the next 34, length in the
// low 12 (table ranks stay below 2^18, tokens below 4096 bytes).
// A min-heap of integers with four children per node: shallower than a binary heap, and the
// children of a node share a cache line.
class QuadHeap {
public:
    // Sifts from the last item back to the first, so the subtrees below an item are in order
    // before the item itself moves. The children of item i are 4i + 1 to 4i + 4.
    explicit QuadHeap(std::vector<std::uint64_t> items) : v_(std::move(items)) {
        for (std::size_t i = v_.size(); i-- > 0;) sift_down(i);
    }
    bool empty() const { return v_.empty(); }
    void push(std::uint64_t x) {
        std::size_t i = v_.size();
        v_.push_back(x);
        // Moves larger parents down into the gap and writes `x` once at the end, rather than
        // swapping at each level.
        while (i > 0) {
            std::size_t parent = (i - 1) / 4;
            if (v_[parent] <= x) break;
            v_[i] = v_[parent];
            i = parent;
        }
        v_[i] = x;
    }
    // The heap must not be empty.
    std::uint64_t pop() {
        std::uint64_t top = v_[0];
        v_[0] = v_.back();
        v_.pop_back();
        if (!v_.empty()) sift_down(0);
        return top;
    }

private:
    // The smallest of up to four children moves up while it is below `x`; the last node may have
    // fewer, which `last` allows for.
    void sift_down(std::size_t i) {
        const std::size_t n = v_.size();
        const std::uint64_t x = v_[i];
        for (;;) {
            std::size_t first = 4 * i + 1;
            if (first >= n) break;
            std::size_t best = first;
            std::size_t last = std::min(first + 4, n);
            for (std::size_t c = first + 1; c < last; ++c)
                if (v_[c] < v_[best]) best = c;
            if (v_[best] >= x) break;
            v_[i] = v_[best];
            i = best;
        }
        v_[i] = x;
    }

    std::vector<std::uint64_t> v_;
};

// `Index` must be able to hold n, and n must differ from kGone. Joining changes links only, so the
// bytes of a part are always the range from its start to its next.
template <class Index>
std::uint64_t merge_long_with(const Table& t, const unsigned char* p, std::size_t n) {
    // With the rank in the highest bits and the position next, plain integer order is "lowest
    // rank, then leftmost". Rank 5 at position 3 with length 2 is (5 << 46) | (3 << 12) | 2.
    constexpr int kPosShift = 12, kRankShift = 46;
    constexpr std::uint64_t kLenMask = (1u << kPosShift) - 1, kPosMask = (std::uint64_t{1} << 34) - 1;
    constexpr Index kGone = static_cast<Index>(-1);
    // Part i starts at byte i while it lives; link[i] holds where the previous part and the
    // following part start (prev is kGone once the part was joined to the one before it).
    struct Link {
        Index prev, next;
    };
    std::unique_ptr<Link[]> link(new Link[n]);
    // Part 0 gets prev == kGone from the wrap-around of -1, which is why the checks for joined
    // parts exclude i == 0. The last part gets next == n.
    for (std::size_t i = 0; i < n; ++i) link[i] = {static_cast<Index>(i - 1), static_cast<Index>(i + 1)};
    std::vector<std::uint64_t> initial;
    initial.reserve(n);
    std::uint64_t key = 0;
    // Sets `key` for part i joined with its successor; false when i is the last part or the joined
    // bytes are no token. Pairs that cannot be joined never enter the heap, so it runs empty
    // exactly when merging is finished.
    auto candidate = [&](std::uint64_t i) {
        std::uint64_t j = link[i].next;
        if (j >= n) return false;
        std::uint64_t len = link[j].next - i;
        std::uint32_t r = t.rank(p + i, len);
        if (r == kNoRank) return false;
        key = (static_cast<std::uint64_t>(r) << kRankShift) | (i << kPosShift) | len;
        return true;
    };
    for (std::uint64_t i = 0; i + 1 < n; ++i)
        if (candidate(i)) initial.push_back(key);
    QuadHeap heap(std::move(initial));
    auto push = [&](std::uint64_t i) {
        if (candidate(i)) heap.push(key);
    };
    std::uint64_t parts = n;
    while (!heap.empty()) {
        const std::uint64_t c = heap.pop();
        const std::uint64_t i = (c >> kPosShift) & kPosMask;
        // Skips a candidate whose part was absorbed, has no successor any more, or now makes a
        // pair of another length. The length is enough: the same start and length mean the same
        // bytes and rank, even if the boundary between the two parts has moved.
        if ((i > 0 && link[i].prev == kGone) || link[i].next >= n || link[link[i].next].next - i != (c & kLenMask))
            continue;
        const Index j = link[i].next, k = link[j].next;
        // For i = 0, j = 1, k = 2 and n = 3, part 1 is marked gone, part 0 now reaches to 2, part
        // 2 points back to 0, and the push of 0 asks for all three bytes.
        link[j].prev = kGone;
        link[i].next = k;
        if (k < n) link[k].prev = static_cast<Index>(i);
        --parts;
        // These two pushes come after the links are updated, because candidate() reads the new
        // lengths from them. Older candidates for the same parts stay in the heap and are dropped
        // when popped.
        if (i > 0) push(link[i].prev);
        push(i);
    }
    return parts;
}

// The 32-bit form halves the size of the links. The limit keeps positions and n itself below
// 0xFFFFFFFF, which is kGone there.
std::uint64_t merge_long(const Table& t, const unsigned char* p, std::size_t n) {
    return n < 0xFFFFFFFFu ? merge_long_with<std::uint32_t>(t, p, n) : merge_long_with<std::uint64_t>(t, p, n);
}

}  // namespace

// `pos` must be below text.size(), and the result is greater than `pos`. The order of the tests is
// the order of the pattern's alternatives and decides the result, as the first that matches wins.
std::size_t piece_end(std::string_view text, std::size_t pos) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t end = text.size();
    const BmpClasses& bmp = bmp_classes();
    const Char c0 = char_at(s, pos, end, bmp);
    const std::size_t after0 = pos + c0.len;
    // [^\r\n\p{L}\p{N}]? before a word: taken first, given back when the word cannot follow it.
    const bool prefix = !(c0.flags & (kLineEnd | kLetter | kNumber));
    std::size_t e;
    // The prefix may be a space or punctuation, so " hello" and "(foo" are one piece each.
    if (prefix && after0 < end && (e = match_lower_word(s, after0, end, bmp)) != kNone)
        return match_contraction(s, e, end);
    // Letters get here because they cannot be a prefix, and marks when no word follows them as a
    // prefix.
    if ((c0.flags & (kUpper | kLower)) && (e = match_lower_word(s, pos, end, bmp)) != kNone)
        return match_contraction(s, e, end);
    // Tried only after both lower forms, so "HTTPServer" stays whole and this is left to words
    // such as " HELLO".
    if (prefix && after0 < end && (e = match_upper_word(s, after0, end, bmp)) != kNone)
        return match_contraction(s, e, end);
    if ((c0.flags & kUpper) && (e = match_upper_word(s, pos, end, bmp)) != kNone) return match_contraction(s, e, end);
    // \p{N}{1,3}
    if (c0.flags & kNumber) {
        // At most three digits per piece: "12345" gives "123" and "45".
        e = after0;
        for (int k = 1; k < 3 && e < end; ++k) {
            Char c = char_at(s, e, end, bmp);
            if (!(c.flags & kNumber)) break;
            e += c.len;
        }
        return e;
    }
    //  ?[^\s\p{L}\p{N}]+[\r\n/]*
    std::size_t q = s[pos] == ' ' ? after0 : pos;
    // A space at the end of the text, or one followed by white space, a letter or a number, is not
    // taken here and falls through to the white-space rules.
    if (q < end) {
        Char c = char_at(s, q, end, bmp);
        if (!(c.flags & (kSpace | kLetter | kNumber))) {
            e = q + c.len;
            while (e < end) {
                Char d = char_at(s, e, end, bmp);
                if (d.flags & (kSpace | kLetter | kNumber)) break;
                e += d.len;
            }
            while (e < end && (s[e] == '\r' || s[e] == '\n' || s[e] == '/')) ++e;
            return e;
        }
    }
    // \s*[\r\n]+ | \s+(?!\S) | \s+ over the run of white space at pos.
    std::size_t w = pos, after_last_line_end = kNone, last_start = pos;
    // Records what the three white-space rules need in one pass: the end of the run, the end of
    // its last CR or LF, and the start of its last character.
    while (w < end) {
        Char c = char_at(s, w, end, bmp);
        if (!(c.flags & kSpace)) break;
        if (c.flags & kLineEnd) after_last_line_end = w + c.len;
        last_start = w;
        w += c.len;
    }
    if (w == pos) return after0;  // unreachable: every other character matched above
    // A line end wins even when more white space follows: two line feeds, two spaces and "x" give
    // a piece of 2 bytes first.
    if (after_last_line_end != kNone) return after_last_line_end;
    // White space that reaches the end is taken whole. A single character before a non-space, as
    // in " 1", is returned too, because last_start would be an empty piece and the caller would
    // not advance.
    if (w == end || last_start == pos) return w;
    // Two spaces before "x" give 1 here, and the next piece is " x".
    return last_start;  // the last white space stays with what follows
}

std::uint64_t merge_count(std::string_view piece) {
    static_assert(sizeof(std::size_t) == 8);
    const Table& t = table();
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    const std::size_t n = piece.size();
    if (n == 0) return 0;
    // A lone byte counts as one token without a lookup, which also leaves merge_short with at
    // least two bytes.
    if (n == 1 || t.rank(p, n) != kNoRank) return 1;
    return n <= kShortPiece ? merge_short(t, p, n) : merge_long(t, p, n);
}

// Uses the heap merge at every length and skips the whole-piece lookup. A single byte has no
// candidates and gives 1.
std::uint64_t merge_count_long(std::string_view piece) {
    if (piece.empty()) return 0;
    return merge_long(table(), reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

// Builds both tables now, so that the first count does not have to wait for them.
void load() {
    table();
    bmp_classes();
}

std::size_t table_size() { return table().size(); }

// An empty or unknown byte string gives -1.
std::int64_t rank_of(std::string_view bytes) {
    std::uint32_t r = table().rank(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return r == kNoRank ? -1 : static_cast<std::int64_t>(r);
}

}  // namespace o200k

bool O200kPieces::next(std::string_view& piece) {
    if (pos_ >= text_.size()) return false;
    // The next marker is searched once and remembered until it is reached, rather than again for
    // each piece. When none is left, special_len_ stays 0 and special_at_ is the end of the text,
    // and no further search is made.
    if (!special_known_) {
        special_known_ = true;
        special_len_ = 0;
        special_at_ = text_.size();
        for (std::size_t i = pos_; (i = text_.find("<|", i)) != std::string_view::npos; ++i) {
            std::string_view rest = text_.substr(i);
            if (rest.starts_with(o200k::kEndOfText)) {
                special_len_ = o200k::kEndOfText.size();
            } else if (rest.starts_with(o200k::kEndOfPrompt)) {
                special_len_ = o200k::kEndOfPrompt.size();
            } else {
                continue;
            }
            special_at_ = i;
            break;
        }
    }
    if (special_len_ != 0 && special_at_ == pos_) {
        piece = text_.substr(pos_, special_len_);
        pos_ += special_len_;
        // Makes the next call look for the marker after this one.
        special_known_ = false;
        return true;
    }
    // The text is cut at the marker, so no piece runs into it and piece_end sees it as the end of
    // the text: two spaces before a marker are one piece.
    std::size_t end = o200k::piece_end(text_.substr(0, special_at_), pos_);
    piece = text_.substr(pos_, end - pos_);
    pos_ = end;
    return true;
}

std::uint64_t O200kCounter::count_piece(std::string_view piece) {
    // Markers are a single token each and are not merged from their bytes.
    if (piece == o200k::kEndOfText || piece == o200k::kEndOfPrompt) return 1;
    return o200k::merge_count(piece);
}

}  // namespace tavrin::coordination
