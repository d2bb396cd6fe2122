// `support bundle`: build facts, a state summary and the redacted tails of the daemon logs in
// one owner-only archive.
#include "cli/commands/support.hpp"

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "cli/ops.hpp"
#include "platform/build_info.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"
#include "protocol/redaction.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

constexpr CommandSpec kSupportCommands[] = {leaf("bundle", nullptr, kOutputOnly)};

}  // namespace
}  // namespace grammar

using namespace ops;

namespace {

constexpr std::size_t kLogTail = 65536;
constexpr std::string_view kRedacted = "[REDACTED]";

// The code point starting at `i` of valid UTF-8 text and its length in bytes.
std::pair<char32_t, std::size_t> code_point_at(const std::string& s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3f); };
    if (b < 0x80) return {b, 1};
    if (b < 0xe0 && i + 1 < s.size()) return {(static_cast<char32_t>(b & 0x1f) << 6) | cont(1), 2};
    if (b < 0xf0 && i + 2 < s.size()) return {(static_cast<char32_t>(b & 0x0f) << 12) | (cont(1) << 6) | cont(2), 3};
    if (i + 3 < s.size())
        return {(static_cast<char32_t>(b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
    return {0xfffd, 1};
}

bool ends_token(char32_t c) {
    switch (c) {
        case '"':
        case '\'':
        case ',':
        case 0x09:
        case 0x0a:
        case 0x0b:
        case 0x0c:
        case 0x0d:
        case 0x20:
        case 0x85:
        case 0xa0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202f:
        case 0x205f:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200a;
    }
}

// Where a "-----<word> … PRIVATE KEY-----" marker line starting at or after `from` begins and
// ends, for the word "BEGIN" or "END".
std::optional<std::pair<std::size_t, std::size_t>> find_key_marker(const std::string& text, std::string_view word,
                                                                   std::size_t from) {
    const std::string head = "-----" + std::string(word) + " ";
    constexpr std::string_view tail = "PRIVATE KEY-----";
    for (std::size_t at = text.find(head, from); at != std::string::npos; at = text.find(head, at + 1)) {
        const std::size_t line_end = text.find('\n', at);
        const std::size_t key = text.find(tail, at + head.size() - 1);
        if (key != std::string::npos && (line_end == std::string::npos || key < line_end))
            return std::pair{at, key + tail.size()};
    }
    return std::nullopt;
}

std::string redact_private_keys(std::string text) {
    std::size_t pos = 0;
    for (;;) {
        const auto begin = find_key_marker(text, "BEGIN", pos);
        const auto end = find_key_marker(text, "END", pos);
        if (!begin && !end) return text;
        std::size_t cut_from = 0;
        std::size_t cut_to = 0;
        if (end && (!begin || end->first < begin->first)) {
            cut_from = pos;  // an END without its BEGIN: everything before it is key material
            cut_to = end->second;
        } else {
            const auto closing = find_key_marker(text, "END", begin->second);
            cut_from = begin->first;
            cut_to = closing ? closing->second : text.size();
        }
        text.replace(cut_from, cut_to - cut_from, kRedacted);
        pos = cut_from + kRedacted.size();
    }
}

CliResult<void> write_private(const fs::path& path, std::string_view bytes) {
    if (auto written = platform::write_file_atomic(path, bytes, 0600); !written)
        return unexpected(failure("write " + path.string(), written.error().message));
    return {};
}

void remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

}  // namespace

namespace ops {

std::string redact_secrets(std::string text) {
    text = redact_private_keys(std::move(text));
    for (std::string_view prefix : {"sk-", "ghp_", "AKIA", "tvht_", "Bearer "}) {
        std::size_t pos = 0;
        for (;;) {
            const std::size_t at = text.find(prefix, pos);
            if (at == std::string::npos) break;
            std::size_t end = at + prefix.size();
            if (prefix != "Bearer " && !protocol::starts_token(text, at)) {
                pos = end;  // the inside of a longer word, as in "disk-fault"
                continue;
            }
            while (end < text.size()) {
                const auto [c, len] = code_point_at(text, end);
                if (ends_token(c)) break;
                end += len;
            }
            if (end == at + prefix.size() && prefix != "Bearer ") {
                pos = end;  // a bare prefix hides nothing; later occurrences still count
                continue;
            }
            text.replace(at, end - at, kRedacted);
            pos = at + kRedacted.size();
        }
    }
    return text;
}

}  // namespace ops

static CommandResult support_command(CliCommand& command, const RunContext& context) {
    const auto& bundle = std::get<SupportCommand::Bundle>(std::get<CliCommand::Support>(command.value).command.value);
    const fs::path& data_dir = context.data_dir;
    const fs::path root = bundle.output ? *bundle.output : data_dir / "support-bundles";
    std::error_code ec;
    if (bundle.output) {
        fs::create_directories(root, ec);
        if (ec) return unexpected(failure("create " + root.string(), ec.message()));
    } else if (auto made = platform::ensure_private_dir(root); !made) {
        return unexpected(failure("create " + root.string(), made.error().message));
    }
    const std::string id = std::to_string(unix_seconds_now());
    const fs::path dir = root / ("bundle-" + id);
    const fs::path archive = root / ("tavrin-support-" + id + ".tar.gz");
    remove_tree(dir);
    if (auto made = platform::ensure_private_dir(dir); !made)
        return unexpected(failure("create " + dir.string(), made.error().message));

    const fs::path socket = daemon_socket(data_dir);
    const Json version = {{"arch", std::string(platform::kBuildArch)},
                          {"commit", std::string(platform::build_commit())},
                          {"durable_schema", platform::kDurableSchema},
                          {"os", std::string(platform::kBuildOs)},
                          {"version", std::string(platform::kProgramVersion)}};
    const Json doctor = {{"daemon_running", path_exists(socket) && socket_accepts_connections(socket)},
                         {"data_dir", display_path(data_dir)},
                         {"service_installed", path_exists(data_dir / "service.json")},
                         {"socket", display_path(socket)},
                         {"state_meta", read_state_meta(data_dir)}};
    if (auto w = write_pretty_json(dir / "version.json", version); !w) return unexpected(std::move(w).error());
    if (auto w = write_pretty_json(dir / "doctor.json", doctor); !w) return unexpected(std::move(w).error());
    for (const char* log : {"daemon.stderr.log", "daemon.stdout.log"}) {
        const fs::path source = data_dir / log;
        if (!path_exists(source)) continue;
        auto bytes = platform::read_file(source);
        if (!bytes) return unexpected(failure("read " + source.string(), bytes.error().message));
        const std::string_view tail =
            std::string_view(*bytes).substr(bytes->size() > kLogTail ? bytes->size() - kLogTail : 0);
        if (auto w = write_private(dir / log, redact_secrets(platform::from_utf8_lossy(tail))); !w)
            return unexpected(std::move(w).error());
    }
    const Json note = {
        {"note", "This bundle excludes tokens, private prompts, unrestricted env, and repository contents."}};
    if (auto w = write_pretty_json(dir / "REDACTION.md", note); !w) return unexpected(std::move(w).error());

    auto written = write_tar_gz_file(archive, dir);
    remove_tree(dir);
    if (!written) return unexpected(failure("failed to create support bundle archive", written.error().message));
    auto digest = sha256_file_hex(archive);
    if (!digest) return unexpected(std::move(digest).error());
    const std::uintmax_t size = fs::file_size(archive, ec);
    if (ec) return unexpected(failure("measure " + archive.string(), ec.message()));
    return print_json_pretty(
        Json{{"bundle", display_path(archive)}, {"bytes", static_cast<std::uint64_t>(size)}, {"sha256", *digest}});
}

namespace {

Result<void> decode_support(ArgReader& r, CliCommand& out) {
    return decode_group<CliCommand::Support, SupportCommand>(
        r, out, [](const std::string& name, ArgReader& r) -> Result<SupportCommand> {
            if (name == "bundle") return SupportCommand{SupportCommand::Bundle{r.opt_path("output")}};
            return unrecognized(name);
        });
}

}  // namespace

constinit const CommandDef commands::support{
    grammar::group("support", "Create a sanitized support bundle for pilots", grammar::kSupportCommands),
    decode_support, support_command};

}  // namespace tavrin::cli
