// A scratch directory removed with everything in it when the test ends.
#pragma once
#include "support/scratch.hpp"

namespace tavrin::security::testing {

using tavrin::testkit::mode_of;
using tavrin::testkit::read_text;
using tavrin::testkit::ScratchDir;
using tavrin::testkit::write_text;
inline std::vector<std::string> read_lines(const std::filesystem::path& p) { return tavrin::testkit::lines_of(p); }

}  // namespace tavrin::security::testing
