// The decoded command line of `tavrin`: one plain value per command, each declared in its
// command's header beside the command's grammar and handler. Handlers receive these values;
// they carry no behaviour.
#pragma once
#include "cli/commands/agent.hpp"
#include "cli/commands/ask.hpp"
#include "cli/commands/backup.hpp"
#include "cli/commands/benchmark.hpp"
#include "cli/commands/capabilities.hpp"
#include "cli/commands/context.hpp"
#include "cli/commands/coordination.hpp"
#include "cli/commands/daemon.hpp"
#include "cli/commands/diagnose.hpp"
#include "cli/commands/doctor.hpp"
#include "cli/commands/endpoint.hpp"
#include "cli/commands/exec.hpp"
#include "cli/commands/execution.hpp"
#include "cli/commands/feedback.hpp"
#include "cli/commands/handoff.hpp"
#include "cli/commands/harness.hpp"
#include "cli/commands/health.hpp"
#include "cli/commands/http.hpp"
#include "cli/commands/init.hpp"
#include "cli/commands/legal.hpp"
#include "cli/commands/metrics.hpp"
#include "cli/commands/model.hpp"
#include "cli/commands/monitor.hpp"
#include "cli/commands/protect.hpp"
#include "cli/commands/recovery.hpp"
#include "cli/commands/security.hpp"
#include "cli/commands/security_report.hpp"
#include "cli/commands/serve.hpp"
#include "cli/commands/session.hpp"
#include "cli/commands/state.hpp"
#include "cli/commands/support.hpp"
#include "cli/commands/top.hpp"
#include "cli/commands/transport.hpp"
#include "cli/commands/uninstall.hpp"
#include "cli/commands/upgrade.hpp"
#include "cli/commands/value.hpp"
#include "cli/commands/version.hpp"
#include "cli/commands/workspace.hpp"
#include "cli/legacy/commands.hpp"

namespace tavrin::cli {

/// One variant per top-level command, in the order of the root help.
struct CliCommand {
    using Create = LegacyCreate;
    using Run = LegacyRun;
    using Start = LegacyStart;
    using Get = LegacyGet;
    using List = LegacyList;
    using Events = LegacyEvents;
    using Output = LegacyOutput;
    using Attach = LegacyAttach;
    using Compact = LegacyCompact;
    using Replay = LegacyReplay;
    using Cancel = LegacyCancel;
    using Input = LegacyInput;
    using CloseInput = LegacyCloseInput;
    using Resize = LegacyResize;
    using Ping = LegacyPing;
    using Ask = AskCommand;
    // A wrapper, where commands such as Ask are plain aliases: it gives the command a type of its
    // own in Value, with the decoded content one step further in, at .command. Handlers pick an
    // alternative by type with std::get, which compiles only if that type occurs once in the
    // variant; a wrapper stays distinct whatever it holds.
    struct Model {
        ModelCommand command;
        // The defaulted comparison needs ModelCommand to be comparable itself; without that it
        // would be deleted, and so would the comparison of CliCommand that builds on it.
        bool operator==(const Model&) const = default;
    };
    // harness_command shows the path through a wrapper:
    // std::get<CliCommand::Harness>(command.value).command gives the HarnessCommand, whose own
    // value member is then visited to find the subcommand.
    struct Harness {
        HarnessCommand command;
        bool operator==(const Harness&) const = default;
    };
    using Exec = ExecCommand;
    struct Session {
        SessionCommand command;
        bool operator==(const Session&) const = default;
    };
    struct Workspace {
        WorkspaceCommand command;
        bool operator==(const Workspace&) const = default;
    };
    struct Handoff {
        HandoffCommand command;
        bool operator==(const Handoff&) const = default;
    };
    struct Coordination {
        CoordinationCommand command;
        bool operator==(const Coordination&) const = default;
    };
    struct Agent {
        AgentCommand command;
        bool operator==(const Agent&) const = default;
    };
    struct Context {
        ContextCommand command;
        bool operator==(const Context&) const = default;
    };
    // Separate from Exec above, which is an alias of ExecCommand: asking the variant for one does
    // not match the other.
    struct Execution {
        ExecutionCommand command;
        bool operator==(const Execution&) const = default;
    };
    using Serve = ServeCommand;
    struct Http {
        HttpCommand command;
        bool operator==(const Http&) const = default;
    };
    struct Transport {
        TransportCommand command;
        bool operator==(const Transport&) const = default;
    };
    struct Daemon {
        DaemonCommand command;
        bool operator==(const Daemon&) const = default;
    };
    struct Recovery {
        RecoveryCommand command;
        bool operator==(const Recovery&) const = default;
    };
    using Endpoint = EndpointCommand;
    using Capabilities = CapabilitiesCommand;
    using Doctor = DoctorCommand;
    using Metrics = MetricsCommand;
    using Health = HealthCommand;
    using Monitor = MonitorCommand;
    using Diagnose = DiagnoseOptions;
    using Top = TopCommand;
    using Benchmark = BenchmarkCommand;
    using SecurityReport = SecurityReportCommand;
    // Also a different alternative from SecurityReport, so code that handles one has to name the
    // other separately.
    struct Security {
        SecurityCommand command;
        bool operator==(const Security&) const = default;
    };
    struct Legal {
        LegalCommand command;
        bool operator==(const Legal&) const = default;
    };
    using Version = VersionCommand;
    using Init = InitCommand;
    struct Upgrade {
        UpgradeCommand command;
        bool operator==(const Upgrade&) const = default;
    };
    struct State {
        StateCommand command;
        bool operator==(const State&) const = default;
    };
    struct Backup {
        BackupCommand command;
        bool operator==(const Backup&) const = default;
    };
    using Uninstall = UninstallCommand;
    struct Support {
        SupportCommand command;
        bool operator==(const Support&) const = default;
    };
    struct Feedback {
        FeedbackCommand command;
        bool operator==(const Feedback&) const = default;
    };
    // Declaring a type here does not make it a command value; it must also be listed in Value
    // below. Inserting it before the end of that list shifts the index() of the alternatives after
    // it, while lookups by type keep working.
    struct Protect {
        ProtectCommand command;
        bool operator==(const Protect&) const = default;
    };

    using Value =
        std::variant<Create, Run, Start, Get, List, Events, Output, Attach, Compact, Replay, Cancel, Input, CloseInput,
                     Resize, Ping, Ask, Model, Harness, Exec, Session, Workspace, Handoff, Coordination, Agent, Context,
                     Execution, Serve, Http, Transport, Daemon, Recovery, Endpoint, Capabilities, Doctor, Metrics,
                     Health, Monitor, Diagnose, Top, Benchmark, SecurityReport, Security, Legal, Version, Init, Upgrade,
                     State, Backup, Uninstall, Support, Feedback, Protect>;
    // Holds exactly one decoded command at a time. A default-constructed CliCommand holds the
    // first alternative, Create, not an empty state, so a default value cannot be told from a
    // decoded Create by its type alone.
    Value value;
    // Two commands are equal when they hold the same alternative and its contents compare equal;
    // different alternatives are unequal even if their fields look alike.
    bool operator==(const CliCommand&) const = default;
};

/// The decoded command line: the two root options and the command.
struct Args {
    // The root options sit beside the command rather than inside an alternative, so they are
    // stored the same way whichever command was decoded.
    Path socket;
    Path data_dir;
    CliCommand command;
};

}  // namespace tavrin::cli
