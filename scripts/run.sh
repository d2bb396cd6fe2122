#!/usr/bin/env bash
# The runtime's main job on one screen: the first command starts a daemon on the default data
# directory ($HOME/.tavrin), runs one program there as a durable execution, and replays the
# events the daemon recorded for it.
set -euo pipefail
bin=${1:-build/tavrin}
program=(sh -c 'echo "hello from a tavrin execution"; echo "a line on standard error" >&2')

echo "\$ tavrin exec -- sh -c '...'    # auto-starts the daemon, waits for the program, prints its handle"
handle=$("$bin" exec -- "${program[@]}")
echo "$handle"

session=$(jq -r .session_id <<<"$handle")
echo
echo "\$ tavrin session events $session --jsonl    # the events, replayed from the daemon's log"
# One event per line: sequence, kind and payload (the full JSON is what the command prints).
"$bin" session events "$session" --jsonl | jq -r '"  \(.sequence)  \(.kind)  \(.payload | tojson)"'

echo
echo "The daemon keeps running for the next command (\"$bin daemon status\"); stop it with \"$bin daemon stop\"."
