// Every catalogue tool, on its main path and with its commonest error, served in-process and
// through a proxy on a live daemon: once ids, times, pids and sequence numbers are masked the
// two results must be equal, except where a row names the part that differs and why.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "mcp/catalogue.hpp"
#include "mcp/mcp_child.hpp"
#include "server/daemon_process.hpp"
#include "support/scratch.hpp"

namespace tavrin::mcp {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::McpChild;

// One server with its own data directory, started from its workspace; with a daemon when asked.
class Side {
public:
    explicit Side(bool with_daemon) {
        std::filesystem::create_directories(workspace_ / "sub");
        std::filesystem::create_directories(dir_ / "home");
        captured["root"] = dir_.path().string();
        if (with_daemon) {
            daemon_ = std::make_unique<server::testing::DaemonProcess>(data_, env(), dir_ / "daemon.err");
            EXPECT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
        }
        child_ = std::make_unique<McpChild>(data_, env(), workspace_);
    }
    ~Side() {
        child_.reset();
        if (daemon_) {
            daemon_->signal(SIGTERM);
            (void)daemon_->exit_status(20s);
        }
    }

    std::vector<std::string> env() const {
        return {"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "home").string(), "TAVRIN_ALLOW_SECONDARY_DAEMON=1"};
    }
    const std::filesystem::path& root() const { return dir_.path(); }

    /// The tool result of one call, or null when no answer came.
    Json call(const std::string& tool, const Json& arguments) {
        const Json request = {{"jsonrpc", "2.0"},
                              {"id", ++id_},
                              {"method", "tools/call"},
                              {"params", {{"name", tool}, {"arguments", arguments}}}};
        if (!child_->send(request.dump())) return nullptr;
        auto line = child_->read_line(120s);
        if (!line) return nullptr;
        Json reply = Json::parse(*line, nullptr, false);
        return reply.is_object() && reply.contains("result") ? reply["result"] : Json(nullptr);
    }

    std::string err() { return child_->err(); }

    std::map<std::string, std::string> captured;

private:
    testkit::ScratchDir dir_{"tvpar"};
    std::filesystem::path data_ = dir_ / "d";
    std::filesystem::path workspace_ = dir_ / "ws";
    std::unique_ptr<server::testing::DaemonProcess> daemon_;
    std::unique_ptr<McpChild> child_;
    int id_ = 0;
};

// ---- Masking -------------------------------------------------------------------------------

// Besides pids, times and sequence numbers: a process's executable is read from the system
// while it runs, so a command that ends first is recorded by its program name.
bool masked_key(const std::string& key) {
    static const std::set<std::string> keys = {
        "pid",         "process_group_id", "worker_pid",      "start_time",   "generation",        "elapsed_ms",
        "cpu_percent", "rss_bytes",        "worker_sequence", "event_cursor", "last_event_cursor", "seq",
        "sequence",    "next_since",       "uptime_ms",       "executable",
    };
    return keys.count(key) != 0 || (key.size() > 3 && key.compare(key.size() - 3, 3, "_at") == 0);
}

std::string mask_text(std::string text, const std::string& root) {
    for (std::size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "<root>");
    static const std::regex prefixed_id("([a-z][a-z_]*?)_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    static const std::regex clock_corr("corr_[0-9]+");
    static const std::regex time("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z");
    text = std::regex_replace(text, prefixed_id, "<$1>");
    text = std::regex_replace(text, uuid, "<uuid>");
    text = std::regex_replace(text, clock_corr, "<corr>");
    return std::regex_replace(text, time, "<time>");
}

// Resource samples and a terminal's idle notice come on a clock, so how many a list holds is a
// matter of timing.
bool clock_event(const Json& v) {
    if (!v.is_object()) return false;
    const std::string kind = v.value("kind", "");
    return kind == "resource_update" || kind == "input_requested";
}

Json mask(const Json& v, const std::string& root) {
    if (v.is_string()) return mask_text(v.get<std::string>(), root);
    if (v.is_array()) {
        Json out = Json::array();
        for (const Json& e : v)
            if (!clock_event(e)) out.push_back(mask(e, root));
        return out;
    }
    if (v.is_object()) {
        Json out = Json::object();
        for (auto it = v.begin(); it != v.end(); ++it)
            out[it.key()] =
                masked_key(it.key()) && !it.value().is_null() ? Json("<" + it.key() + ">") : mask(it.value(), root);
        return out;
    }
    return v;
}

// What is compared of a tool result: whether it failed and its value.
Json comparable(const Json& result, const std::string& root) {
    if (!result.is_object()) return nullptr;
    return mask(Json{{"isError", result.value("isError", false)}, {"value", result.value("structuredContent", Json())}},
                root);
}

void differences(const Json& a, const Json& b, const std::string& at, std::vector<std::string>& out) {
    if (a.is_object() && b.is_object()) {
        std::set<std::string> keys;
        for (auto it = a.begin(); it != a.end(); ++it) keys.insert(it.key());
        for (auto it = b.begin(); it != b.end(); ++it) keys.insert(it.key());
        for (const std::string& k : keys) {
            const std::string p = at + "/" + k;
            if (!a.contains(k) || !b.contains(k)) {
                out.push_back(p);
            } else {
                differences(a[k], b[k], p, out);
            }
        }
    } else if (a.is_array() && b.is_array() && a.size() == b.size()) {
        for (std::size_t i = 0; i < a.size(); ++i) differences(a[i], b[i], at + "/" + std::to_string(i), out);
    } else if (a != b) {
        out.push_back(at);
    }
}

// The pointer's value, or the text "<absent>".
Json value_at(const Json& doc, const std::string& pointer) {
    const Json::json_pointer p(pointer);
    return doc.contains(p) ? doc.at(p) : Json("<absent>");
}

// The pointers that `pattern` names in `doc`, where a "*" step stands for every member or element.
void expand(const Json& doc, const std::string& at, const std::string& rest, std::vector<std::string>& out) {
    if (rest.empty()) {
        out.push_back(at);
        return;
    }
    const std::size_t next = rest.find('/', 1);
    const std::string step = rest.substr(1, next == std::string::npos ? std::string::npos : next - 1);
    const std::string tail = next == std::string::npos ? "" : rest.substr(next);
    if (step == "*") {
        if (doc.is_array()) {
            for (std::size_t i = 0; i < doc.size(); ++i) expand(doc[i], at + "/" + std::to_string(i), tail, out);
        } else if (doc.is_object()) {
            for (auto it = doc.begin(); it != doc.end(); ++it) expand(it.value(), at + "/" + it.key(), tail, out);
        }
    } else if (doc.is_object() && doc.contains(step)) {
        expand(doc[step], at + "/" + step, tail, out);
    } else if (doc.is_array() && !step.empty() && step.find_first_not_of("0123456789") == std::string::npos &&
               std::stoul(step) < doc.size()) {
        expand(doc[std::stoul(step)], at + "/" + step, tail, out);
    } else if (tail.empty()) {
        out.push_back(at + "/" + step);  // absent here, perhaps present on the other side
    }
}

void erase_at(Json& doc, const std::string& pointer) {
    if (pointer.empty()) {
        doc = nullptr;
        return;
    }
    const Json::json_pointer p(pointer);
    if (!doc.contains(p)) return;
    Json& parent = doc.at(p.parent_pointer());
    if (parent.is_object()) parent.erase(p.back());
}

// ---- The table -----------------------------------------------------------------------------

// A part of the compared {isError, value} that may differ, and the reason.
struct Difference {
    std::string pointer;
    std::string reason;
};

struct Step {
    std::string tool;
    Json arguments;
    std::vector<Difference> differs;
    std::vector<std::pair<std::string, std::string>> capture;  // name, pointer into the value
    std::function<bool(const Json& value)> until;              // called again until this holds
    bool unordered = false;                                    // the value's list is a set: its order is not compared
};

// "$name" anywhere in the arguments stands for what an earlier step captured on that side;
// "$name/rest" for that value followed by "/rest" ("$root" is the side's scratch directory).
Json resolve(const Json& v, const std::map<std::string, std::string>& captured) {
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (!s.empty() && s[0] == '$') {
            const std::size_t slash = s.find('/');
            auto it = captured.find(s.substr(1, slash == std::string::npos ? std::string::npos : slash - 1));
            if (it == captured.end()) return Json("<not captured: " + s + ">");
            return Json(it->second + (slash == std::string::npos ? "" : s.substr(slash)));
        }
        return v;
    }
    if (v.is_array() || v.is_object()) {
        Json out = v;
        for (auto it = out.begin(); it != out.end(); ++it) *it = resolve(*it, captured);
        return out;
    }
    return v;
}

bool ended(const Json& handle) {
    static const std::set<std::string> final_states = {"completed", "interrupted", "terminated", "timed_out",
                                                       "failed",    "canceled",    "orphaned"};
    return final_states.count(handle.value("state", "")) != 0;
}

// A run's events, and what its end changes in its session, are all in once its completion is:
// a stopped run's state is final at once, its session's a moment later.
bool completion_in(const Json& page) {
    if (!page.is_object() || !page.contains("events") || !page["events"].is_array()) return false;
    for (const Json& e : page["events"])
        if (e.value("kind", "") == "execution_completed") return true;
    return false;
}

// What differs, and why, once each.
const Difference kDetails{"/value/details",
                          "an error from the daemon arrives as a JSON-RPC error, whose data (the daemon's envelope) "
                          "the proxy keeps as the details"};
const std::string kLookup =
    "a missing id: in-process the tool refuses the call as invalid_request, naming the argument; the daemon "
    "looks the empty id up and answers not found";
const Difference kLookupCode{"/value/code", kLookup};
const Difference kLookupMessage{"/value/message", kLookup};
const Difference kReaderMessage{"/value/message",
                                "a missing argument: in-process the tool names it; through the daemon its "
                                "request reader does, in its own words"};
const Difference kEventCorrelation{"/value/events/*/correlation_id",
                                   "in-process an execution's correlation id is a bare UUID; the proxy makes "
                                   "\"corr_\" and a UUID"};
const Difference kCorrelation{"/value/correlation_id", kEventCorrelation.reason};
const Difference kRetryable{"/value/retryable",
                            "a refusal that a retry may get past: the proxy answers every daemon error as not "
                            "retryable, and keeps the daemon's own flag in the details"};
const Difference kRuntimeStatus{"/value",
                                "in-process the tool answers the ready flag, the identity and the version; "
                                "through the daemon, the daemon's identity alone"};
std::vector<Step> steps() {
    using D = std::vector<Difference>;
    const D missing_id = {kLookupCode, kLookupMessage, kDetails};
    const D missing_arg = {kReaderMessage, kDetails};
    const D refused = {kDetails};
    std::vector<Step> s;
    auto row = [&](std::string tool, Json arguments, D differs = {},
                   std::vector<std::pair<std::string, std::string>> capture = {},
                   std::function<bool(const Json&)> until = nullptr) {
        s.push_back({std::move(tool), std::move(arguments), std::move(differs), std::move(capture), std::move(until)});
    };
    // The first call of a fresh server: it binds its client either way.
    row("tavrin_execution_status", {{"execution_id", "exec_missing"}}, refused);

    row("tavrin_runtime_status", Json::object(), {kRuntimeStatus});
    row("tavrin_capabilities", Json::object());
    row("tavrin_client_register", {{"client_instance_id", "grantee-inst"}, {"client_name", "grantee"}}, {},
        {{"grantee", "/client_id"}});
    row("tavrin_client_register", {{"protocol_version", "tavrin.execution.v0"}}, refused);
    row("tavrin_client_resume", Json::object(), {}, {{"me", "/client_id"}});

    row("tavrin_session_create", Json::object(), {}, {{"s1", "/session_id"}});
    row("tavrin_session_create", {{"workspace", ""}}, refused);
    row("tavrin_session_create", Json::object(), {}, {{"s2", "/session_id"}});
    row("tavrin_session_create", Json::object(), {}, {{"s3", "/session_id"}});
    row("tavrin_session_list", Json::object());
    row("tavrin_session_status", {{"session_id", "$s1"}});
    row("tavrin_session_status", Json::object(), missing_id);
    // An idle terminal session has no terminal yet: attach may succeed once a run starts.
    const D no_terminal_yet = {kDetails, kRetryable};
    row("tavrin_session_attach", {{"session_id", "$s1"}}, no_terminal_yet);
    row("tavrin_session_attach", Json::object(), missing_arg);
    row("tavrin_attach", {{"session_id", "$s1"}}, no_terminal_yet);
    row("tavrin_attach", Json::object(), missing_arg);

    // A command without workspace or terminal mode: the same bytes of output either way.
    row("tavrin_execute", {{"program", "uname"}}, {}, {{"run", "/execution_id"}, {"run_session", "/session_id"}});
    row("tavrin_execute", Json::object(), missing_arg);
    // A member the daemon's request reader does not know is refused in process too, in its
    // words, before a missing program is; also one inside a member it knows. Nothing runs.
    row("tavrin_execute", {{"program", "sh"}, {"args", {"-c", "echo FOO=$FOO"}}, {"env", {{"FOO", "bar"}}}}, refused);
    row("tavrin_execute", {{"env", {{"FOO", "bar"}}}}, refused);
    row("tavrin_execute", {{"program", "true"}, {"environment", {{"variables", {{"FOO", "bar"}}}}}}, refused);
    row("tavrin_session_events", {{"session_id", "$run_session"}}, {kEventCorrelation}, {}, completion_in);
    row("tavrin_session_events", Json::object(), missing_id);
    row("tavrin_events", {{"session_id", "$run_session"}, {"since", 2}}, {kEventCorrelation});
    row("tavrin_events", Json::object(), missing_id);
    row("tavrin_execution_status", {{"execution_id", "$run"}});
    row("tavrin_execution_status", Json::object(), missing_id);

    // Every member the daemon's request reads, read alike in process: where the program runs,
    // its environment, its terminal, its time limit, its idempotency key; the page size.
    row("tavrin_execute", {{"program", "pwd"}, {"cwd", "$root/ws/sub"}}, {}, {{"in_sub", "/session_id"}});
    row("tavrin_session_events", {{"session_id", "$in_sub"}}, {kEventCorrelation}, {}, completion_in);
    row("tavrin_execute",
        {{"program", "/bin/sh"},
         {"args", {"-c", "printf '%s %s\\n' \"$PARITY\" \"$(test -t 1 && echo tty || echo pipe)\""}},
         {"environment", {{"set", {{"PARITY", "set"}}}}},
         {"terminal_mode", "pty"}},
        {}, {{"env_run", "/session_id"}});
    row("tavrin_session_events", {{"session_id", "$env_run"}}, {kEventCorrelation}, {}, completion_in);
    // On pipes: a detached terminal run has two clocks (the worker's own, in whole seconds, and
    // the daemon's sweep), and which ends it first is a matter of load.
    row("tavrin_execute", {{"program", "sleep"}, {"args", {"30"}}, {"timeout_ms", 300}}, {},
        {{"limited", "/execution_id"}});
    row("tavrin_execution_status", {{"execution_id", "$limited"}}, {}, {}, ended);
    row("tavrin_execute", {{"program", "true"}, {"idempotency_key", "parity-run"}});
    row("tavrin_execute", {{"program", "false"}, {"idempotency_key", "parity-run"}}, refused);
    row("tavrin_session_events", {{"session_id", "$run_session"}, {"limit", 2}}, {kEventCorrelation});
    row("tavrin_events", {{"session_id", "$run_session"}, {"limit", 1}}, {kEventCorrelation});
    // A client id in the arguments is the caller's, checked against the bound client.
    row("tavrin_session_status", {{"session_id", "$run_session"}, {"client_id", "someone-else"}}, refused);

    // Input to a detached reader on the session's terminal, once in each form.
    const Json reader = {
        {"program", "/bin/sh"}, {"args", {"-c", "read l; echo got:$l"}}, {"session_id", "$s1"}, {"detach", true}};
    row("tavrin_execute", reader, {}, {{"reader1", "/execution_id"}});
    row("tavrin_session_write_input", {{"session_id", "$s1"}, {"data", "one\n"}});
    row("tavrin_session_write_input", {{"session_id", "$s1"}}, missing_arg);
    row("tavrin_execution_status", {{"execution_id", "$reader1"}}, {}, {}, ended);
    row("tavrin_execute", reader, {}, {{"reader2", "/execution_id"}});
    row("tavrin_write_input", {{"session_id", "$s1"}, {"data_base64", "dHdvCg=="}});
    row("tavrin_write_input", {{"session_id", "$s1"}, {"data_base64", "AAA-"}}, refused);
    row("tavrin_execution_status", {{"execution_id", "$reader2"}}, {}, {}, ended);
    // Input already encoded, to a reader in a session of its own that ends well only on the
    // decoded line.
    row("tavrin_execute", {{"program", "/bin/sh"}, {"args", {"-c", "read l; [ \"$l\" = three ]"}}, {"detach", true}},
        {}, {{"reader3", "/execution_id"}, {"reader3_session", "/session_id"}});
    row("tavrin_write_input", {{"session_id", "$reader3_session"},
                               {"execution_id", "$reader3"},
                               {"data", "dGhyZWUK"},
                               {"encoding", "base64"}});
    row("tavrin_execution_status", {{"execution_id", "$reader3"}}, {}, {}, ended);
    const D resized = {
        {"/value/cols", "in-process the tool answers the size it set; the daemon answers {\"ok\": true}"},
        {"/value/rows", "as cols"}};
    row("tavrin_session_resize", {{"session_id", "$s1"}, {"cols", 100}, {"rows", 30}}, resized);
    row("tavrin_session_resize", Json::object(), missing_arg);
    row("tavrin_resize", {{"session_id", "$s1"}, {"cols", 90}, {"rows", 20}}, resized);
    row("tavrin_resize", Json::object(), missing_arg);

    row("tavrin_execute", {{"program", "sleep"}, {"args", {"30"}}, {"detach", true}}, {},
        {{"sleeper1", "/execution_id"}, {"sleeper1_session", "/session_id"}});
    row("tavrin_interrupt", {{"execution_id", "$sleeper1"}});
    row("tavrin_session_events", {{"session_id", "$sleeper1_session"}}, {kEventCorrelation}, {}, completion_in);
    row("tavrin_interrupt", Json::object(), missing_arg);
    row("tavrin_execute", {{"program", "sleep"}, {"args", {"30"}}, {"detach", true}}, {},
        {{"sleeper2", "/execution_id"}, {"sleeper2_session", "/session_id"}});
    row("tavrin_terminate", {{"execution_id", "$sleeper2"}});
    row("tavrin_session_events", {{"session_id", "$sleeper2_session"}}, {kEventCorrelation}, {}, completion_in);
    row("tavrin_terminate", Json::object(), missing_arg);
    row("tavrin_execute", {{"program", "sleep"}, {"args", {"30"}}, {"detach", true}}, {},
        {{"sleeper3", "/execution_id"}, {"sleeper3_session", "/session_id"}});
    row("tavrin_interrupt", {{"execution_id", "$sleeper3"}, {"signal", "sig_term"}});
    row("tavrin_session_events", {{"session_id", "$sleeper3_session"}}, {kEventCorrelation}, {}, completion_in);

    row("tavrin_checkpoint", {{"session_id", "$s1"}}, {kCorrelation}, {{"checkpoint", "/checkpoint_id"}});
    row("tavrin_checkpoint", Json::object(), refused);
    row("tavrin_resume", {{"checkpoint_id", "$checkpoint"}});
    row("tavrin_resume", Json::object(), refused);
    row("tavrin_session_recovery_status", {{"session_id", "$s1"}});
    row("tavrin_session_recovery_status", Json::object(), missing_id);
    row("tavrin_session_recover", {{"session_id", "$s1"}});
    row("tavrin_session_recover", {{"session_id", "sess_missing"}}, refused);

    row("tavrin_session_grant", {{"session_id", "$s1"}, {"client_id", "$grantee"}}, {}, {{"grant", "/grant_id"}});
    row("tavrin_session_grant", {{"session_id", "$s1"}}, missing_arg);
    // A repeated key gives the grant it gave before, not another one (the list below shows it).
    for (int i = 0; i < 2; ++i)
        row("tavrin_session_grant",
            {{"session_id", "$s1"}, {"client_id", "$grantee"}, {"idempotency_key", "parity-g"}});
    // The grant's request is made of the arguments it names: another member reaches no reader.
    row("tavrin_session_grant",
        {{"session_id", "$s1"}, {"client_id", "$grantee"}, {"idempotency_key", "parity-g"}, {"expires", "never"}});
    row("tavrin_session_grants", {{"session_id", "$s1"}});
    s.back().unordered = true;  // listed by grant id
    row("tavrin_session_grants", Json::object(), missing_id);
    row("tavrin_session_permissions", {{"session_id", "$s1"}});
    row("tavrin_session_permissions", Json::object(), missing_id);
    row("tavrin_session_can", {{"session_id", "$s1"}, {"action", "attach"}});
    row("tavrin_session_can", {{"session_id", "$s1"}, {"action", "attach_read_only"}}, refused);
    row("tavrin_session_revoke", {{"session_id", "$s1"}, {"grant_id", "$grant"}});
    row("tavrin_session_revoke", {{"session_id", "$s1"}}, missing_arg);

    row("tavrin_session_report_facts",
        {{"session_id", "$s1"}, {"display_name", "agent"}, {"branch", "main"}, {"model_id", "m1"}});
    row("tavrin_session_report_facts", Json::object(), refused);
    row("tavrin_session_report_usage",
        {{"session_id", "$s1"}, {"model_id", "m1"}, {"input_tokens", 3}, {"output_tokens", 4}});
    row("tavrin_session_report_usage", {{"session_id", "$s1"}, {"note", "x"}}, refused);
    row("tavrin_session_activity", Json::object());
    row("tavrin_recovery_summary", Json::object());

    row("tavrin_session_detach", {{"session_id", "$s1"}});
    row("tavrin_session_detach", Json::object(), missing_arg);
    row("tavrin_session_close", {{"session_id", "$s2"}});
    row("tavrin_session_close", Json::object(), missing_id);
    row("tavrin_close", {{"session_id", "$s3"}});
    row("tavrin_close", Json::object(), missing_id);
    row("tavrin_close", {{"session_id", "$s1"}});
    return s;
}

TEST(McpParity, EveryToolGivesTheSameResultWithOrWithoutADaemon) {
    const std::vector<Step> table = steps();
    // The table covers the whole catalogue.
    std::set<std::string> covered;
    for (const Step& step : table) covered.insert(step.tool);
    for (std::string_view name : kToolNames) EXPECT_TRUE(covered.count(std::string(name))) << name;

    Side in_process(false);
    Side proxied(true);
    Side* sides[2] = {&in_process, &proxied};
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Step& step = table[i];
        SCOPED_TRACE("step " + std::to_string(i) + ": " + step.tool + " " + step.arguments.dump());
        Json compared[2];
        for (int k = 0; k < 2; ++k) {
            Side& side = *sides[k];
            const Json arguments = resolve(step.arguments, side.captured);
            Json result = side.call(step.tool, arguments);
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (step.until && result.is_object() && !step.until(result.value("structuredContent", Json())) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(100ms);
                result = side.call(step.tool, arguments);
            }
            ASSERT_TRUE(result.is_object()) << (k == 0 ? "in-process" : "proxy") << " gave no answer\n" << side.err();
            for (const auto& [name, pointer] : step.capture) {
                const Json value = result.value("structuredContent", Json());
                const Json::json_pointer p(pointer);
                ASSERT_TRUE(value.contains(p) && value.at(p).is_string()) << name << " not in " << result.dump();
                side.captured[name] = value.at(p).get<std::string>();
            }
            compared[k] = comparable(result, side.root().string());
            const Json::json_pointer list_at("/value/result");
            if (step.unordered && compared[k].contains(list_at) && compared[k].at(list_at).is_array()) {
                Json& list = compared[k].at(list_at);
                std::sort(list.begin(), list.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
            }
        }
        // Each listed difference must still be one, and is then left out.
        for (const Difference& d : step.differs) {
            std::vector<std::string> named;
            expand(compared[0], "", d.pointer, named);
            expand(compared[1], "", d.pointer, named);
            bool differs = false;
            for (const std::string& p : named)
                differs = differs || value_at(compared[0], p) != value_at(compared[1], p);
            EXPECT_TRUE(differs) << d.pointer << " no longer differs (" << d.reason << ")";
            for (const std::string& p : named) {
                erase_at(compared[0], p);
                erase_at(compared[1], p);
            }
        }
        std::vector<std::string> left;
        differences(compared[0], compared[1], "", left);
        std::string detail;
        for (const std::string& p : left)
            detail += "  " + (p.empty() ? std::string("(whole)") : p) + ": in-process " +
                      value_at(compared[0], p).dump() + "\n      proxy " + value_at(compared[1], p).dump() + "\n";
        EXPECT_TRUE(left.empty()) << "unlisted differences:\n" << detail;
    }
}

}  // namespace
}  // namespace tavrin::mcp
