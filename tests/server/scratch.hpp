// A temporary directory removed with everything in it, for the server's tests.
#pragma once
#include "support/scratch.hpp"

namespace tavrin::server::testing {

using tavrin::testkit::ScratchDir;

}  // namespace tavrin::server::testing
