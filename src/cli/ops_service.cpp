// `daemon install|uninstall`: the daemon as a systemd user service, also removed by `uninstall`.
#include "cli/handlers.hpp"
#include "cli/ops.hpp"
#include "platform/command.hpp"
#include "platform/fs.hpp"
#include "platform/user_service.hpp"
#include "protocol/json/codec.hpp"

namespace tavrin::cli {

using namespace ops;

namespace {

constexpr const char* kAgentFileName = "local.tavrin.daemon.plist";

std::optional<std::string> env_value(const RunContext& context, const char* name) {
    return context.env ? context.env(name) : std::nullopt;
}

fs::path unit_path(const RunContext& context) {
    return platform::user_unit_path(env_value(context, "XDG_CONFIG_HOME"), env_value(context, "HOME"));
}

// A clean-up call whose outcome does not matter.
void systemctl_ignored(const std::vector<std::string>& args) {
    (void)platform::run_program_inherited("systemctl", args);
}

// Whether the user manager runs the unit now; false without a manager to ask.
bool unit_running() {
    auto active =
        platform::run_program_inherited("systemctl", {"--user", "is-active", "--quiet", platform::kUserUnitName});
    return active && *active == 0;
}

bool remove_file(const fs::path& p) {
    std::error_code ec;
    return fs::remove(p, ec);
}

// What an install is about to change for the unit at `unit`, so that a failed one can give it
// back: the unit file as it was, the enable link that `systemctl enable` makes, and the
// directories that did not exist yet.
class UnitInstallUndo {
public:
    explicit UnitInstallUndo(const fs::path& unit)
        : unit_(unit), link_(unit.parent_path() / "default.target.wants" / platform::kUserUnitName) {
        std::error_code ec;
        for (fs::path dir = unit.parent_path(); !dir.empty() && !fs::exists(fs::symlink_status(dir, ec));
             dir = dir.parent_path()) {
            created_dirs_.push_back(dir);
            if (dir == dir.parent_path()) break;
        }
        if (!fs::exists(fs::symlink_status(link_.parent_path(), ec)))
            created_dirs_.insert(created_dirs_.begin(), link_.parent_path());
        link_existed_ = fs::exists(fs::symlink_status(link_, ec));
        if (fs::is_regular_file(fs::symlink_status(unit_, ec))) {
            if (auto text = platform::read_file_limited(unit_, 1u << 20)) previous_ = std::move(*text);
        }
    }

    void undo() const {
        std::error_code ec;
        if (!link_existed_ && fs::is_symlink(fs::symlink_status(link_, ec))) fs::remove(link_, ec);
        if (previous_) {
            (void)platform::write_file_atomic(unit_, *previous_, 0644);
        } else {
            fs::remove(unit_, ec);
        }
        // Innermost first; one that holds anything else stays.
        for (const fs::path& dir : created_dirs_) fs::remove(dir, ec);
        systemctl_ignored({"--user", "daemon-reload"});
    }

private:
    fs::path unit_;
    fs::path link_;
    std::vector<fs::path> created_dirs_;
    bool link_existed_ = false;
    std::optional<std::string> previous_;
};

}  // namespace

CommandResult service_install_command(const RunContext& context) {
    const fs::path data_dir = absolute_path(context.data_dir);
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return unexpected(failure("create " + data_dir.string(), ec.message()));
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return unexpected(failure("resolve tavrin binary", ec.message()));
    const fs::path unit = unit_path(context);
    auto text = platform::render_user_unit(exe, data_dir);
    if (!text) return unexpected(failure(std::move(text).error().message));
    const UnitInstallUndo undo(unit);
    // A reinstall that fails leaves the earlier unit running as it was: nothing is stopped
    // until the new unit is enabled, and whatever was stopped is started again.
    const bool was_running = unit_running();
    auto roll_back = [&](bool new_unit_may_run) {
        if (new_unit_may_run && !was_running) systemctl_ignored({"--user", "stop", platform::kUserUnitName});
        undo.undo();
        if (was_running) systemctl_ignored({"--user", new_unit_may_run ? "restart" : "start", platform::kUserUnitName});
    };
    fs::create_directories(unit.parent_path(), ec);
    if (ec) {
        undo.undo();
        return unexpected(failure("create " + unit.parent_path().string(), ec.message()));
    }
    if (auto written = platform::write_file_atomic(unit, *text, 0644); !written) {
        undo.undo();
        return unexpected(failure("write " + unit.string(), written.error().message));
    }

    systemctl_ignored({"--user", "daemon-reload"});
    // With the earlier unit running, `--now` leaves it be; it is replaced once this succeeded.
    auto enabled = platform::run_program_inherited("systemctl", {"--user", "enable", "--now", platform::kUserUnitName});
    if (!enabled || *enabled != 0) {
        // Without a user service manager, enable has linked the unit before it failed to start it.
        roll_back(false);
        if (!enabled) return unexpected(failure("run systemctl", enabled.error()));
        return unexpected(failure("systemctl --user enable --now tavrin.service failed for " + display_path(unit)));
    }
    if (was_running) {
        auto restarted = platform::run_program_inherited("systemctl", {"--user", "restart", platform::kUserUnitName});
        if (!restarted || *restarted != 0) {
            roll_back(true);
            if (!restarted) return unexpected(failure("run systemctl", restarted.error()));
            return unexpected(failure("systemctl --user restart tavrin.service failed for " + display_path(unit)));
        }
    }

    const Json marker = {{"binary", display_path(exe)},
                         {"data_dir", display_path(data_dir)},
                         {"installed_at", now_rfc3339()},
                         {"kind", "systemd-user"},
                         {"unit", display_path(unit)}};
    if (auto written = write_pretty_json(data_dir / "service.json", marker); !written) {
        roll_back(true);
        return unexpected(std::move(written).error());
    }
    return write_stdout("Installed systemd user unit " + display_path(unit) +
                        "\nLogs: " + display_path(data_dir / "daemon.stdout.log") + " / " +
                        display_path(data_dir / "daemon.stderr.log"));
}

CommandResult service_uninstall_command(const RunContext& context) {
    const fs::path& data_dir = context.data_dir;
    systemctl_ignored({"--user", "disable", "--now", platform::kUserUnitName});
    const fs::path unit = unit_path(context);
    if (path_exists(unit)) {
        remove_file(unit);
        if (auto printed = write_stdout("Removed systemd unit " + display_path(unit)); !printed) return printed;
        systemctl_ignored({"--user", "daemon-reload"});
    }
    const fs::path marker_path = data_dir / "service.json";
    if (!path_exists(marker_path))
        return write_stdout("No service installation marker found; convention cleanup done.");

    auto text = platform::read_file_limited(marker_path, 1u << 20);
    if (!text) return unexpected(failure("read " + marker_path.string(), text.error().message));
    auto marker = json::parse(*text);
    if (!marker) return unexpected(failure("parse " + marker_path.string(), marker.error().message));
    auto text_member = [&](const char* key) -> std::optional<std::string> {
        if (!marker->is_object() || !marker->contains(key) || !(*marker)[key].is_string()) return std::nullopt;
        return (*marker)[key].get<std::string>();
    };
    const auto kind = text_member("kind");
    if (kind == "launchagent") {
        // Only a file of the agent's own name: the marker is not trusted to name anything else.
        if (auto plist = text_member("plist"); plist && fs::path(*plist).filename() == kAgentFileName)
            remove_file(*plist);
    } else if (kind == "systemd-user") {
        systemctl_ignored({"--user", "disable", "--now", platform::kUserUnitName});
        if (auto recorded = text_member("unit");
            recorded && fs::path(*recorded).filename() == platform::kUserUnitName && remove_file(*recorded)) {
            if (auto printed = write_stdout("Removed systemd unit " + *recorded); !printed) return printed;
        }
    } else {
        return unexpected(failure("unknown service kind: " + (kind ? debug_quoted(*kind) : std::string("None"))));
    }
    std::error_code ec;
    fs::remove(marker_path, ec);
    if (ec) return unexpected(failure("remove " + marker_path.string(), ec.message()));
    return write_stdout("Durable state preserved at " + display_path(data_dir));
}

}  // namespace tavrin::cli
