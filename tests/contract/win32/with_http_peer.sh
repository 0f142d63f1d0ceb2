#!/bin/sh
# Runs a command with the contract suite's HTTP peer (a Linux program) serving on loopback, its
# ports in NIMBO_CONTRACT_HTTP_PORT and NIMBO_CONTRACT_HTTPS_PORT (Wine hands the environment to
# the Windows program). The peer ends when the command has ended.
#   with_http_peer.sh PEER_PROGRAM COMMAND...
set -eu
peer=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/nimbo-http-peer.XXXXXX")
mkfifo "$work/in" "$work/ports"
"$peer" "$work/cert" < "$work/in" > "$work/ports" &
pid=$!
exec 3> "$work/in"  # the peer's standard input: open while the command runs
NIMBO_CONTRACT_HTTP_PORT= NIMBO_CONTRACT_HTTPS_PORT=
read -r NIMBO_CONTRACT_HTTP_PORT NIMBO_CONTRACT_HTTPS_PORT < "$work/ports" || true  # blocks until the peer is up
export NIMBO_CONTRACT_HTTP_PORT NIMBO_CONTRACT_HTTPS_PORT
status=0
"$@" || status=$?
exec 3>&-
wait "$pid" || true
rm -rf "$work"
exit $status
