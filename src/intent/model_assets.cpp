/*
 * Keeps the installed model's record and files on disk in step with each other. Checking starts
 * from the record, finds the active file's name, hashes the file and compares digests; a mismatch
 * is written back into the record as Corrupted. Rollback checks the saved copy before it replaces
 * anything, then moves it into place and updates the record last. New content goes to a temporary
 * name and is renamed, so a reader of the final name does not see a half-written file. Failures
 * travel as ModelAssetError values; the manager itself holds only the root path, so each call
 * reads the disk afresh.
 */
#include "intent/model_assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "intent/text.hpp"
#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"
#include "protocol/diagnostic.hpp"

namespace tavrin::intent {

namespace fs = std::filesystem;

namespace {

using Kind = ModelAssetError::Kind;

ModelAssetError io_error(std::string text) { return ModelAssetError{Kind::Io, std::move(text)}; }
// Takes the error number as an argument so that errno is read at the point of failure, before a
// descriptor's destructor or another call can change it.
ModelAssetError io_errno(int err) { return io_error(platform::os_error_text(err)); }

// Whole file as text, following symbolic links like any reader of the user's files.
AssetResult<std::string> read_text_file(const fs::path& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return unexpected(io_errno(errno));
    std::string out;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal can interrupt a read before any data arrives; that is no failure, so the
            // read is tried again.
            if (errno == EINTR) continue;
            return unexpected(io_errno(errno));
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    // Checked on the whole text, not per chunk, because a multi-byte character may be split across
    // two 8192-byte reads.
    if (!platform::is_valid_utf8(out)) return unexpected(io_error("stream did not contain valid UTF-8"));
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The part of a file name after its last dot; none for a name without a dot or whose only
// dot is its first character.
std::optional<std::string_view> extension_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // "a.tar.gguf" gives "gguf", ".gguf" gives none, and "model." gives an empty extension rather
    // than none. The result is a view into name, so the caller must keep that string alive.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// The active file's name: manifest.json's "filename" when it holds one, else from the format.
std::string model_file_name(const fs::path& current, const ModelRecord& record) {
    // The manifest is optional: an unreadable file, bad JSON or a "filename" that is not a string
    // all lead to the name derived from the format, without an error.
    if (auto text = read_text_file(current / "manifest.json")) {
        if (auto value = json::parse(*text); value && value->is_object()) {
            auto it = value->find("filename");
            if (it != value->end() && it->is_string()) return it->get<std::string>();
        }
    }
    // Format "GGUF" gives "intent.gguf" whatever its letter case, while "onnx" gives "model.onnx"
    // with the format's spelling kept.
    if (equals_ignore_ascii_case(record.model_format, "gguf")) return "intent.gguf";
    return "model." + record.model_format;
}

}  // namespace

nlohmann::json model_record_value(const ModelRecord& record) { return json::to_value(record); }

std::string ModelAssetError::message() const {
    switch (kind) {
        case Kind::Missing:
            return "model asset not found at " + text;
        case Kind::ChecksumMismatch:
            return "model checksum mismatch: expected " + expected + ", got " + actual;
        case Kind::InsufficientDisk:
            return "insufficient disk space: need " + std::to_string(first) + " bytes, have " + std::to_string(second);
        case Kind::UnsupportedArch:
            return "unsupported architecture: " + text;
        case Kind::UnsupportedFormat:
            return "unsupported model format: " + text;
        case Kind::Io:
            return "io error: " + text;
        case Kind::Manifest:
            return "invalid manifest: " + text;
        case Kind::NoLastKnownGood:
            return "no last-known-good model available for rollback";
        case Kind::DownloadIncomplete:
            return "download incomplete: have " + std::to_string(first) + " of " + std::to_string(second) + " bytes";
    }
    // Reached only if kind holds a value outside the enumerators. The switch has no default, so a
    // compiler can warn when a new kind is not handled.
    return {};
}

std::string ModelAssetError::diagnostic() const {
    using namespace protocol;
    switch (kind) {
        case Kind::Missing:
            return diag_tuple("Missing", diag_str(text));
        case Kind::ChecksumMismatch:
            return diag_record("ChecksumMismatch", {{"expected", diag_str(expected)}, {"actual", diag_str(actual)}});
        case Kind::InsufficientDisk:
            return diag_record("InsufficientDisk", {{"need_bytes", diag_int(first)}, {"have_bytes", diag_int(second)}});
        case Kind::UnsupportedArch:
            return diag_tuple("UnsupportedArch", diag_str(text));
        case Kind::UnsupportedFormat:
            return diag_tuple("UnsupportedFormat", diag_str(text));
        case Kind::Io:
            return diag_tuple("Io", diag_str(text));
        case Kind::Manifest:
            return diag_tuple("Manifest", diag_str(text));
        case Kind::NoLastKnownGood:
            return diag_unit("NoLastKnownGood");
        case Kind::DownloadIncomplete:
            return diag_record("DownloadIncomplete", {{"have", diag_int(first)}, {"need", diag_int(second)}});
    }
    return {};
}

fs::path ModelAssetManager::current_dir() const { return root_ / "models" / "current"; }
fs::path ModelAssetManager::previous_dir() const { return root_ / "models" / "previous"; }
fs::path ModelAssetManager::record_path() const { return root_ / "models" / "model-record.json"; }

AssetResult<void> ModelAssetManager::ensure_layout() const {
    for (const fs::path& dir : {current_dir(), previous_dir()}) {
        std::error_code ec;
        // Directories that already exist are not an error, so this can run before every save.
        fs::create_directories(dir, ec);
        if (ec) return unexpected(io_errno(ec.value()));
    }
    return {};
}

AssetResult<ModelRecord> ModelAssetManager::load_record() const {
    const fs::path path = record_path();
    struct stat st {};
    // With no record yet, the caller gets status Absent and an empty checksum, which
    // managed_checksum_valid reports as none rather than as a failure.
    if (::stat(path.c_str(), &st) != 0) return ModelRecord{};
    auto text = read_text_file(path);
    if (!text) return unexpected(std::move(text.error()));
    auto record = json::read_text<ModelRecord>(*text);
    if (!record) return unexpected(ModelAssetError{Kind::Manifest, std::move(record.error().message)});
    return std::move(*record);
}

AssetResult<void> ModelAssetManager::save_record(const ModelRecord& record) const {
    if (auto laid = ensure_layout(); !laid) return laid;
    // The text is made before any file is opened, so a record that cannot be converted leaves the
    // disk record as it was.
    auto text = json::try_to_pretty(record);
    if (!text) return unexpected(ModelAssetError{Kind::Manifest, std::move(text.error().message)});

    const fs::path target = record_path();
    fs::path temp = target;
    // The temporary file sits in the same directory as the target because rename replaces a file
    // atomically only within one file system. One left by an earlier failure is truncated by the
    // open below.
    temp += ".tmp";
    platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return unexpected(io_errno(errno));
    if (auto written = platform::write_all(fd.get(), *text); !written)
        return unexpected(io_error(std::move(written.error().message)));
    // The data must reach the disk before the rename; otherwise a crash could leave the record's
    // name pointing at an empty or partial file.
    if (::fsync(fd.get()) != 0) return unexpected(io_errno(errno));
    // Some write errors only show up at close, so its result is checked. release() hands over the
    // descriptor first, which keeps the destructor from closing it a second time.
    if (::close(fd.release()) != 0) return unexpected(io_errno(errno));
    if (::rename(temp.c_str(), target.c_str()) != 0) return unexpected(io_errno(errno));
    return {};
}

AssetResult<std::string> ModelAssetManager::sha256_file(const fs::path& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return unexpected(io_errno(errno));
    platform::Sha256 digest;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(io_errno(errno));
        }
        if (n == 0) break;
        // Hashing chunk by chunk keeps memory use constant however large the model is. Only the n
        // bytes just read are passed on, since the rest of the buffer may hold old data.
        digest.update(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    return digest.final_hex();
}

AssetResult<void> ModelAssetManager::verify_file(const fs::path& path, const std::string& expected) {
    struct stat st {};
    // Checked ahead of hashing so that an absent file is reported as Missing with its path, not as
    // the Io error that the open in sha256_file would give.
    if (::stat(path.c_str(), &st) != 0) return unexpected(ModelAssetError{Kind::Missing, path.string()});
    auto actual = sha256_file(path);
    if (!actual) return unexpected(std::move(actual.error()));
    if (equals_ignore_ascii_case(*actual, expected)) return {};
    ModelAssetError mismatch{Kind::ChecksumMismatch};
    // Both digests are reported in lower case, so the two can be compared by eye.
    mismatch.expected = ascii_lower(expected);
    mismatch.actual = std::move(*actual);
    return unexpected(std::move(mismatch));
}

AssetResult<void> ModelAssetManager::verify_current(const std::string& expected, const std::string& file_name) const {
    auto verified = verify_file(current_dir() / file_name, expected);
    // Only a mismatch changes the record. A missing or unreadable file says nothing about the
    // content, so the recorded status stays as it is.
    if (!verified && verified.error().kind == Kind::ChecksumMismatch) {
        // The checksum result must reach the caller even when the record cannot be marked.
        if (auto record = load_record()) {
            record->installation_status = InstallationStatus::Corrupted;
            (void)save_record(*record);
        }
    }
    return verified;
}

AssetResult<std::optional<bool>> ModelAssetManager::managed_checksum_valid() const {
    auto record = load_record();
    if (!record) return unexpected(std::move(record.error()));
    // Only status Installed is checked. After a mismatch has been recorded as Corrupted, or after
    // a rollback, the next call therefore answers none, not false.
    if (record->installation_status != InstallationStatus::Installed || record->model_checksum.empty())
        return std::optional<bool>();
    const std::string name = model_file_name(current_dir(), *record);
    // May rewrite the record on disk; the copy held here is not refreshed and must not be saved
    // afterwards.
    auto verified = verify_current(record->model_checksum, name);
    if (verified) return std::optional<bool>(true);
    if (verified.error().kind == Kind::ChecksumMismatch || verified.error().kind == Kind::Io)
        return std::optional<bool>(false);
    return unexpected(std::move(verified.error()));
}

AssetResult<ModelRecord> ModelAssetManager::rollback_to_last_known_good() const {
    auto record = load_record();
    if (!record) return unexpected(std::move(record.error()));
    // Both values are needed: the checksum to check the saved copy, the version to write into the
    // record.
    if (!record->last_known_good_version || !record->last_known_good_checksum)
        return unexpected(ModelAssetError{Kind::NoLastKnownGood});

    std::error_code ec;
    fs::directory_iterator it(previous_dir(), ec);
    if (ec) return unexpected(io_errno(ec.value()));
    std::optional<fs::path> chosen;
    // Directory order is unspecified, so with several matching files the file system decides which
    // comes first. Only that one is tried; if its digest is wrong, the rollback fails without
    // looking at the others. The extension match is case-sensitive.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        const auto ext = extension_of(name);
        if (ext && (*ext == "bin" || *ext == "gguf" || *ext == "onnx")) {
            chosen = it->path();
            break;
        }
    }
    if (!chosen) return unexpected(ModelAssetError{Kind::NoLastKnownGood});

    // This must come before the copy, so that a damaged saved copy never replaces a file in
    // models/current.
    if (auto verified = verify_file(*chosen, *record->last_known_good_checksum); !verified)
        return unexpected(std::move(verified.error()));

    const std::string name = platform::from_utf8_lossy(chosen->filename().string());
    const fs::path restored = current_dir() / name;
    fs::path temp = restored;
    temp += ".tmp";
    // The copy can take long and may fail half-way; under the temporary name it leaves the file
    // being replaced usable until the rename.
    fs::copy_file(*chosen, temp, fs::copy_options::overwrite_existing, ec);
    if (ec) return unexpected(io_errno(ec.value()));
    if (::rename(temp.c_str(), restored.c_str()) != 0) return unexpected(io_errno(errno));

    // The record changes only once the file is in place, so an earlier failure leaves it
    // untouched. The last-known-good fields stay set, which lets a later rollback use the same
    // copy again.
    record->model_version = *record->last_known_good_version;
    record->model_checksum = *record->last_known_good_checksum;
    record->installation_status = InstallationStatus::RolledBack;
    if (auto saved = save_record(*record); !saved) return unexpected(std::move(saved.error()));
    return std::move(*record);
}

}  // namespace tavrin::intent
