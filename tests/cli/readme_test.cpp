// The README's usage section as a newcomer would follow it: every `sh` block runs, in order, in
// a scratch HOME with the built `tavrin` first on PATH, and the MCP client entry starts a server
// that answers.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
            // The client starts the entry's command with its arguments and speaks MCP on its input.
            std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\"", entry["command"].get<std::string>()};
            for (const json& a : entry["args"]) args.push_back(a.get<std::string>());
            const std::string input =
                R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"readme","version":"1"}}})"
                "\n"
                R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                "\n"
                R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                "\n";
            const auto run = run_program("/bin/sh", args, readme_env(), "", input);
            EXPECT_EQ(run.exit_code, 0) << run.err;
            bool listed = false;
            for (const json& reply : json_lines(run.out)) {
                if (reply["id"] != 2) continue;
                for (const json& tool : reply["result"]["tools"]) listed = listed || tool["name"] == "tavrin_execute";
            }
            EXPECT_TRUE(listed) << run.out << run.err;
        }
    }
    EXPECT_GE(scripts, 4) << "the usage section's command blocks were not found in " << readme_path();
    EXPECT_TRUE(mcp_entry);
}

}  // namespace
}  // namespace tavrin::cli
