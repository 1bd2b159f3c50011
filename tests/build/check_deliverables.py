#!/usr/bin/env python3
"""Checks the five deliverables as built: 32-bit PE, system imports only, a version resource,
GUI-subsystem programs, and export tables that are exactly the natives the code defines,
under their stdcall-decorated JNI names with the argument size the Java declaration implies.
Given the dist folder too, it checks the copies there as a user receives them: stripped (no
debug sections, no COFF symbol table), the same exports and imports as the build, and a
.gnu_debuglink naming their debug file in dist/symbols with its CRC."""
import binascii
import re
import struct
import subprocess
import sys
import tempfile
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


def section_names(path):
    dump = subprocess.run([OBJDUMP, "-h", str(path)], capture_output=True, text=True, check=True).stdout
    return re.findall(r"^\s*\d+\s+(\S+)", dump, re.M)


def coff_symbol_count(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<I", data, pe + 4 + 12)[0]


def debuglink(path):
    """(file name, CRC) of the .gnu_debuglink section, or None."""
    if ".gnu_debuglink" not in section_names(path):
        return None
    with tempfile.TemporaryDirectory() as scratch:
        out = Path(scratch) / "link"
        subprocess.run(["i686-w64-mingw32-objcopy", "--dump-section", f".gnu_debuglink={out}",
                        str(path), str(Path(scratch) / "copy")], check=True, capture_output=True)
        data = out.read_bytes()
    name = data[:data.index(b"\0")].decode()
    return name, struct.unpack_from("<I", data, len(data) - 4)[0]


def check_dist_copy(name, built, dist_dir):
    copy = dist_dir / name
    if not copy.exists():
        fail(f"dist/{name}: missing")
        return
    debug = [s for s in section_names(copy) if s.startswith((".debug", ".zdebug"))]
    if debug:
        fail(f"dist/{name}: carries debug sections {debug}")
    if coff_symbol_count(copy.read_bytes()):
        fail(f"dist/{name}: carries a COFF symbol table")
    same = lambda d: (exports(d), re.findall(r"DLL Name: (\S+)", d),
                      re.findall(r"^\s+[0-9a-f]+\s+\d+\s+(\w+)\s*$", d, re.M))
    if same(objdump(copy)) != same(objdump(built)):
        fail(f"dist/{name}: exports or imports differ from the build")
    link = debuglink(copy)
    symbols = dist_dir / "symbols" / (name + ".debug")
    if not link:
        fail(f"dist/{name}: no .gnu_debuglink")
    elif link[0] != symbols.name or not symbols.exists():
        fail(f"dist/{name}: debug link names {link[0]}, want {symbols.name} in dist/symbols")
    else:
        if binascii.crc32(symbols.read_bytes()) != link[1]:
            fail(f"dist/{name}: the CRC of {symbols.name} does not match its debug link")
        if ".debug_info" not in section_names(symbols):
            fail(f"dist/symbols/{symbols.name}: no debug information")


def main():
    bindir, header_dir = Path(sys.argv[1]), Path(sys.argv[2])
    dist_dir = Path(sys.argv[3]) if len(sys.argv) > 3 else None
    declared = declared_natives(header_dir)
    for name in ["hvx6283e.dll", "veltaro.dll", "Ostrela.dll", "dllreg.exe", "bootrename.exe"]:
        path = bindir / name
        if not path.exists():
            fail(f"{name}: not built")
            continue
        dump = objdump(path)
        if dist_dir:
            check_dist_copy(name, path, dist_dir)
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
