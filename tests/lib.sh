# The opening every tests/check_*.sh shares, sourced before anything else:
#   source "$(dirname "$0")/lib.sh"
# The program and the source tree come from the command line (both absolute
# paths, as ctest gives them); the test runs in a scratch folder removed at
# exit, read-only files included.
set -euo pipefail
app=$1
src=$2
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
lavfi() { ffmpeg -hide_banner -loglevel error -y -f lavfi -i "$1" "${@:2}"; }
