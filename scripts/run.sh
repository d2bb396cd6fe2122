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

session=$(printf '%s\n' "$handle" | sed -n 's/^ *"session_id": "\([^"]*\)".*/\1/p')
echo
echo "\$ tavrin session events $session --jsonl    # the events, replayed from the daemon's log"
# One event per line: sequence, kind and payload (the full JSON is what the command prints).
"$bin" session events "$session" --jsonl | awk '
function field(line, key,    at, rest) {
    at = index(line, "\"" key "\":")
    if (at == 0) return ""
    rest = substr(line, at + length(key) + 3)
    if (substr(rest, 1, 1) == "\"") { rest = substr(rest, 2); return substr(rest, 1, index(rest, "\"") - 1) }
    match(rest, /^[0-9]+/)
    return substr(rest, 1, RLENGTH)
}
function object(line, key,    at, i, c, depth, quoted, escaped) {
    at = index(line, "\"" key "\":{")
    if (at == 0) return "{}"
    at += length(key) + 3
    depth = 0; quoted = 0; escaped = 0
    for (i = at; i <= length(line); i++) {
        c = substr(line, i, 1)
        if (quoted) { if (escaped) escaped = 0; else if (c == "\\") escaped = 1; else if (c == "\"") quoted = 0; continue }
        if (c == "\"") quoted = 1
        else if (c == "{") depth++
        else if (c == "}" && --depth == 0) return substr(line, at, i - at + 1)
    }
    return "{}"
}
{ printf "  %3s  %-22s %s\n", field($0, "sequence"), field($0, "kind"), object($0, "payload") }'

echo
echo "The daemon keeps running for the next command (\"$bin daemon status\"); stop it with \"$bin daemon stop\"."
