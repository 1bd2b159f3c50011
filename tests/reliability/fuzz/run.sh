#!/bin/sh
# make fuzz: runs the fuzz targets (built by make) for longer, under a Wine prefix of their own,
# <build>/fuzz/wineprefix. Settings from the environment:
#   FUZZ_SECONDS   per target (default 60)     FUZZ_SEED     fixed seed (default: from the clock)
#   FUZZ_TARGETS   "bootrename dllreg combridge" (default all)
#   FUZZ_REPLAY    a saved input (or folder) to run instead; with one target in FUZZ_TARGETS
# Failing inputs are printed and saved under <build>/bin/fuzz-failures/<target>/.
set -eu
build=build
if [ $# -gt 0 ]; then build=$1; shift; fi
mkdir -p "$build/fuzz"
TEST_WINEPREFIX="$(cd "$build" && pwd)/fuzz/wineprefix"
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
export TEST_WINEPREFIX FUZZ_SECONDS
tests/support/wine-env.sh setup
status=0
for target in ${FUZZ_TARGETS:-bootrename dllreg combridge}; do
    echo "== fuzz.$target"
    tests/support/wine-env.sh run "$build/bin/fuzz.$target.exe" "$@" || status=1
done
tests/support/wine-env.sh shutdown
exit $status
