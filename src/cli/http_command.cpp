// `tavrin serve --http` and `tavrin http token rotate|path`. The token itself is never
// printed: only the path of the file that holds it.
#include <signal.h>

#include <cstdio>

#include "cli/handlers.hpp"
#include "http/serve.hpp"
#include "http/token_file.hpp"
#include "platform/utf8.hpp"

namespace tavrin::cli {

CommandResult serve_http_command(const CliCommand::Serve& serve, const RunContext& context) {
    // A client that goes away must end its connection through a failed write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    http::ServeHttpOptions options;
    options.data_dir = context.data_dir;
    options.bind = serve.http_bind;
    options.auth_token = serve.auth_token;
    if (context.env) {
        if (auto env_token = context.env("TAVRIN_HTTP_TOKEN"); env_token && platform::is_valid_utf8(*env_token))
            options.env_token = std::move(env_token);
    }
    options.allow_non_loopback = serve.allow_non_loopback;
    options.status = [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    };
    auto served = http::serve_http(options);
    if (!served) return unexpected(CommandError{served.error().message, served.error().causes});
    return *served;
}

CommandResult http_command(CliCommand& command, const RunContext& context) {
    const auto& http = std::get<CliCommand::Http>(command.value).command;
    const auto& token = std::get<HttpCommand::Token>(http.value).command;
    const std::filesystem::path path = context.data_dir / http::kTokenFileName;
    if (std::holds_alternative<HttpTokenCommand::Rotate>(token.value)) {
        auto rotated = http::rotate_http_token(context.data_dir);
        if (!rotated) return unexpected(CommandError{rotated.error().message, {}});
    }
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace tavrin::cli
