// `state status|migrate`: the durable state's schema, and its forward migration (a backup of
// the data directory first). The data directory's files only, no daemon contacted.
#include "cli/commands/state.hpp"

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "cli/ops.hpp"
#include "platform/build_info.hpp"
#include "protocol/json/writer.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

constexpr ArgSpec kMigrateArgs[] = {flag("dry_run"), kJson};
constexpr CommandSpec kStateCommands[] = {
    leaf("status", nullptr, kJsonOnly),
    leaf("migrate", nullptr, kMigrateArgs),
};

}  // namespace
}  // namespace grammar

using namespace ops;

namespace {

Json migration_plan(std::uint32_t from, bool dry_run) {
    Json actions =
        from == 0 ? Json{"backup durable tree", "rewrite state_meta durable_schema"} : Json{"no-op: already current"};
    return Json{
        {"actions", std::move(actions)}, {"dry_run", dry_run}, {"from", from}, {"to", platform::kDurableSchema}};
}

CommandResult state_status(const fs::path& data_dir) {
    const Json meta = read_state_meta(data_dir);
    const bool durable = path_exists(data_dir / "durable");
    const std::uint32_t schema = current_durable_schema(meta);
    if (schema > platform::kDurableSchema)
        return unexpected(failure("fail-closed: durable schema " + std::to_string(schema) +
                                  " is newer than supported " + std::to_string(platform::kDurableSchema)));
    return print_json_pretty(Json{{"data_dir", display_path(data_dir)},
                                  {"durable_dir_present", durable},
                                  {"needs_migration", schema < platform::kDurableSchema},
                                  {"policy", "forward-only; unknown newer schemas fail closed"},
                                  {"state_meta", meta},
                                  {"supported_durable_schema", platform::kDurableSchema}});
}

CommandResult state_migrate(const fs::path& data_dir, bool dry_run, bool as_json) {
    auto meta = write_state_meta(data_dir);
    if (!meta) return unexpected(std::move(meta).error());
    const std::uint32_t schema = current_durable_schema(*meta);
    if (schema >= 2)
        return unexpected(failure("fail-closed: cannot migrate from newer schema " + std::to_string(schema)));
    Json plan = migration_plan(schema, dry_run);
    if (dry_run) {
        if (as_json) return print_json_pretty(plan);
        return write_stdout("Dry-run migration plan:\n" + json::to_pretty(plan));
    }
    if (schema == platform::kDurableSchema)
        return print_json_pretty(Json{{"plan", std::move(plan)}, {"status", "noop"}});
    auto archive = backup_create(data_dir, std::nullopt, false);
    if (!archive) return unexpected(std::move(archive).error());
    Json updated = std::move(*meta);
    updated["durable_schema"] = platform::kDurableSchema;
    updated["updated_at"] = now_rfc3339();
    updated["last_migration_backup"] = display_path(*archive);
    if (auto written = write_pretty_json(data_dir / "state_meta.json", updated); !written)
        return unexpected(std::move(written).error());
    return print_json_pretty(
        Json{{"backup", display_path(*archive)}, {"plan", std::move(plan)}, {"status", "migrated"}});
}

CommandResult state_command(CliCommand& command, const RunContext& context) {
    const auto& state = std::get<CliCommand::State>(command.value).command;
    if (std::holds_alternative<StateCommand::Status>(state.value)) return state_status(context.data_dir);
    const auto& migrate = std::get<StateCommand::Migrate>(state.value);
    return state_migrate(context.data_dir, migrate.dry_run, migrate.json);
}

Result<void> decode_state(ArgReader& r, CliCommand& out) {
    using S = StateCommand;
    return decode_group<CliCommand::State, S>(r, out, [](const std::string& name, ArgReader& r) -> Result<S> {
        if (name == "status") return S{S::Status{r.flag("json")}};
        if (name == "migrate") return S{S::Migrate{r.flag("dry_run"), r.flag("json")}};
        return unrecognized(name);
    });
}

}  // namespace

constinit const CommandDef commands::state{
    grammar::group("state", "Durable-state status and forward migration", grammar::kStateCommands), decode_state,
    state_command};

}  // namespace tavrin::cli
