// Command fingerprints and the test and build tables.
#include <stdlib.h>

#include <algorithm>

#include "coordination/engine.hpp"
#include "platform/utf8.hpp"

namespace tavrin::coordination {

namespace {

bool is_white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length of the white-space character at `i`, or 0 when there is none there.
std::size_t white_at(std::string_view s, std::size_t i) {
    // `i` must be below the size of `s`. A malformed or cut-off sequence gives 0, so the caller
    // keeps its bytes as ordinary text.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return is_white(c) ? 1 : 0;
    if ((c & 0xE0) == 0xC0 && i + 1 < s.size() && (b(i + 1) & 0xC0) == 0x80) {
        char32_t cp = (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
        // The lower bound turns away overlong forms: C0 A0 decodes to 0x20, which is below 0x80,
        // and so is not taken for a space.
        return cp >= 0x80 && is_white(cp) ? 2 : 0;
    }
    if ((c & 0xF0) == 0xE0 && i + 2 < s.size() && (b(i + 1) & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80) {
        char32_t cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        return cp >= 0x800 && is_white(cp) ? 3 : 0;
    }
    return 0;
}

// Splits at single spaces, so the text must be normalized first. Even an empty text gives one
// (empty) word, which is what lets test_words and build_words read w.front(). The views point into
// the argument, which must outlive them.
std::vector<std::string_view> words(std::string_view normalized) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t sp = normalized.find(' ', start);
        out.push_back(normalized.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
        if (sp == std::string_view::npos) break;
        start = sp + 1;
    }
    return out;
}

bool any_word(const std::vector<std::string_view>& w, std::initializer_list<std::string_view> wanted) {
    return std::any_of(w.begin(), w.end(),
                       [&](std::string_view x) { return std::find(wanted.begin(), wanted.end(), x) != wanted.end(); });
}

bool test_words(const std::vector<std::string_view>& w) {
    const std::string_view first = w.front();
    // For go only the second word counts, while the runners below accept the word anywhere: "npm
    // run test" is a test. Whole words are compared, so "test:unit" does not match.
    if (first == "go") return w.size() > 1 && w[1] == "test";
    if (first == "npm" || first == "bun" || first == "pnpm" || first == "yarn") return any_word(w, {"test"});
    if (first == "cargo") return any_word(w, {"test", "nextest"});
    return first == "pytest" || first == "py.test";
}

bool build_words(const std::vector<std::string_view>& w) {
    const std::string_view first = w.front();
    if (first == "make" || first == "mvn" || first == "ninja" || first == "cmake" || first == "gradle") return true;
    if (first == "npm" || first == "pnpm" || first == "yarn") return any_word(w, {"build"});
    if (first == "cargo") return any_word(w, {"build", "check", "clippy"});
    return false;
}

// The final name of a '/'-separated path; the whole text when it ends in ".." or is a root.
std::string final_name(std::string_view path) {
    std::string_view last;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string_view part =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Empty parts and "." are passed over, so "/usr/bin/./cargo/" gives "cargo".
        if (!part.empty() && part != ".") last = part;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (last.empty() || last == "..") return std::string(path);
    return std::string(last);
}

}  // namespace

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t n = white_at(text, i)) {
            // A space is only noted here and written before the next other character, which drops
            // leading and trailing runs: "  a   b " becomes "a b".
            pending_space = !out.empty();
            i += n;
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out += text[i++];
    }
    return out;
}

std::string normalize_command(std::string_view program, const std::vector<std::string>& args) {
    std::string_view p = platform::trim_unicode_space(program);
    while (!p.empty() && p.front() == '"') p.remove_prefix(1);
    while (!p.empty() && p.back() == '"') p.remove_suffix(1);
    // Only a name holding a '/' is cut down, so "/usr/bin/cargo" and "cargo" give the same
    // command.
    std::string joined = p.find('/') != std::string_view::npos ? final_name(p) : std::string(p);
    for (const std::string& a : args) {
        std::string word = collapse_whitespace(a);
        if (word.empty()) continue;
        joined += ' ';
        joined += word;
    }
    // This last pass collapses white space inside the program name and removes the leading space
    // left when the program is empty. One argument "a b" ends up the same as the two arguments "a"
    // and "b".
    return collapse_whitespace(joined);
}

bool is_test_command(std::string_view program, const std::vector<std::string>& args) {
    return test_words(words(normalize_command(program, args)));
}

std::string command_kind(std::string_view program, const std::vector<std::string>& args) {
    const std::string normalized = normalize_command(program, args);
    const auto w = words(normalized);
    // Tests are asked first, so "cargo build test" is a test, not a build.
    if (test_words(w)) return "test";
    if (build_words(w)) return "build";
    return "command";
}

CommandFingerprint fingerprint(const std::string& workspace_id, std::string_view cwd, std::string_view program,
                               const std::vector<std::string>& args) {
    CommandFingerprint f;
    f.command = normalize_command(program, args);
    std::string dir(cwd);
    // c_str() would end at an embedded NUL and resolve some other directory, so such a text is
    // left unresolved.
    if (dir.find('\0') == std::string::npos) {
        // Resolving links lets two spellings of one directory give one fingerprint. When realpath
        // fails, for a directory that does not exist for instance, the text stays as given.
        if (char* resolved = ::realpath(dir.c_str(), nullptr)) {
            dir = resolved;
            ::free(resolved);
        }
    }
    // Done after realpath, which must see the bytes of the path unchanged.
    dir = platform::from_utf8_lossy(dir);
    std::replace(dir.begin(), dir.end(), '\\', '/');
    f.cwd = std::move(dir);
    f.workspace_id = workspace_id;
    return f;
}

}  // namespace tavrin::coordination
