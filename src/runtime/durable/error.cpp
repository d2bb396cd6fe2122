/*
 * Builds the store's errors, words them for callers, and turns record ids into file stems. Each
 * factory fills only the fields its kind uses and message() picks the fields by kind, so a new
 * kind needs changes in both places.
 */
#include "runtime/durable/error.hpp"

#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace tavrin::runtime::durable {

DurableError DurableError::unsupported_version(std::uint32_t found, std::uint32_t supported) {
    DurableError e;
    e.kind = Kind::UnsupportedVersion;
    e.found = found;
    e.supported = supported;
    return e;
}

DurableError DurableError::corrupt(std::filesystem::path path, std::string reason) {
    DurableError e;
    e.kind = Kind::Corrupt;
    e.path = std::move(path);
    e.text = std::move(reason);
    return e;
}

DurableError DurableError::io(std::string text) {
    DurableError e;
    e.kind = Kind::Io;
    e.text = std::move(text);
    return e;
}

DurableError DurableError::io_errno(int err) { return io(platform::os_error_text(err)); }

DurableError DurableError::json(std::string text) {
    DurableError e;
    e.kind = Kind::Json;
    e.text = std::move(text);
    return e;
}

std::string DurableError::message() const {
    switch (kind) {
        case Kind::UnsupportedVersion:
            return "unsupported durable schema version " + std::to_string(found) + " (max supported " +
                   std::to_string(supported) + ")";
        // The path may hold bytes that are not UTF-8, so it is converted lossily for the text.
        case Kind::Corrupt:
            return "corrupt durable record at " + platform::from_utf8_lossy(path.native()) + ": " + text;
        case Kind::Io:
        case Kind::Json:
            break;
    }
    return text;
}

std::string durable_file_stem(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    std::size_t i = 0;
    while (i < id.size()) {
        const auto c = static_cast<unsigned char>(id[i]);
        // Explicit ASCII ranges keep the result independent of the locale, unlike isalnum.
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        out.push_back(keep ? static_cast<char>(c) : '_');
        const std::size_t len = c < 0x80 ? 1 : platform::utf8_char_length(id, i);
        // Steps over a whole character, so "a.é-1" becomes "a__-1" although é takes two bytes. A
        // length of 0 still advances one byte; otherwise the loop would never end.
        i += len == 0 ? 1 : len;
    }
    return out;
}

}  // namespace tavrin::runtime::durable
