// The engine object, its per-workspace state, the six coordination files, and its errors.
// The draining and warning rules are in rules.cpp, the operations on agents and commands in
// operations.cpp; all three share engine_state.hpp.
#include "coordination/engine.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "coordination/engine_state.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace tavrin::coordination {

namespace fs = std::filesystem;

// ---- Errors ------------------------------------------------------------------------------

namespace {

std::string limit_text(const std::optional<std::uint64_t>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

}  // namespace

std::string CoordError::message() const {
    switch (kind) {
        case Kind::Workspace:
            return store.message();
        case Kind::Io:
            return "io: " + text;
        case Kind::Json:
            return "json: " + text;
        case Kind::UnknownHandoff:
            return "unknown handoff " + text;
        case Kind::UnknownWarning:
            return "unknown warning " + text;
        case Kind::UnknownCapsule:
            return "unknown capsule " + text;
        case Kind::InvalidSync:
            return "invalid sync sequence " + text;
        case Kind::CapsuleOwnership:
            return "capsule ownership: " + text;
        case Kind::UnsupportedTokenizer:
            return "unsupported tokenizer " + text;
        case Kind::BudgetTooSmall:
            return "budget too small for identity envelope (bytes=" + std::to_string(actual_bytes) +
                   " tokens=" + std::to_string(actual_tokens) + " max_bytes=" + limit_text(max_bytes) +
                   " max_tokens=" + limit_text(max_tokens) + " tokenizer=" + tokenizer + ")";
        case Kind::Tokenizer:
            return "tokenizer: " + text;
        case Kind::Isolation:
            return "workspace isolation";
    }
    return text;
}

CoordError CoordError::of(protocol::StoreError e) {
    CoordError c;
    c.kind = Kind::Workspace;
    c.store = std::move(e);
    return c;
}

CoordError CoordError::with(Kind kind, std::string text) {
    CoordError c;
    c.kind = kind;
    c.text = std::move(text);
    return c;
}

// ---- Small helpers shared by the rule files ------------------------------------------------

bool is_workspace_id(std::string_view id) {
    if (id.size() != 19 || id.substr(0, 3) != "ws_") return false;
    for (char c : id.substr(3))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::int64_t nanos_between(Timestamp later, Timestamp earlier) {
    return (later.seconds - earlier.seconds) * 1'000'000'000LL +
           (static_cast<std::int64_t>(later.nanos) - static_cast<std::int64_t>(earlier.nanos));
}

Timestamp plus_seconds(Timestamp t, std::int64_t seconds) {
    t.seconds += seconds;
    return t;
}

Timestamp CoordinationEngine::Inner::now() const { return options.clock ? options.clock() : platform::now_utc(); }

WsCoord& CoordinationEngine::Inner::ensure(const std::string& id) { return workspaces[id]; }

WsCoord* CoordinationEngine::Inner::find(const std::string& id) {
    auto it = workspaces.find(id);
    return it == workspaces.end() ? nullptr : &it->second;
}

// ---- The six files -----------------------------------------------------------------------

namespace {

// Save order; loading reads them in its own order.
constexpr std::array<const char*, kFileCount> kFileNames = {"warnings.json", "handoffs.json", "commands.json",
                                                            "known.json",    "capsules.json", "watermark.json"};
enum FileIndex { kWarnings, kHandoffs, kCommands, kKnown, kCapsules, kWatermark };

std::string json_string(const std::string& s) { return json::to_compact(s); }

std::string watermark_text(const WsCoord& ws) {
    std::string out = "{\n  \"last_event_seq\": " + std::to_string(ws.last_event_seq) + ",\n  \"latest_capsule\": ";
    if (ws.latest_capsule.empty()) {
        out += "{}";
    } else {
        out += "{";
        bool first = true;
        for (const auto& [session, capsule] : ws.latest_capsule) {
            out += first ? "\n    " : ",\n    ";
            first = false;
            out += json_string(session) + ": " + json_string(capsule);
        }
        out += "\n  }";
    }
    out += ",\n  \"latest_handoff\": ";
    out += ws.latest_handoff ? json_string(*ws.latest_handoff) : std::string("null");
    out += "\n}";
    return out;
}

std::array<std::string, kFileCount> file_texts(WsCoord& ws) {
    return {write_pretty_list_cached(ws.warnings, ws.warnings_text),
            write_pretty_list_cached(ws.handoffs, ws.handoffs_text),
            ws.outcomes.text(ws.outcomes_text),
            write_pretty_list_cached(ws.known_states, ws.known_text),
            write_pretty_list_cached(ws.capsules, ws.capsules_text),
            watermark_text(ws)};
}

CoordError io_error(std::string text) { return CoordError::with(CoordError::Kind::Io, std::move(text)); }
CoordError json_error(std::string text) { return CoordError::with(CoordError::Kind::Json, std::move(text)); }

// The non-negative integer of a JSON value that fits 64 bits; 0 for anything else.
std::uint64_t sequence_or_zero(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return 0;
}

CoordResult<WsCoord> load_ws(const fs::path& workspace_dir, const std::string& workspace_id, Timestamp now) {
    WsCoord ws;
    ws.workspace_id = workspace_id;
    const fs::path dir = workspace_dir / "coordination";
    struct stat own {};
    if (::lstat(dir.c_str(), &own) == 0 && S_ISLNK(own.st_mode))
        return unexpected(io_error("refusing symbolic link: " + dir.string()));
    const FileIndex order[] = {kWarnings, kHandoffs, kCommands, kWatermark, kKnown, kCapsules};
    for (FileIndex index : order) {
        const fs::path path = dir / kFileNames[index];
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        auto read = platform::read_file(path);
        if (!read) return unexpected(io_error(read.error().message));
        const std::string& text = *read;
        ws.written[index] = text;
        const std::string where = std::string(kFileNames[index]) + ": ";
        switch (index) {
            case kWarnings: {
                auto list = read_list<CoordinationWarning>(text);
                if (!list) return unexpected(json_error(where + list.error()));
                ws.warnings = std::move(*list);
                for (CoordinationWarning& w : ws.warnings)
                    if (w.workspace_id.empty()) w.workspace_id = workspace_id;
                break;
            }
            case kHandoffs: {
                auto list = read_list<HandoffPacket>(text);
                if (!list) return unexpected(json_error(where + list.error()));
                for (HandoffPacket& h : *list) ws.handoffs.insert_or_assign(h.handoff_id, std::move(h));
                break;
            }
            case kCommands: {
                auto list = read_list<CommandOutcome>(text);
                if (!list) return unexpected(json_error(where + list.error()));
                for (CommandOutcome& o : *list) {
                    if (!o.exited_sequence) {
                        ActiveCommand a;
                        a.outcome = o;
                        const std::size_t bar = o.fingerprint.rfind('|');
                        a.command = bar == std::string::npos ? o.fingerprint : o.fingerprint.substr(bar + 1);
                        a.cwd = o.cwd;
                        a.workspace_id = workspace_id;
                        a.session_id = o.session_id;
                        a.harness = o.harness;
                        a.pid = o.pid;
                        a.started_sequence = o.started_sequence;
                        a.started_at = now;
                        a.is_test = o.kind == "test";
                        ws.active_commands[o.fingerprint].push_back(std::move(a));
                    }
                    ws.outcomes.push_back(std::move(o));
                }
                break;
            }
            case kWatermark: {
                auto value = json::parse(text);
                if (!value) return unexpected(json_error(where + value.error().message));
                const nlohmann::json& v = *value;
                if (!v.is_object() || v.empty()) break;
                if (auto it = v.find("last_event_seq"); it != v.end()) ws.last_event_seq = sequence_or_zero(*it);
                if (auto it = v.find("latest_handoff"); it != v.end() && it->is_string()) {
                    const std::string id = it->get<std::string>();
                    if (ws.handoffs.count(id)) ws.latest_handoff = id;
                }
                if (auto it = v.find("latest_capsule"); it != v.end() && it->is_object()) {
                    for (const auto& [session, capsule] : it->items())
                        if (capsule.is_string()) ws.latest_capsule[session] = capsule.get<std::string>();
                }
                break;
            }
            case kKnown: {
                auto list = read_list<AgentKnownState>(text);
                if (!list) return unexpected(json_error(where + list.error()));
                for (AgentKnownState& k : *list) ws.known_states.insert_or_assign(k.session_id, std::move(k));
                break;
            }
            case kCapsules: {
                auto list = read_list<ContextCapsule>(text);
                if (!list) return unexpected(json_error(where + list.error()));
                for (ContextCapsule& c : *list) ws.capsules.insert_or_assign(c.capsule_id, std::move(c));
                break;
            }
        }
    }
    if (!ws.latest_handoff && !ws.handoffs.empty()) {
        const HandoffPacket* latest = nullptr;
        for (const auto& [id, h] : ws.handoffs)
            if (!latest || h.created_at >= latest->created_at) latest = &h;  // ascending ids: ties go to the greater
        ws.latest_handoff = latest->handoff_id;
    }
    return ws;
}

}  // namespace

CoordResult<void> CoordinationEngine::Inner::save(const std::string& id, WsCoord& ws) {
    if (options.read_only) return {};
    // Ids are checked before they become part of a path.
    if (!is_workspace_id(id)) return unexpected(io_error("invalid workspace id " + id));
    if (auto it = unreadable.find(id); it != unreadable.end())
        return unexpected(io_error("coordination files of " + id +
                                   " did not load and are kept until set aside: " + it->second.reason));
    auto texts = file_texts(ws);
    bool changed = false;
    for (std::size_t i = 0; i < kFileCount; ++i) changed = changed || ws.written[i] != texts[i];
    if (!changed) return {};
    const fs::path dir = data_dir / "durable" / "workspaces" / id / "coordination";
    // Each directory on the way is made or opened in turn, never through a symbolic link: once
    // per workspace, and again when a write fails (the directory may have been taken away).
    bool checked = false;
    const auto make_dirs = [&]() -> CoordResult<void> {
        checked = true;
        ws.dirs_ready = false;
        fs::path at = data_dir;
        for (const char* part : {"durable", "workspaces", id.c_str(), "coordination"}) {
            at /= part;
            if (auto made = platform::ensure_private_dir(at); !made) return unexpected(io_error(made.error().message));
        }
        ws.dirs_ready = true;
        return {};
    };
    if (!ws.dirs_ready) {
        if (auto made = make_dirs(); !made) return made;
    }
    for (std::size_t i = 0; i < kFileCount; ++i) {
        if (ws.written[i] == texts[i]) continue;
        auto w = platform::replace_file_unsynced(dir / kFileNames[i], texts[i]);
        if (!w && !checked) {
            if (auto made = make_dirs(); !made) return made;
            w = platform::replace_file_unsynced(dir / kFileNames[i], texts[i]);
        }
        if (!w) {
            ws.dirs_ready = false;
            return unexpected(io_error(w.error().message));
        }
        ws.written[i] = std::move(texts[i]);
    }
    return {};
}

// ---- Opening and setting aside ------------------------------------------------------------

CoordinationEngine::CoordinationEngine(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
CoordinationEngine::~CoordinationEngine() = default;

const CoordConfig& CoordinationEngine::config() const { return inner_->config; }

CoordResult<std::shared_ptr<CoordinationEngine>> CoordinationEngine::open(const fs::path& data_dir,
                                                                          std::string default_tokenizer,
                                                                          Options options) {
    auto inner = std::make_unique<Inner>();
    inner->data_dir = data_dir;
    inner->config.default_tokenizer = std::move(default_tokenizer);
    inner->options = std::move(options);
    const fs::path root = data_dir / "durable" / "workspaces";
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(root, ec)))
        return unexpected(io_error("refusing symbolic link: " + root.string()));
    if (fs::is_directory(root, ec)) {
        fs::directory_iterator it(root, ec);
        if (ec) return unexpected(io_error(ec.message()));
        const Timestamp now = inner->now();
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return unexpected(io_error(ec.message()));
            const fs::file_status status = it->symlink_status(ec);
            if (ec) return unexpected(io_error(ec.message()));
            if (!fs::is_directory(status)) continue;
            const std::string id = platform::from_utf8_lossy(it->path().filename().native());
            if (!is_workspace_id(id)) continue;
            auto loaded = load_ws(it->path(), id, now);
            if (!loaded) {
                inner->unreadable[id] = Inner::Unreadable{it->path() / "coordination", loaded.error().message()};
                continue;
            }
            inner->workspaces.insert_or_assign(id, std::move(loaded).value());
        }
        if (ec) return unexpected(io_error(ec.message()));
    }
    return std::shared_ptr<CoordinationEngine>(new CoordinationEngine(std::move(inner)));
}

std::vector<std::string> CoordinationEngine::set_aside_unreadable() {
    std::vector<std::string> notices;
    std::lock_guard lk(inner_->mu);
    if (inner_->options.read_only) return notices;
    const fs::path quarantine = inner_->data_dir / "durable" / "quarantine";
    for (auto it = inner_->unreadable.begin(); it != inner_->unreadable.end();) {
        const std::string& id = it->first;
        const Inner::Unreadable& u = it->second;
        struct stat st {};
        if (::lstat(u.dir.c_str(), &st) != 0 && errno == ENOENT) {  // gone with its workspace
            it = inner_->unreadable.erase(it);
            continue;
        }
        const std::string stem =
            std::to_string(platform::to_unix_millis(platform::now_utc())) + "_" + id + "_coordination";
        const fs::path target = quarantine / stem;
        std::string failure;
        if (auto made = platform::ensure_private_dir(quarantine); !made) {
            failure = made.error().message;
        } else if (::lstat(target.c_str(), &st) == 0) {
            failure = std::strerror(EEXIST);
        } else if (::rename(u.dir.c_str(), target.c_str()) != 0) {
            failure = std::strerror(errno);
        }
        if (!failure.empty()) {
            notices.push_back("coordination files of " + id + " did not load (" + u.reason +
                              ") and could not be set aside: " + failure);
            ++it;
            continue;
        }
        (void)platform::write_file_atomic(quarantine / (stem + ".reason.txt"), u.reason + "\n", 0600);
        notices.push_back("coordination files of " + id + " did not load (" + u.reason + "); moved to " +
                          platform::from_utf8_lossy(target.native()));
        it = inner_->unreadable.erase(it);
    }
    return notices;
}

}  // namespace tavrin::coordination
