// `backup create|inspect|restore`: the data directory's files only, no daemon contacted. A
// restore takes runtime.lock, so it never runs beside a daemon, and
// swaps the restored items in by rename so that a failure leaves the directory as it was.
#include "cli/commands/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "cli/ops.hpp"
#include "platform/archive.hpp"
#include "platform/build_info.hpp"
#include "platform/fs.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/json/writer.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

constexpr ArgSpec kBackupInspectArgs[] = {positional("archive", Path).req(), kJson};
constexpr ArgSpec kBackupRestoreArgs[] = {positional("archive", Path).req(), flag("overwrite")};
constexpr CommandSpec kBackupCommands[] = {
    leaf("create", nullptr, kOutputOnly),
    leaf("inspect", nullptr, kBackupInspectArgs),
    leaf("restore", nullptr, kBackupRestoreArgs),
};

}  // namespace
}  // namespace grammar

using namespace ops;

namespace {

// What a backup holds and a restore puts back, relative to the data directory. restorable_entry
// and the manifest's "includes" repeat these names: an item added here alone would be archived,
// and then make restore refuse the whole archive. The `backups` directory is not listed, so
// archives do not contain earlier archives.
constexpr const char* kItems[] = {"durable", "benchmarks", "state_meta.json", "cli_instance_id", "integration.json"};

// ---- backup inspect ------------------------------------------------------------------------

// The inspection report; with `fd` the archive's bytes are read from that descriptor.
CliResult<Json> inspect_report(const fs::path& archive, int fd) {
    Json report = Json::object();
    report["archive"] = display_path(archive);
    // An open descriptor is proof enough that the archive exists, even if its path has been
    // renamed or removed since.
    const bool exists = fd >= 0 || path_exists(archive);
    report["exists"] = exists;
    if (!exists) {
        // null stands for a missing archive, the 0 below for one that exists but whose size could
        // not be read.
        report["bytes"] = nullptr;
    } else if (struct stat st{}; fd >= 0 ? ::fstat(fd, &st) == 0 : ::stat(archive.c_str(), &st) == 0) {
        report["bytes"] = static_cast<std::uint64_t>(st.st_size);
    } else {
        report["bytes"] = 0;
    }
    // With a descriptor the digest covers the very file that restore goes on to extract, even if
    // another file has taken over the path meanwhile.
    auto digest = [&]() { return fd >= 0 ? sha256_fd_hex(fd) : sha256_file_hex(archive); };
    const fs::path manifest_path = manifest_path_for(archive);
    if (path_exists(manifest_path)) {
        auto text = read_user_file(manifest_path);
        if (!text) return unexpected(std::move(text).error());
        auto manifest = json::parse(*text);
        if (!manifest) return unexpected(failure("parse " + manifest_path.string(), manifest.error().message));
        auto actual = digest();
        if (!actual) return unexpected(std::move(actual).error());
        // Stays null when the manifest is not an object or has no digest. The object test comes
        // first because the lookup makes sense on objects only.
        const Json* recorded = manifest->is_object() && manifest->contains("sha256") ? &(*manifest)["sha256"] : nullptr;
        // A digest that is absent, not a string or different gives false and no error: `{"sha256":
        // 5}` is reported as a mismatch, and the restore then refuses.
        report["sha256_ok"] = recorded != nullptr && recorded->is_string() && recorded->get<std::string>() == *actual;
        report["sha256_actual"] = *actual;
        // Moved last, because `recorded` points into this value.
        report["manifest"] = std::move(*manifest);
    } else {
        // Without a manifest the report has no "sha256_ok" key at all. Restore refuses only when
        // the key is present and false, so such an archive is not refused on its digest.
        auto actual = digest();
        if (!actual) return unexpected(std::move(actual).error());
        report["sha256_actual"] = *actual;
        report["warning"] = "manifest.json missing beside archive";
    }
    return report;
}

// ---- backup restore ------------------------------------------------------------------------

// Renames done while swapping the restored items in, undone in reverse order on failure.
class SwapJournal {
public:
    // The directory is not created here; place() makes the parents it needs when it first moves
    // something aside.
    explicit SwapJournal(fs::path aside_root) : aside_root_(std::move(aside_root)) {}

    // Moves whatever is at `target` aside, then renames `staged` there.
    CliResult<void> place(const fs::path& staged, const fs::path& target, const fs::path& relative) {
        std::error_code ec;
        // symlink_status looks at the link itself, so a dangling link still counts as something to
        // move aside. An unreadable status counts as present too, and the rename then reports the
        // real error.
        if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
            const fs::path aside = aside_root_ / relative;
            fs::create_directories(aside.parent_path(), ec);
            if (ec) return unexpected(failure("create " + aside.parent_path().string(), ec.message()));
            fs::rename(target, aside, ec);
            if (ec) return unexpected(failure("move aside " + target.string(), ec.message()));
            // Recorded before the second rename is tried: if that one fails, undo() can still
            // bring the old path back.
            steps_.push_back({aside, target});
        }
        fs::rename(staged, target, ec);
        if (ec) return unexpected(failure("restore " + target.string(), ec.message()));
        steps_.push_back({target, staged});
        return {};
    }

    // A directory whose entries replace those of the same name and keep the others.
    CliResult<void> merge(const fs::path& staged, const fs::path& target, const fs::path& relative) {
        std::error_code ec;
        // Anything but a real directory at the target, be it nothing, a file or a link, is
        // replaced by the staged directory as a whole in one step.
        if (fs::symlink_status(target, ec).type() != fs::file_type::directory) return place(staged, target, relative);
        // The names are collected first because place() renames entries out of `staged`, and
        // changing a directory while iterating over it may skip entries.
        std::vector<fs::path> names;
        for (fs::directory_iterator it(staged, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename());
        if (ec) return unexpected(failure("list " + staged.string(), ec.message()));
        for (const fs::path& name : names) {
            // The staged entry's type decides. A staged directory `durable/x` over an existing
            // file `durable/x` goes to merge(), which falls back to place(): the file moves aside
            // and the directory takes its place.
            const bool is_dir = fs::symlink_status(staged / name, ec).type() == fs::file_type::directory;
            auto done = is_dir ? merge(staged / name, target / name, relative / name)
                               : place(staged / name, target / name, relative / name);
            if (!done) return done;
        }
        return {};
    }

    // Puts every renamed path back, last first.
    void undo() {
        std::error_code ec;
        // Reverse order frees each target before its old content returns. Replacing `durable/a`
        // records aside to target, then target to staging; undone backwards, the new file goes
        // back to staging first and the old one then finds its place empty. A rename that fails
        // does not stop the rest.
        for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) fs::rename(it->from, it->back_to, ec);
        steps_.clear();
    }

private:
    struct Step {
        fs::path from;     // where the path is now
        fs::path back_to;  // where undo puts it
    };
    fs::path aside_root_;
    // In the order the renames were done, which undo() relies on.
    std::vector<Step> steps_;
};

// Errors are dropped and a missing path is no error, so it can run before a directory is made as
// well as after a failure.
void remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// The steps run from harmless to invasive: check the archive, take the lock, extract into staging,
// back up the present state, swap, record. Until the swap a failure needs no more than staging
// removed; from the swap until the record is written, failures go through `fail`.
CommandResult backup_restore(const fs::path& data_dir, const fs::path& archive, bool overwrite) {
    // One descriptor serves the digest, the listing and the extraction, so all three see the same
    // file.
    platform::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return unexpected(failure("open " + archive.string(), platform::os_error_text(errno)));
    auto report = inspect_report(archive, fd.get());
    if (!report) return unexpected(std::move(report).error());
    // Printed before the refusals below, so the user sees both digest and manifest even when the
    // restore is turned down.
    if (auto printed = print_json_pretty(*report); !printed) return printed;

    const std::string shown = display_path(archive);
    if (report->contains("sha256_ok") && !(*report)["sha256_ok"].get<bool>())
        return unexpected(failure("refusing to restore " + shown + ": sha256 does not match its manifest"));
    auto entries = platform::list_tar_gz(fd.get());
    if (!entries) return unexpected(failure("restore tar extract failed", entries.error().message));
    // The whole listing is checked before anything is extracted; a single bad entry refuses the
    // archive.
    for (const platform::TarEntry& entry : *entries) {
        if (!restorable_entry(entry.name, entry.kind == platform::TarEntry::Kind::Directory,
                              entry.kind == platform::TarEntry::Kind::Regular))
            return unexpected(failure("refusing to restore " + shown + ": unsafe archive entry " + entry.name));
    }

    const fs::path durable = data_dir / "durable";
    // Only `durable` counts as existing state. A directory holding just `benchmarks` or
    // `state_meta.json` is restored into without `--overwrite`.
    const bool had_durable = path_exists(durable);
    if (had_durable && !overwrite)
        return unexpected(
            failure("refusing to restore over existing state at " + display_path(durable) + "; pass --overwrite"));

    std::error_code ec;
    // Has to come before the lock, whose file lies in this directory.
    fs::create_directories(data_dir, ec);
    if (ec) return unexpected(failure("create " + data_dir.string(), ec.message()));
    // Two separate outcomes: an error means the lock could not be tried, an empty value that
    // another process holds it. `lock` lives until the function returns, so the swap and the
    // record are covered.
    auto lock = platform::FileLock::try_lock_exclusive(data_dir / "runtime.lock");
    if (!lock) return unexpected(failure("lock " + (data_dir / "runtime.lock").string(), lock.error().message));
    if (!*lock)
        return unexpected(
            failure("refusing to restore while a daemon is running on " + display_path(data_dir) + "; stop it first"));

    const std::uint64_t seconds = unix_seconds_now();
    // Both directories lie inside the data directory because a rename cannot cross file systems.
    // For second 100 they are `.restore-100` and `.restore-100-old`, and the record becomes
    // `audit/restore-100.json`.
    const fs::path staging = data_dir / (".restore-" + std::to_string(seconds));
    const fs::path aside = data_dir / (".restore-" + std::to_string(seconds) + "-old");
    remove_tree(staging);
    remove_tree(aside);
    if (auto made = platform::ensure_private_dir(staging); !made)
        return unexpected(failure("create " + staging.string(), made.error().message));
    // Nothing has been moved aside yet, so removing staging is the whole clean-up.
    if (auto extracted = platform::extract_tar_gz(fd.get(), staging); !extracted) {
        remove_tree(staging);
        return unexpected(failure("restore tar extract failed", extracted.error().message));
    }

    if (had_durable) {
        // `aside` is deleted at the end, so this archive is what remains of the replaced files
        // after a success. backup_create also prints its manifest, which puts it on standard
        // output between the inspection report and the final record.
        auto safety = backup_create(data_dir, std::nullopt, true);
        if (!safety) {
            remove_tree(staging);
            return unexpected(std::move(safety).error());
        }
    }

    SwapJournal journal(aside);
    auto fail = [&](CommandError error) -> CommandResult {
        // Must run before the removals: until then `aside` holds the displaced originals, and
        // deleting it first would lose them.
        journal.undo();
        remove_tree(staging);
        remove_tree(aside);
        return unexpected(std::move(error));
    };
    for (const char* item : kItems) {
        const fs::path staged = staging / item;
        if (fs::symlink_status(staged, ec).type() == fs::file_type::not_found) continue;
        // The archive's members replace their namesakes; what it does not hold stays as it is.
        auto done = fs::symlink_status(staged, ec).type() == fs::file_type::directory
                        ? journal.merge(staged, data_dir / item, item)
                        : journal.place(staged, data_dir / item, item);
        if (!done) return fail(std::move(done).error());
    }

    const Json record = {{"archive", shown},
                         {"at", now_rfc3339()},
                         {"data_dir", display_path(data_dir)},
                         {"event", "backup_restore"},
                         {"overwrite", overwrite}};
    // The record is written while `aside` still exists, so failing to write it rolls the swap back
    // too.
    const fs::path audit_dir = data_dir / "audit";
    if (auto made = platform::ensure_private_dir(audit_dir); !made)
        return fail(failure("create " + audit_dir.string(), made.error().message));
    if (auto written = write_pretty_json(audit_dir / ("restore-" + std::to_string(seconds) + ".json"), record);
        !written)
        return fail(std::move(written).error());
    // From here on nothing can be undone; if printing fails, the restore still stands.
    remove_tree(staging);
    remove_tree(aside);
    return print_json_pretty(record);
}

}  // namespace

namespace ops {

// Only the last extension is replaced: `b.tar.gz` gives `b.tar.manifest.json`, and a bare `b`
// gives `b.manifest.json`. Archives differing only in that extension share a manifest path.
fs::path manifest_path_for(const fs::path& archive) {
    fs::path out = archive;
    out.replace_extension("manifest.json");
    return out;
}

// Decides by name and kind alone, without touching the disk. Links and other special entries are
// refused, as are absolute names, any `..` part and everything outside the five items.
bool restorable_entry(std::string_view name, bool is_directory, bool is_regular) {
    if (!is_directory && !is_regular) return false;
    if (name.empty() || name.front() == '/') return false;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs one step past the end so that the last part is closed without a trailing slash:
    // `./durable/a` becomes `durable`, `a`.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '/') continue;
        const std::string_view part = name.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        parts.push_back(part);
    }
    // Names such as `./` leave no parts and mean the archive's own root, acceptable as a directory
    // only.
    if (parts.empty()) return is_directory;
    const std::string_view item = parts.front();
    // `durable` itself must be a directory, while anything below it may be a file or a directory.
    if (item == "durable" || item == "benchmarks") return parts.size() > 1 || is_directory;
    if (item == "state_meta.json" || item == "cli_instance_id" || item == "integration.json")
        return parts.size() == 1 && is_regular;
    return false;
}

// Copies the items into a staging directory, packs that, then writes and prints the manifest.
// `unique` has an effect only when no `output` is given.
CliResult<fs::path> backup_create(const fs::path& data_dir, const std::optional<fs::path>& output, bool unique) {
    const fs::path backups = data_dir / "backups";
    if (auto made = platform::ensure_private_dir(backups); !made)
        return unexpected(failure("create " + backups.string(), made.error().message));
    const std::uint64_t seconds = unix_seconds_now();
    const std::string stamp = std::to_string(seconds);
    fs::path archive = output ? *output : backups / ("tavrin-backup-" + stamp + ".tar.gz");
    if (unique && !output) {
        // Tests the manifest path as well, so neither file of an earlier backup is overwritten. If
        // the name for second 100 is taken, it tries `-100-1`, then `-100-2`.
        for (unsigned n = 1; path_exists(archive) || path_exists(manifest_path_for(archive)); ++n)
            archive = backups / ("tavrin-backup-" + stamp + "-" + std::to_string(n) + ".tar.gz");
    }
    const fs::path staging = backups / (".stage-" + stamp);
    remove_tree(staging);
    if (auto made = platform::ensure_private_dir(staging); !made)
        return unexpected(failure("create " + staging.string(), made.error().message));
    for (const char* item : kItems) {
        // A missing item is skipped, not an error, so a fresh data directory can be backed up too.
        if (!path_exists(data_dir / item)) continue;
        if (auto copied = copy_dir_recursive(data_dir / item, staging / item); !copied)
            return unexpected(std::move(copied).error());
    }

    auto written = write_tar_gz_file(archive, staging);
    // Removed before the result is looked at, so it goes away whether or not packing worked.
    remove_tree(staging);
    if (!written) return unexpected(failure("tar failed creating " + display_path(archive), written.error().message));

    // Hashes the finished archive as it lies on disk; inspect_report later compares against this
    // value.
    auto digest = sha256_file_hex(archive);
    if (!digest) return unexpected(std::move(digest).error());
    std::error_code ec;
    const std::uintmax_t bytes = fs::file_size(archive, ec);
    if (ec) return unexpected(failure("measure " + archive.string(), ec.message()));
    const Json manifest = {
        {"archive", display_path(archive)},
        {"bytes", static_cast<std::uint64_t>(bytes)},
        {"created_at", now_rfc3339()},
        {"excludes", {"*.sock", "*.pid", "*.lock", "http tokens", "raw env secrets"}},
        {"includes", {"durable", "benchmarks", "state_meta.json", "cli_instance_id", "integration.json"}},
        {"schema_version", 1},
        {"sha256", *digest},
        {"source_data_dir", display_path(data_dir)},
    };
    if (auto saved = write_pretty_json(manifest_path_for(archive), manifest); !saved)
        return unexpected(std::move(saved).error());
    if (auto printed = print_json_pretty(manifest); !printed) return unexpected(std::move(printed).error());
    return archive;
}

}  // namespace ops

static CommandResult backup_command(CliCommand& command, const RunContext& context) {
    const auto& backup = std::get<CliCommand::Backup>(command.value).command;
    // The last branch takes every alternative not named before it, so a new subcommand needs its
    // own branch; otherwise it compiles only if it happens to have `archive` and `overwrite`.
    return std::visit(
        [&](const auto& sub) -> CommandResult {
            using T = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<T, BackupCommand::Create>) {
                auto made = backup_create(context.data_dir, sub.output, false);
                if (!made) return unexpected(std::move(made).error());
                return 0;
            } else if constexpr (std::is_same_v<T, BackupCommand::Inspect>) {
                // -1 means no descriptor: the archive is read through its path.
                auto report = inspect_report(sub.archive, -1);
                if (!report) return unexpected(std::move(report).error());
                return print_json_pretty(*report);
            } else {
                return backup_restore(context.data_dir, sub.archive, sub.overwrite);
            }
        },
        backup.value);
}

namespace {

Result<void> decode_backup(ArgReader& r, CliCommand& out) {
    using B = BackupCommand;
    // The group has its names here and in kBackupCommands; a name listed there without a branch
    // here ends in unrecognized().
    return decode_group<CliCommand::Backup, B>(r, out, [](const std::string& name, ArgReader& r) -> Result<B> {
        if (name == "create") return B{B::Create{r.opt_path("output")}};
        if (name == "inspect") return B{B::Inspect{r.path("archive"), r.flag("json")}};
        if (name == "restore") return B{B::Restore{r.path("archive"), r.flag("overwrite")}};
        return unrecognized(name);
    });
}

}  // namespace

constinit const CommandDef commands::backup{
    grammar::group("backup", "Backup and restore durable Tavrin state", grammar::kBackupCommands), decode_backup,
    backup_command};

}  // namespace tavrin::cli
