#!/bin/sh
# Checks that a server.conf exists next to this tool's parent directory.
conf="$(dirname "$0")/../server.conf"
[ -f "$conf" ] && echo "found $conf" || { echo "missing $conf"; exit 1; }
