// One report method of the daemon (`health`, `security-report`): pretty JSON of the reply as it
// came, or the decoded report's text.
#pragma once
#include <cstdio>
#include <string_view>

#include "cli/daemon_client.hpp"
#include "cli/output.hpp"
#include "metrics/records.hpp"

namespace tavrin::cli {

template <class Report>
CommandResult report_command(const RunContext& context, std::string_view method, bool as_json) {
    auto client = connect_daemon(context);
    if (!client) return unexpected(std::move(client).error());
    auto result = rpc_call(*client, method, Json::object());
    if (!result) return unexpected(std::move(result).error());
    if (as_json) {
        print_json(*result);
        return 0;
    }
    auto report = json::decode<Report>(*result);
    if (!report) return unexpected(CommandError{std::move(report.error().message), {}});
    const std::string text = report->to_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace tavrin::cli
