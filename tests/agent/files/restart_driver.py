#!/usr/bin/env python3
"""Deferred moves and deletions, carried out at the next start of a Wine prefix.

A test program cannot restart its own wineserver, and restarting the run's shared prefix would
disturb every other test. So this driver copies the run's ready prefix (much faster than a new
`wineboot -i`), runs the step program's "before_restart" cases there (they schedule), stops that
prefix's wineserver, and runs the "after_restart" cases: the new session's wineboot has carried
out the pending renames and the [Rename] section of WININIT.INI by then, as a system start does.

    restart_driver.py <ready prefix> <step program>

Ends with the line "N passed, M failed" (the sum of both steps); the exit code is M.
"""
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

STEP_TIMEOUT = 120


def copy_prefix(ready, scratch):
    """Copies the prefix, leaving out what other tests keep in their temporary folders
    (they may vanish while we copy)."""
    temp_dirs = {ready / "drive_c" / "windows" / "temp"}
    for user in (ready / "drive_c" / "users").iterdir():
        temp_dirs.add(user / "Temp")
        temp_dirs.add(user / "AppData" / "Local" / "Temp")

    def ignore(directory, names):
        return names if Path(directory) in temp_dirs else []

    def copy(src, dst):
        try:
            shutil.copy2(src, dst)
        except FileNotFoundError:
            pass

    # The setup holds this lock while it makes the prefix.
    with open(str(ready) + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            shutil.copytree(ready, scratch, symlinks=True, ignore=ignore, copy_function=copy)
        except shutil.Error as e:
            vanished = all("No such file" in str(err) for err in e.args[0])
            if not vanished:
                raise


def main():
    ready, step = Path(sys.argv[1]), sys.argv[2]
    if not (ready / ".ready").exists():
        print(f"no ready prefix at {ready}")
        print("0 passed, 1 failed")
        return 1

    work = Path(tempfile.mkdtemp(prefix="files_restart_", dir=ready.parent))
    scratch = work / "prefix"
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(WINEPREFIX=str(scratch), WINEARCH="win32", WINEDEBUG="-all",
               FILES_RESTART_PREFIX="1")

    def wineserver(*args):
        subprocess.run(["wineserver", *args], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

    passed = failed = 0
    try:
        copy_prefix(ready, scratch)
        for cases in ("before_restart", "after_restart"):
            print(f"--- {cases}", flush=True)
            # Output into a file, not a pipe: the session's system processes, which the first
            # program starts, inherit it and would keep a pipe open until the server ends.
            with tempfile.TemporaryFile(dir=work) as out:
                try:
                    subprocess.run(["wine", step, cases], env=env, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=subprocess.STDOUT, timeout=STEP_TIMEOUT)
                    late = ""
                except subprocess.TimeoutExpired:
                    late = f"\ntimed out after {STEP_TIMEOUT} s\n"
                out.seek(0)
                output = out.read().decode("latin-1") + late
            print("\n".join(l for l in output.splitlines() if not l.startswith("wine: ")), flush=True)
            m = re.search(r"^(\d+) passed, (\d+) failed\s*$", output, re.M)
            if not m or int(m.group(1)) == 0:
                failed += 1
                print(f"FAIL {cases}: the step did not run its cases")
                break
            passed += int(m.group(1))
            failed += int(m.group(2))
            # The next system start: a new session of this prefix only.
            wineserver("-k")
            wineserver("-w")
    finally:
        try:
            wineserver("-k")
            wineserver("-w")
        except Exception:
            pass
        shutil.rmtree(work, ignore_errors=True)
    print(f"{passed} passed, {failed} failed")
    return min(failed, 100)


if __name__ == "__main__":
    sys.exit(main())
