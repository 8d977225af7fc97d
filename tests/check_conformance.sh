#!/usr/bin/env bash
# Streams of generated content over a pairwise cover of the options, decoded by
# ffmpeg and libde265: each decoder must reproduce our reconstruction exactly.
set -euo pipefail
app=$1
src=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$src/tests/conformance.py" "$app" "$work" "$@"
