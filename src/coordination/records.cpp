#include "coordination/records.hpp"

namespace tavrin::coordination {

template <class T>
std::string write_pretty_list(const std::vector<T>& records) {
    // These records hold no paths, so the writer cannot fail on them.
    auto text = json::try_to_pretty(records);
    return text ? std::move(text).value() : std::string("[]");
}

template <class T>
std::string write_compact_list(const std::vector<T>& records) {
    return json::to_compact(records);
}

template <class T>
Expected<std::vector<T>, std::string> read_list(std::string_view text) {
    auto read = json::read_text<std::vector<T>>(text);
    if (!read) return unexpected(std::move(read.error().message));
    return std::move(read).value();
}

template <class T>
nlohmann::json to_value(const T& record) {
    return json::to_value(record);
}

#define TAVRIN_COORDINATION_LIST(T)                                                   \
    template std::string write_pretty_list<T>(const std::vector<T>&);                 \
    template std::string write_compact_list<T>(const std::vector<T>&);                \
    template Expected<std::vector<T>, std::string> read_list<T>(std::string_view);    \
    template nlohmann::json to_value<T>(const T&);

TAVRIN_COORDINATION_LIST(AgentKnownState)
TAVRIN_COORDINATION_LIST(CommandOutcome)
TAVRIN_COORDINATION_LIST(CoordinationWarning)
TAVRIN_COORDINATION_LIST(HandoffPacket)
TAVRIN_COORDINATION_LIST(ContextCapsule)
template nlohmann::json to_value<CoordinationStatus>(const CoordinationStatus&);

#undef TAVRIN_COORDINATION_LIST

}  // namespace tavrin::coordination
