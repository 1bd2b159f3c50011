#!/bin/sh
# make bench: runs bench.exe (built by make) under a Wine prefix of its own,
# <build>/bench/wineprefix, so that no test run shares its wineserver; prints the table and
# writes it to <build>/bench/results.md. Further arguments go to bench.exe (a case filter).
set -eu
build=build
if [ $# -gt 0 ]; then build=$1; shift; fi
mkdir -p "$build/bench"
TEST_WINEPREFIX="$(cd "$build" && pwd)/bench/wineprefix"
export TEST_WINEPREFIX
tests/support/wine-env.sh setup
status=0
tests/support/wine-env.sh run "$build/bin/bench.exe" --out "$build/bench/results.md" "$@" || status=$?
tests/support/wine-env.sh shutdown
exit $status
