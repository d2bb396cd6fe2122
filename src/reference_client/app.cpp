/*
 * Implements the command line of the reference client, from parsed words to an exit code. run()
 * parses the words, settles the paths in one Settings value and hands it to the function for the
 * chosen subcommand. Those functions append to the caller's `out` and `err` strings and return
 * either success or a Failure, whose text run() prints after "error: ". The connecting commands
 * share one order: connect, load the identity, register, save the identity again. The identity
 * file in the reference directory is the state that carries over from one run to the next.
 */
#include "reference_client/app.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "client/discovery.hpp"
#include "client/execution_client.hpp"
#include "client/identity.hpp"
#include "live/live.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/json/writer.hpp"
#include "reference_client/demos.hpp"

namespace tavrin::reference_client {
namespace {

using cli::ValueType;
using client::ClientIdentity;
using client::IdentityStore;
using client::UnixExecutionClient;

constexpr cli::ArgSpec kJsonOnly[] = {cli::flag("json")};
constexpr cli::ArgSpec kDemoArgs[] = {
    cli::flag("json"),
    cli::flag("jsonl"),
    cli::flag("kill_daemon"),
    cli::option("transport", ValueType::Text)
        .with_default("unix")
        .with_help("Transport for the demo workflow: unix (default), stdio, mcp, or http"),
};

// Keeps a span over `args`, not a copy, so the array must outlive the spec; the constexpr arrays
// above last for the whole program.
constexpr cli::CommandSpec leaf(const char* name, const char* about, std::span<const cli::ArgSpec> args) {
    cli::CommandSpec c;
    c.name = name;
    c.about = about;
    c.args = args;
    return c;
}

// The names must match the strings run() compares. A command added only here parses correctly but
// ends in "is not available in this build".
constexpr cli::CommandSpec kCommands[] = {
    leaf("demo", "Full disconnect/reconnect adoption proof", kDemoArgs),
    leaf("multi-client-demo", "M4 multi-client isolation proof (owner / reader / controller)", kJsonOnly),
    leaf("transport-parity-demo", "Cross-transport semantic parity summary (M5)", kJsonOnly),
    leaf("doctor", "Discover Tavrin and print endpoint", kJsonOnly),
    leaf("connect", "Discover, ensure daemon, register/resume", kJsonOnly),
    leaf("run", "Alias for demo without disconnect proof extras", kJsonOnly),
    leaf("reconnect", "Reconnect using persisted identity and list recovery", kJsonOnly),
    leaf("inspect", "Inspect persisted identity and live readiness", kJsonOnly),
};

constexpr cli::ArgSpec kRootArgs[] = {
    cli::option("data_dir", ValueType::Path).with_env("TAVRIN_DATA_DIR"),
    cli::option("tavrin_bin", ValueType::Path).with_env("TAVRIN_BIN"),
    cli::option("reference_dir", ValueType::Path).with_env("TAVRIN_REFERENCE_DIR"),
};

constexpr cli::CommandSpec kRoot{
    .name = "tavrin-reference-client",
    .about = "Reference AI harness client for Tavrin (no model, no harness selection)",
    .args = kRootArgs,
    .subcommands = kCommands,
    .rule = cli::SubcommandRule::Required,
};

// An error already turned into text. Errors from the client, the demos and the file system have
// different types, and flattening them here lets run() print them all in one way.
struct Failure {
    std::string text;  // the full chain
};
using Outcome = Expected<void, Failure>;

Failure fail(const client::ExecutionClientError& e) { return Failure{e.full()}; }

struct Settings {
    std::filesystem::path tavrin_bin;
    std::filesystem::path reference_dir;
    // Set only when the user gave a data directory, while `data_dir` always has a value. The demos
    // need the difference: without an explicit directory they use a scratch one below
    // `reference_dir` and not the user's default.
    std::optional<std::filesystem::path> explicit_data_dir;
    std::filesystem::path data_dir;
    std::filesystem::path identity_file;
};

std::string pretty(const nlohmann::json& v) { return json::to_pretty(v) + "\n"; }

// Rust-like debug form of an optional client id: None or Some(ClientId("...")).
std::string debug_client_id(const std::optional<std::string>& id) {
    // Quotes, backslashes, newlines, carriage returns and tabs are escaped and other bytes are
    // copied as they are. An id of a"b gives Some(ClientId("a\"b")), so an id with a newline in it
    // still prints on one line.
    if (!id) return "None";
    std::string quoted = "\"";
    for (char c : *id) {
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '\t':
                quoted += "\\t";
                break;
            default:
                quoted += c;
        }
    }
    return "Some(ClientId(" + quoted + "\"))";
}

// Uses discovery in its default mode, which may start a daemon, unlike inspect(). `out` is touched
// only after discovery and serialization have succeeded, so a failure leaves no partial output.
Outcome doctor(const Settings& s, bool as_json, std::string& out) {
    auto endpoint = client::discover_endpoint(s.tavrin_bin, s.data_dir);
    if (!endpoint) return unexpected(Failure{endpoint.error().message()});
    if (as_json) {
        auto text = endpoint->serialize();
        if (!text) return unexpected(Failure{text.error()});
        out += *text + "\n";
    } else {
        out += "source=" + endpoint->source + " socket=" + endpoint->unix_socket.string() +
               " running=" + (endpoint->daemon_running ? "true" : "false") + "\n";
    }
    return {};
}

Outcome inspect(const Settings& s, bool as_json, std::string& out) {
    const IdentityStore store(s.identity_file);
    ClientIdentity identity;
    std::error_code ec;
    // load_or_create() is called only for a file that is there, so that inspecting does not create
    // one. Otherwise a fresh identity is shown and not saved. A failed existence check sets `ec`,
    // returns false and so counts as no file.
    if (std::filesystem::exists(s.identity_file, ec)) {
        auto loaded = store.load_or_create();
        if (!loaded) return unexpected(Failure{loaded.error()});
        identity = std::move(*loaded);
    } else {
        identity = ClientIdentity::fresh_reference();
    }
    // Looking only: doctor (which starts a daemon when none answers) is asked only once one
    // answers, and an endpoint where no daemon runs is none.
    nlohmann::json endpoint_value = nullptr;
    // A failed look is not an error: the value stays null and the identity is still printed. Only
    // a running endpoint that cannot be converted ends the command, and it does so in text mode
    // too, although text mode does not print the endpoint.
    if (auto endpoint = client::discover_endpoint(s.tavrin_bin, s.data_dir, client::DiscoveryUse::LookOnly);
        endpoint && endpoint->daemon_running) {
        auto v = endpoint->to_value();
        if (!v) return unexpected(Failure{v.error()});
        endpoint_value = std::move(*v);
    }
    if (as_json) {
        nlohmann::json o = nlohmann::json::object();
        o["identity"] = identity.to_value();
        o["endpoint"] = std::move(endpoint_value);
        out += pretty(o);
    } else {
        out += "instance=" + identity.client_instance_id + " client_id=" + debug_client_id(identity.client_id) + "\n";
    }
    return {};
}

// Connects (starting a daemon when needed), then loads the identity.
struct Connected {
    UnixExecutionClient client;
    client::DiscoveredEndpoint endpoint;
    ClientIdentity identity;
};

// The connection comes first, so when no daemon can be reached the identity file is neither read
// nor created.
Expected<Connected, Failure> connect_and_load(const Settings& s) {
    auto connected = UnixExecutionClient::connect(s.tavrin_bin, s.data_dir);
    if (!connected) return unexpected(fail(connected.error()));
    // The names refer into `connected`, so the client name is set on the very object that is moved
    // out below. Neither may be used after that move.
    auto& [c, endpoint] = *connected;
    c.set_client_name("tavrin-reference-client");
    auto identity = IdentityStore(s.identity_file).load_or_create();
    if (!identity) return unexpected(Failure{identity.error()});
    return Connected{std::move(c), std::move(endpoint), std::move(*identity)};
}

// Precondition: `c` comes from connect_and_load(). Registration may change the identity, so the
// result is copied into `c` and written to disk before the caller sees it; the next run then
// resumes from what the daemon last returned. If saving fails, the caller gets a Failure even
// though the registration itself went through.
Expected<client::RegistrationResult, Failure> register_and_save(const Settings& s, Connected& c) {
    auto reg = c.client.register_or_resume(c.identity);
    if (!reg) return unexpected(fail(reg.error()));
    c.identity = reg->identity;
    if (auto saved = IdentityStore(s.identity_file).save(c.identity); !saved) return unexpected(Failure{saved.error()});
    return std::move(*reg);
}

Outcome connect(const Settings& s, bool as_json, std::string& out) {
    auto c = connect_and_load(s);
    if (!c) return unexpected(c.error());
    auto reg = register_and_save(s, *c);
    if (!reg) return unexpected(reg.error());
    if (as_json) {
        auto endpoint = c->endpoint.to_value();
        if (!endpoint) return unexpected(Failure{endpoint.error()});
        nlohmann::json o = nlohmann::json::object();
        o["endpoint"] = std::move(*endpoint);
        o["registration"] = std::string(client::outcome_name(reg->outcome));
        o["client_id"] = reg->client_id;
        o["runtime_version"] = reg->runtime_version;
        out += pretty(o);
    } else {
        out += "connected registration=" + std::string(client::outcome_name(reg->outcome)) +
               " client_id=" + reg->client_id + "\n";
    }
    return {};
}

Outcome reconnect(const Settings& s, bool as_json, std::string& out) {
    auto c = connect_and_load(s);
    if (!c) return unexpected(c.error());
    // Checked before registering, because register_and_save() would also accept an identity
    // without an id, and a first registration would then be reported as a reconnect.
    if (!c->identity.client_id) return unexpected(Failure{"no persisted client_id; run connect/demo first"});
    auto reg = register_and_save(s, *c);
    if (!reg) return unexpected(reg.error());
    auto ready = c->client.runtime_ready();
    if (!ready) return unexpected(fail(ready.error()));
    if (as_json) {
        nlohmann::json o = nlohmann::json::object();
        o["registration"] = std::string(client::outcome_name(reg->outcome));
        o["client_id"] = reg->client_id;
        o["ready"] = json::to_value(*ready);
        out += pretty(o);
    } else {
        out += "reconnected registration=" + std::string(client::outcome_name(reg->outcome)) +
               " client_id=" + reg->client_id + "\n";
    }
    return {};
}

using Status = Expected<int, Failure>;

// Returns an exit code when the outcome has already been reported and a Failure when run() still
// has to print it. "unix" runs the full demo; the other transports run a live smoke test, which
// does not use `jsonl`, `kill_daemon` or `progress`.
Status demo(const Settings& s, const std::string& transport, bool as_json, bool jsonl, bool kill_daemon,
            std::string& out, std::string& err, const ProgressSink& progress) {
    if (transport == "unix") {
        if (auto made = ensure_parent(s.identity_file); !made) return unexpected(Failure{made.error().full()});
        DemoConfig config{s.data_dir, s.identity_file, s.tavrin_bin, s.reference_dir / "fixture-workspace",
                          as_json,    jsonl,           kill_daemon};
        // With a sink, lines are shown while the demo runs; without one they collect in `out`,
        // ahead of the summary added below.
        auto summary = run_demo(config, [&](std::string_view line) {
            if (progress) {
                progress(line);
            } else {
                out += line;
            }
        });
        if (!summary) return unexpected(Failure{summary.error().full()});
        emit_summary(*summary, as_json, jsonl, out);
        // A demo that ran to its end but did not pass still has its summary printed; only the exit
        // code tells it apart.
        return summary->status == "passed" ? 0 : 1;
    }
    // Left unset on purpose: each branch below either assigns it or returns before it is used.
    live::LiveTransportKind kind;
    if (transport == "stdio") {
        kind = live::LiveTransportKind::Stdio;
    } else if (transport == "mcp") {
        kind = live::LiveTransportKind::Mcp;
    } else if (transport == "http") {
        kind = live::LiveTransportKind::Http;
    } else {
        return unexpected(Failure{"unsupported --transport " + transport + "; use unix|stdio|mcp|http"});
    }
    // With transport "mcp" and no data directory given, this is `demo-mcp` inside the reference
    // directory, so each transport has a scratch directory of its own.
    const std::filesystem::path scratch =
        s.explicit_data_dir ? *s.explicit_data_dir : s.reference_dir / ("demo-" + transport);
    std::error_code ec;
    std::filesystem::create_directories(scratch, ec);
    // Adds the error number to the system's message, for example "Permission denied (os error
    // 13)".
    if (ec) return unexpected(Failure{ec.message() + " (os error " + std::to_string(ec.value()) + ")"});
    auto ran = live::run_live_wire_smoke(kind, scratch);
    if (ran) {
        if (as_json) {
            nlohmann::json o{{"mode", "live_wire_smoke"}, {"status", "passed"}, {"transport", transport}};
            out += pretty(o);
        } else {
            out += "demo --transport " + transport + ": passed\n";
        }
        return 0;
    }
    // A failed test is a result and not a Failure, so run() adds no "error: " line. The JSON form
    // goes to `out`, where a program reading the output expects it, and the text form goes to
    // `err`.
    if (as_json) {
        nlohmann::json o{{"error", ran.error().full()}, {"status", "failed"}, {"transport", transport}};
        out += json::to_compact(o) + "\n";
    } else {
        err += "demo --transport " + transport + " failed: " + ran.error().full() + "\n";
    }
    return 1;
}

std::optional<std::filesystem::path> take_path(cli::Matches& m, const char* id) {
    auto v = m.take(id, ValueType::Path);
    if (!v || v->empty()) return std::nullopt;
    return std::filesystem::path(v->front());
}

// Flags arrive as text; an absent one, or one with a value other than "true", counts as off.
bool take_flag(cli::Matches& m, const char* id) {
    auto v = m.take(id, ValueType::Flag);
    return v && !v->empty() && v->front() == "true";
}

}  // namespace

const cli::CommandSpec& root_command() { return kRoot; }

// Prefers a `tavrin` in the same directory as this program, so that a client and daemon installed
// together are used together. If there is none, or the check fails, the bare name is returned with
// no directory.
std::filesystem::path resolve_tavrin_bin() {
    if (auto exe = client::current_executable(); exe && exe->has_parent_path()) {
        const auto beside = exe->parent_path() / "tavrin";
        std::error_code ec;
        if (std::filesystem::exists(beside, ec)) return beside;
    }
    return "tavrin";
}

// With HOME set to /home/me this is /home/me/.tavrin-reference-client; with HOME unset it is
// relative to the current directory.
std::filesystem::path default_reference_data_dir() {
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : ".") / ".tavrin-reference-client";
}

int run(std::string_view bin, const std::vector<std::string>& words, const cli::EnvLookup& env, std::string& out,
        std::string& err, const ProgressSink& progress) {
    // On an unexpected result the parser has already chosen the texts and the exit code, so they
    // are passed on without an "error: " prefix.
    auto parsed = cli::parse_command_line(kRoot, bin, words, env);
    if (!parsed) {
        out += parsed.error().out;
        err += parsed.error().err;
        return parsed.error().exit_code;
    }
    cli::Matches& m = *parsed;
    Settings s;
    const auto data_dir = take_path(m, "data_dir");
    const auto tavrin_bin = take_path(m, "tavrin_bin");
    const auto reference_dir = take_path(m, "reference_dir");
    s.tavrin_bin = tavrin_bin ? *tavrin_bin : resolve_tavrin_bin();
    s.reference_dir = reference_dir ? *reference_dir : default_reference_data_dir();
    s.explicit_data_dir = data_dir;
    if (data_dir) {
        s.data_dir = *data_dir;
    } else {
        // HOME is read from the process and not through `env`, so a caller that supplies its own
        // lookup does not change this default.
        const char* home = std::getenv("HOME");
        s.data_dir = std::filesystem::path(home ? home : ".") / ".tavrin";
    }
    // Depends on the reference directory alone. Choosing another data directory keeps the same
    // identity file, so separate identities need separate reference directories.
    s.identity_file = s.reference_dir / "client.json";

    auto sub = m.take_subcommand();
    // The root spec requires a subcommand, so this is only a guard before `sub` is dereferenced.
    if (!sub) return 2;
    cli::Matches& sm = *sub->matches;
    const std::string& name = sub->name;
    const bool as_json = take_flag(sm, "json");
    if (name == "demo") {
        auto transport = sm.take("transport", ValueType::Text);
        const std::string t = transport && !transport->empty() ? transport->front() : "unix";
        const bool jsonl = take_flag(sm, "jsonl");
        const bool kill_daemon = take_flag(sm, "kill_daemon");
        // Three results are possible: 0 for passed, 1 for a failure already reported, and a
        // Failure that is printed here and also gives 1.
        auto status = demo(s, t, as_json, jsonl, kill_daemon, out, err, progress);
        if (!status) {
            err += "error: " + status.error().text + "\n";
            return 1;
        }
        return *status;
    }
    if (name == "multi-client-demo") {
        const std::filesystem::path root = s.explicit_data_dir ? *s.explicit_data_dir : s.reference_dir / "m4-data";
        auto summary = run_multi_client_demo(root, s.reference_dir, s.tavrin_bin, as_json);
        if (!summary) {
            err += "error: " + summary.error().full() + "\n";
            return 1;
        }
        // Printed whether or not the demo passed; the exit code is taken from `status` afterwards.
        emit_multi_client_summary(*summary, as_json, out, err);
        return summary->status == "passed" ? 0 : 1;
    }
    if (name == "transport-parity-demo") {
        auto status = run_transport_parity_demo(as_json, s.explicit_data_dir, s.reference_dir, out);
        if (!status) {
            err += "error: " + status.error().full() + "\n";
            return 1;
        }
        return *status;
    }
    Outcome outcome;
    if (name == "doctor") {
        outcome = doctor(s, as_json, out);
    } else if (name == "inspect") {
        // `run` is served by connect(), with the same output and the same effect on the identity
        // file.
        outcome = inspect(s, as_json, out);
    } else if (name == "connect" || name == "run") {
        outcome = connect(s, as_json, out);
    } else if (name == "reconnect") {
        outcome = reconnect(s, as_json, out);
    } else {
        outcome = unexpected(Failure{name + " is not available in this build"});
    }
    // The one place where errors from these commands are printed, so they return their text
    // without prefix or newline.
    if (!outcome) {
        err += "error: " + outcome.error().text + "\n";
        return 1;
    }
    return 0;
}

}  // namespace tavrin::reference_client
