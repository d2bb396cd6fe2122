/*
 * Serves an MCP client by reading one message, acting on its method and writing at most one reply
 * before reading the next. Tool calls go to the caller's hook, and whatever comes back, a value,
 * an error envelope or an exception, ends up as a JSON-RPC result; JSON-RPC errors are left for
 * unknown methods and text that does not parse. The framing settled on the first message is kept
 * for the whole run and shapes the replies too.
 */
#include "mcp/server_loop.hpp"

#include <exception>

#include "mcp/catalogue.hpp"
#include "protocol/json/codec.hpp"

namespace tavrin::mcp {

namespace {

Json success(Json id, Json result) {
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = std::move(id);
    reply["result"] = std::move(result);
    return reply;
}

Json failure(Json id, int code, std::string message) {
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = std::move(id);
    reply["error"] = Json{{"code", code}, {"message", std::move(message)}};
    return reply;
}

// An exception from the hook becomes an error outcome here, so it does not unwind run_mcp_loop and
// end the service. The second handler takes thrown objects that are not a std::exception and so
// carry no text to pass on.
ToolOutcome guarded_call(const McpServerHooks& hooks, const std::string& name, Json arguments) {
    try {
        return hooks.call_tool(name, std::move(arguments));
    } catch (const std::exception& e) {
        return unexpected(server::http_internal_error(e.what(), server::random_correlation_id()));
    } catch (...) {
        return unexpected(server::http_internal_error("tool call failed", server::random_correlation_id()));
    }
}

}  // namespace

Json tool_result(const ToolOutcome& outcome) {
    Json text;
    Json structured;
    bool is_error = false;
    if (outcome) {
        const Json& value = *outcome;
        text = json::to_compact(value);
        // A value of 5 gives the text "5" and structuredContent {"result": 5}; an object is used
        // as it is.
        structured = value.is_object() ? value : Json{{"result", value}};
    } else {
        text = protocol::error_envelope_text(outcome.error());
        structured = protocol::error_envelope_value(outcome.error());
        is_error = true;
    }
    Json content = Json::array();
    content.push_back(Json{{"type", "text"}, {"text", std::move(text)}});
    return Json{{"content", std::move(content)}, {"structuredContent", std::move(structured)}, {"isError", is_error}};
}

Result<void> run_mcp_loop(McpInput& input, int out_fd, const McpServerHooks& hooks) {
    McpFraming framing = McpFraming::Unknown;
    for (;;) {
        auto text = input.read_message(framing);
        if (!text) return unexpected(std::move(text).error());
        // No string means the input ended between messages, which is success; an empty string is a
        // blank message and is skipped further down.
        if (!*text) return {};

        AcceptedMessage accepted = accept_mcp_message(**text);
        if (accepted.reply) {
            if (auto w = write_mcp_frame(out_fd, framing, *accepted.reply); !w) return w;
            continue;
        }
        if (!accepted.value) continue;
        const Json& message = *accepted.value;

        std::string method;
        // Absent and null differ: {"id": null} holds a value and is answered, while a message with
        // no id member leaves this empty and gets no reply.
        std::optional<Json> id;
        Json params = nullptr;
        if (message.is_object()) {
            if (auto it = message.find("method"); it != message.end() && it->is_string())
                method = it->get<std::string>();
            if (auto it = message.find("id"); it != message.end()) id = *it;
            if (auto it = message.find("params"); it != message.end()) params = *it;
        } else {
            // A batch or any other non-object: answered as an unknown method, id null.
            id = Json(nullptr);
        }

        std::optional<Json> reply;
        bool stop = false;
        // No reply is set, so this stays unanswered even if it carries an id.
        if (method == "notifications/initialized") {
        } else if (method == "initialize") {
            reply = success(id.value_or(nullptr),
                            Json{{"protocolVersion", "2024-11-05"},
                                 {"capabilities", Json{{"tools", Json::object()}}},
                                 {"serverInfo", Json{{"name", "tavrin"}, {"version", hooks.server_version}}}});
        } else if (method == "ping") {
            // Clients that keep a connection alive with pings need the empty result.
            reply = success(id.value_or(nullptr), Json::object());
        } else if (method == "tools/list") {
            reply = success(id.value_or(nullptr), Json{{"tools", tool_defs()}});
        } else if (method == "tools/call") {
            std::string name;
            Json arguments = Json::object();
            // A missing or non-string name reaches the hook as "", and missing arguments as {}; an
            // explicit null is passed on as null.
            if (params.is_object()) {
                if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
                if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
            }
            ToolOutcome outcome = guarded_call(hooks, name, std::move(arguments));
            reply = success(id.value_or(nullptr), tool_result(outcome));
        } else if (method == "shutdown" || method == "exit") {
            reply = success(id.value_or(nullptr), nullptr);
            // Only noted here, so that the reply is written before the loop returns.
            stop = true;
        } else {
            reply = failure(id.value_or(nullptr), -32601, "method not found: " + method);
        }
        // A notification is carried out but never answered.
        if (reply && id) {
            if (auto w = write_mcp_frame(out_fd, framing, *reply); !w) return w;
        }
        if (stop) return {};
    }
}

}  // namespace tavrin::mcp
