#include "runtime/durable/journal_counts.hpp"

#include <fcntl.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <iterator>
#include <mutex>

#include "platform/parallel.hpp"
#include "platform/saturating.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "protocol/tokens.hpp"
#include "runtime/durable/journal_lines.hpp"
#include "runtime/durable/record_file.hpp"
#include "runtime/durable/store.hpp"

namespace tavrin::runtime::durable {

namespace {

using protocol::EventKind;

// Containers nested deeper than this in a payload are left to the decoder (whose own limit is
// higher).
constexpr int kMaxPayloadDepth = 64;

#if defined(__SSE2__)
// The bits of 16 bytes that end a string's text or need a look: quotation marks, backslashes and
// control bytes; and the letters of one-letter escapes other than a backslash.
struct Block16 {
    unsigned quote;
    unsigned backslash;
    unsigned control;
    unsigned letter;
    unsigned slash;
    unsigned high;  // bytes from 0x80 on
};

// Set bits of a 16-bit mask (std::popcount is a library call without the population count
// instruction, which the baseline x86-64 lacks).
inline unsigned bit_count16(unsigned m) {
    static constexpr auto kBits = [] {
        std::array<std::uint8_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(std::popcount(i));
        return t;
    }();
    return kBits[m & 0xFF] + kBits[(m >> 8) & 0xFF];
}

inline Block16 classify16(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    const __m128i quote = is('"');
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
    const __m128i slash = is('/');
    const __m128i letter = _mm_or_si128(_mm_or_si128(_mm_or_si128(quote, slash), _mm_or_si128(is('b'), is('f'))),
                                        _mm_or_si128(_mm_or_si128(is('n'), is('r')), is('t')));
    return {static_cast<unsigned>(_mm_movemask_epi8(quote)),   static_cast<unsigned>(_mm_movemask_epi8(is('\\'))),
            static_cast<unsigned>(_mm_movemask_epi8(control)), static_cast<unsigned>(_mm_movemask_epi8(letter)),
            static_cast<unsigned>(_mm_movemask_epi8(slash)),   static_cast<unsigned>(_mm_movemask_epi8(v))};
}
#else
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each byte of `w` that is '"', '\\' or below 0x20. The lowest bit set is exact
// (a borrow can only flag bytes above a true one), which is all the scan below looks at.
inline std::uint64_t special_bytes(std::uint64_t w) {
    auto zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    return zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHighs);
}
#endif

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A reader of the journal writer's own form of an event. Each step answers false where the text
// departs from that form, or from what the decoder is known to take the same way. An exact
// scanner also refuses what the decoder reads but the writer would write otherwise (an escape
// the writer does not use, a fraction, keys of a nested object out of order), so that what it
// passes decodes to an event whose text is the same bytes.
class Scanner {
public:
    explicit Scanner(std::string_view text, bool exact = false)
        : p_(text.data()), end_(text.data() + text.size()), exact_(exact) {}

    bool at_end() const { return p_ == end_; }
    // Whether any string scanned so far held a byte from 0x80 on (text outside strings that
    // holds one is refused by the other steps): a text without one is plain ASCII.
    bool saw_high() const { return high_ != 0; }
    bool next_is(char c) const { return p_ != end_ && *p_ == c; }

    bool literal(std::string_view text) {
        if (static_cast<std::size_t>(end_ - p_) < text.size() || std::memcmp(p_, text.data(), text.size()) != 0)
            return false;
        p_ += text.size();
        return true;
    }

    // A string, from its opening quotation mark past its closing one. `decoded` takes the length
    // of the text it stands for, `raw` its bytes between the quotation marks and `plain` whether
    // it holds no escape. Raw control bytes and bad escapes are refused, as the decoder refuses
    // them; so are escaped surrogates, which the decoder pairs up.
    bool string(std::uint64_t* decoded = nullptr, std::string_view* raw = nullptr, bool* plain = nullptr) {
        if (!next_is('"')) return false;
        const char* start = ++p_;
        shrink_ = 0;
        escaped_ = false;
        for (;;) {
#if defined(__SSE2__)
            // Output is often dense with escapes (a line feed every few bytes): the special bytes
            // of 16 at a time are walked through their mask.
            if (end_ - p_ >= 16) {
                const char* block = p_;
                const Block16 b = classify16(block);
                high_ |= b.high;
                // Most blocks: no control byte, and after each backslash the letter of a one-letter
                // escape other than a backslash (so each backslash escapes the byte after it). A
                // backslash in the last byte is left to the next block, which holds its letter.
                const unsigned width = (b.backslash & 0x8000) != 0 ? 15 : 16;
                const unsigned in_block = (1u << width) - 1;
                const unsigned backslash = b.backslash & in_block;
                const unsigned escaped = backslash << 1;
                const unsigned letter = exact_ ? b.letter & ~b.slash : b.letter;
                if ((b.control & in_block) == 0 && (escaped & ~letter) == 0) {
                    unsigned taken = in_block;
                    const unsigned quote = b.quote & ~escaped & in_block;
                    if (quote != 0) taken = (quote & (0u - quote)) - 1;  // up to the first quotation mark
                    if ((backslash & taken) != 0) {
                        escaped_ = true;
                        shrink_ += bit_count16(backslash & taken);
                    }
                    if (quote != 0) {
                        p_ = block + std::countr_zero(quote);
                        return close(start, decoded, raw, plain);
                    }
                    p_ = block + width;
                    continue;
                }
                for (unsigned m = b.quote | b.backslash | b.control; m != 0; m &= m - 1) {
                    const char* q = block + std::countr_zero(m);
                    if (q < p_) continue;  // taken by an escape before it
                    const auto c = static_cast<unsigned char>(*q);
                    if (c == '"') {
                        p_ = q;
                        return close(start, decoded, raw, plain);
                    }
                    p_ = q;
                    if (c < 0x20 || !escape()) return false;
                }
                p_ = std::max(p_, block + 16);
                continue;
            }
#else
            if constexpr (std::endian::native == std::endian::little) {
                while (end_ - p_ >= 8) {
                    std::uint64_t w;
                    std::memcpy(&w, p_, sizeof w);
                    high_ |= (w & kHighs) != 0;
                    if (const std::uint64_t m = special_bytes(w); m != 0) {
                        p_ += std::countr_zero(m) >> 3;
                        break;
                    }
                    p_ += 8;
                }
            }
#endif
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            high_ |= c >= 0x80;
            if (c == '"') return close(start, decoded, raw, plain);
            if (c < 0x20) return false;
            if (c != '\\') {
                ++p_;
                continue;
            }
            if (!escape()) return false;
        }
    }

    // A string without escapes: its text.
    bool plain_string(std::string_view& text) {
        bool plain = false;
        return string(nullptr, &text, &plain) && plain;
    }

    // The sequence: plain decimal digits without a leading zero, within 64 bits.
    bool sequence(std::uint64_t& value) {
        const char* digits = p_;
        value = 0;
        while (p_ != end_ && is_digit(*p_)) {
            const auto d = static_cast<std::uint64_t>(*p_ - '0');
            if (value > (UINT64_MAX - d) / 10) return false;
            value = value * 10 + d;
            ++p_;
        }
        return p_ != digits && !(*digits == '0' && p_ - digits > 1);
    }

    // A number: an optional minus, up to 19 digits without a leading zero, an optional fraction
    // (no exponent, so that the decoder never meets a number out of range). `whole` takes the
    // value of a plain unsigned integer and none for any other number.
    // An exact scanner takes integers only, of at most 18 digits when negative and never minus
    // zero: the decoder holds those as integers, which the writer writes back digit for digit.
    bool number(std::optional<std::uint64_t>* whole = nullptr) {
        const bool negative = next_is('-');
        if (negative) ++p_;
        const char* digits = p_;
        std::uint64_t value = 0;
        while (p_ != end_ && is_digit(*p_)) {
            value = value * 10 + static_cast<std::uint64_t>(*p_ - '0');
            ++p_;
        }
        const auto count = p_ - digits;
        if (count == 0 || count > 19 || (*digits == '0' && count > 1)) return false;
        if (exact_ && negative && (count > 18 || value == 0)) return false;
        bool fraction = false;
        if (exact_ && next_is('.')) return false;
        if (next_is('.')) {
            ++p_;
            const char* first = p_;
            while (p_ != end_ && is_digit(*p_)) ++p_;
            if (p_ == first) return false;
            fraction = true;
        }
        if (next_is('e') || next_is('E')) return false;
        if (whole) *whole = negative || fraction ? std::nullopt : std::optional<std::uint64_t>(value);
        return true;
    }

    // Any value inside a payload; `depth` counts the containers it is in.
    bool value(int depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '"':
                return string();
            case '{':
                return container(depth + 1, '}', true);
            case '[':
                return container(depth + 1, ']', false);
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number();
        }
    }

    // The payload's byte count as protocol::payload_byte_count takes it: its non-negative
    // integer "bytes", else its non-negative integer "byte_length", else the length of its
    // string "data", else 0. Its top-level keys must be plain and strictly ascending (as the
    // writer puts them), so that no key is there twice.
    bool payload(std::uint64_t& bytes) {
        bytes = 0;
        if (!next_is('{')) return value(0);
        ++p_;
        std::optional<std::uint64_t> bytes_member;
        std::optional<std::uint64_t> length_member;
        std::optional<std::uint64_t> data_member;
        std::string_view previous;
        for (bool first = true;; first = false) {
            if (first && next_is('}')) break;
            std::string_view key;
            if (!plain_string(key) || (!first && !(previous < key)) || !literal(":")) return false;
            previous = key;
            if (key == "bytes" && p_ != end_ && (is_digit(*p_) || *p_ == '-')) {
                if (!number(&bytes_member)) return false;
            } else if (key == "byte_length" && p_ != end_ && (is_digit(*p_) || *p_ == '-')) {
                if (!number(&length_member)) return false;
            } else if (key == "data" && next_is('"')) {
                std::uint64_t length = 0;
                if (!string(&length)) return false;
                data_member = length;
            } else if (!value(1)) {
                return false;
            }
            if (next_is(',')) {
                ++p_;
                continue;
            }
            if (!next_is('}')) return false;
            break;
        }
        ++p_;
        bytes = bytes_member ? *bytes_member : length_member ? *length_member : data_member.value_or(0);
        return true;
    }

private:
    // The escape at p_: moves past it.
    bool escape() {
        if (end_ - p_ < 2) return false;
        escaped_ = true;
        if (exact_) return exact_escape();
        switch (p_[1]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                p_ += 2;
                shrink_ += 1;
                return true;
            case 'u': {
                if (end_ - p_ < 6) return false;
                unsigned cp = 0;
                for (int k = 2; k < 6; ++k) {
                    const int v = hex_digit(p_[k]);
                    if (v < 0) return false;
                    cp = cp * 16 + static_cast<unsigned>(v);
                }
                if (cp >= 0xD800 && cp <= 0xDFFF) return false;
                p_ += 6;
                shrink_ += cp < 0x80 ? 5 : cp < 0x800 ? 4 : 3;
                return true;
            }
            default:
                return false;
        }
    }

    // The escapes the writer writes: the short ones, and \u00xx in small hex digits for the other
    // control bytes.
    bool exact_escape() {
        switch (p_[1]) {
            case '"':
            case '\\':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                p_ += 2;
                shrink_ += 1;
                return true;
            case 'u': {
                if (end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0' || (p_[4] != '0' && p_[4] != '1')) return false;
                const char low = p_[5];
                const bool digit = is_digit(low) || (low >= 'a' && low <= 'f');
                if (!digit) return false;
                const int cp = (p_[4] - '0') * 16 + hex_digit(low);
                if (cp == '\b' || cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r') return false;
                p_ += 6;
                shrink_ += 5;
                return true;
            }
            default:
                return false;
        }
    }

    // The closing quotation mark at p_ of the string whose text began at `start`.
    bool close(const char* start, std::uint64_t* decoded, std::string_view* raw, bool* plain) {
        const auto length = static_cast<std::size_t>(p_ - start);
        ++p_;
        if (decoded) *decoded = length - shrink_;
        if (raw) *raw = std::string_view(start, length);
        if (plain) *plain = !escaped_;
        return true;
    }

    bool container(int depth, char close, bool object) {
        if (depth > kMaxPayloadDepth) return false;
        ++p_;
        if (next_is(close)) {
            ++p_;
            return true;
        }
        // An exact scanner takes keys that are plain and strictly ascending, as a value's are
        // written.
        std::string_view previous;
        for (bool first = true;; first = false) {
            if (object && exact_) {
                std::string_view key;
                if (!plain_string(key) || (!first && !(previous < key)) || !literal(":")) return false;
                previous = key;
            } else if (object && (!string() || !literal(":"))) {
                return false;
            }
            if (!value(depth)) return false;
            if (next_is(',')) {
                ++p_;
                continue;
            }
            if (!next_is(close)) return false;
            ++p_;
            return true;
        }
    }

    const char* p_;
    const char* end_;
    bool exact_;
    unsigned high_ = 0;
    std::uint64_t shrink_ = 0;  // how many more bytes the escapes take than what they stand for
    bool escaped_ = false;
};

bool is_output(EventKind k) {
    return k == EventKind::Stdout || k == EventKind::Stderr || k == EventKind::TerminalOutput;
}

// Pieces the part before a journal's newest lines is read in, and from what size on it is read
// on more than one thread.
constexpr std::uint64_t kPiece = 1 << 20;
constexpr std::uint64_t kParallelPart = 64 << 20;
// What a piece reads at first past its end, to the end of its last line.
constexpr std::size_t kExtend = 16 << 10;
constexpr std::size_t kThreads = 4;
// A batch of the newest lines holds at most this much text, and is decoded on more than one
// thread from kParallelBatch on.
constexpr std::size_t kBatchBytes = 4 << 20;
constexpr std::size_t kParallelBatch = 1000000;

DurableResult<void> read_exactly(int fd, char* into, std::size_t size, std::uint64_t offset) {
    auto got = read_at(fd, into, size, offset);
    if (!got) return unexpected(std::move(got).error());
    if (*got != size) return unexpected(DurableError::io("journal shrank while it was read"));
    return {};
}

void take_line(std::string_view line, const std::function<bool(const EventCounts&)>& keep, JournalCounts& out) {
    const std::uint64_t index = out.lines++;
    CountedLine counted = count_line(line);
    if (counted.outcome == CountedLine::Outcome::Blank) return;
    if (counted.outcome == CountedLine::Outcome::Damaged) {
        out.damaged.push_back({index, std::string(line), std::move(counted.reason)});
        return;
    }
    const EventCounts& c = counted.counts;
    if (out.last_sequence && c.sequence <= *out.last_sequence) out.in_order = false;
    if (!out.first_sequence) out.first_sequence = c.sequence;
    out.last_sequence = c.sequence;
    if (is_output(c.kind))
        out.output_bytes = platform::sat_add(out.output_bytes, c.payload_bytes);
    else if (c.kind == EventKind::InputWritten)
        out.input_bytes = platform::sat_add(out.input_bytes, c.payload_bytes);
    if (keep && keep(c)) {
        auto parsed = protocol::read_event_text(line);
        if (parsed) out.kept.push_back(std::move(parsed).value());
    }
}

// The lines that start in piece `k` of `[0, end)`, the last of them read on past the piece to
// its line feed.
DurableResult<void> count_piece(int fd, std::uint64_t k, std::uint64_t end,
                                const std::function<bool(const EventCounts&)>& keep, std::string& buffer,
                                JournalCounts& out) {
    const std::uint64_t start = k * kPiece;
    const std::uint64_t stop = std::min(end, start + kPiece);
    // From the byte before the piece, so that a line starting right at it is seen to start there.
    const std::uint64_t from = k == 0 ? 0 : start - 1;
    buffer.resize(static_cast<std::size_t>(stop - from));
    if (auto read = read_exactly(fd, buffer.data(), buffer.size(), from); !read) return read;
    std::size_t at = 0;
    if (k > 0) {
        const void* nl = std::memchr(buffer.data(), '\n', buffer.size());
        if (nl == nullptr) return {};  // inside a line that started before
        at = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer.data()) + 1;
    }
    std::size_t searched = at;
    while (from + at < stop) {
        const void* nl = std::memchr(buffer.data() + searched, '\n', buffer.size() - searched);
        if (nl == nullptr) {
            const std::uint64_t have = from + buffer.size();
            if (have >= end) return unexpected(DurableError::io("journal changed while it was read"));
            // As much again as the line has taken past the piece, so that a long line is read in
            // few steps and a short one reads little beyond it.
            const std::size_t past = static_cast<std::size_t>(have - stop);
            const std::size_t more =
                static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(kExtend, past), end - have));
            searched = buffer.size();
            buffer.resize(buffer.size() + more);
            if (auto read = read_exactly(fd, buffer.data() + searched, more, have); !read) return read;
            continue;
        }
        const auto stop_at = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer.data());
        take_line(strip_line_end(std::string_view(buffer.data() + at, stop_at - at)), keep, out);
        at = stop_at + 1;
        searched = at;
    }
    return {};
}

}  // namespace

namespace {

// `saw_high` takes whether the line holds a byte from 0x80 on.
std::optional<EventCounts> scan_line(std::string_view line, bool exact, bool* saw_high = nullptr) {
    Scanner s(line, exact);
    EventCounts out;
    std::string_view text;
    if (!s.literal(R"({"protocol_version":)") || !s.string() || !s.literal(R"(,"event_id":)") || !s.string() ||
        !s.literal(R"(,"sequence":)") || !s.sequence(out.sequence) || !s.literal(R"(,"timestamp":)") ||
        !s.plain_string(text))
        return std::nullopt;
    const auto timestamp = platform::parse_rfc3339(text);
    if (!timestamp || (exact && platform::format_rfc3339(*timestamp) != text)) return std::nullopt;
    if (!s.literal(R"(,"client_id":)") || !s.string() || !s.literal(R"(,"correlation_id":)") || !s.string() ||
        !s.literal(R"(,"session_id":)") || !s.string())
        return std::nullopt;
    if (s.literal(R"(,"execution_id":)") && !s.string()) return std::nullopt;
    if (!s.literal(R"(,"lane_id":)") || !s.string() || !s.literal(R"(,"kind":)") || !s.plain_string(text))
        return std::nullopt;
    const std::optional<EventKind> kind = json::enum_from_name<EventKind>(text);
    if (!kind || (exact && json::enum_name(*kind) != text)) return std::nullopt;
    out.kind = *kind;
    if (!s.literal(R"(,"payload":)") || !s.payload(out.payload_bytes) || !s.literal("}") || !s.at_end())
        return std::nullopt;
    if (saw_high) *saw_high = s.saw_high();
    return out;
}

}  // namespace

std::optional<EventCounts> scan_event_counts(std::string_view line) { return scan_line(line, false); }

std::optional<std::uint64_t> scan_exact_event(std::string_view line) {
    // Plain ASCII needs no second look; other text is checked whole.
    bool high = false;
    const auto counts = scan_line(line, true, &high);
    if (!counts || (high && !platform::is_valid_utf8(line))) return std::nullopt;
    return counts->sequence;
}

CountedLine count_line(std::string_view line) {
    CountedLine out;
    if (!platform::is_valid_utf8(line)) {
        out.outcome = CountedLine::Outcome::Damaged;
        out.reason = "stream did not contain valid UTF-8";
        return out;
    }
    if (is_blank(line)) return out;
    if (auto counts = scan_event_counts(line)) {
        out.outcome = CountedLine::Outcome::Counted;
        out.counts = *counts;
        return out;
    }
    auto parsed = protocol::read_event_text(line);
    if (!parsed) {
        out.outcome = CountedLine::Outcome::Damaged;
        out.reason = std::move(parsed).error().message;
        return out;
    }
    out.outcome = CountedLine::Outcome::Counted;
    out.counts = {parsed->sequence, parsed->kind, protocol::payload_byte_count(parsed->payload)};
    return out;
}

DurableResult<JournalCounts> count_journal_part(int fd, std::uint64_t end,
                                                const std::function<bool(const EventCounts&)>& keep) {
    const std::uint64_t pieces = (end + kPiece - 1) / kPiece;
    std::vector<JournalCounts> parts(static_cast<std::size_t>(pieces));
    std::mutex mu;
    std::optional<DurableError> failure;
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> next{0};
    const std::size_t threads = end > kParallelPart ? kThreads : 1;
    platform::run_in_parallel(threads, threads, [&](std::size_t) {
        std::string buffer;
        for (std::uint64_t k = next.fetch_add(1); k < pieces && !failed.load(); k = next.fetch_add(1)) {
            auto counted = count_piece(fd, k, end, keep, buffer, parts[static_cast<std::size_t>(k)]);
            if (counted) continue;
            std::lock_guard lock(mu);
            if (!failure) failure = std::move(counted).error();
            failed = true;
        }
    });
    if (failure) return unexpected(std::move(*failure));

    JournalCounts total;
    for (JournalCounts& part : parts) {
        for (DamagedLine& d : part.damaged) {
            d.index += total.lines;
            total.damaged.push_back(std::move(d));
        }
        total.lines += part.lines;
        if (!part.in_order) total.in_order = false;
        if (part.first_sequence) {
            if (total.last_sequence && *part.first_sequence <= *total.last_sequence) total.in_order = false;
            if (!total.first_sequence) total.first_sequence = part.first_sequence;
            total.last_sequence = part.last_sequence;
        }
        total.input_bytes = platform::sat_add(total.input_bytes, part.input_bytes);
        total.output_bytes = platform::sat_add(total.output_bytes, part.output_bytes);
        std::move(part.kept.begin(), part.kept.end(), std::back_inserter(total.kept));
    }
    return total;
}

struct NewestLines::Reader {
    Reader(int fd, std::uint64_t size) : lines(fd, size) {}
    BackwardLines lines;
};

NewestLines::NewestLines(int fd, std::uint64_t size) : reader_(std::make_unique<Reader>(fd, size)), boundary_(size) {}

NewestLines::~NewestLines() = default;

const std::optional<DurableError>& NewestLines::error() const { return reader_->lines.error(); }

bool NewestLines::next(std::size_t count, std::vector<NewestLine>& out) {
    out.clear();
    std::size_t candidates = 0;
    std::size_t bytes = 0;
    std::string_view raw;
    std::uint64_t offset = 0;
    while (candidates < count && bytes < kBatchBytes && reader_->lines.next(raw, offset)) {
        boundary_ = offset;
        const std::uint64_t from_end = lines_read_++;
        const std::string_view line = strip_line_end(raw);
        // (A line that is not UTF-8 is never blank: it is told apart with the decoding.)
        if (is_blank(line)) continue;
        out.push_back({from_end, std::nullopt, std::string(line), {}});
        ++candidates;
        bytes += line.size();
    }
    if (error()) return false;
    if (out.empty()) return false;
    platform::run_in_parallel(out.size(), bytes >= kParallelBatch ? kThreads : 1, [&](std::size_t i) {
        NewestLine& line = out[i];
        if (!platform::is_valid_utf8(line.text)) {
            line.reason = "stream did not contain valid UTF-8";
            return;
        }
        auto parsed = protocol::read_event_text(line.text);
        if (parsed) {
            line.event = std::move(parsed).value();
            std::string().swap(line.text);
        } else {
            line.reason = std::move(parsed).error().message;
        }
    });
    return true;
}

void IoBytes::add(const EventCounts& c) {
    if (is_output(c.kind))
        output_bytes = platform::sat_add(output_bytes, c.payload_bytes);
    else if (c.kind == EventKind::InputWritten)
        input_bytes = platform::sat_add(input_bytes, c.payload_bytes);
}

DurableResult<NewestCounts> count_newest_below(int fd, std::uint64_t size, std::uint64_t below, std::size_t count) {
    NewestCounts out;
    BackwardLines lines(fd, size);
    std::string_view raw;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> older_than;
    while (out.events < count && lines.next(raw, offset)) {
        const CountedLine counted = count_line(strip_line_end(raw));
        if (counted.outcome != CountedLine::Outcome::Counted) continue;
        const std::uint64_t sequence = counted.counts.sequence;
        if (older_than && sequence >= *older_than) return NewestCounts{{}, 0, false};
        older_than = sequence;
        if (sequence >= below) continue;
        out.bytes.add(counted.counts);
        ++out.events;
    }
    if (lines.error()) return unexpected(*lines.error());
    return out;
}

DurableResult<bool> visit_lines_backward(int fd, std::uint64_t size,
                                         const std::function<bool(std::uint64_t, std::string_view)>& visit) {
    BackwardLines lines(fd, size);
    std::string_view raw;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> older_than;
    while (lines.next(raw, offset)) {
        const std::string_view line = strip_line_end(raw);
        std::optional<std::uint64_t> sequence = scan_sequence(line);
        if (!sequence) {
            const CountedLine counted = count_line(line);
            if (counted.outcome != CountedLine::Outcome::Counted) continue;
            sequence = counted.counts.sequence;
        }
        if (older_than && *sequence >= *older_than) return false;
        older_than = sequence;
        if (!visit(*sequence, line)) break;
    }
    if (lines.error()) return unexpected(*lines.error());
    return true;
}

DurableResult<std::uint64_t> count_line_feeds(int fd, std::uint64_t end) {
    std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, end)), '\0');
    std::uint64_t position = 0;
    std::uint64_t count = 0;
    while (position < end) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - position));
        if (auto read = read_exactly(fd, chunk.data(), want, position); !read)
            return unexpected(std::move(read).error());
        count += static_cast<std::uint64_t>(std::count(chunk.data(), chunk.data() + want, '\n'));
        position += want;
    }
    return count;
}

DurableResult<std::optional<platform::UniqueFd>> open_journal(const DurableStore& store, std::string_view session_id) {
    const std::filesystem::path path = store.events_path(session_id);
    if (auto ok = store.check_directories(path); !ok) return unexpected(std::move(ok).error());
    if (!path_exists(path)) return std::optional<platform::UniqueFd>();
    auto opened = platform::open_nofollow(path, O_RDONLY | O_CLOEXEC);
    if (!opened) return unexpected(DurableError::io(std::move(opened).error().message));
    return std::optional<platform::UniqueFd>(platform::UniqueFd(*opened));
}

}  // namespace tavrin::runtime::durable
