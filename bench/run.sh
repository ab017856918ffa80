#!/bin/sh
# Measures every speed and memory target of kolvi in one command: against the
# I/O floor and a perl script on tmpfs and ext4, kolvi-0.0.1 against kolvi,
# system calls per source, peak memory, scale, and the build loop of the
# CMake package. bench/bench.py tells what each part measures and which
# environment variables choose the parts, rounds and inputs.
#
#   bench/run.sh BUILD_DIR [REFERENCE_BUILD_DIR]
#   RUNS=3 SKIP=ext4,scale bench/run.sh build-rel        # a quicker look
#   ONLY=buildloop bench/run.sh build-rel                # the build loop alone
#
# BUILD_DIR: a Release build; the programs and its install rules (for the
# build loop: cmake --install into a scratch prefix) are all it needs:
#   cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DKOLVI_TESTS=OFF
#   cmake --build build-rel -j2
# REFERENCE_BUILD_DIR: a build of an earlier commit; both run interleaved on
# the same inputs, their outputs must be byte-identical, and the figures of
# both are printed side by side.
# Where a build's kolvi takes -j N (worker threads), the tmpfs part also times
# -j 1 and -j 2 and compares the output of -j 1, -j 2 and -j 8 byte for byte,
# and the memory part measures the default workers against -j 1; a build
# whose kolvi does not take it is measured as before (bench/README.md,
# "Worker threads").
#
# Needs python3, strace and coreutils, for the build loop cmake, ninja, make
# and a C compiler, and a C++ compiler only when BUILD_DIR has no
# kolvi_floor or kolvi_peak_rss. On Debian:
#   apt-get install python3 strace cmake ninja-build make gcc g++
# The comparison with a perl script needs perl and the script, which is not
# part of kolvi (PEER, default ../shared/bench/peer.pl beside the checkout);
# without either it is skipped, and everything else runs.
# The default run takes about 5 minutes on two idle processors (9 at a load
# average of 7), more with a reference build, and the build loop 8 more (30
# at a load average of 5); the generated inputs (about 1 GB, 2 minutes to
# make) are kept in $WORK (default /tmp/kolvi-bench).
command -v python3 > /dev/null || { echo "run.sh: python3 is missing (Debian: apt-get install python3)" >&2; exit 2; }
exec python3 "$(dirname "$0")/bench.py" "$@"
