// The host description: what is taken from the /proc texts, and the strict reader of its JSON.
#include "metrics/machine_info.hpp"

#include <gtest/gtest.h>

namespace tavrin::metrics {
namespace {

// Covers the two parsers on fixed text, so the results do not depend on the machine running the
// test.
TEST(MachineInfo, ProcTextsYieldBrandProcessorsAndMemory) {
    const CpuFacts none = cpu_facts_from_cpuinfo("");
    EXPECT_FALSE(none.brand);
    EXPECT_EQ(none.processors, 0u);

    const CpuFacts two = cpu_facts_from_cpuinfo(
        "processor\t: 0\nvendor_id\t: X\nmodel name\t:   Fast Chip 9000  \n\n"
        "processor\t: 1\nmodel name\t: Other Chip\n");
    // The first model name wins over the later one, and the spaces around it are trimmed.
    EXPECT_EQ(two.brand, "Fast Chip 9000");
    EXPECT_EQ(two.processors, 2u);

    // The `ull` suffix keeps the expected product in 64 bits; about 16.7 billion does not fit in
    // 32.
    EXPECT_EQ(mem_total_from_meminfo("MemTotal:       16303528 kB\nMemFree: 1 kB\n"), 16303528ull * 1024);
    EXPECT_EQ(mem_total_from_meminfo("MemFree: 1 kB\n"), 0u);
    // A value that is not a number is treated like a missing line and gives 0, with no error
    // reported.
    EXPECT_EQ(mem_total_from_meminfo("MemTotal: lots\n"), 0u);
}

// The real values differ between hosts, so apart from the system name the test asks just that they
// are present.
TEST(MachineInfo, CaptureDescribesThisLinuxHost) {
    const MachineInfo info = MachineInfo::capture();
    EXPECT_EQ(info.os, "linux");
    EXPECT_FALSE(info.arch.empty());
    EXPECT_FALSE(info.hostname.empty());
    EXPECT_GT(info.cpu_cores.value, 0u);
    EXPECT_GT(info.total_memory_bytes, 0u);
}

TEST(MachineInfo, ReaderRequiresEveryMemberOnceAndNamesWhereItFailed) {
    const std::string whole =
        R"({"os":"linux","arch":"x86_64","hostname":"h","cpu_brand":"c","cpu_cores":4,"total_memory_bytes":8})";
    auto read = machine_info_from_text(whole);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->cpu_cores.value, 4u);
    // A plain array is accepted as well, with the members in declaration order, so reordering the
    // struct would change the meaning of such input.
    EXPECT_TRUE(machine_info_from_text(R"(["linux","x86_64","h","c",4,8])"));

    // Columns count from 1 and point at the last character read. A missing member is noticed at
    // the closing brace, column 75; a duplicate at the end of the second key, column 18; a
    // negative count at the end of the number.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {R"({"os":"linux","arch":"x86_64","hostname":"h","cpu_brand":"c","cpu_cores":4})",
         "missing field `total_memory_bytes` at line 1 column 75"},
        {R"({"os":"linux","os":"linux"})", "duplicate field `os` at line 1 column 18"},
        {R"({"os":"linux","arch":"x86_64","hostname":"h","cpu_brand":"c","cpu_cores":-1,"total_memory_bytes":8})",
         "invalid value: integer `-1`, expected usize at line 1 column 75"},
        {R"(["linux","x86_64"])", "invalid length 2, expected struct MachineInfo with 6 elements at line 1 column 18"},
    };
    for (const auto& c : cases) {
        auto failed = machine_info_from_text(c.text);
        ASSERT_FALSE(failed) << c.text;
        EXPECT_EQ(failed.error().message, c.message);
    }
}

}  // namespace
}  // namespace tavrin::metrics
