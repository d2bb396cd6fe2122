// The managed local model files under <root>/models: the active file in current/, last-known-good
// copies in previous/, and model-record.json saying what is installed, its checksum and state.
// Nothing here downloads or loads a model; the files only decide what readiness reports.
#pragma once
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "platform/expected.hpp"
#include "platform/version.hpp"
#include "protocol/json/codec.hpp"

namespace tavrin::intent {

enum class InstallationStatus : std::uint8_t { Absent, Installing, Installed, Corrupted, RolledBack };
constexpr std::array<json::EnumName<InstallationStatus>, 5> json_enum_names(InstallationStatus) {
    using E = InstallationStatus;
    return {{{"absent", E::Absent},
             {"installing", E::Installing},
             {"installed", E::Installed},
             {"corrupted", E::Corrupted},
             {"rolled_back", E::RolledBack}}};
}

struct ModelRecord {
    std::string model_id;
    std::string runtime_version{platform::kProgramVersion};
    std::string model_version;
    std::string model_format;
    std::string model_checksum;
    InstallationStatus installation_status = InstallationStatus::Absent;
    std::optional<std::string> last_known_good_version;
    std::optional<std::string> last_known_good_checksum;
    std::optional<std::string> last_verification_time;

    bool operator==(const ModelRecord&) const = default;

    static constexpr std::string_view json_name = "ModelRecord";
    template <class = void>
    static const auto& json_fields() {
        using T = ModelRecord;
        static const auto f = json::fields(
            json::field("model_id", &T::model_id).defaults(""), json::field("runtime_version", &T::runtime_version),
            json::field("model_version", &T::model_version), json::field("model_format", &T::model_format).defaults(""),
            json::field("model_checksum", &T::model_checksum),
            json::field("installation_status", &T::installation_status),
            json::field("last_known_good_version", &T::last_known_good_version).null_when_none(),
            json::field("last_known_good_checksum", &T::last_known_good_checksum).null_when_none(),
            json::field("last_verification_time", &T::last_verification_time));
        return f;
    }
};

/// The record's JSON value: keys in byte order, absent last-known-good members as null and an
/// absent verification time left out.
nlohmann::json model_record_value(const ModelRecord& record);

struct ModelAssetError {
    enum class Kind : std::uint8_t {
        Missing,
        ChecksumMismatch,
        InsufficientDisk,
        UnsupportedArch,
        UnsupportedFormat,
        Io,
        Manifest,
        NoLastKnownGood,
        DownloadIncomplete,
    };
    Kind kind = Kind::Io;
    std::string text;          // Missing: the path; Io: the system's text; Manifest, Unsupported*: the text
    std::string expected;      // ChecksumMismatch
    std::string actual;        // ChecksumMismatch
    std::uint64_t first = 0;   // InsufficientDisk need_bytes, DownloadIncomplete have
    std::uint64_t second = 0;  // InsufficientDisk have_bytes, DownloadIncomplete need

    std::string message() const;
    std::string diagnostic() const;
};

template <class T>
using AssetResult = Expected<T, ModelAssetError>;

class ModelAssetManager {
public:
    explicit ModelAssetManager(std::filesystem::path root) : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path current_dir() const;
    std::filesystem::path previous_dir() const;
    std::filesystem::path record_path() const;

    /// Creates models/current and models/previous with missing parents.
    AssetResult<void> ensure_layout() const;
    /// The default record when the file is missing; not UTF-8 or unreadable is Io, bad JSON Manifest.
    AssetResult<ModelRecord> load_record() const;
    /// Pretty JSON in declaration order, no final line feed, through model-record.json.tmp,
    /// flushed to disk and renamed over the record.
    AssetResult<void> save_record(const ModelRecord& record) const;
    /// 64 lower-case hexadecimal digits, read in 8192-byte chunks.
    static AssetResult<std::string> sha256_file(const std::filesystem::path& path);
    /// Expected checksums compare ignoring ASCII letter case.
    static AssetResult<void> verify_file(const std::filesystem::path& path, const std::string& expected);
    /// verify_file on models/current/<file_name>; a mismatch marks the record corrupted.
    AssetResult<void> verify_current(const std::string& expected, const std::string& file_name) const;
    /// None when no installed model with a checksum is recorded; false on a mismatch or a read
    /// failure; Missing (and other failures) as errors.
    AssetResult<std::optional<bool>> managed_checksum_valid() const;
    /// Restores the first last-known-good file of models/previous into models/current and
    /// records it as rolled back.
    AssetResult<ModelRecord> rollback_to_last_known_good() const;

private:
    std::filesystem::path root_;
};

}  // namespace tavrin::intent
