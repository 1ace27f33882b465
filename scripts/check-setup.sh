#!/usr/bin/env bash
# Checks what the set-up leaves on the machine: the run command's package list brings no
# service of its own, and no service of a package that the set-up installed is enabled or
# running. The test command runs it after the set-up.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE_ROOT="${ZORV_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zorv}"
fail=0

services_of() {
  dpkg -L "$@" 2>/dev/null | sed -n -e 's#^\(/usr\)\?/lib/systemd/system/\([^/@]*\.service\)$#\2#p' \
    -e 's#^/etc/init.d/\([^/]*\)$#sysv:\1#p' | sort -u
}

mapfile -t build < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$ROOT/scripts/packages/build.txt")
for s in $(services_of "${build[@]}"); do
  echo "check-setup: the run command's packages bring the service $s"; fail=1
done

if [ -s "$CACHE_ROOT/installed-packages.txt" ]; then
  mapfile -t ours < <(sort -u "$CACHE_ROOT/installed-packages.txt")
  for s in $(services_of "${ours[@]}"); do
    case "$s" in
      sysv:*)
        n=${s#sysv:}
        if ls /etc/rc[2-5].d/S??"$n" >/dev/null 2>&1; then echo "check-setup: $n starts at boot"; fail=1; fi ;;
      *)
        if ls /etc/systemd/system/*.wants/"$s" >/dev/null 2>&1; then echo "check-setup: $s is enabled"; fail=1; fi
        if [ -d /run/systemd/system ] && systemctl is-active --quiet "$s"; then echo "check-setup: $s runs"; fail=1; fi ;;
    esac
  done
fi
((fail == 0)) && echo "check-setup: no service of the set-up's packages is enabled or running"
exit "$fail"
