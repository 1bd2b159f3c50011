#!/usr/bin/env python3
"""Checks the five deliverables as built: 32-bit PE, system imports only, a version resource,
GUI-subsystem programs, and export tables that are exactly the natives the code defines,
under their stdcall-decorated JNI names with the argument size the Java declaration implies."""
import re
import subprocess
import sys
from pathlib import Path

OBJDUMP = "i686-w64-mingw32-objdump"
NM = "i686-w64-mingw32-nm"

# Windows system DLLs a deliverable may import. Optional components (installer, WinINet,
# .NET, user environment, ATL, JAWT) are bound at run time and must not appear. Not ws2_32.dll:
# Windows 95 has only wsock32.dll unless the Winsock 2 update was installed. Not psapi.dll
# (absent on Windows 9x and on NT 4 without it) nor netapi32.dll (absent on Windows 9x): the
# patch library loads them for the calls that need them.
ALLOWED_IMPORTS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll", "ole32.dll",
    "oleaut32.dll", "msvcrt.dll", "version.dll", "wsock32.dll",
    "shlwapi.dll", "comdlg32.dll", "comctl32.dll", "mpr.dll", "secur32.dll",
}
# Functions that the oldest supported systems (Windows 9x, NT 4, 2000, XP) lack: a static
# import of one keeps the whole deliverable from loading there, so they are bound at run time.
LATE_FUNCTIONS = {
    "InitOnceExecuteOnce", "InitOnceBeginInitialize", "AddVectoredExceptionHandler",
    "RemoveVectoredExceptionHandler", "SetHandleInformation", "GetTickCount64",
}
# Exports that are not JNI natives but part of a library's contract.
EXTRA_EXPORTS = {"??4CJava2x@@QAEAAV0@ABV0@@Z"}

failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL " + msg)


def objdump(path):
    return subprocess.run([OBJDUMP, "-p", str(path)], capture_output=True, text=True, check=True).stdout


def exports(dump):
    names, inside = [], False
    for line in dump.splitlines():
        if "[Ordinal/Name Pointer] Table" in line:
            inside = True
            continue
        if inside:
            m = re.match(r"\s+\[\s*\d+\]\s+(\S+)\s*$", line)
            if m:
                names.append(m.group(1))
            elif line.strip():
                inside = False
    return names


def defined_natives(path):
    out = subprocess.run([NM, "-g", "--defined-only", str(path)], capture_output=True, text=True).stdout
    syms = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] == "T":
            name = parts[2]
            if re.match(r"^_(Java_|JNI_OnLoad@)", name):
                syms.add(name)
    return syms


def declared_natives(header_dir):
    """Maps each JNI function name that javac -h declared to its stdcall argument size."""
    sizes = {}
    for h in Path(header_dir).glob("*.h"):
        text = h.read_text()
        for m in re.finditer(r"JNICALL\s+(Java_\w+)\s*\(([^)]*)\)", text):
            params = [p.strip() for p in m.group(2).split(",") if p.strip()]
            sizes[m.group(1)] = sum(8 if p in ("jlong", "jdouble") else 4 for p in params)
    sizes["JNI_OnLoad"] = 8
    return sizes


def main():
    bindir, header_dir = Path(sys.argv[1]), Path(sys.argv[2])
    declared = declared_natives(header_dir)
    for name in ["hvx6283e.dll", "veltaro.dll", "Ostrela.dll", "dllreg.exe", "bootrename.exe"]:
        path = bindir / name
        if not path.exists():
            fail(f"{name}: not built")
            continue
        dump = objdump(path)
        if "file format pei-i386" not in dump:
            fail(f"{name}: not a 32-bit i386 PE")
        for dll in re.findall(r"DLL Name: (\S+)", dump):
            if dll.lower() not in ALLOWED_IMPORTS:
                fail(f"{name}: imports {dll}")
        for fn in sorted(LATE_FUNCTIONS & set(re.findall(r"^\s+[0-9a-f]+\s+\d+\s+(\w+)\s*$", dump, re.M))):
            fail(f"{name}: imports {fn}, which older systems lack")
        if "VS_VERSION_INFO".encode("utf-16-le") not in path.read_bytes():
            fail(f"{name}: no VERSIONINFO resource")
        subsystem = re.search(r"Subsystem\s+([0-9a-fA-F]+)", dump).group(1)
        if name.endswith(".exe"):
            if int(subsystem, 16) != 2:
                fail(f"{name}: subsystem {subsystem}, want Windows GUI (2)")
            continue
        exported = exports(dump)
        defined = defined_natives(path)
        for e in exported:
            if e in EXTRA_EXPORTS:
                continue
            m = re.match(r"^_((?:Java_\w+)|JNI_OnLoad)@(\d+)$", e)
            if not m:
                fail(f"{name}: export {e} is not a stdcall-decorated JNI name (_Name@N)")
                continue
            fn, size = m.group(1), int(m.group(2))
            if fn not in declared:
                fail(f"{name}: export {e} has no native declaration in the Java classes")
            elif declared[fn] != size:
                fail(f"{name}: export {e}: the Java declaration needs @{declared[fn]}")
            if e not in defined:
                fail(f"{name}: export {e} is not a native defined by the code")
        for d in sorted(defined - set(exported)):
            fail(f"{name}: native {d} is defined but not exported")
        print(f"{name}: {len(exported)} exports checked")
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
