// The store's errors and event kinds live with the shared workspace facts in src/protocol; the
// workspace layer names them here.
#pragma once
#include "protocol/workspace_errors.hpp"

namespace tavrin::workspace {

using protocol::IdentityError;
using protocol::PathError;
using protocol::StoreError;
using protocol::StoreResult;
using protocol::workspace_event_name;
using protocol::WorkspaceEventKind;

}  // namespace tavrin::workspace
