/*
 * Compares the SHA-256 and SipHash helpers with fixed vectors, checks that hashing piece by piece
 * matches hashing at once, and tests the saturating arithmetic at both ends of the 64-bit range.
 */
#include "platform/digest.hpp"

#include "platform/saturating.hpp"

namespace tp = tavrin::platform;

TEST(Digest, Sha256KnownVectorsOneShotAndIncremental) {
    EXPECT_EQ(tp::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(tp::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    tp::Sha256 h;
    // One byte per update, so the 56-byte text crosses the hasher's internal buffering at every
    // position.
    for (char c : text) h.update(std::string_view(&c, 1));
    EXPECT_EQ(h.final_hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // After final the object starts over.
    h.update("abc");
    EXPECT_EQ(h.final_hex(), tp::sha256_hex("abc"));

    tp::Sha256 moved_from;
    moved_from.update("ab");
    tp::Sha256 moved_to(std::move(moved_from));
    moved_to.update("c");
    EXPECT_EQ(moved_to.final_bytes().size(), 32u);
}

TEST(Digest, SipHash13HashedFormVectors) {
    EXPECT_EQ(tp::hex16(tp::siphash13_hashed_form("abc")), "4aa3e4b34416e6c9");
    EXPECT_EQ(tp::hex16(tp::siphash13_hashed_form(
                  R"({"client_id":"cli_1","session_id":"sess_1","grant_id":"grant_1","idempotency_key":"k1"})")),
              "041026ce7b9743f3");
    // The length prefix is what separates the form hash from the plain one.
    EXPECT_NE(tp::siphash13("abc"), tp::siphash13_hashed_form("abc"));
    // The prefix is the length 3 as eight little-endian bytes. The explicit count of 11 keeps the
    // zero bytes, which would otherwise end the string.
    EXPECT_EQ(tp::siphash13_hashed_form("abc"), tp::siphash13(std::string("\x03\0\0\0\0\0\0\0abc", 11)));
    EXPECT_EQ(tp::hex16(0), "0000000000000000");
    EXPECT_EQ(tp::hex16(0x0123456789abcdefULL), "0123456789abcdef");
}

TEST(Saturating, StopsAtTheEndsOfTheRange) {
    constexpr auto kMax = UINT64_MAX;
    static_assert(tp::sat_add(kMax, 1) == kMax);
    static_assert(tp::sat_add(2, 3) == 5);
    static_assert(tp::sat_sub(2, 3) == 0);
    static_assert(tp::sat_sub(5, 3) == 2);
    static_assert(tp::sat_mul(kMax / 2, 3) == kMax);
    // The product is exactly 2^63, which still fits, so a large result must not saturate too
    // early.
    static_assert(tp::sat_mul(1ULL << 32, 1ULL << 31) == 1ULL << 63);
    EXPECT_EQ(tp::sat_mul(0, kMax), 0u);
}
