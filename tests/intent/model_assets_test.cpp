/*
 * Checks the on-disk state of a managed model: its JSON record, the checksum of the installed
 * file, and the return to an earlier model. The tests use real files in a scratch directory, with
 * the current model in one folder and the last known good one in another. The record ties these
 * together: verification reads the format and checksum from it and may mark it corrupted, and
 * rollback needs its last-known-good members and rewrites it on success. Steps within a test build
 * on the files left by the steps before.
 */
#include "intent/model_assets.hpp"

#include "platform/digest.hpp"
#include "support/scratch.hpp"

namespace tavrin::intent {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;
using testkit::ScratchDir;
using testkit::write_text;
using K = ModelAssetError::Kind;

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A record in the Installed state, which the checksum test needs for a file to be verified. The
// last-known-good members stay unset, so rollback has nothing to go by until a test fills them in.
ModelRecord installed(std::string format, std::string checksum) {
    ModelRecord r;
    r.model_id = "m";
    r.model_version = "2";
    r.model_format = std::move(format);
    r.model_checksum = std::move(checksum);
    r.installation_status = InstallationStatus::Installed;
    return r;
}

TEST(ModelAssets, MissingRecordIsTheDefaultAndCreatesNothing) {
    ScratchDir dir;
    ModelAssetManager assets(dir.path());
    auto record = assets.load_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, ModelRecord{});
    EXPECT_EQ(record->runtime_version, "0.1.0");
    auto valid = assets.managed_checksum_valid();
    ASSERT_TRUE(valid);
    // There are two levels here: the outer result says the check ran without error, and the empty
    // inner value says there was nothing to verify, which is different from false.
    EXPECT_EQ(*valid, std::nullopt);
    // Reading must leave the disk alone; the folders appear when a record is saved.
    EXPECT_FALSE(fs::exists(dir / "models"));
    // This value form is sorted by key, unlike the file, and an unset last_verification_time is
    // left out while the other unset members are null.
    EXPECT_EQ(model_record_value(*record).dump(),
              R"({"installation_status":"absent","last_known_good_checksum":null,"last_known_good_version":null,)"
              R"("model_checksum":"","model_format":"","model_id":"","model_version":"","runtime_version":"0.1.0"})");
}

TEST(ModelAssets, SavedRecordReadsBackAndHasTheFileForm) {
    ScratchDir dir;
    ModelAssetManager assets(dir.path());
    ModelRecord record = installed("gguf", "abc");
    record.last_known_good_version = "1";
    ASSERT_TRUE(assets.save_record(record));
    EXPECT_EQ(*assets.load_record(), record);
    // The file keeps declaration order, indents by two blanks and has no line feed at the end.
    EXPECT_EQ(
        read_text(assets.record_path()),
        "{\n  \"model_id\": \"m\",\n  \"runtime_version\": \"0.1.0\",\n  \"model_version\": \"2\",\n"
        "  \"model_format\": \"gguf\",\n  \"model_checksum\": \"abc\",\n  \"installation_status\": \"installed\",\n"
        "  \"last_known_good_version\": \"1\",\n  \"last_known_good_checksum\": null\n}");
    EXPECT_TRUE(fs::is_directory(dir / "models/previous"));
    // The temporary file must not remain once the save has succeeded.
    EXPECT_FALSE(fs::exists(dir / "models/model-record.json.tmp"));

    record.last_verification_time = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(assets.save_record(record));
    EXPECT_EQ(*assets.load_record(), record);
    EXPECT_EQ(model_record_value(record)["last_verification_time"], "2026-01-01T00:00:00Z");
}

TEST(ModelAssets, RecordReadingRules) {
    ScratchDir dir;
    ModelAssetManager assets(dir.path());
    // The second string is the start of the expected error, empty when the text must load. The
    // messages stop before the column number, so the cases need no counting. The byte 0xff can
    // never occur in UTF-8, so it fails as an io error before any parsing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Optional members may be missing; the array form is read in declaration order.
        {R"({"runtime_version":"0.1.0","model_version":"1","model_checksum":"x","installation_status":"installed"})",
         ""},
        {R"(["id","0.1.0","1","gguf","x","rolled_back",null,null,null])", ""},
        {R"({"runtime_version":"0.1.0","model_version":"1","installation_status":"installed"})",
         "invalid manifest: missing field `model_checksum` at line 1 column"},
        {R"({"runtime_version":"0.1.0","model_version":"1","model_checksum":"x","installation_status":"gone"})",
         "invalid manifest: unknown variant `gone`"},
        {R"({"runtime_version":"0.1.0","model_version":"1","model_checksum":"x","installation_status":"absent"} x)",
         "invalid manifest: trailing characters at line 1 column"},
        {"\xff", "io error: stream did not contain valid UTF-8"},
    };
    for (const auto& [text, error] : cases) {
        write_text(assets.record_path(), text);
        auto record = assets.load_record();
        if (error.empty()) {
            EXPECT_TRUE(record) << text << ": " << record.error().message();
        } else {
            // A fatal check, because error() on the next line needs a result that failed.
            ASSERT_FALSE(record) << text;
            EXPECT_THAT(record.error().message(), ::testing::StartsWith(error)) << text;
        }
    }
}

TEST(ModelAssets, ChecksumOfTheInstalledFile) {
    ScratchDir dir;
    ModelAssetManager assets(dir.path());
    const std::string bytes(20000, 'g');  // more than two read chunks
    write_text(assets.current_dir() / "intent.gguf", bytes);
    const std::string sum = platform::sha256_hex(bytes);
    ASSERT_EQ(*ModelAssetManager::sha256_file(assets.current_dir() / "intent.gguf"), sum);

    // Format and checksum are both given in capitals and must still match the lower-case file name
    // and digest.
    ASSERT_TRUE(assets.save_record(installed("GGUF", upper(sum))));
    EXPECT_EQ(*assets.managed_checksum_valid(), std::optional<bool>(true));

    // A manifest names another file.
    write_text(assets.current_dir() / "manifest.json", R"({"filename":"other.bin","x":1})");
    // The manifest's filename takes precedence over intent.gguf, which is still there and valid. A
    // missing file is an error that names the path, not a false result.
    auto missing = assets.managed_checksum_valid();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "model asset not found at " + (assets.current_dir() / "other.bin").string());
    // Without the manifest the name follows from the format again, which is why onnx looks for
    // model.onnx next.
    fs::remove(assets.current_dir() / "manifest.json");

    ASSERT_TRUE(assets.save_record(installed("onnx", sum)));
    EXPECT_EQ(assets.managed_checksum_valid().error().message(),
              "model asset not found at " + (assets.current_dir() / "model.onnx").string());

    // A mismatch marks the record corrupted, after which there is nothing to verify.
    ASSERT_TRUE(assets.save_record(installed("gguf", std::string(64, 'A'))));
    // The order of these three checks matters: the first call finds the mismatch and saves the new
    // status, and the later ones see its effect.
    EXPECT_EQ(*assets.managed_checksum_valid(), std::optional<bool>(false));
    EXPECT_EQ(assets.load_record()->installation_status, InstallationStatus::Corrupted);
    EXPECT_EQ(*assets.managed_checksum_valid(), std::nullopt);

    // The expected sum is lowered before comparing, so ABC is reported as abc.
    auto mismatch = ModelAssetManager::verify_file(assets.current_dir() / "intent.gguf", "ABC");
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(), "model checksum mismatch: expected abc, got " + sum);
}

TEST(ModelAssets, Rollback) {
    ScratchDir dir;
    ModelAssetManager assets(dir.path());
    const std::string old_bytes = "old model";
    const std::string old_sum = platform::sha256_hex(old_bytes);
    ModelRecord record = installed("gguf", std::string(64, 'a'));
    record.installation_status = InstallationStatus::Corrupted;
    ASSERT_TRUE(assets.save_record(record));

    // Tries a rollback that must fail and returns its error, after checking that the record file
    // is unchanged byte for byte. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value; if the rollback succeeds, a default error is returned so that
    // error() is not called on a success.
    const auto refused = [&](const std::string& why) -> ModelAssetError {
        const std::string before = read_text(assets.record_path());
        auto r = assets.rollback_to_last_known_good();
        EXPECT_FALSE(r) << why;
        EXPECT_EQ(read_text(assets.record_path()), before) << why;
        return r ? ModelAssetError{} : r.error();
    };
    EXPECT_EQ(refused("no last-known-good members").kind, K::NoLastKnownGood);

    record.last_known_good_version = "1";
    record.last_known_good_checksum = upper(old_sum);
    ASSERT_TRUE(assets.save_record(record));
    // Both files hold the right bytes, so their names alone rule them out: std::filesystem gives
    // ".gguf" no extension, as it starts with the dot, and .txt is no model extension.
    write_text(assets.previous_dir() / ".gguf", old_bytes);
    write_text(assets.previous_dir() / "notes.txt", old_bytes);
    EXPECT_EQ(refused("no file with a model extension").message(), "no last-known-good model available for rollback");

    // The name is now acceptable but the digest is not. Nothing may reach the current folder in
    // that case.
    write_text(assets.previous_dir() / "old.gguf", "tampered");
    EXPECT_EQ(refused("checksum differs").kind, K::ChecksumMismatch);
    EXPECT_FALSE(fs::exists(assets.current_dir() / "old.gguf"));

    write_text(assets.previous_dir() / "old.gguf", old_bytes);
    auto restored = assets.rollback_to_last_known_good();
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(restored->installation_status, InstallationStatus::RolledBack);
    EXPECT_EQ(restored->model_version, "1");
    // The checksum is carried over as it was written, capitals included, and the model id is kept.
    EXPECT_EQ(restored->model_checksum, upper(old_sum));
    EXPECT_EQ(restored->model_id, "m");
    EXPECT_EQ(*assets.load_record(), *restored);
    EXPECT_EQ(read_text(assets.current_dir() / "old.gguf"), old_bytes);
    // The file is copied, not moved, so the good model stays in the previous folder.
    EXPECT_EQ(read_text(assets.previous_dir() / "old.gguf"), old_bytes);
    EXPECT_FALSE(fs::exists(assets.current_dir() / "old.gguf.tmp"));
}

}  // namespace
}  // namespace tavrin::intent
