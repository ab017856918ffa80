#!/usr/bin/env bash
# Builds the libFuzzer target with clang twice, with the scanner's SSE2
# block search and with its portable one (-DKOLVI_PORTABLE_SCAN=ON), and
# runs both side by side for a bounded time from the seed corpus in
# fuzz/corpus. Any finding (a sanitizer report, a crash, a broken promise of
# the target, a leak, a timeout) fails the script and leaves the input that
# shows it in the work folder.
#   .ci/fuzz.sh [seconds [build folder]]   default 75 s for each build, and
#                               build-fuzz (…-portable for the other)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-75}
build=${2:-build-fuzz}

missing=()
for p in clang libclang-rt-14-dev; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

builds=("$build" "$build-portable")
options=("-DKOLVI_PORTABLE_SCAN=OFF" "-DKOLVI_PORTABLE_SCAN=ON")
for i in 0 1; do
  cmake -S . -B "${builds[$i]}" -DCMAKE_CXX_COMPILER=clang++ -DKOLVI_FUZZ=ON -DKOLVI_TESTS=OFF -DKOLVI_WERROR=ON \
    "${options[$i]}"
  cmake --build "${builds[$i]}" -j2 --target kolvi_fuzz
done

# New inputs go to a scratch corpus per build; the seeds in the repository
# stay as they are. Findings are written to $work/<build>/ (crash-*, leak-*,
# timeout-*). The two runs share the machine's two cores.
work=$(mktemp -d "${TMPDIR:-/tmp}/kolvi-fuzz-XXXXXX")
pids=()
for b in "${builds[@]}"; do
  name=$(basename "$b")
  mkdir -p "$work/$name/corpus"
  "$b/kolvi_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/$name/" "$work/$name/corpus" fuzz/corpus \
    >"$work/$name/log" 2>&1 &
  pids+=($!)
done
failed=0
for i in 0 1; do
  name=$(basename "${builds[$i]}")
  status=0
  wait "${pids[$i]}" || status=$?
  echo "$name:"
  grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$work/$name/log" || true
  if [ $status -ne 0 ] || ls "$work/$name"/crash-* "$work/$name"/leak-* "$work/$name"/timeout-* \
      "$work/$name"/oom-* >/dev/null 2>&1; then
    tail -n 60 "$work/$name/log"
    echo "fuzz: finding in $name, see $work/$name" >&2
    failed=1
  fi
done
[ $failed -eq 0 ] || exit 1
rm -rf "$work"
echo "fuzz: no finding in ${seconds} s, in either build"
