// Gzip tar archives through libarchive and the systemd user unit text.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/archive.hpp"
#include "platform/fs.hpp"
#include "platform/user_service.hpp"
#include "support/scratch.hpp"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

using testkit::read_text;
using testkit::write_text;

TEST(Archive, WritesListsAndExtractsATreeWithPrivateModes) {
    testkit::ScratchDir dir;
    write_text(dir.path() / "src/durable/events/a.jsonl", "one\n");
    write_text(dir.path() / "src/state_meta.json", "{}");
    ::chmod((dir.path() / "src/state_meta.json").c_str(), 0644);
    // Opened for reading as well as writing, because the same descriptor is later listed and
    // extracted. The test never seeks between the calls, so each reader has to find the start of
    // the archive by itself.
    UniqueFd out(::open((dir.path() / "a.tar.gz").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(write_tar_gz(out.get(), dir.path() / "src"));

    auto entries = list_tar_gz(out.get());
    ASSERT_TRUE(entries) << entries.error().message;
    std::vector<std::string> names;
    for (const TarEntry& e : *entries) names.push_back(e.name);
    // Names are relative to the packed directory and start with "./", and directories end in "/".
    // A parent comes before its contents, and the exact order matters for the index checks below.
    EXPECT_EQ(names, (std::vector<std::string>{"./", "./durable/", "./durable/events/", "./durable/events/a.jsonl",
                                               "./state_meta.json"}));
    EXPECT_EQ((*entries)[3].kind, TarEntry::Kind::Regular);
    EXPECT_EQ((*entries)[1].kind, TarEntry::Kind::Directory);

    fs::create_directory(dir.path() / "dest");
    ASSERT_TRUE(extract_tar_gz(out.get(), dir.path() / "dest"));
    EXPECT_EQ(read_text(dir.path() / "dest/durable/events/a.jsonl"), "one\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "dest/state_meta.json").c_str(), &st), 0);
    // The source file was set to 0644, so 0600 shows that extraction does not carry the original
    // mode over. Directories get 0700 in the same way.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir.path() / "dest/durable/events").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Archive, ATruncatedOrForeignFileFailsToList) {
    testkit::ScratchDir dir;
    write_text(dir.path() / "src/file", std::string(200000, 'x') + "tail");
    const fs::path path = dir.path() / "a.tar.gz";
    {
        // The inner scope closes the descriptor before the file is read back and overwritten by
        // path.
        UniqueFd out(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(write_tar_gz(out.get(), dir.path() / "src"));
    }
    const std::string whole = read_text(path);
    // One input starts as a real archive and breaks off halfway, the other was never gzip. Both
    // must be reported as failures; a list of the entries read before the break would not do.
    for (const std::string& bytes : {whole.substr(0, whole.size() / 2), std::string("not an archive at all")}) {
        write_text(path, bytes);
        UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_FALSE(list_tar_gz(in.get()));
    }
}

TEST(Archive, ExtractionFollowsNoLinkPlantedInTheDestination) {
    testkit::ScratchDir dir;
    write_text(dir.path() / "src/durable/x", "payload");
    const fs::path path = dir.path() / "a.tar.gz";
    UniqueFd out(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(write_tar_gz(out.get(), dir.path() / "src"));
    fs::create_directories(dir.path() / "dest");
    fs::create_directories(dir.path() / "elsewhere");
    // The link has the same name as a directory in the archive. If extraction went through it,
    // `durable/x` would land in `elsewhere`, outside the destination.
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "dest/durable");
    // The whole call fails; the entry is not silently skipped.
    EXPECT_FALSE(extract_tar_gz(out.get(), dir.path() / "dest"));
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere/x"));
}

// Reads ExecStart back as systemd does: double-quoted words with C escapes, "%%" and "$$".
std::vector<std::string> exec_words(const std::string& unit) {
    const auto at = unit.find("ExecStart=");
    // 10 is the length of "ExecStart=", so the slice runs from just after it up to the newline.
    const std::string line = unit.substr(at + 10, unit.find('\n', at) - at - 10);
    std::vector<std::string> words;
    std::string word;
    bool in_quotes = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (!in_quotes && c == ' ') continue;
        if (c == '"') {
            // A word is stored only at its closing quote. Unquoted text is dropped when the next
            // quote opens, so an argument written without quotes goes missing from the result and
            // fails the comparison.
            if (in_quotes) words.push_back(word);
            word.clear();
            in_quotes = !in_quotes;
        } else if (c == '\\') {
            word += line[++i];
        } else if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c) {
            // A doubled sign gives one and skips its twin; a single "%" or "$" falls through and
            // is kept.
            word += c;
            ++i;
        } else {
            word += c;
        }
    }
    return words;
}

TEST(UserUnit, ArgumentsSurviveQuotesSpacesAndSpecifiers) {
    const fs::path exe = "/opt/ta\"vrin/bin/tavrin";
    // Puts a space, a percent sign, a dollar sign and one backslash into a single path, each with
    // its own treatment in a unit file.
    const fs::path dir = "/home/u/my data 100%/$HOME\\x";
    auto unit = render_user_unit(exe, dir);
    ASSERT_TRUE(unit);
    EXPECT_EQ(exec_words(*unit),
              (std::vector<std::string>{exe.string(), "--data-dir", dir.string(), "serve", "--unix"}));
    // Escaping differs by setting. This unquoted path doubles only the percent sign, while the
    // quoted Environment value doubles the backslash too; in both the dollar sign stays single,
    // unlike in ExecStart.
    EXPECT_NE(unit->find("StandardOutput=append:/home/u/my data 100%%/$HOME\\x/daemon.stdout.log\n"),
              std::string::npos);
    EXPECT_NE(unit->find("Environment=\"TAVRIN_DATA_DIR=/home/u/my data 100%%/$HOME\\\\x\" "), std::string::npos);
    for (const char* line : {"[Unit]\nDescription=Tavrin local execution runtime\n", "Type=simple\n",
                             "KillMode=process\n", "Restart=on-failure\nRestartSec=10\n",
                             "\"TAVRIN_DAEMON_PROCESS=1\"\n", "[Install]\nWantedBy=default.target\n"})
        EXPECT_NE(unit->find(line), std::string::npos) << line;

    // A newline would end the setting early and start another line of the unit, so the path is
    // refused and no text is rendered.
    auto refused = render_user_unit(exe, "/home/u/bad\ndir");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "cannot write a service unit for a path with control characters");
}

TEST(UserUnit, PathFollowsXdgConfigHomeThenHome) {
    EXPECT_EQ(user_unit_path(std::string("/x/cfg"), std::string("/h")), fs::path("/x/cfg/systemd/user/tavrin.service"));
    // An empty XDG_CONFIG_HOME counts as unset and falls back to the home directory; with neither
    // given, the path starts at the current directory.
    EXPECT_EQ(user_unit_path(std::string(""), std::string("/h")), fs::path("/h/.config/systemd/user/tavrin.service"));
    EXPECT_EQ(user_unit_path(std::nullopt, std::nullopt), fs::path("./.config/systemd/user/tavrin.service"));
}

}  // namespace
}  // namespace tavrin::platform
