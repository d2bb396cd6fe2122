// `tavrin uninstall`: the service and the daemon stopped; the durable state kept unless asked.
#include "cli/commands/uninstall.hpp"

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "cli/ops.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Removes the service, stops the daemon and then, only when asked, deletes the data directory. The
// order matters: the check on the directory comes before anything is stopped, and the deletion
// comes after the daemon was told to stop. The binary itself is never deleted here; the user is
// told where it is.
constexpr ArgSpec kUninstallArgs[] = {flag("delete_state"), flag("remove_binary")};

}  // namespace
}  // namespace grammar

using namespace ops;

namespace {

Result<void> decode_uninstall(ArgReader& r, CliCommand& out) {
    return store(out, UninstallCommand{r.flag("delete_state"), r.flag("remove_binary")});
}

CommandResult uninstall_command(CliCommand& command, const RunContext& context) {
    const auto& options = std::get<CliCommand::Uninstall>(command.value);
    const fs::path& data_dir = context.data_dir;
    std::error_code ec;
    // Deletion is recursive, so an existing directory must hold `durable` or `state_meta.json` to
    // be accepted. A mistaken data directory such as a home folder with neither entry is refused
    // while the service is still untouched.
    if (options.delete_state && fs::exists(data_dir, ec) && !path_exists(data_dir / "durable") &&
        !path_exists(data_dir / "state_meta.json"))
        return unexpected(failure("refusing to delete " + display_path(data_dir) + ": not a tavrin data directory"));

    (void)service_uninstall_command(context);
    (void)daemon_stop(context);
    if (options.remove_binary) {
        // The link names the running executable on Linux. If it cannot be read, the hint is
        // skipped and the uninstall goes on.
        if (const fs::path exe = fs::read_symlink("/proc/self/exe", ec); !ec) {
            if (auto printed = write_stdout("Binary removal requested: delete " + display_path(exe) +
                                            " manually after this process exits.");
                !printed)
                return printed;
        }
    }
    if (!options.delete_state)
        return write_stdout("Preserved user state at " + display_path(data_dir) + " (pass --delete-state to remove)");
    // A directory that is already gone counts as success, with no message.
    if (!fs::exists(data_dir, ec)) return 0;
    fs::remove_all(data_dir, ec);
    if (ec) return unexpected(failure("delete " + data_dir.string(), ec.message()));
    return write_stdout("Deleted user state at " + display_path(data_dir));
}

}  // namespace

constinit const CommandDef commands::uninstall{
    grammar::leaf("uninstall", "Remove service/binary; durable state preserved unless --delete-state",
                  grammar::kUninstallArgs),
    decode_uninstall, uninstall_command};

}  // namespace tavrin::cli
