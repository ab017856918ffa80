#!/usr/bin/env bash
# The manual pages in man/ render with groff without a warning, on the
# default device and on the terminal device that man uses, and the page of
# each program names every option that program takes.
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "manual-pages: $*" >&2; exit 1; }

bash .ci/packages.sh groff

for page in man/*.1 man/*.5; do
  for device in "" -Tutf8; do
    warnings=$(groff -man -ww $device -z "$page" 2>&1)
    [ -z "$warnings" ] || { echo "$warnings"; fail "$page ${device:-(default device)}: warnings"; }
  done
  lines=$(groff -man -Tutf8 "$page" 2>/dev/null | wc -l)
  [ "$lines" -gt 40 ] || fail "$page renders to $lines lines only"
done

# Each option is the tag of an item (.TP) of its page's list.
names_options() {
  local page=$1; shift
  local tags
  tags=$(awk '/^\.TP/ { getline; print }' "$page")
  for o in "$@"; do
    grep -qE '\\'"$o"'([^a-z]|$)' <<<"$tags" || fail "$page has no item for $o"
  done
}
names_options man/kolvi.1 -h -v -pn -cat -lvl -lc -leg -ro -m -o -f -stable
names_options man/kolvi-0.0.1.1 -h -u -v -cat -lvl -lc -leg -ro -m -o -f
echo "manual-pages: $(ls man | wc -l) pages render without a warning"
