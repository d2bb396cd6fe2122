/*
 * Checks the layout and distinctness of generated UUIDs and prefixed ids, along with lower-case
 * hex output and the length of random byte strings.
 */
#include "platform/ids.hpp"

#include <set>

namespace tp = tavrin::platform;

TEST(Ids, UuidHasVersionFourAndRfcVariant) {
    std::set<std::string> seen;
    for (int i = 0; i < 300; ++i) {
        const std::string u = tp::uuid_v4();
        ASSERT_EQ(u.size(), 36u);
        for (std::size_t k = 0; k < u.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                ASSERT_EQ(u[k], '-') << u;
            } else {
                ASSERT_TRUE((u[k] >= '0' && u[k] <= '9') || (u[k] >= 'a' && u[k] <= 'f')) << u;
            }
        }
        EXPECT_EQ(u[14], '4') << u;
        // The variant fixes the top two bits of this digit to 10, which leaves 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 300u);
}

TEST(Ids, PrefixedIdsAndHex) {
    const std::string id = tp::new_id("exec_");
    EXPECT_EQ(id.rfind("exec_", 0), 0u);
    EXPECT_EQ(id.size(), 5u + 36u);
    EXPECT_NE(tp::new_id("exec_"), id);

    // The explicit length is needed because the input starts with a zero byte.
    EXPECT_EQ(tp::hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    EXPECT_EQ(tp::hex_lower(""), "");
    EXPECT_EQ(tp::random_bytes(0).size(), 0u);
    EXPECT_EQ(tp::random_bytes(33).size(), 33u);
    EXPECT_NE(tp::random_bytes(32), tp::random_bytes(32));
}
