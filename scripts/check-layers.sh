#!/usr/bin/env bash
# The enforced layering rules of the router library: files in util/ and crypto/ include
# nothing from a folder above them (util may include util; crypto may include util and crypto),
# no folder below destination/ includes from it, and only destination/ and streaming/ include
# from streaming/. Prints each offending include and exits 1
# when there is one.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
lib="$root/libzorv"
status=0
check() { # $1: folder, $2: folders it may include from
  local dir=$1 allowed=$2 f line inc top
  while IFS= read -r -d '' f; do
    while IFS= read -r line; do
      inc=${line#*\"}; inc=${inc%%\"*}
      while [[ "$inc" == ../* || "$inc" == ./* ]]; do inc=${inc#*/}; done
      case "$inc" in */*) top=${inc%%/*} ;; *) top="" ;; esac
      # a bare name resolves next to the file; a folder name must be an allowed one
      if [ -n "$top" ] && [ -d "$lib/$top" ] && ! [[ " $allowed " == *" $top "* ]]; then
        echo "layering: ${f#"$root"/}: includes \"$inc\" from a folder above $dir/" >&2
        status=1
      fi
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$f" || true)
  done < <(find "$lib/$dir" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
}
check util "util"
check crypto "util crypto"
below_destination="util crypto data i2np transport tunnel garlic netdb router"
for dir in data i2np transport tunnel garlic netdb router; do
  check "$dir" "$below_destination"
done
# streaming/ sits above destination/; destination/ reaches it only to own its streaming
# destinations (an upward include with its reason)
check destination "$below_destination destination streaming"
check streaming "$below_destination destination streaming"
[ $status = 0 ] && echo "layering: util/ and crypto/ include nothing from a folder above them;" \
  "nothing below destination/ includes from it or from streaming/"
exit $status
