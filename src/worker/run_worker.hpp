// The whole life of a session worker once its configuration has been read.
#pragma once
#include "worker/error.hpp"
#include "worker/spawn_config.hpp"

namespace tavrin::worker {

/// Binds the worker socket, writes the identity file, starts the program on a new terminal,
/// opens the spool and serves until the program has ended or its time limit ran out. Success
/// means the session ended normally ("session.completed" spooled, socket removed); an error
/// means the worker stopped early, leaving the socket file in place.
WorkerResult<void> run_worker(WorkerSpawnConfig config);

}  // namespace tavrin::worker
