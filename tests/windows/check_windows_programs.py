#!/usr/bin/python3
"""Checks built Windows programs without running them, with pefile as an
independent reader: the image form, the subsystem, the manifest and its
execution level, the version resource, and that every imported DLL is part
of Windows itself (the compiler's runtime is linked in statically).

  check_windows_programs.py --machine i386|amd64 [--self-stamped] BUILD_DIR
"""
import argparse
import os
import re
import sys

import pefile

# DLLs every Windows installation has.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "msvcrt.dll", "advapi32.dll", "shell32.dll", "ole32.dll",
               "oleaut32.dll", "ws2_32.dll", "bcrypt.dll", "ntdll.dll", "ucrtbase.dll", "version.dll"}
MACHINES = {"i386": (0x14C, 0x10B), "amd64": (0x8664, 0x20B)}
RT_VERSION = 16
RT_MANIFEST = 24

PROGRAMS = [
    # path in the build folder, subsystem, execution level, imports it must have
    ("app/stampwright.exe", pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"], "requireAdministrator",
     {("user32.dll", "MessageBoxW"), ("kernel32.dll", "GetCommandLineW")}),
    ("app/verstamp/verstamp.exe", pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"], "asInvoker",
     {("kernel32.dll", "SetConsoleOutputCP")}),
]


def resource(pe, type_id):
    """The data of the first resource of a type, or None."""
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return None
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id != type_id:
            continue
        for name in entry.directory.entries:
            for lang in name.directory.entries:
                d = lang.data.struct
                return name.id, pe.get_data(d.OffsetToData, d.Size)
    return None


def check(path, subsystem, level, needed, machine, self_stamped):
    problems = []
    pe = pefile.PE(path)
    want_machine, want_magic = MACHINES[machine]
    if pe.FILE_HEADER.Machine != want_machine or pe.OPTIONAL_HEADER.Magic != want_magic:
        problems.append(f"machine {pe.FILE_HEADER.Machine:#x} magic {pe.OPTIONAL_HEADER.Magic:#x}, "
                        f"expected {want_machine:#x} {want_magic:#x}")
    if pe.OPTIONAL_HEADER.Subsystem != subsystem:
        problems.append(f"subsystem {pe.OPTIONAL_HEADER.Subsystem}, expected {subsystem}")

    manifest = resource(pe, RT_MANIFEST)
    if manifest is None:
        problems.append("no manifest resource")
    else:
        ident, xml = manifest
        if ident != 1:
            problems.append(f"manifest resource {ident}, expected 1")
        found = re.search(rb'requestedExecutionLevel\s+level="([^"]+)"', xml)
        if not found or found.group(1).decode() != level:
            problems.append(f"execution level {found.group(1).decode() if found else None}, expected {level}")

    if resource(pe, RT_VERSION) is None:
        problems.append("no version resource")
    else:
        strings = {}
        for info in getattr(pe, "FileInfo", []):
            for block in info:
                for table in getattr(block, "StringTable", []):
                    strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
        name = os.path.basename(path)
        if strings.get("OriginalFilename") != name:
            problems.append(f"OriginalFilename {strings.get('OriginalFilename')!r}, expected {name!r}")
        if self_stamped and not strings.get("Comments", "").startswith("Stamped by verstamp"):
            problems.append(f"not stamped by the native verstamp (Comments {strings.get('Comments')!r})")
        fixed = pe.VS_FIXEDFILEINFO[0]
        version = f"{fixed.FileVersionMS >> 16}.{fixed.FileVersionMS & 0xFFFF}." \
                  f"{fixed.FileVersionLS >> 16}.{fixed.FileVersionLS & 0xFFFF}"
        if strings.get("FileVersion") != version:
            problems.append(f"FileVersion string {strings.get('FileVersion')!r}, fixed version {version}")

    imported = set()
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        dll = entry.dll.decode().lower()
        if dll not in SYSTEM_DLLS and not dll.startswith("api-ms-win-"):
            problems.append(f"imports {entry.dll.decode()}, which is no system DLL")
        imported.update((dll, imp.name.decode()) for imp in entry.imports if imp.name)
    for dll, function in sorted(needed - imported):
        problems.append(f"does not import {function} from {dll}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--machine", choices=sorted(MACHINES), required=True)
    parser.add_argument("--self-stamped", action="store_true")
    parser.add_argument("build_dir")
    args = parser.parse_args()
    failed = False
    for relative, subsystem, level, needed in PROGRAMS:
        path = os.path.join(args.build_dir, relative)
        problems = check(path, subsystem, level, needed, args.machine, args.self_stamped)
        for p in problems:
            print(f"FAIL {relative}: {p}")
        if not problems:
            print(f"ok   {relative}")
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
