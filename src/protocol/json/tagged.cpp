/*
 * Turns a tag that matches no variant into a failure listing the accepted names.
 */
#include "protocol/json/tagged.hpp"

namespace tavrin::json {

void fail_unknown_variant(Reader& r, std::string_view name, std::span<const std::string_view> names) {
    r.fail("unknown variant `" + std::string(name) + "`, expected " + expected_list(names));
    __builtin_unreachable();
}

}  // namespace tavrin::json
