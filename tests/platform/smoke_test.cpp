/*
 * Runs the binary with -h through the shell, expecting status zero.
 */
#include <cstdlib>
#include <string>

TEST(Smoke, BinaryRuns) {
    std::string cmd = std::string(TAVRIN_BIN_PATH) + " -h >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}
