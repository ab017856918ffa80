#!/usr/bin/env bash
# Runs kolvi, then kolvi-0.0.1, each over a scratch copy of its own of the
# example firmware tree (the tree in the repository is never rewritten), and
# shows what changed and the trace point file. kolvi-0.0.1 is taken from
# beside kolvi unless named.
#   examples/run.sh [path/to/kolvi [path/to/kolvi-0.0.1]]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kolvi=$(realpath "${1:-$here/../build/kolvi}")
kolvi001=$(realpath "${2:-$(dirname "$kolvi")/kolvi-0.0.1}")
sources=(src/kernel/sched.c src/drivers/uart.c src/drivers/ata.c src/legacy/boot.c)

# run_example <program> <name>: one run over a fresh scratch copy; its exit status.
run_example() {
  local program=$1 name=$2 scratch status=0
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/kolvi-example-XXXXXX")
  cp -R "$here/firmware/." "$scratch/"
  cd "$scratch"
  echo "\$ $name -v -lvl 0..3 -cat knl,uart,ata,nil -f ${sources[*]}"
  "$program" -v -lvl 0..3 -cat knl,uart,ata,nil -f "${sources[@]}" || status=$?
  echo
  for s in "${sources[@]}"; do
    diff -u --label "$s (before)" --label "$s (after)" "$s.sav" "$s" || true
  done
  echo
  echo "trace.tp:"
  cat trace.tp
  echo
  echo "(scratch copy left in $scratch)"
  return $status
}

status=0
run_example "$kolvi" kolvi || status=$?
echo
echo "The earlier edition over a copy of its own: no record for TRACE11 to TRACE15,"
echo "which it does not know."
echo
run_example "$kolvi001" kolvi-0.0.1 || status=$?
exit $status
