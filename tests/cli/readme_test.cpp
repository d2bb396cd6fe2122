// The README's usage section as a newcomer would follow it: every `sh` block runs, in order, in
// a scratch HOME with the built `tavrin` first on PATH, and the MCP client entry starts a server
// that answers.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/operations.hpp"
#include "scratch_home.hpp"

namespace tavrin::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::json_lines;
using test_support::parse_json;
using test_support::run_program;
using ::testing::HasSubstr;

struct Block {
    std::string language;
    std::string text;
};

std::vector<Block> fenced_blocks(const fs::path& markdown) {
    std::ifstream in(markdown);
    std::vector<Block> blocks;
    std::optional<Block> open;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) {
            if (open) {
                blocks.push_back(std::move(*open));
                open.reset();
            } else {
                open = Block{line.substr(3), {}};
            }
        } else if (open) {
            open->text += line + "\n";
        }
    }
    return blocks;
}

fs::path readme_path() { return fs::path(__FILE__).parent_path().parent_path().parent_path() / "README.md"; }

class Readme : public test_support::ScratchHome {
protected:
    void SetUp() override {
        ScratchHome::SetUp();
        const fs::path bin = home() / "bin";
        fs::create_directories(bin);
        fs::create_symlink(TAVRIN_BIN_PATH, bin / "tavrin");
        // The user's own service manager is never asked anything by a test.
        std::ofstream(bin / "systemctl") << "#!/bin/sh\nexit 0\n";
        ::chmod((bin / "systemctl").c_str(), 0755);
        fs::create_directories(home() / "work");
    }

    std::vector<std::string> readme_env() const {
        return {"PATH=" + (home() / "bin").string() + ":/usr/bin:/bin", "HOME=" + home().string()};
    }
};

TEST_F(Readme, EveryCommandOfTheUsageSectionRuns) {
    const std::vector<Block> blocks = fenced_blocks(readme_path());
    int scripts = 0;
    bool mcp_entry = false;
    for (const Block& block : blocks) {
        SCOPED_TRACE(block.text);
        if (block.language == "sh") {
            ++scripts;
            // A block that fails half-way leaves no server of its own behind.
            const std::string script =
                "set -euo pipefail\ntrap 'kill $(jobs -p) 2>/dev/null || true' EXIT\ncd \"$HOME/work\"\n" + block.text;
            const auto run = run_program("/bin/bash", {"-c", script}, readme_env());
            EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
            if (block.text.find("echo hello") != std::string::npos) {
                EXPECT_THAT(run.out, HasSubstr("\"state\": \"completed\""));
                EXPECT_THAT(run.out, HasSubstr("\"data\":\"one\\n\""));
            }
            if (block.text.find("/v1/capabilities") != std::string::npos) {
                EXPECT_THAT(run.out, HasSubstr("\"pty\":true"));
            }
        } else if (block.language == "json") {
            const auto config = parse_json(block.text);
            ASSERT_TRUE(config);
            const json& entry = (*config)["mcpServers"]["tavrin"];
            ASSERT_TRUE(entry.is_object());
            mcp_entry = true;
            // The client starts the entry's command with its arguments and its environment, the
            // data directory there standing for one of the test's own, and speaks MCP on its input.
            const json env_block = entry.value("env", json::object());
            ASSERT_TRUE(env_block.is_object() && env_block.value("TAVRIN_DATA_DIR", json()).is_string()) << block.text;
            const fs::path agent_data = home() / "agent-data";
            std::vector<std::string> env = readme_env();
            for (const auto& [name, value] : env_block.items())
                env.push_back(name + "=" +
                              (name == "TAVRIN_DATA_DIR" ? agent_data.string() : value.get<std::string>()));
            std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\"", entry["command"].get<std::string>()};
            for (const json& a : entry["args"]) args.push_back(a.get<std::string>());
            const std::string input =
                R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"readme","version":"1"}}})"
                "\n"
                R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                "\n"
                R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                "\n"
                R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tavrin_session_list","arguments":{}}})"
                "\n";
            const auto run = run_program("/bin/sh", args, env, "", input);
            EXPECT_EQ(run.exit_code, 0) << run.err;
            bool listed = false;
            for (const json& reply : json_lines(run.out)) {
                if (reply["id"] != 2) continue;
                for (const json& tool : reply["result"]["tools"]) listed = listed || tool["name"] == "tavrin_execute";
            }
            EXPECT_TRUE(listed) << run.out << run.err;
            // The server acted on the directory the entry named.
            EXPECT_TRUE(fs::exists(agent_data / "mcp_instance_id")) << run.out << run.err;
        }
    }
    EXPECT_GE(scripts, 4) << "the usage section's command blocks were not found in " << readme_path();
    EXPECT_TRUE(mcp_entry);
}

// The HTTP example reads the address from the data directory its commands use, so it works for
// a user whose data lives elsewhere too.
TEST_F(Readme, TheHttpExampleFollowsTheDataDirectory) {
    bool found = false;
    for (const Block& block : fenced_blocks(readme_path())) {
        if (block.language != "sh" || block.text.find("/v1/capabilities") == std::string::npos) continue;
        found = true;
        std::vector<std::string> env = readme_env();
        env.push_back("TAVRIN_DATA_DIR=" + (home() / "elsewhere").string());
        const std::string script =
            "set -euo pipefail\ntrap 'kill $(jobs -p) 2>/dev/null || true' EXIT\ncd \"$HOME/work\"\n" + block.text;
        // Bounded from outside: an example that waits for a file that never comes fails here.
        const auto run = run_program("/usr/bin/timeout", {"120", "/bin/bash", "-c", script}, env);
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_THAT(run.out, HasSubstr("\"pty\":true"));
        EXPECT_FALSE(fs::exists(home() / ".tavrin" / "http-listen"));
    }
    EXPECT_TRUE(found);
}

// The words of a README example as a shell would hand them over: split at blanks, a part in
// single quotes kept whole, "\\|" (a table's escaped bar) read as "|".
std::vector<std::string> example_words(std::string text) {
    for (std::size_t at = text.find("\\|"); at != std::string::npos; at = text.find("\\|", at)) text.erase(at, 1);
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool any = false;
    for (const char c : text) {
        if (c == '\'') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) words.push_back(word);
    return words;
}

// The command rules the README lists are what the policy decides: each example, checked as
// `security check` checks it, is refused or held by the rule and for the reason its table says.
TEST_F(Readme, TheSecurityTablesSayWhatThePolicyDecides) {
    std::ifstream in(readme_path());
    std::string reason;
    int rows = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("#")) reason.clear();
        if (line.starts_with("Refused outright, reason `")) reason = "destructive_command";
        if (line.starts_with("Held for approval, reason `")) reason = "approval_required";
        if (reason.empty() || !line.starts_with("| ")) continue;
        // | what | `rule` | `example` |, the bars inside code escaped.
        std::vector<std::string> cells;
        std::size_t from = 1;
        for (std::size_t at = 1; at < line.size(); ++at) {
            if (line[at] == '|' && line[at - 1] != '\\') {
                cells.push_back(line.substr(from, at - from));
                from = at + 1;
            }
        }
        if (cells.size() != 3 || cells[1].find("`cmd.") == std::string::npos) continue;
        auto code = [](const std::string& cell) {
            const auto open = cell.find('`');
            return cell.substr(open + 1, cell.rfind('`') - open - 1);
        };
        const std::string rule = code(cells[1]);
        const std::vector<std::string> words = example_words(code(cells[2]));
        SCOPED_TRACE(line);
        ASSERT_FALSE(words.empty());
        std::vector<std::string> args = {
            "--data-dir", (home() / "d").string(), "security", "check", "--json", "--command", words[0], "--"};
        args.insert(args.end(), words.begin() + 1, words.end());
        const auto run = run_program(TAVRIN_BIN_PATH, args, readme_env());
        const auto decision = parse_json(run.out);
        ASSERT_TRUE(decision) << run.out << run.err;
        EXPECT_EQ((*decision)["command_rule"], rule);
        EXPECT_EQ((*decision)["reason"], reason);
        EXPECT_EQ((*decision)["allowed"], false);
        ++rows;
    }
    EXPECT_EQ(rows, 21);
}

// Every route the server answers is in the README's list, written as `VERB /path`.
TEST_F(Readme, ListsEveryHttpRoute) {
    std::ifstream in(readme_path());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> routes = {"GET /health", "GET /v1/health", "GET /events/stream/{session_id}",
                                       "POST /v1/clients/session/revoke", "OPTIONS"};
    for (const protocol::Operation& op : protocol::operations())
        if (!op.http.verb.empty()) routes.push_back(std::string(op.http.verb) + " " + std::string(op.http.path));
    for (const char* header : {"Authorization", "X-Tavrin-Client-Session", "X-Tavrin-Client-Instance",
                               "X-Tavrin-Client-Id", "X-Tavrin-Since", "Last-Event-ID"})
        routes.emplace_back(header);
    std::vector<std::string> missing;
    for (const std::string& route : routes)
        if (text.find("`" + route) == std::string::npos) missing.push_back(route);
    EXPECT_TRUE(missing.empty()) << "not in the README: " << ::testing::PrintToString(missing);
}

}  // namespace
}  // namespace tavrin::cli
