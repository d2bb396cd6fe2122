// `tavrin http token rotate|path`. The token itself is never printed: only the path of the
// file that holds it.
#include "cli/commands/http.hpp"

#include <cstdio>

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "http/token_file.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Rotates the HTTP token on request and prints where its file lives. The grammar is two levels
// deep, so the decoder resolves the outer name and then the inner one, leaving an HttpTokenCommand
// nested inside an HttpCommand. The handler unwraps both layers; both subcommands end by printing
// the path, and only rotate does work before that.
constexpr CommandSpec kHttpTokenCommands[] = {
    leaf("rotate", "Rotate the local HTTP bearer token (writes $DATA/http-token, does not print it)"),
    leaf("path", "Print the path to the HTTP token file (not the token)"),
};
constexpr CommandSpec kHttpCommands[] = {
    group("token", nullptr, kHttpTokenCommands),
};

}  // namespace
}  // namespace grammar

static CommandResult http_command(CliCommand& command, const RunContext& context) {
    const auto& http = std::get<CliCommand::Http>(command.value).command;
    const auto& token = std::get<HttpCommand::Token>(http.value).command;
    const std::filesystem::path path = context.data_dir / http::kTokenFileName;
    if (std::holds_alternative<HttpTokenCommand::Rotate>(token.value)) {
        auto rotated = http::rotate_http_token(context.data_dir);
        // A failed rotation returns before the print, so after `rotate` a printed path means that
        // the rotation reported success.
        if (!rotated) return unexpected(CommandError{rotated.error().message, {}});
    }
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    return 0;
}

namespace {

Result<void> decode_http(ArgReader& r, CliCommand& out) {
    return decode_group<CliCommand::Http, HttpCommand>(
        r, out, [](const std::string& name, ArgReader& r) -> Result<HttpCommand> {
            if (name != "token") return unrecognized(name);
            using T = HttpTokenCommand;
            // For `http token rotate`, the outer name is "token" and the inner one "rotate"; the
            // inner lambda yields T::Rotate, which wrap then places in HttpCommand::Token. An
            // inner name that matches neither branch goes to unrecognized.
            return wrap<HttpCommand, HttpCommand::Token>(
                decode_nested<T>(r.matches(), [](const std::string& inner, ArgReader&) -> Result<T> {
                    if (inner == "rotate") return T{T::Rotate{}};
                    if (inner == "path") return T{T::Path{}};
                    return unrecognized(inner);
                }));
        });
}

}  // namespace

constinit const CommandDef commands::http{
    grammar::group("http", "HTTP token management (path only — never prints the token value)", grammar::kHttpCommands),
    decode_http, http_command};

}  // namespace tavrin::cli
