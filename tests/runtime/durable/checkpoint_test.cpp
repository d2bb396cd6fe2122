/*
 * Pins the integrity format of checkpoints and what the store does with files that break it. A
 * checkpoint is turned into a canonical JSON text, and the digest of that text is stored beside it
 * in an envelope with a schema name. Loading decodes the file, builds the text again and compares
 * digests before it looks at the client. The first tests fix the text and digest of one example;
 * the store tests save that example in SetUp, rewrite its file on disk and load it again.
 */
#include "runtime/durable/checkpoint_integrity.hpp"
#include "store_fixture.hpp"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::runtime::durable;
using namespace tavrin::runtime::durable::testing;

namespace {

// The worked example: no optional ids, identity or summary; a pty terminal of 80 by 24.
protocol::TavrinCheckpoint example_checkpoint() {
    protocol::TavrinCheckpoint c;
    c.schema_version = 1;
    c.checkpoint_id = "chk_1";
    c.client_id = "cli_1";
    c.correlation_id = "corr_1";
    c.session_id = "sess_1";
    c.lane_id = "lane_1";
    c.workspace_fingerprint = "fp";
    c.last_event_cursor = 7;
    c.resume_mode = protocol::ResumeMode::EventReplayOnly;
    // 1735787045 seconds is 2025-01-02T03:04:05 UTC, the time that appears in the texts below.
    c.created_at = platform::Timestamp{1735787045, 0};
    c.terminal_state = protocol::TerminalCheckpoint{80, 24, protocol::TerminalMode::Pty};
    return c;
}

// This is not the text of the file: keys are sorted, absent members are null, the resume mode is
// EventReplayOnly instead of event_replay_only, and the time ends in +00:00 instead of Z.
constexpr std::string_view kExampleCanonical =
    R"({"checkpoint_id":"chk_1","client_id":"cli_1","continuation_summary":null,"correlation_id":"corr_1",)"
    R"("created_at":"2025-01-02T03:04:05+00:00","execution_id":null,"lane_id":"lane_1","last_event_cursor":7,)"
    R"("process_identity":null,"resume_mode":"EventReplayOnly","schema_version":1,"session_id":"sess_1",)"
    R"("terminal_state":{"cols":80,"mode":"pty","rows":24},"workspace_fingerprint":"fp"})";

// The literal digest guards stored files: if the canonical text changes by one byte, checkpoints
// saved earlier no longer verify.
TEST(CheckpointIntegrity, WorkedExampleCanonicalTextAndDigest) {
    EXPECT_EQ(checkpoint_canonical_text(example_checkpoint()), kExampleCanonical);
    EXPECT_EQ(checkpoint_content_hash(example_checkpoint()),
              "344f01be03bfb0e33418e7169fddc443422f8b204375155c091c3db6cfd03b97");
}

TEST(CheckpointIntegrity, CanonicalTextOfEveryOptionalMemberAndTimeFraction) {
    auto c = example_checkpoint();
    c.execution_id = "exec_\"1\"";
    c.continuation_summary = "line\nnext/\x01";
    // The second member is absent, and the expected object below has no key for it. Inside the
    // identity an absent member is left out, whereas at the top level it is written as null.
    c.process_identity = protocol::ProcessIdentity{42, std::nullopt, 1700000000, "/bin/sh"};
    c.terminal_state.reset();
    c.resume_mode = protocol::ResumeMode::ProcessReattach;
    // 120000000 nanoseconds must appear as .120, in a group of three digits.
    c.created_at.nanos = 120'000'000;
    const std::string text = checkpoint_canonical_text(c);
    EXPECT_NE(text.find(R"("continuation_summary":"line\nnext/\u0001")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("created_at":"2025-01-02T03:04:05.120+00:00")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("execution_id":"exec_\"1\"")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("process_identity":{"executable":"/bin/sh","pid":42,"start_time":1700000000})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("resume_mode":"ProcessReattach")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("terminal_state":null)"), std::string::npos) << text;

    // One nanosecond needs all nine digits of the fraction.
    c.created_at.nanos = 1;
    EXPECT_NE(checkpoint_canonical_text(c).find("03:04:05.000000001+00:00"), std::string::npos);
}

TEST(CheckpointIntegrity, VerificationOrderAndUpperCaseDigest) {
    auto envelope = make_checkpoint_envelope(example_checkpoint());
    EXPECT_TRUE(verify_checkpoint_integrity(envelope, std::nullopt));
    EXPECT_TRUE(verify_checkpoint_integrity(envelope, "cli_1"));

    auto other = verify_checkpoint_integrity(envelope, "cli_2");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "checkpoint client binding mismatch");

    // The envelope is wrong in two ways here, an upper-case digest and a foreign client. The
    // answer is the digest mismatch, which shows that the digest is compared first and by exact
    // case.
    auto upper = envelope;
    std::transform(upper.content_hash.begin(), upper.content_hash.end(), upper.content_hash.begin(), ::toupper);
    auto mismatch = verify_checkpoint_integrity(upper, "cli_2");
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().kind, CheckpointIntegrityError::Kind::Mismatch);
    EXPECT_EQ(mismatch.error().message(), "checkpoint integrity mismatch");
    EXPECT_EQ(mismatch.error().expected, upper.content_hash);
    EXPECT_EQ(mismatch.error().actual, envelope.content_hash);

    // A schema name other than the known one counts as no binding at all, even though the digest
    // still fits.
    auto unbound = envelope;
    unbound.schema = "tavrin.checkpoint.integrity.v2";
    auto missing = verify_checkpoint_integrity(unbound, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "checkpoint integrity missing");
}

class CheckpointStoreTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // An ASSERT that fails in StoreTest::SetUp only leaves that function, so without this
        // check the save would go on with a store that may not exist.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(store_->save_checkpoint(example_checkpoint()));
    }
    fs::path file() const { return store_->checkpoint_path("chk_1"); }
    DurableResult<CheckpointLoad> load(std::optional<std::string_view> client = "cli_1") const {
        return store_->load_checkpoint_for_client("chk_1", client);
    }
};

TEST_F(CheckpointStoreTest, FileIsThePrettyEnvelopeWithoutAbsentMembers) {
    EXPECT_EQ(get(file()),
              "{\n"
              "  \"schema\": \"tavrin.checkpoint.integrity.v1\",\n"
              "  \"content_hash\": \"344f01be03bfb0e33418e7169fddc443422f8b204375155c091c3db6cfd03b97\",\n"
              "  \"checkpoint\": {\n"
              "    \"schema_version\": 1,\n"
              "    \"checkpoint_id\": \"chk_1\",\n"
              "    \"client_id\": \"cli_1\",\n"
              "    \"correlation_id\": \"corr_1\",\n"
              "    \"session_id\": \"sess_1\",\n"
              "    \"lane_id\": \"lane_1\",\n"
              "    \"workspace_fingerprint\": \"fp\",\n"
              "    \"terminal_state\": {\n"
              "      \"cols\": 80,\n"
              "      \"rows\": 24,\n"
              "      \"mode\": \"pty\"\n"
              "    },\n"
              "    \"last_event_cursor\": 7,\n"
              "    \"resume_mode\": \"event_replay_only\",\n"
              "    \"created_at\": \"2025-01-02T03:04:05Z\"\n"
              "  }\n"
              "}\n");
    EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(CheckpointStoreTest, OwnerAndAnonymousLoadsVerifyEvenAfterReformatting) {
    // An absent client skips the binding check, but the digest is still verified.
    for (auto client : {std::optional<std::string_view>("cli_1"), std::optional<std::string_view>()}) {
        auto loaded = load(client);
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_EQ(loaded->status, CheckpointLoad::Status::Loaded);
        EXPECT_EQ(loaded->checkpoint, example_checkpoint());
    }
    // Compact text with sorted keys: the digest comes from the decoded checkpoint, not the bytes.
    put(file(), json::to_compact(*json::parse(get(file()))));
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->status, CheckpointLoad::Status::Loaded);

    // A checkpoint that was never saved is a successful result with status NotFound, not an error.
    auto none = store().load_checkpoint_for_client("chk_never", "cli_1");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, CheckpointLoad::Status::NotFound);
}

// A wrong client is an ordinary result without a checkpoint. The file must neither move nor gain a
// quarantine reason, or one client could take the checkpoint away from its owner.
TEST_F(CheckpointStoreTest, AnotherClientCannotLoadNorDestroyIt) {
    auto foreign = load("cli_2");
    ASSERT_TRUE(foreign) << foreign.error().message();
    EXPECT_EQ(foreign->status, CheckpointLoad::Status::ClientBindingMismatch);
    EXPECT_FALSE(foreign->checkpoint);
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_TRUE(reasons().empty());
    auto owner = load();
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->status, CheckpointLoad::Status::Loaded);
}

TEST_F(CheckpointStoreTest, TamperedOrUnboundFilesAreQuarantined) {
    const std::string good = get(file());
    // Changes the first occurrence of a piece of the good text, so each case differs from a valid
    // file in one place.
    auto replace = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::string digest = "344f01be03bfb0e33418e7169fddc443422f8b204375155c091c3db6cfd03b97";
    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // The inner checkpoint alone, as a file without an envelope.
    const std::string bare = json::to_compact((*json::parse(good))["checkpoint"]);

    // The first two cases have an envelope whose digest does not fit; the other three have no
    // usable schema name, because it is absent, unknown or not a string.
    const std::pair<std::string, std::string> cases[] = {
        {replace("\"last_event_cursor\": 7", "\"last_event_cursor\": 8"), "checkpoint integrity mismatch"},
        {replace(digest, upper), "checkpoint integrity mismatch"},
        {bare, "missing checkpoint integrity binding"},
        {replace("integrity.v1", "integrity.v2"), "missing checkpoint integrity binding"},
        {replace("\"tavrin.checkpoint.integrity.v1\"", "1"), "missing checkpoint integrity binding"},
    };
    for (const auto& [text, reason] : cases) {
        put(file(), text);
        auto loaded = load();
        ASSERT_FALSE(loaded) << reason;
        EXPECT_EQ(loaded.error().message(), "corrupt durable record at " + file().string() + ": " + reason);
        EXPECT_FALSE(fs::exists(file())) << reason;
        EXPECT_EQ(reasons().back(), reason);
        // The file has been moved away, so the second load finds nothing instead of failing again.
        auto again = load();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, CheckpointLoad::Status::NotFound);
        // Empties the quarantine, so that reasons().back() belongs to the current case.
        fs::remove_all(store().quarantine_dir());
        fs::create_directory(store().quarantine_dir());
    }
}

// In contrast to the test above, a file that cannot be decoded into an envelope is reported as
// Corrupt and left untouched, with no quarantine reason.
TEST_F(CheckpointStoreTest, UnreadableOrUndecodableFilesStayInPlace) {
    auto without_hash = *json::parse(get(file()));
    without_hash.erase("content_hash");
    // The column in the last reason follows from the text: {"schema": is ten characters long and
    // ends where a value should begin.
    const std::pair<std::string, std::string> cases[] = {
        {" \n", "empty file"},
        {json::to_pretty(without_hash), "missing field `content_hash`"},
        {"{\"schema\":", "EOF while parsing a value at line 1 column 10"},
    };
    for (const auto& [text, reason] : cases) {
        put(file(), text);
        auto loaded = load();
        ASSERT_FALSE(loaded) << reason;
        EXPECT_EQ(loaded.error().kind, DurableError::Kind::Corrupt);
        EXPECT_EQ(loaded.error().text, reason);
        EXPECT_EQ(get(file()), text);
    }
    EXPECT_TRUE(reasons().empty());
}

}  // namespace
