#include "coordination/records.hpp"

#include <algorithm>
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
    return write_pretty_list_cached(records, cache, 0, 0);
}

template <class T, class Records>
std::string write_pretty_list_cached(const Records& records, PrettyListCache<T>& cache, std::size_t dropped,
                                     std::size_t unchanged) {
    dropped = std::min(dropped, cache.records.size());
    if (dropped > 0) {
        const auto by = static_cast<std::ptrdiff_t>(dropped);
        const std::size_t cut = cache.ends[dropped - 1];
        cache.records.erase(cache.records.begin(), cache.records.begin() + by);
        cache.texts.erase(cache.texts.begin(), cache.texts.begin() + by);
        cache.ends.erase(cache.ends.begin(), cache.ends.begin() + by);
        cache.joined.erase(0, cut);
        for (std::size_t& e : cache.ends) e -= cut;
    }
    // The cache is brought to the list in place: entries [0, i) already stand for the first i
    // records. A record is looked for among the next few cached ones; those passed over were
    // dropped from the list since, and a record not found is new or changed and is formatted.
    // Lists change at their ends, where a deque takes and gives entries without moving the rest
    // (and without a new copy of every record each time). The joined parts stay good up to the
    // first entry taken out or put in.
    constexpr std::size_t kLookAhead = 4;
    std::size_t good = cache.records.size();
    std::size_t i = std::min({unchanged, cache.records.size(), static_cast<std::size_t>(records.size())});
    for (auto it = std::next(records.begin(), static_cast<std::ptrdiff_t>(i)); it != records.end(); ++it) {
        const T& r = record_of(*it);
        const std::size_t end = std::min(cache.records.size(), i + kLookAhead);
        std::size_t k = i;
        while (k < end && !(cache.records[k] == r)) ++k;
        const auto at = static_cast<std::ptrdiff_t>(i);
        if (k < end) {
            if (k > i) good = std::min(good, i);
            const auto to = static_cast<std::ptrdiff_t>(k);
            cache.records.erase(cache.records.begin() + at, cache.records.begin() + to);
            cache.texts.erase(cache.texts.begin() + at, cache.texts.begin() + to);
        } else {
            good = std::min(good, i);
            cache.records.insert(cache.records.begin() + at, r);
            cache.texts.insert(cache.texts.begin() + at, element_text(r));
        }
        ++i;
    }
    cache.records.erase(cache.records.begin() + static_cast<std::ptrdiff_t>(i), cache.records.end());
    cache.texts.erase(cache.texts.begin() + static_cast<std::ptrdiff_t>(i), cache.texts.end());
    good = std::min(good, i);

    cache.ends.resize(good);
    cache.joined.resize(good == 0 ? 0 : cache.ends.back());
    for (std::size_t j = good; j < cache.texts.size(); ++j) {
        cache.joined += ",\n  ";
        cache.joined += cache.texts[j];
        cache.ends.push_back(cache.joined.size());
    }
    if (cache.texts.empty()) return "[]";
    std::string out;
    out.reserve(cache.joined.size() + 2);
    out += '[';
    out.append(cache.joined, 1, std::string::npos);
    out += "\n]";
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

#define TAVRIN_COORDINATION_LIST(T)                                                \
    template std::string write_pretty_list<T>(const std::vector<T>&);              \
    template std::string write_compact_list<T>(const std::vector<T>&);             \
    template Expected<std::vector<T>, std::string> read_list<T>(std::string_view); \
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
template std::string write_pretty_list_cached(const std::deque<CommandOutcome>&, PrettyListCache<CommandOutcome>&,
                                              std::size_t, std::size_t);

}  // namespace tavrin::coordination
