// The fifteen commands of the older session API. None of them touches the daemon, a client
// identity or the data directory: each talks only to the `--socket` path. They share one
// client and one handler, so they are defined together here.
#include "cli/legacy/commands.hpp"

#include <variant>

#include "cli/command.hpp"
#include "cli/daemon_client.hpp"
#include "cli/legacy/api_client.hpp"
#include "cli/output.hpp"

namespace tavrin::cli {

// Uses the enumerator's number as an index, Pty being 1 and giving "pty", so the enum and the word
// list must keep the same order and length.
std::string_view word(ModeArg value) { return kModeArgWords[static_cast<std::size_t>(value)]; }

// The inverse of word: the index of the matching word becomes the enumerator. An unknown word
// gives nullopt, and the caller chooses the fallback.
std::optional<ModeArg> parse_mode_arg(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kModeArgWords); ++i) {
        if (text == kModeArgWords[i]) return static_cast<ModeArg>(i);
    }
    return std::nullopt;
}

namespace grammar {
namespace {

// Shared by create and run. decode_launch fetches the values by these same names, so a renamed
// argument must be changed in both places. Only the command is required; words after it are
// collected in "arguments".
constexpr ArgSpec kLaunchArgs[] = {
    choice("mode", kModeArgWords).with_default("subprocess"),
    option("cwd", Text),
    option("timeout", U64),
    flag("shell"),
    positional("command", Text).req(),
    trailing_list("arguments"),
};
// Used by events, output and compact. The default of "0" means the decoders can read "after" as a
// plain number without testing whether it was given.
constexpr ArgSpec kSessionAfterArgs[] = {
    positional("session_id", Text).req(),
    option("after", U64).with_default("0"),
};
// Takes the same session and cursor as above and adds the switch that keeps standard input from
// being forwarded.
constexpr ArgSpec kAttachArgs[] = {
    positional("session_id", Text).req(),
    option("after", U64).with_default("0"),
    flag("read_only"),
};
constexpr ArgSpec kInputArgs[] = {
    positional("session_id", Text).req(),
    positional("data", Text).req(),
};
// U16 matches the 16-bit fields of LegacyResize, whose largest value is 65535. Rows come before
// columns on the command line.
constexpr ArgSpec kResizeArgs[] = {
    positional("session_id", Text).req(),
    positional("rows", U16).req(),
    positional("cols", U16).req(),
};

}  // namespace
}  // namespace grammar

namespace {

using legacy::ApiClient;
using legacy::ApiResult;
namespace api = protocol::api;

// Prints typed records as indented JSON. The text is built in full before printing, so a value
// that cannot be rendered gives an error and no partial output.
template <class T>
CommandResult print_record(ApiResult<T> result) {
    if (!result) return unexpected(std::move(result).error());
    auto text = json::try_to_pretty(*result);
    if (!text) return unexpected(CommandError{std::move(text.error().message), {}});
    print_line(*text);
    return 0;
}

// Used where the reply is one session: create, start and get. It prints the protocol's own text
// form of a session, not the generic record form above.
CommandResult print_session(ApiResult<protocol::LegacySession> result) {
    if (!result) return unexpected(std::move(result).error());
    print_line(protocol::legacy_session_print_text(*result));
    return 0;
}

// Prints the reply's JSON without decoding it into a type. A response that carried no result
// prints as null.
CommandResult print_value(ApiResult<nlohmann::json> result) {
    if (!result) return unexpected(std::move(result).error());
    print_json(*result);
    return 0;
}

// Maps the command-line fields to the protocol's request. Anything but Pty becomes Subprocess, and
// an unset cwd or timeout is handed over as an empty optional, not replaced by a default here.
protocol::ExecutionRequest execution_request(const LegacyLaunch& launch) {
    return protocol::ExecutionRequest::make(
        launch.mode == ModeArg::Pty ? protocol::AdapterType::Pty : protocol::AdapterType::Subprocess, launch.cwd,
        launch.timeout, launch.shell, launch.command, launch.arguments);
}

// Builds a request whose only parameter is the session. C must be default-constructible and have a
// session_id member; other members keep their defaults.
template <class C>
C with_session(const std::string& session_id) {
    C c;
    c.session_id = session_id;
    return c;
}

// Fills the three fields of a paged read: the session, the sequence number to continue after and
// the most records wanted.
template <class C>
C read_params(const std::string& session_id, std::uint64_t after, std::uint64_t limit) {
    C c;
    c.session_id = session_id;
    c.after_sequence = after;
    c.limit = limit;
    return c;
}

// `events` and `output` ask for everything a server is likely to hold in one reply.
constexpr std::uint64_t kPrintLimit = 10'000;

// The visitor that legacy_command applies to the decoded command; the type of the stored value
// picks the overload. It holds only a reference, so the client must outlive the visit.
struct Run {
    const ApiClient& client;

    CommandResult operator()(const CliCommand::Create& c) const {
        return print_session(legacy::api_create_session(client, execution_request(c)));
    }
    // Three steps in order: create the session, start it by the id the server returned, then
    // follow it to its end. The first failure stops the sequence, and a session that was already
    // created is not cancelled here.
    CommandResult operator()(const CliCommand::Run& c) const {
        auto created = legacy::api_create_session(client, execution_request(c));
        if (!created) return unexpected(std::move(created).error());
        auto started = legacy::api_start_session(client, created->session_id);
        if (!started) return unexpected(std::move(started).error());
        if (auto followed = legacy::follow_run_session(client, created->session_id); !followed)
            return unexpected(std::move(followed).error());
        return 0;  // whatever the session's own outcome
    }
    CommandResult operator()(const CliCommand::Start& c) const {
        return print_session(legacy::api_start_session(client, c.session_id));
    }
    CommandResult operator()(const CliCommand::Get& c) const {
        return print_session(legacy::api_get_session(client, c.session_id));
    }
    CommandResult operator()(const CliCommand::List&) const {
        // Sessions are printed through a text form for the whole list, so an empty list is handled
        // there and not by this code.
        auto sessions = legacy::api_request_sessions(client, api::ListSessions{});
        if (!sessions) return unexpected(std::move(sessions).error());
        print_line(protocol::legacy_sessions_print_text(*sessions));
        return 0;
    }
    // A single request with no paging: with --after 40 it asks for at most 10000 events beyond
    // sequence 40.
    CommandResult operator()(const CliCommand::Events& c) const {
        return print_record(legacy::api_request_events(client, c.session_id, c.after, kPrintLimit));
    }
    // Prints the chunks as records, with their data still encoded; attach is the command that
    // decodes the bytes and writes them out.
    CommandResult operator()(const CliCommand::Output& c) const {
        return print_record(
            legacy::api_request_output(client, read_params<api::ReadOutput>(c.session_id, c.after, kPrintLimit)));
    }
    CommandResult operator()(const CliCommand::Attach& c) const {
        // Blocks until the session is final or a request or write fails. The session's own exit
        // code does not change the result.
        if (auto attached = legacy::attach_session_output(client, c.session_id, c.after, c.read_only); !attached)
            return unexpected(std::move(attached).error());
        return 0;
    }
    // Sets only the session and the cursor; unlike events and output it gives no limit.
    CommandResult operator()(const CliCommand::Compact& c) const {
        api::GetCompactState compact;
        compact.session_id = c.session_id;
        compact.after_sequence = c.after;
        return print_value(legacy::api_request_value(client, compact));
    }
    CommandResult operator()(const CliCommand::Replay& c) const {
        return print_value(legacy::api_request_value(client, with_session<api::GetReplay>(c.session_id)));
    }
    CommandResult operator()(const CliCommand::Cancel& c) const {
        return print_value(legacy::api_request_value(client, with_session<api::CancelSession>(c.session_id)));
    }
    CommandResult operator()(const CliCommand::Input& c) const {
        // The text comes from the command line and is sent as it is, marked "utf-8". Attach marks
        // its pieces "base64" because it forwards raw bytes.
        return print_value(legacy::api_request_value(client, api::WriteInput{c.session_id, c.data, "utf-8"}));
    }
    CommandResult operator()(const CliCommand::CloseInput& c) const {
        return print_value(legacy::api_request_value(client, with_session<api::CloseInput>(c.session_id)));
    }
    CommandResult operator()(const CliCommand::Resize& c) const {
        // The fields are filled by position, and rows and cols have the same type, so swapping
        // them would still compile.
        return print_value(legacy::api_request_value(client, api::ResizeSession{c.session_id, c.rows, c.cols}));
    }
    CommandResult operator()(const CliCommand::Ping&) const {
        return print_value(legacy::api_request_value(client, api::Ping{}));
    }
    // Takes the alternatives of the command variant that have no overload above, which std::visit
    // requires to be callable. A legacy command added without its own overload would therefore
    // compile and end in this error at run time.
    template <class Other>
    CommandResult operator()(const Other&) const {
        return unexpected(not_available(""));
    }
};

// The handler shared by all the definitions below. The time limit comes from the environment
// through rpc_timeout, so the default in ApiClient is not used here. The client is a local that
// lives until the visit returns, as Run needs.
CommandResult legacy_command(CliCommand& command, const RunContext& context) {
    const ApiClient client{context.socket, rpc_timeout(context.env)};
    return std::visit(Run{client}, command.value);
}

// Reads the values in the order of LegacyLaunch's fields, since the braces fill them by position.
// The two optional readers keep "not given" distinct from an empty or zero value.
LegacyLaunch decode_launch(ArgReader& r) {
    return LegacyLaunch{parse_mode_arg(r.choice("mode")).value_or(ModeArg::Subprocess),
                        r.opt_text("cwd"),
                        r.opt_u64("timeout"),
                        r.flag("shell"),
                        r.text("command"),
                        r.list("arguments")};
}

// The value of a command that names one session.
template <class T>
Result<void> session_only(ArgReader& r, CliCommand& out) {
    // T must be an aggregate whose first field is the session id. The type stored here is what
    // later selects the overload in Run.
    return store(out, T{r.text("session_id")});
}

}  // namespace

using grammar::leaf;

// Each definition joins a grammar, a decoder that stores a typed value, and the handler. constinit
// forces compile-time initialization, so the tables are ready before any dynamic initializer runs;
// the lambdas must stay free of captures to serve as plain functions.
constinit const CommandDef commands::create{
    leaf("create", nullptr, grammar::kLaunchArgs),
    [](ArgReader& r, CliCommand& out) -> Result<void> { return store(out, LegacyCreate{decode_launch(r)}); },
    legacy_command};
// Differs from create only in the word and the stored type, and that type is what makes Run start
// and follow the session.
constinit const CommandDef commands::run{
    leaf("run", nullptr, grammar::kLaunchArgs),
    [](ArgReader& r, CliCommand& out) -> Result<void> { return store(out, LegacyRun{decode_launch(r)}); },
    legacy_command};
// With a session id as the sole argument, the shared decoder template is enough and no lambda is
// needed.
constinit const CommandDef commands::start{leaf("start", nullptr, grammar::kSessionIdOnly), session_only<LegacyStart>,
                                           legacy_command};
constinit const CommandDef commands::get{leaf("get", nullptr, grammar::kSessionIdOnly), session_only<LegacyGet>,
                                         legacy_command};
// Takes no arguments, so the reader is ignored and an empty value is stored merely to select the
// overload.
constinit const CommandDef commands::list{
    leaf("list", nullptr), [](ArgReader&, CliCommand& out) -> Result<void> { return store(out, LegacyList{}); },
    legacy_command};
constinit const CommandDef commands::events{leaf("events", nullptr, grammar::kSessionAfterArgs),
                                            [](ArgReader& r, CliCommand& out) -> Result<void> {
                                                return store(out, LegacyEvents{r.text("session_id"), r.u64("after")});
                                            },
                                            legacy_command};
// Same grammar and decoding as events; storing LegacyOutput instead sends it to the chunk reader.
constinit const CommandDef commands::output{leaf("output", nullptr, grammar::kSessionAfterArgs),
                                            [](ArgReader& r, CliCommand& out) -> Result<void> {
                                                return store(out, LegacyOutput{r.text("session_id"), r.u64("after")});
                                            },
                                            legacy_command};
constinit const CommandDef commands::attach{
    leaf("attach", nullptr, grammar::kAttachArgs),
    [](ArgReader& r, CliCommand& out) -> Result<void> {
        // Filled by position: session, cursor, read-only. The flag's name must match the one in
        // kAttachArgs.
        return store(out, LegacyAttach{r.text("session_id"), r.u64("after"), r.flag("read_only")});
    },
    legacy_command};
constinit const CommandDef commands::compact{leaf("compact", nullptr, grammar::kSessionAfterArgs),
                                             [](ArgReader& r, CliCommand& out) -> Result<void> {
                                                 return store(out, LegacyCompact{r.text("session_id"), r.u64("after")});
                                             },
                                             legacy_command};
constinit const CommandDef commands::replay{leaf("replay", nullptr, grammar::kSessionIdOnly),
                                            session_only<LegacyReplay>, legacy_command};
constinit const CommandDef commands::cancel{leaf("cancel", nullptr, grammar::kSessionIdOnly),
                                            session_only<LegacyCancel>, legacy_command};
constinit const CommandDef commands::input{leaf("input", nullptr, grammar::kInputArgs),
                                           [](ArgReader& r, CliCommand& out) -> Result<void> {
                                               return store(out, LegacyInput{r.text("session_id"), r.text("data")});
                                           },
                                           legacy_command};
// The word typed by the user has a hyphen, while the C++ name needs an underscore.
constinit const CommandDef commands::close_input{leaf("close-input", nullptr, grammar::kSessionIdOnly),
                                                 session_only<LegacyCloseInput>, legacy_command};
constinit const CommandDef commands::resize{
    leaf("resize", nullptr, grammar::kResizeArgs),
    [](ArgReader& r, CliCommand& out) -> Result<void> {
        // Rows then cols, the order of both the grammar and LegacyResize.
        return store(out, LegacyResize{r.text("session_id"), r.u16("rows"), r.u16("cols")});
    },
    legacy_command};
constinit const CommandDef commands::ping{
    leaf("ping", nullptr), [](ArgReader&, CliCommand& out) -> Result<void> { return store(out, LegacyPing{}); },
    legacy_command};

}  // namespace tavrin::cli
