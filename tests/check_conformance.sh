#!/usr/bin/env bash
# Streams of generated content over a pairwise cover of the options, decoded by
# ffmpeg and libde265: each decoder must reproduce our reconstruction exactly.
source "$(dirname "$0")/lib.sh"
shift 2
python3 "$src/tests/conformance.py" "$app" "$work" "$@"
