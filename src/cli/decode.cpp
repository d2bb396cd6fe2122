#include "cli/decode.hpp"

#include "cli/command_tree.hpp"

namespace tavrin::cli {
namespace {

constexpr const char* kMissingSubcommand = "a subcommand is required but one was not provided";

Unexpected<Error> missing_subcommand() { return unexpected(Error{kMissingSubcommand}); }
Unexpected<Error> unrecognized(std::string_view name) {
    return unexpected(Error{"the subcommand '" + std::string(name) + "' wasn't recognized"});
}

// Takes typed values out of one command's matches. The first field without a value is
// remembered as the decoding error; later reads still run but their results are dropped.
class Reader {
public:
    explicit Reader(Matches& m) : m_(m) {}

    Matches& matches() { return m_; }
    const std::optional<std::string>& error() const { return error_; }

    bool flag(const char* id) {
        std::optional<std::string> v = required(id, ValueType::Flag);
        return v && *v == "true";
    }
    std::string text(const char* id) { return required(id, ValueType::Text).value_or(""); }
    std::optional<std::string> opt_text(const char* id) { return optional(id, ValueType::Text); }
    Path path(const char* id) { return Path(required(id, ValueType::Path).value_or("")); }
    std::optional<Path> opt_path(const char* id) {
        std::optional<std::string> v = optional(id, ValueType::Path);
        if (!v) return std::nullopt;
        return Path(std::move(*v));
    }
    std::uint64_t u64(const char* id) { return number(required(id, ValueType::U64)).value_or(0); }
    std::optional<std::uint64_t> opt_u64(const char* id) { return number(optional(id, ValueType::U64)); }
    std::uint16_t u16(const char* id) {
        return static_cast<std::uint16_t>(number(required(id, ValueType::U16)).value_or(0));
    }
    std::size_t size(const char* id) {
        return static_cast<std::size_t>(number(required(id, ValueType::Size)).value_or(0));
    }
    std::optional<std::size_t> opt_size(const char* id) {
        std::optional<std::uint64_t> v = number(optional(id, ValueType::Size));
        if (!v) return std::nullopt;
        return static_cast<std::size_t>(*v);
    }
    ModeArg mode(const char* id) {
        std::optional<std::string> v = required(id, ValueType::Choice);
        return v ? parse_mode_arg(*v).value_or(ModeArg::Subprocess) : ModeArg::Subprocess;
    }
    std::optional<RoleArg> opt_role(const char* id) {
        std::optional<std::string> v = optional(id, ValueType::Choice);
        if (!v) return std::nullopt;
        return parse_role_arg(*v);
    }
    std::vector<std::string> list(const char* id) {
        std::optional<std::vector<std::string>> v = m_.take(id, ValueType::Text);
        return v ? std::move(*v) : std::vector<std::string>{};
    }

private:
    std::optional<std::string> optional(const char* id, ValueType type) {
        std::optional<std::vector<std::string>> v = m_.take(id, type);
        if (!v) return std::nullopt;
        return std::move(v->back());
    }
    std::optional<std::string> required(const char* id, ValueType type) {
        std::optional<std::string> v = optional(id, type);
        if (!v && !error_) error_ = "the following required argument was not provided: " + std::string(id);
        return v;
    }
    static std::optional<std::uint64_t> number(const std::optional<std::string>& text) {
        if (!text) return std::nullopt;
        return parse_unsigned(*text);
    }

    Matches& m_;
    std::optional<std::string> error_;
};

// Takes the chosen subcommand out of `m` and lets `decode_variant(name, reader)` build the
// value; fails on a missing subcommand, or on the first field that had no value.
template <class T, class F>
Result<T> decode_nested(Matches& m, F&& decode_variant) {
    std::optional<Matches::Subcommand> sub = m.take_subcommand();
    if (!sub) return missing_subcommand();
    Reader r(*sub->matches);
    Result<T> out = decode_variant(sub->name, r);
    if (!out) return out;
    if (r.error()) return unexpected(Error{*r.error()});
    return out;
}

// Wraps a decoded nested value into the variant `V` of `Outer`.
template <class Outer, class V, class T>
Result<Outer> wrap(Result<T> inner) {
    if (!inner) return unexpected(std::move(inner).error());
    return Outer{V{std::move(*inner)}};
}

Result<ModelCommand> decode_model(Matches& m) {
    return decode_nested<ModelCommand>(m, [](const std::string& name, Reader&) -> Result<ModelCommand> {
        if (name == "status") return ModelCommand{ModelCommand::Status{}};
        if (name == "verify") return ModelCommand{ModelCommand::Verify{}};
        if (name == "repair") return ModelCommand{ModelCommand::Repair{}};
        if (name == "info") return ModelCommand{ModelCommand::Info{}};
        return unrecognized(name);
    });
}

Result<HarnessCommand> decode_harness(Matches& m) {
    using H = HarnessCommand;
    return decode_nested<H>(m, [](const std::string& name, Reader& r) -> Result<H> {
        if (name == "list") return H{H::List{}};
        if (name == "discover") return H{H::Discover{}};
        if (name == "status") return H{H::Status{r.text("id")}};
        if (name == "doctor") return H{H::Doctor{r.text("id")}};
        if (name == "capabilities") return H{H::Capabilities{r.text("id")}};
        if (name == "register") return H{H::Register{r.path("manifest")}};
        if (name == "unregister") return H{H::Unregister{r.text("id")}};
        if (name == "select") return H{H::Select{r.text("for_request")}};
        return unrecognized(name);
    });
}

Result<SessionCommand> decode_session(Matches& m) {
    using S = SessionCommand;
    return decode_nested<S>(m, [](const std::string& name, Reader& r) -> Result<S> {
        if (name == "create") return S{S::Create{r.flag("json"), r.flag("pty"), r.flag("persistent")}};
        if (name == "list") return S{S::List{r.flag("json")}};
        if (name == "activity") return S{S::Activity{r.flag("json")}};
        if (name == "attach") return S{S::Attach{r.text("session_id")}};
        if (name == "detach") return S{S::Detach{r.text("session_id")}};
        if (name == "write") return S{S::Write{r.text("session_id"), r.text("data")}};
        if (name == "resize") return S{S::Resize{r.text("session_id"), r.u16("cols"), r.u16("rows")}};
        if (name == "events") return S{S::Events{r.text("session_id"), r.u64("since"), r.flag("jsonl")}};
        if (name == "close") return S{S::Close{r.text("session_id")}};
        if (name == "grants") return S{S::Grants{r.text("session_id"), r.flag("json")}};
        if (name == "grant") {
            return S{S::Grant{r.text("session_id"), r.text("to"), r.opt_role("role"), r.opt_text("permissions"),
                              r.opt_text("idempotency_key"), r.flag("json")}};
        }
        if (name == "revoke") {
            return S{S::Revoke{r.text("session_id"), r.text("grant_id"), r.opt_text("idempotency_key"), r.flag("json")}};
        }
        if (name == "permissions") return S{S::Permissions{r.text("session_id"), r.flag("json")}};
        if (name == "can") return S{S::Can{r.text("session_id"), r.text("action"), r.flag("json")}};
        return unrecognized(name);
    });
}

Result<WorkspaceCommand> decode_workspace(Matches& m) {
    using W = WorkspaceCommand;
    return decode_nested<W>(m, [](const std::string& name, Reader& r) -> Result<W> {
        if (name == "state") return W{W::State{r.flag("json"), r.opt_path("workspace")}};
        if (name == "checkpoint") return W{W::Checkpoint{r.flag("json"), r.opt_path("workspace")}};
        if (name == "diff") {
            return W{W::Diff{r.flag("json"), r.opt_path("workspace"), r.opt_text("checkpoint"), r.opt_u64("since")}};
        }
        return unrecognized(name);
    });
}

Result<HandoffCommand> decode_handoff(Matches& m) {
    using H = HandoffCommand;
    return decode_nested<H>(m, [](const std::string& name, Reader& r) -> Result<H> {
        if (name == "create") {
            return H{H::Create{r.flag("json"), r.opt_path("workspace"), r.opt_text("checkpoint"), r.opt_u64("since"),
                               r.opt_text("source_session"), r.opt_text("destination_session")}};
        }
        if (name == "get") return H{H::Get{r.text("handoff_id"), r.flag("json"), r.opt_path("workspace")}};
        if (name == "latest") return H{H::Latest{r.flag("json"), r.opt_path("workspace")}};
        return unrecognized(name);
    });
}

Result<CoordinationCommand> decode_coordination(Matches& m) {
    using C = CoordinationCommand;
    return decode_nested<C>(m, [](const std::string& name, Reader& r) -> Result<C> {
        if (name == "status") return C{C::Status{r.flag("json"), r.opt_path("workspace")}};
        if (name == "warnings") return C{C::Warnings{r.flag("json"), r.opt_path("workspace")}};
        if (name == "acknowledge") {
            return C{C::Acknowledge{r.text("warning_id"), r.flag("json"), r.opt_path("workspace")}};
        }
        return unrecognized(name);
    });
}

Result<AgentCommand> decode_agent(Matches& m) {
    using A = AgentCommand;
    return decode_nested<A>(m, [](const std::string& name, Reader& r) -> Result<A> {
        if (name == "state") return A{A::State{r.text("session"), r.flag("json"), r.opt_path("workspace")}};
        if (name == "sync") {
            return A{A::Sync{r.text("session"), r.u64("sequence"), r.opt_text("checkpoint"), r.flag("json"),
                             r.opt_path("workspace")}};
        }
        if (name == "diff-pending") {
            return A{A::DiffPending{r.text("session"), r.flag("json"), r.opt_path("workspace")}};
        }
        if (name == "sync-prepare") {
            return A{A::SyncPrepare{r.text("session"), r.opt_text("harness"), r.opt_size("max_bytes"),
                                    r.opt_u64("max_tokens"), r.opt_text("tokenizer"), r.flag("json"),
                                    r.opt_path("workspace")}};
        }
        if (name == "sync-ack") {
            return A{A::SyncAck{r.text("capsule_id"), r.text("session"), r.flag("json"), r.opt_path("workspace")}};
        }
        return unrecognized(name);
    });
}

Result<ContextCommand> decode_context(Matches& m) {
    using C = ContextCommand;
    return decode_nested<C>(m, [](const std::string& name, Reader& r) -> Result<C> {
        if (name == "create") {
            return C{C::Create{r.text("session"), r.opt_text("harness"), r.list("path"), r.opt_text("checkpoint"),
                               r.opt_u64("since"), r.opt_size("max_bytes"), r.opt_u64("max_tokens"),
                               r.opt_text("tokenizer"), r.flag("json"), r.opt_path("workspace")}};
        }
        if (name == "get") return C{C::Get{r.text("capsule_id"), r.flag("json"), r.opt_path("workspace")}};
        if (name == "latest") return C{C::Latest{r.opt_text("session"), r.flag("json"), r.opt_path("workspace")}};
        if (name == "acknowledge") {
            return C{C::Acknowledge{r.text("capsule_id"), r.text("session"), r.flag("json"), r.opt_path("workspace")}};
        }
        return unrecognized(name);
    });
}

Result<ExecutionCommand> decode_execution(Matches& m) {
    using E = ExecutionCommand;
    return decode_nested<E>(m, [](const std::string& name, Reader& r) -> Result<E> {
        if (name == "interrupt") return E{E::Interrupt{r.text("execution_id")}};
        if (name == "terminate") return E{E::Terminate{r.text("execution_id")}};
        return unrecognized(name);
    });
}

Result<HttpCommand> decode_http(Matches& m) {
    return decode_nested<HttpCommand>(m, [](const std::string& name, Reader& r) -> Result<HttpCommand> {
        if (name != "token") return unrecognized(name);
        using T = HttpTokenCommand;
        return wrap<HttpCommand, HttpCommand::Token>(
            decode_nested<T>(r.matches(), [](const std::string& inner, Reader&) -> Result<T> {
                if (inner == "rotate") return T{T::Rotate{}};
                if (inner == "path") return T{T::Path{}};
                return unrecognized(inner);
            }));
    });
}

Result<TransportCommand> decode_transport(Matches& m) {
    using T = TransportCommand;
    return decode_nested<T>(m, [](const std::string& name, Reader& r) -> Result<T> {
        if (name == "status") return T{T::Status{r.flag("json")}};
        if (name == "smoke") return T{T::Smoke{r.flag("all"), r.flag("json")}};
        return unrecognized(name);
    });
}

Result<DaemonCommand> decode_daemon(Matches& m) {
    using D = DaemonCommand;
    return decode_nested<D>(m, [](const std::string& name, Reader& r) -> Result<D> {
        if (name == "start") return D{D::Start{}};
        if (name == "status") return D{D::Status{r.flag("json")}};
        if (name == "stop") return D{D::Stop{}};
        if (name == "install") return D{D::Install{}};
        if (name == "uninstall") return D{D::Uninstall{}};
        return unrecognized(name);
    });
}

Result<RecoveryCommand> decode_recovery(Matches& m) {
    using R = RecoveryCommand;
    return decode_nested<R>(m, [](const std::string& name, Reader& r) -> Result<R> {
        if (name == "list") return R{R::List{r.flag("json")}};
        if (name == "status") return R{R::Status{r.text("session_id"), r.flag("json")}};
        return unrecognized(name);
    });
}

Result<DiagnoseCommand> decode_diagnose(Matches& m) {
    using D = DiagnoseCommand;
    return decode_nested<D>(m, [](const std::string& name, Reader& r) -> Result<D> {
        if (name == "compare") return D{D::Compare{r.path("left"), r.path("right"), r.flag("json"), r.flag("markdown")}};
        return unrecognized(name);
    });
}

Result<SecurityCommand> decode_security(Matches& m) {
    using S = SecurityCommand;
    return decode_nested<S>(m, [](const std::string& name, Reader& r) -> Result<S> {
        if (name == "status") return S{S::Status{r.flag("json")}};
        if (name == "policy") {
            using P = PolicyCommand;
            return wrap<S, S::Policy>(decode_nested<P>(r.matches(), [](const std::string& inner, Reader& ir) -> Result<P> {
                if (inner == "inspect") return P{P::Inspect{ir.flag("json")}};
                return unrecognized(inner);
            }));
        }
        if (name == "check") return S{S::Check{r.text("command"), r.path("workspace"), r.flag("json"), r.list("args")}};
        if (name == "audit") return S{S::Audit{r.u64("limit"), r.flag("json")}};
        if (name == "evidence") {
            using E = EvidenceCommand;
            return wrap<S, S::Evidence>(decode_nested<E>(r.matches(), [](const std::string& inner, Reader& ir) -> Result<E> {
                if (inner == "export") return E{E::Export{ir.opt_path("output")}};
                return unrecognized(inner);
            }));
        }
        if (name == "verify-checkpoint") {
            return S{S::VerifyCheckpoint{r.path("file"), r.opt_text("client_id"), r.flag("json")}};
        }
        if (name == "verify-backup") return S{S::VerifyBackup{r.path("file"), r.flag("json")}};
        if (name == "qualify") return S{S::Qualify{r.text("policy"), r.path("evidence"), r.flag("json")}};
        return unrecognized(name);
    });
}

Result<LegalCommand> decode_legal(Matches& m) {
    using L = LegalCommand;
    return decode_nested<L>(m, [](const std::string& name, Reader& r) -> Result<L> {
        if (name == "evidence") {
            using E = LegalEvidenceCommand;
            return wrap<L, L::Evidence>(decode_nested<E>(r.matches(), [](const std::string& inner, Reader& ir) -> Result<E> {
                if (inner == "export") return E{E::Export{ir.opt_path("output")}};
                return unrecognized(inner);
            }));
        }
        if (name == "claim") {
            using C = LegalClaimCommand;
            return wrap<L, L::Claim>(decode_nested<C>(r.matches(), [](const std::string& inner, Reader& ir) -> Result<C> {
                if (inner == "export") return C{C::Export{ir.opt_path("output")}};
                return unrecognized(inner);
            }));
        }
        if (name == "bundle") {
            using B = LegalBundleCommand;
            return wrap<L, L::Bundle>(decode_nested<B>(r.matches(), [](const std::string& inner, Reader& ir) -> Result<B> {
                if (inner == "create") return B{B::Create{ir.opt_path("output")}};
                return unrecognized(inner);
            }));
        }
        if (name == "compatibility") {
            using C = LegalCompatibilityCommand;
            return wrap<L, L::Compatibility>(decode_nested<C>(r.matches(), [](const std::string& inner, Reader&) -> Result<C> {
                if (inner == "check") return C{C::Check{}};
                return unrecognized(inner);
            }));
        }
        return unrecognized(name);
    });
}

Result<UpgradeCommand> decode_upgrade(Matches& m) {
    using U = UpgradeCommand;
    return decode_nested<U>(m, [](const std::string& name, Reader& r) -> Result<U> {
        if (name == "check") return U{U::Check{r.opt_path("manifest"), r.flag("json")}};
        if (name == "apply") return U{U::Apply{r.opt_path("manifest")}};
        return unrecognized(name);
    });
}

Result<StateCommand> decode_state(Matches& m) {
    using S = StateCommand;
    return decode_nested<S>(m, [](const std::string& name, Reader& r) -> Result<S> {
        if (name == "status") return S{S::Status{r.flag("json")}};
        if (name == "migrate") return S{S::Migrate{r.flag("dry_run"), r.flag("json")}};
        return unrecognized(name);
    });
}

Result<BackupCommand> decode_backup(Matches& m) {
    using B = BackupCommand;
    return decode_nested<B>(m, [](const std::string& name, Reader& r) -> Result<B> {
        if (name == "create") return B{B::Create{r.opt_path("output")}};
        if (name == "inspect") return B{B::Inspect{r.path("archive"), r.flag("json")}};
        if (name == "restore") return B{B::Restore{r.path("archive"), r.flag("overwrite")}};
        return unrecognized(name);
    });
}

Result<SupportCommand> decode_support(Matches& m) {
    return decode_nested<SupportCommand>(m, [](const std::string& name, Reader& r) -> Result<SupportCommand> {
        if (name == "bundle") return SupportCommand{SupportCommand::Bundle{r.opt_path("output")}};
        return unrecognized(name);
    });
}

Result<FeedbackCommand> decode_feedback(Matches& m) {
    return decode_nested<FeedbackCommand>(m, [](const std::string& name, Reader& r) -> Result<FeedbackCommand> {
        if (name == "template") return FeedbackCommand{FeedbackCommand::Template{r.flag("json")}};
        return unrecognized(name);
    });
}

Result<ProtectCommand> decode_protect(Matches& m) {
    return decode_nested<ProtectCommand>(m, [](const std::string& name, Reader& r) -> Result<ProtectCommand> {
        if (name == "run") return ProtectCommand{ProtectCommand::Run{r.flag("apply"), r.flag("alert_only"), r.flag("json")}};
        return unrecognized(name);
    });
}

LegacyLaunch decode_launch(Reader& r) {
    return LegacyLaunch{r.mode("mode"), r.opt_text("cwd"), r.opt_u64("timeout"),
                                    r.flag("shell"), r.text("command"), r.list("arguments")};
}

Result<CliCommand> decode_top_level(const std::string& name, Reader& r) {
    using C = CliCommand;
    Matches& m = r.matches();
    if (name == "create") return C{C::Create{decode_launch(r)}};
    if (name == "run") return C{C::Run{decode_launch(r)}};
    if (name == "start") return C{C::Start{r.text("session_id")}};
    if (name == "get") return C{C::Get{r.text("session_id")}};
    if (name == "list") return C{C::List{}};
    if (name == "events") return C{C::Events{r.text("session_id"), r.u64("after")}};
    if (name == "output") return C{C::Output{r.text("session_id"), r.u64("after")}};
    if (name == "attach") return C{C::Attach{r.text("session_id"), r.u64("after"), r.flag("read_only")}};
    if (name == "compact") return C{C::Compact{r.text("session_id"), r.u64("after")}};
    if (name == "replay") return C{C::Replay{r.text("session_id")}};
    if (name == "cancel") return C{C::Cancel{r.text("session_id")}};
    if (name == "input") return C{C::Input{r.text("session_id"), r.text("data")}};
    if (name == "close-input") return C{C::CloseInput{r.text("session_id")}};
    if (name == "resize") return C{C::Resize{r.text("session_id"), r.u16("rows"), r.u16("cols")}};
    if (name == "ping") return C{C::Ping{}};
    if (name == "ask") {
        return C{C::Ask{r.opt_text("text"), r.text("workspace"), r.text("harness"), r.flag("approve"),
                        r.opt_text("request_id"), r.flag("local_only"), r.flag("require_resume"),
                        r.flag("allow_fallback"), r.flag("no_fallback")}};
    }
    if (name == "model") return wrap<C, C::Model>(decode_model(m));
    if (name == "harness") return wrap<C, C::Harness>(decode_harness(m));
    if (name == "exec") {
        return C{C::Exec{r.flag("json"), r.flag("jsonl"), r.flag("detach"), r.flag("pty"), r.opt_text("session"),
                         r.list("command")}};
    }
    if (name == "session") return wrap<C, C::Session>(decode_session(m));
    if (name == "workspace") return wrap<C, C::Workspace>(decode_workspace(m));
    if (name == "handoff") return wrap<C, C::Handoff>(decode_handoff(m));
    if (name == "coordination") return wrap<C, C::Coordination>(decode_coordination(m));
    if (name == "agent") return wrap<C, C::Agent>(decode_agent(m));
    if (name == "context") return wrap<C, C::Context>(decode_context(m));
    if (name == "execution") return wrap<C, C::Execution>(decode_execution(m));
    if (name == "serve") {
        return C{C::Serve{r.flag("stdio"), r.flag("mcp"), r.flag("unix"), r.flag("http"), r.text("http_bind"),
                          r.opt_text("auth_token"), r.flag("allow_non_loopback")}};
    }
    if (name == "http") return wrap<C, C::Http>(decode_http(m));
    if (name == "transport") return wrap<C, C::Transport>(decode_transport(m));
    if (name == "daemon") return wrap<C, C::Daemon>(decode_daemon(m));
    if (name == "recovery") return wrap<C, C::Recovery>(decode_recovery(m));
    if (name == "endpoint") return C{C::Endpoint{r.flag("json")}};
    if (name == "capabilities") return C{C::Capabilities{r.flag("json")}};
    if (name == "doctor") return C{C::Doctor{r.flag("json")}};
    if (name == "metrics") return C{C::Metrics{r.flag("json")}};
    if (name == "health") return C{C::Health{r.flag("json")}};
    if (name == "monitor") {
        return C{C::Monitor{r.u64("interval_ms"), r.opt_u64("iterations"), r.flag("host"), r.flag("no_host")}};
    }
    if (name == "diagnose") {
        // The nested command first, and only when one was given; then the options.
        std::optional<DiagnoseCommand> nested;
        if (m.has_subcommand()) {
            Result<DiagnoseCommand> decoded = decode_diagnose(m);
            if (!decoded) return unexpected(std::move(decoded).error());
            nested = std::move(*decoded);
        }
        return C{C::Diagnose{std::move(nested), r.flag("json"), r.flag("markdown"), r.opt_path("output"),
                             r.u64("samples"), r.u64("interval_ms"), r.size("top")}};
    }
    if (name == "top") return C{C::Top{r.flag("watch"), r.u64("interval_ms"), r.size("limit")}};
    if (name == "benchmark") {
        return C{C::Benchmark{r.flag("json"), r.flag("markdown"), r.text("duration"), r.opt_path("output"),
                              r.u64("tasks"), r.u64("concurrent")}};
    }
    if (name == "security-report") return C{C::SecurityReport{r.flag("json")}};
    if (name == "security") return wrap<C, C::Security>(decode_security(m));
    if (name == "legal") return wrap<C, C::Legal>(decode_legal(m));
    if (name == "version") return C{C::Version{r.flag("json")}};
    if (name == "init") return C{C::Init{r.flag("start_daemon"), r.flag("no_start_daemon"), r.flag("json")}};
    if (name == "upgrade") return wrap<C, C::Upgrade>(decode_upgrade(m));
    if (name == "state") return wrap<C, C::State>(decode_state(m));
    if (name == "backup") return wrap<C, C::Backup>(decode_backup(m));
    if (name == "uninstall") return C{C::Uninstall{r.flag("delete_state"), r.flag("remove_binary")}};
    if (name == "support") return wrap<C, C::Support>(decode_support(m));
    if (name == "feedback") return wrap<C, C::Feedback>(decode_feedback(m));
    if (name == "protect") return wrap<C, C::Protect>(decode_protect(m));
    return unrecognized(name);
}

}  // namespace

Result<CliCommand> decode_cli_command(Matches& root) { return decode_nested<CliCommand>(root, decode_top_level); }

Expected<Args, ParseExit> parse_args(const std::vector<std::string>& argv, const EnvLookup& env) {
    const std::string bin = program_name(argv.empty() ? std::string_view() : std::string_view(argv[0]), "tavrin");
    std::span<const std::string> words(argv);
    if (!words.empty()) words = words.subspan(1);
    const CommandSpec& root = root_command();

    Expected<Matches, ParseExit> parsed = parse_command_line(root, bin, words, env);
    if (!parsed) return unexpected(std::move(parsed).error());

    Reader r(*parsed);
    Path socket = r.path("socket");
    Path data_dir = r.path("data_dir");
    std::optional<std::string> error = r.error();
    std::optional<CliCommand> command;
    if (!error) {
        Result<CliCommand> decoded = decode_cli_command(*parsed);
        if (decoded) {
            command = std::move(*decoded);
        } else {
            error = std::move(decoded.error().message);
        }
    }
    if (error) {
        // Decoding errors show the root usage, whatever level they came from.
        const CommandSpec* path[] = {&root};
        return unexpected(ParseExit{2, "", render_usage_error(*error, render_usage(bin, path))});
    }
    return Args{std::move(socket), std::move(data_dir), std::move(*command)};
}

Expected<Args, ParseExit> parse_args(const std::vector<std::string>& argv) { return parse_args(argv, process_env()); }

// The build supplies the directory: a compiler cache may hand the compiler a relative source
// path, and __FILE__ with it.
std::string build_source_dir() {
#ifdef TAVRIN_CLI_SOURCE_DIR
    return TAVRIN_CLI_SOURCE_DIR;
#else
    return Path(__FILE__).parent_path().string();
#endif
}

}  // namespace tavrin::cli
