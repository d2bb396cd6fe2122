// Worker messages as the daemon takes them in. Nearly every frame a busy worker sends is an
// output frame in the one form its writer gives it; those are read in place here, without
// building the event's text (it is checked, the daemon makes its own from the bytes), and the
// bytes are decoded straight from the frame. Every other frame goes to the general reader, and
// so does any output frame that differs from that form in the least: what is read here is
// exactly what the general reader would read.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/base64.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "protocol/worker_wire.hpp"

namespace tavrin::protocol {

namespace {

// Byte classes of JSON string contents: as they are, the start of a multi-byte character,
// and what ends a plain run (quotation mark, backslash, control character).
enum : std::uint8_t { kPlain = 0, kHigh = 1, kStop = 2 };  // kHigh is one bit: OR-ed together
constexpr std::array<std::uint8_t, 256> kClasses = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = kStop;
    t['"'] = kStop;
    t['\\'] = kStop;
    for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = kHigh;
    return t;
}();

// The characters after a backslash that stand for one ASCII character.
constexpr std::array<bool, 256> kSimpleEscapes = [] {
    std::array<bool, 256> t{};
    for (char c : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'}) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A cursor over one frame; every match either consumes what it expects or fails, and any
// failure sends the frame to the general reader.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}

    bool literal(std::string_view text) {
        if (s_.substr(i_, text.size()) != text) return false;
        i_ += text.size();
        return true;
    }

    // A string without escapes: its bytes, which must be valid UTF-8.
    bool plain_string(std::string_view& out) {
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        const std::size_t start = ++i_;
        bool high = false;
        for (; i_ < s_.size(); ++i_) {
            const std::uint8_t k = kClasses[static_cast<unsigned char>(s_[i_])];
            if (k == kStop) break;
            high |= k == kHigh;
        }
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        out = s_.substr(start, i_ - start);
        ++i_;
        return !high || platform::is_valid_utf8(out);
    }

    // A string the general reader would accept, checked without building it: its escapes are
    // well formed (no surrogates: those are left to the general reader) and the text between
    // them is valid UTF-8 (escapes give whole characters, so that makes the whole valid).
    bool checked_string() {
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        const auto* const base = reinterpret_cast<const unsigned char*>(s_.data());
        const unsigned char* p = base + i_ + 1;
        const unsigned char* const end = base + s_.size();
        const unsigned char* start = p;  // of the text since the last escape
        std::uint8_t high = 0;
        for (;;) {
            std::uint8_t k = kStop;
            while (p < end && (k = kClasses[*p]) != kStop) {
                high |= k;
                ++p;
            }
            if (end - p < 2) return false;
            const unsigned char c = *p;
            // The common escapes go by without ending the run of text they sit in: they stand
            // for ASCII, which cannot complete or break a character before or after them.
            if (c == '\\' && kSimpleEscapes[p[1]] && high == 0) {
                p += 2;
                continue;
            }
            if (high != 0 && !platform::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(start),
                                                                       static_cast<std::size_t>(p - start))))
                return false;
            high = 0;
            ++p;
            if (c == '"') {
                i_ = static_cast<std::size_t>(p - base);
                return true;
            }
            if (c != '\\') return false;  // a control character
            const unsigned char e = *p++;
            if (e == 'u') {
                if (end - p < 4) return false;
                int v = 0;
                for (int n = 0; n < 4; ++n) {
                    const int d = hex_digit(static_cast<char>(*p++));
                    if (d < 0) return false;
                    v = v << 4 | d;
                }
                if (v >= 0xD800 && v <= 0xDFFF) return false;
            } else if (!kSimpleEscapes[e]) {
                return false;
            }
            start = p;
        }
    }

    // A non-negative integer that fits 64 bits, written as the general reader reads integers.
    bool u64(std::uint64_t& out) {
        if (i_ >= s_.size()) return false;
        if (s_[i_] == '0') {
            ++i_;
            out = 0;
            return i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9';
        }
        std::uint64_t v = 0;
        const std::size_t start = i_;
        for (; i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; ++i_) {
            const auto d = static_cast<std::uint64_t>(s_[i_] - '0');
            if (v > (UINT64_MAX - d) / 10) return false;
            v = v * 10 + d;
        }
        out = v;
        return i_ > start;
    }

    // The raw text of a string that is standard base64 (no escapes possible in it).
    bool base64_string(std::string_view& out) {
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        const std::size_t start = ++i_;
        const void* end = std::memchr(s_.data() + i_, '"', s_.size() - i_);
        if (end == nullptr) return false;
        i_ = static_cast<std::size_t>(static_cast<const char*>(end) - s_.data());
        out = s_.substr(start, i_ - start);
        ++i_;
        return true;
    }

    bool at_end() const { return i_ == s_.size(); }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// The output frame in the worker's own form, or none.
std::optional<WorkerMessage> read_output_in_place(std::string_view frame) {
    Cursor c(frame);
    WorkerOutput out;
    ExecutionEvent& e = out.event;
    std::string_view schema, session, stamp, data;
    std::uint64_t text_length = 0, byte_length = 0;
    if (!c.literal(R"({"op":"output","event":{"schema":)") || !c.plain_string(schema) ||
        !c.literal(R"(,"sequence":)") || !c.u64(e.sequence) || !c.literal(R"(,"session_id":)") ||
        !c.plain_string(session) || !c.literal(R"(,"timestamp":)") || !c.plain_string(stamp) ||
        !c.literal(R"(,"type":"process.output","payload":{"byte_length":)") || !c.u64(text_length) ||
        !c.literal(R"(,"encoding":"utf-8-lossy","stream":"pty","text":)") || !c.checked_string() ||
        !c.literal(R"(}},"stream":"pty","data":)") || !c.base64_string(data) || !c.literal(R"(,"byte_length":)") ||
        !c.u64(byte_length)) {
        return std::nullopt;
    }
    std::string_view generation;
    const bool named = c.literal(R"(,"generation":)");
    if ((named && !c.plain_string(generation)) || !c.literal("}") || !c.at_end()) return std::nullopt;
    auto timestamp = platform::parse_rfc3339(stamp);
    if (!timestamp) return std::nullopt;
    WorkerMessage message;
    message.bytes.emplace();
    // Data that is not canonical base64 is taken in without its bytes: the general reader
    // gives that message its payload.
    if (!platform::base64_decode_append(*message.bytes, data)) return std::nullopt;
    e.schema = std::string(schema);
    e.session_id = std::string(session);
    e.timestamp = *timestamp;
    e.type = "process.output";
    e.payload = nlohmann::json::object();
    out.stream = OutputStream::Pty;
    out.byte_length = byte_length;
    if (named) out.generation = std::string(generation);
    message.message = ServerMessage(std::move(out));
    return message;
}

}  // namespace

json::ReadResult<WorkerMessage> read_worker_message(std::string_view frame) {
    if (auto in_place = read_output_in_place(frame)) return std::move(*in_place);
    auto message = read_server_message(frame);
    if (!message) return unexpected(std::move(message).error());
    WorkerMessage out;
    if (const auto* output = std::get_if<WorkerOutput>(&*message)) out.bytes = output_bytes(*output);
    out.message = std::move(*message);
    return out;
}

}  // namespace tavrin::protocol
