/*
 * Pins the exact JSON text written for a worker spawn configuration and the rules for reading it
 * back. One fixed configuration is written, compared character for character and read again; edits
 * to that same text then give inputs that are either accepted or refused with a known message.
 */
#include "worker/spawn_config.hpp"

#include <gtest/gtest.h>

namespace tavrin::worker {
namespace {

WorkerSpawnConfig sample() {
    // PATH is given before HOME, while the expected text has HOME first, so the order given here
    // does not carry over.
    return spawn_config("sess_a", "0123456789ab4def8123456789abcdef", "/data", "sh", {"-c", "echo \"hi\""}, "/tmp",
                        {{"PATH", "/bin"}, {"HOME", "/h"}}, 24, 80, std::nullopt, 7, {});
}

TEST(WorkerSpawnConfig, WrittenFormIsCompactInDeclarationOrder) {
    const std::string text = spawn_config_text(sample()).value();
    EXPECT_EQ(text,
              "{\"schema\":\"tavrin.session_worker_spawn.v1\",\"session_id\":\"sess_a\","
              "\"generation\":\"0123456789ab4def8123456789abcdef\",\"data_dir\":\"/data\",\"command\":\"sh\","
              "\"arguments\":[\"-c\",\"echo "
              "\\\"hi\\\"\"],\"cwd\":\"/tmp\",\"environment\":{\"HOME\":\"/h\",\"PATH\":\"/bin\"},"
              "\"rows\":24,\"cols\":80,\"timeout_seconds\":null,\"initial_sequence\":7,\"redaction_patterns\":[]}");
    auto back = read_spawn_config(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sample());
}

TEST(WorkerSpawnConfig, ReadingRules) {
    const std::string good = spawn_config_text(sample()).value();
    // Edits the first match of from in a copy of good, so "{" means the outer brace and adds a
    // field at the front. A from that is absent makes replace throw std::out_of_range.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    struct Case {
        std::string text;
        std::string error_prefix;  // empty: accepted
    };
    // The bare arrays give the fields by position: 13 values are accepted, 12 are too short and 14
    // leave one trailing. Rows may be 0, but 70000 is past the u16 limit of 65535.
    const Case cases[] = {
        {with("\"timeout_seconds\":null,", ""), ""},
        {with("{", "{\"extra\":{\"x\":[1]},"), ""},
        {"  " + good + "\r\n", ""},
        {with("\"rows\":24", "\"rows\":0"), ""},
        {with("\"rows\":24", "\"rows\":70000"), "invalid value: integer `70000`, expected u16"},
        {with("\"rows\":24,", ""), "missing field `rows`"},
        {with("{", "{\"cwd\":\"/x\","), "duplicate field `cwd`"},
        {good + "x", "trailing characters"},
        {"   ", "EOF while parsing a value"},
        {with("\"initial_sequence\":7", "\"initial_sequence\":-1"), "invalid value: integer `-1`, expected u64"},
        {with("\"timeout_seconds\":null", "\"timeout_seconds\":5"), ""},
        {"[\"tavrin.session_worker_spawn.v1\",\"sess_a\",\"g\",\"/d\",\"sh\",[],\"/\",{},1,1,null,0,[]]", ""},
        {"[\"tavrin.session_worker_spawn.v1\",\"sess_a\",\"g\",\"/d\",\"sh\",[],\"/\",{},1,1,null,0]",
         "invalid length"},
        {"[\"tavrin.session_worker_spawn.v1\",\"sess_a\",\"g\",\"/d\",\"sh\",[],\"/\",{},1,1,null,0,[],1]", "trailing"},
    };
    for (const auto& c : cases) {
        auto r = read_spawn_config(c.text);
        if (c.error_prefix.empty()) {
            EXPECT_TRUE(r) << c.text << " -> " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.text;
            // The expected text may stand anywhere in the message.
            EXPECT_NE(r.error().message.find(c.error_prefix), std::string::npos) << r.error().message;
        }
    }
    // A left-out timeout must also read as no value, which the table does not check.
    auto no_limit = read_spawn_config(with("\"timeout_seconds\":null,", ""));
    ASSERT_TRUE(no_limit);
    EXPECT_FALSE(no_limit->timeout_seconds);
}

}  // namespace
}  // namespace tavrin::worker
