#include "runtime/child_environment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/utf8.hpp"
#include "protocol/json/codec.hpp"

extern char** environ;

namespace tavrin::runtime::env {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 12> kSafeDefaultNames = {"PATH", "HOME", "USER",   "LOGNAME", "TMPDIR", "TMP",
                                                                "TEMP", "LANG", "LC_ALL", "TERM",    "SHELL",  "PWD"};

// The secrets file; neither member is required and `schema` is never compared.
struct SecretsFile {
    std::string schema = "qel.tavrin_secrets/v1";
    std::map<std::string, std::string> keys;

    static constexpr std::string_view json_name = "SecretsFile";
    static const auto& json_fields() {
        using T = SecretsFile;
        static const auto f = json::fields(json::field("schema", &T::schema).defaults("qel.tavrin_secrets/v1"),
                                           json::field("keys", &T::keys).defaults({}));
        return f;
    }
};

// A name that can stand in an environment block: "NAME=value" must split back into the same
// name, so '=' and NUL are out, and so is the empty name.
bool usable_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool usable_value(std::string_view value) { return value.find('\0') == std::string_view::npos; }

// The daemon's own variable, read from the live environment (the first entry of that name
// wins, as with getenv); nothing when absent or not valid UTF-8.
std::optional<std::string> daemon_variable(std::string_view name) {
    if (!usable_name(name) || environ == nullptr) return std::nullopt;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        if (text.size() <= name.size() || text[name.size()] != '=' || text.substr(0, name.size()) != name) continue;
        std::string_view value = text.substr(name.size() + 1);
        if (!platform::is_valid_utf8(value)) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

void insert_from_daemon(std::map<std::string, std::string>& out, std::string_view name) {
    if (auto value = daemon_variable(name)) out.insert_or_assign(std::string(name), std::move(*value));
}

void add_note(std::vector<std::string>& notes, std::string note) {
    if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(std::move(note));
}

std::string mode_text(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// The keys of the secrets file. A missing file counts as one without keys. A file this user does
// not own, or that group or others may read or write, is refused with a note: its values may
// have been planted or seen by someone else. Anything that cannot be opened, read or parsed
// yields nothing.
std::optional<std::map<std::string, std::string>> load_secret_keys(const fs::path& file,
                                                                   std::vector<std::string>& notes) {
    int raw = -1;
    do {
        // Non-blocking so that a FIFO planted at the path cannot stall the start.
        raw = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return std::map<std::string, std::string>{};
        if (err == ELOOP) add_note(notes, "ignoring secrets file " + file.string() + ": it is a symbolic link");
        return std::nullopt;
    }
    platform::UniqueFd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_uid != ::geteuid()) {
        add_note(notes, "ignoring secrets file " + file.string() + ": owned by uid " + std::to_string(st.st_uid) +
                            ", not by the daemon's user (uid " + std::to_string(::geteuid()) + ")");
        return std::nullopt;
    }
    if ((st.st_mode & 0066) != 0) {
        add_note(notes, "ignoring secrets file " + file.string() + ": mode " + mode_text(st.st_mode) +
                            " lets group or others read or write it (expected 0600)");
        return std::nullopt;
    }

    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    auto parsed = json::read_text<SecretsFile>(text);
    if (!parsed) return std::nullopt;
    return std::move(parsed->keys);
}

}  // namespace

fs::path secrets_file_path(const fs::path& data_dir) { return data_dir / "secrets" / "api_keys.json"; }

ResolvedEnvironment resolve_environment(const protocol::EnvironmentSpec& spec, const fs::path& data_dir) {
    ResolvedEnvironment out;
    auto& vars = out.variables;

    switch (spec.inherit) {
        case protocol::EnvironmentInherit::None:
            break;
        case protocol::EnvironmentInherit::SafeDefaults:
            for (std::string_view name : kSafeDefaultNames) insert_from_daemon(vars, name);
            break;
        case protocol::EnvironmentInherit::Allowlist:
            for (const auto& name : spec.allowlist) insert_from_daemon(vars, name);
            break;
    }

    for (const auto& name : spec.unset) vars.erase(name);

    for (const auto& [name, value] : spec.set)
        if (usable_name(name) && usable_value(value)) vars.insert_or_assign(name, value);

    const fs::path secrets = secrets_file_path(data_dir);
    for (const auto& reference : spec.secret_references) {
        if (reference.kind() != protocol::SecretReferenceKind::EnvironmentVariable) continue;
        const std::string& name = reference.name();
        if (!usable_name(name)) continue;
        if (auto value = daemon_variable(name); value && !value->empty()) {
            vars.insert_or_assign(name, std::move(*value));
            continue;
        }
        // Read anew for every reference: the file may change while the daemon runs.
        auto keys = load_secret_keys(secrets, out.notes);
        if (!keys) continue;
        if (auto it = keys->find(name); it != keys->end() && usable_value(it->second))
            vars.insert_or_assign(name, it->second);
    }
    return out;
}

}  // namespace tavrin::runtime::env
