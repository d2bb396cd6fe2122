// How an error of the workspace store becomes the runtime's error.
#pragma once
#include <filesystem>

#include "runtime/error.hpp"
#include "workspace/errors.hpp"

namespace tavrin::runtime {

/// Identity, Path and UnknownWorkspace become InvalidRequest with the store's text;
/// UnknownCheckpoint keeps its id; Isolation becomes the workspace isolation denial; Io and
/// Json become Durable with the store's message.
RuntimeError from_store_error(const workspace::StoreError& e);

/// Whether `root` can be a workspace root (an existing directory), refused as "workspace/open"
/// refuses it otherwise: the same error, and nothing created or watched.
RuntimeResult<void> check_workspace_root(const std::filesystem::path& root);

}  // namespace tavrin::runtime
