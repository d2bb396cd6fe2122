/*
 * Works out where a per-user systemd unit belongs and builds its text, purely from the arguments:
 * nothing here reads the environment, touches the disk or calls systemd. The two public functions
 * are independent, so the caller joins the path from one with the text from the other.
 * render_user_unit refuses control characters first and then gives each value the escaping its
 * directive needs, quoted words for ExecStart and Environment and doubled percent signs for the
 * bare log paths.
 */
#include "platform/user_service.hpp"

namespace tavrin::platform {

namespace fs = std::filesystem;

namespace {

bool has_control(const std::string& s) {
    // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative, fall below
    // 0x20 and make non-ASCII paths fail.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// A word of a command line or an Environment= assignment, in double quotes. Inside quotes
// systemd reads C-style escapes, so backslash and quote are escaped; `%` starts a specifier
// everywhere and `$` a variable expansion in ExecStart.
std::string quoted(const std::string& s, bool exec_line) {
    // With exec_line set, `a$b%c` becomes `"a$$b%%c"`; without it the dollar stays single,
    // `"a$b%%c"`.
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '%') {
            out += "%%";
        } else if (c == '$' && exec_line) {
            out += "$$";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string percent_doubled(const std::string& s) {
    std::string out;
    for (char c : s) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

}  // namespace

fs::path user_unit_path(const std::optional<std::string>& xdg_config_home, const std::optional<std::string>& home) {
    fs::path config;
    // An empty XDG_CONFIG_HOME counts as unset; used as it is, it would give a relative path.
    if (xdg_config_home && !xdg_config_home->empty()) {
        config = *xdg_config_home;
    } else {
        config = fs::path(home ? *home : std::string(".")) / ".config";
    }
    return config / "systemd" / "user" / kUserUnitName;
}

Result<std::string> render_user_unit(const fs::path& executable, const fs::path& data_dir) {
    const std::string exe = executable.string();
    const std::string dir = data_dir.string();
    const std::string socket = (data_dir / "runtime.sock").string();
    const std::string out_log = (data_dir / "daemon.stdout.log").string();
    const std::string err_log = (data_dir / "daemon.stderr.log").string();
    // Testing these two covers the socket and log paths as well, which only add fixed names to
    // dir. A newline in a path would end its directive and turn the rest into a line of its own.
    if (has_control(exe) || has_control(dir))
        return unexpected(Error{"cannot write a service unit for a path with control characters"});
    std::string unit;
    unit += "[Unit]\n";
    unit += "Description=Tavrin local execution runtime\n";
    unit += "\n[Service]\n";
    unit += "Type=simple\n";
    unit += "ExecStart=" + quoted(exe, true) + " " + quoted("--data-dir", true) + " " + quoted(dir, true) + " " +
            quoted("serve", true) + " " + quoted("--unix", true) + "\n";
    // Quotes enclose the whole NAME=value, so a space in the path does not split the assignment.
    unit += "Environment=" + quoted("TAVRIN_DATA_DIR=" + dir, false) + " " + quoted("TAVRIN_SOCKET=" + socket, false) +
            " " + quoted("TAVRIN_DAEMON_PROCESS=1", false) + "\n";
    unit += "StandardOutput=append:" + percent_doubled(out_log) + "\n";
    unit += "StandardError=append:" + percent_doubled(err_log) + "\n";
    unit += "Restart=on-failure\n";
    unit += "RestartSec=10\n";
    // Session workers are children that must outlive a restart of the daemon.
    unit += "KillMode=process\n";
    unit += "\n[Install]\n";
    unit += "WantedBy=default.target\n";
    return unit;
}

}  // namespace tavrin::platform
