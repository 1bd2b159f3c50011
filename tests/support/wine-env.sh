#!/bin/sh
# Runs a Windows program of the test tree under the test run's private Wine prefix.
#   wine-env.sh setup          make the prefix (once) and start the test run's wineserver
#   wine-env.sh shutdown       stop that wineserver
#   wine-env.sh run EXE ARGS   run EXE under Wine
# The prefix is TEST_WINEPREFIX (set by ctest); it is created headless, without crash
# dialogs, and kept for later runs.
set -eu
: "${TEST_WINEPREFIX:?TEST_WINEPREFIX is not set}"
export WINEPREFIX="$TEST_WINEPREFIX" WINEARCH=win32 WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY

make_prefix() {
    [ -f "$WINEPREFIX/.ready" ] && return 0
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    # No mono or gecko prompts: nothing is downloaded.
    WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
    # The settings take effect in a new wineserver session.
    wineserver -w
    touch "$WINEPREFIX/.ready"
}

case "${1:-}" in
    setup)
        mkdir -p "$(dirname "$WINEPREFIX")"
        (
            flock 9
            make_prefix </dev/null >/dev/null 2>&1
            # Detached from our pipes and the lock, or ctest and the next setup would wait for it.
            # (A server of this prefix may be running already: then that one stays.)
            wineserver -p 9>&- </dev/null >/dev/null 2>&1 || true
            # The first program of a server session starts Wine's system processes (services,
            # explorer); they inherit its output pipes, so start them here, not under a test.
            wine cmd.exe /c exit 9>&- </dev/null >/dev/null 2>&1
        ) 9>"$WINEPREFIX.lock"
        ;;
    shutdown)
        wineserver -k 2>/dev/null || true
        ;;
    run)
        shift
        [ -f "$WINEPREFIX/.ready" ] || "$0" setup
        exec wine "$@"
        ;;
    *)
        echo "usage: $0 setup|shutdown|run EXE [ARGS]" >&2
        exit 2
        ;;
esac
