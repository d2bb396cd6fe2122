#include "coordination/records.hpp"

#include <deque>
#include <map>

namespace tavrin::coordination {

template <class T>
std::string write_pretty_list(const std::vector<T>& records) {
    // These records hold no paths, so the writer cannot fail on them.
    auto text = json::try_to_pretty(records);
    return text ? std::move(text).value() : std::string("[]");
}

namespace {

template <class T>
std::string element_text(const T& record) {
    std::string text = *json::try_to_pretty(record);
    // Line feeds are the layout's own (one in a string is escaped): each line moves in by
    // one level.
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        out += c;
        if (c == '\n') out += "  ";
    }
    return out;
}

template <class T>
const T& record_of(const T& v) {
    return v;
}
template <class K, class T>
const T& record_of(const std::pair<const K, T>& kv) {
    return kv.second;
}

}  // namespace

template <class T, class Records>
std::string write_pretty_list_cached(const Records& records, PrettyListCache<T>& cache) {
    PrettyListCache<T> next;
    next.records.reserve(records.size());
    next.texts.reserve(records.size());
    const std::size_t old = cache.records.size();
    constexpr std::size_t kLookAhead = 4;
    std::size_t j = 0;  // the first cached record not yet used or passed
    for (const auto& item : records) {
        const T& r = record_of(item);
        // Cached records dropped from the list since are passed over; a record not found near
        // the cursor is new or changed and is formatted.
        std::size_t k = j;
        while (k < old && k < j + kLookAhead && !(cache.records[k] == r)) ++k;
        if (k < old && k < j + kLookAhead) {
            // Entries before the cursor are never looked at again: theirs can be moved.
            next.records.push_back(std::move(cache.records[k]));
            next.texts.push_back(std::move(cache.texts[k]));
            j = k + 1;
        } else {
            next.records.push_back(r);
            next.texts.push_back(element_text(r));
        }
    }
    std::size_t size = 2;
    for (const std::string& t : next.texts) size += t.size() + 4;
    std::string out;
    out.reserve(size);
    if (next.texts.empty()) {
        out = "[]";
    } else {
        out = "[";
        for (std::size_t i = 0; i < next.texts.size(); ++i) {
            out += i == 0 ? "\n  " : ",\n  ";
            out += next.texts[i];
        }
        out += "\n]";
    }
    cache = std::move(next);
    return out;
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

template std::string write_pretty_list_cached(const std::vector<CoordinationWarning>&,
                                              PrettyListCache<CoordinationWarning>&);
template std::string write_pretty_list_cached(const std::map<std::string, HandoffPacket>&,
                                              PrettyListCache<HandoffPacket>&);
template std::string write_pretty_list_cached(const std::deque<CommandOutcome>&, PrettyListCache<CommandOutcome>&);
template std::string write_pretty_list_cached(const std::map<std::string, AgentKnownState>&,
                                              PrettyListCache<AgentKnownState>&);
template std::string write_pretty_list_cached(const std::map<std::string, ContextCapsule>&,
                                              PrettyListCache<ContextCapsule>&);
template std::string write_pretty_list_cached(const std::vector<CommandOutcome>&, PrettyListCache<CommandOutcome>&);

}  // namespace tavrin::coordination
