#!/usr/bin/env bash
# A build with nothing changed leaves trace.tp as it is, modification time
# included, under each way of building examples/cmake-firmware, so that
# whatever depends on trace.tp is not redone. This needs kolvi to leave a
# trace point file whose records do not change untouched.
#   bash .ci/trace-file-time.sh <native build folder>
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/firmware-lib.sh

bash .ci/packages.sh cmake make gcc ninja-build
bash .ci/native-build.sh "${1:-build}"
status=0
for k in ninja makefiles make; do
  fw_setup "$(realpath "${1:-build}")" "$k"
  fw_build
  fw_wait_for_clock "$bin/trace.tp"
  before=$(stat -c %y "$bin/trace.tp")
  fw_build
  after=$(stat -c %y "$bin/trace.tp")
  if [ "$before" = "$after" ]; then
    echo "trace-file-time ($k): trace.tp kept its time"
  else
    echo "trace-file-time ($k): trace.tp rewritten by a build with nothing changed ($before, now $after)" >&2
    status=1
  fi
  rm -rf "$work"
done
exit $status
