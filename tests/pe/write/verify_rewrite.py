#!/usr/bin/python3
"""Check a rewritten PE image against its original with readers independent
of ours (pefile, llvm-readobj).

Usage: verify_rewrite.py FIXTURES_DIR ORIGINAL REWRITTEN same|resources [TYPE/NAME/LANG]

same:  the rewritten file equals the original byte for byte apart from the
       optional header's CheckSum field.
resources: only the resource section's content changed. Outside it the mapped
       image is the same; a section that took a new RVA is the
       base-relocation section or a discardable one that nothing refers to
       (no code, no directory or debug entry, no base relocation and no
       relocated address into it, not writable; without base relocations of
       a PE32 image none, whatever its name), with the same bytes at its new
       place; every data directory points at the same bytes (the
       certificate table by file offset); the debug data, the COFF symbol and
       string tables and everything after the section data are found where
       the headers say, unchanged; imports, exports and base relocations read
       the same; the resources are the same items with the same data, except
       for the data of the one item named by TYPE/NAME/LANG; an item whose
       data lay outside the resource section keeps pointing at the same
       address (its bytes stay where they were), unless it is that item.
       When the rewritten file has one section more, the new tree went into
       that section, added after the last one: it is initialized readable
       data that follows the others in memory and in the file, entry 2
       points at it, llvm-readobj finds the tree in it, and every other
       section, the old resource section included, kept its place and its
       mapped bytes.

Both modes: the stored checksum is the one pefile computes, and llvm-readobj
reads the rewritten file without complaint. Prints what differs and exits 1
when anything does.
"""
import struct
import subprocess
import sys

import pefile

problems = []


def fail(message):
    problems.append(message)


def name_of(section):
    return section.Name.rstrip(b"\0").decode("latin-1")


def end_of_sections(pe):
    return max((s.PointerToRawData + s.SizeOfRawData for s in pe.sections if s.SizeOfRawData), default=0)


def holds(section, rva):
    return section.VirtualAddress <= rva < section.VirtualAddress + section.Misc_VirtualSize


def symbol_tables(pe):
    """The COFF symbol records and the string table after them, as bytes."""
    fh = pe.FILE_HEADER
    if not fh.PointerToSymbolTable:
        return b""
    strings = fh.PointerToSymbolTable + 18 * fh.NumberOfSymbols
    length = struct.unpack_from("<I", pe.__data__, strings)[0]
    return bytes(pe.__data__[fh.PointerToSymbolTable:strings + length])


def readobj(path, *options):
    """llvm-readobj's report without the line naming the file."""
    run = subprocess.run(["llvm-readobj", *options, path], capture_output=True, text=True)
    if run.returncode != 0 or "warning" in run.stderr or "error" in run.stderr:
        fail("llvm-readobj %s on %s: exit %d %s" % (" ".join(options), path, run.returncode, run.stderr.strip()))
    return [line for line in run.stdout.splitlines() if not line.startswith("File:")]


def check_same(old_path, new_path, a, b):
    old, new = bytes(a.__data__), bytes(b.__data__)
    field = a.OPTIONAL_HEADER.get_file_offset() + 0x40
    if len(old) != len(new):
        fail("file size %d instead of %d" % (len(new), len(old)))
    diffs = [i for i in range(min(len(old), len(new))) if old[i] != new[i] and not field <= i < field + 4]
    if diffs:
        fail("%d bytes differ, the first at offset 0x%X" % (len(diffs), diffs[0]))
    da, db = dump.describe(old_path), dump.describe(new_path)
    for d in (da, db):
        for key in ("CheckSum", "computed_checksum"):
            d["optional_header"].pop(key)
    if da != db:
        fail("pefile reads the files differently")


def without_debug_pointers(pe):
    """The mapped image with the debug directory's two data pointers of each
    entry cleared: they follow the debug data and are checked on their own."""
    mapped = bytearray(pe.get_memory_mapped_image())
    dirs = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    if len(dirs) > 6 and dirs[6].Size:
        for entry in range(dirs[6].VirtualAddress, dirs[6].VirtualAddress + dirs[6].Size - 27, 28):
            mapped[entry + 20:entry + 28] = bytes(8)
    return bytes(mapped)


KNOWN_MACHINES = (0x14C, 0x1C4, 0x8664, 0xAA64, 0xA641)


def relocation_width(machine, kind):
    """Bytes a base relocation of this type rewrites on this machine, or None
    when its meaning there is not known (32-bit ARM alone gives 5 and 7 a
    meaning here: a MOVW/MOVT pair)."""
    if machine not in KNOWN_MACHINES:
        return None
    widths = {1: 2, 2: 2, 3: 4, 4: 2, 10: 8}
    if machine == 0x1C4:
        widths.update({5: 8, 7: 8})
    return widths.get(kind)


def relocated_address(pe, kind, rva):
    """The address an entry patches: a HIGHLOW or DIR64 value, or the
    immediates of an ARM or Thumb-2 MOVW/MOVT pair; None for the halves."""
    if kind == 3:
        return pe.get_dword_at_rva(rva)
    if kind == 10:
        return pe.get_qword_at_rva(rva)
    if kind not in (5, 7):
        return None
    data = pe.get_data(rva, 8)
    if len(data) < 8:
        return None
    if kind == 5:
        words = struct.unpack("<II", data)
        halves = [((w >> 16) & 0xF) << 12 | (w & 0xFFF) for w in words]
    else:
        h = struct.unpack("<HHHH", data)
        halves = [(a & 0xF) << 12 | ((a >> 10) & 1) << 11 | ((b >> 12) & 7) << 8 | (b & 0xFF)
                  for a, b in ((h[0], h[1]), (h[2], h[3]))]
    return halves[0] | halves[1] << 16


def why_pinned(pe, section, reloc_rva):
    """Why a section may not take a new RVA, or None. The base-relocation
    section may; another only when discardable, holding no code, addressed by
    no data directory or debug entry, patched by no base relocation, and no
    relocated address points into it; without base relocations of a PE32
    image to show that, no section may, whatever its name."""
    def inside(rva, width=1):
        return rva + width > section.VirtualAddress and rva < section.VirtualAddress + section.Misc_VirtualSize
    if reloc_rva is not None and holds(section, reloc_rva):
        return None
    if section.Characteristics & 0x20000020:
        return "it holds code"
    if section.Characteristics & 0x80000000:
        return "it is writable"
    if not section.Characteristics & 0x02000000:
        return "it is not discardable"
    for e, d in enumerate(pe.OPTIONAL_HEADER.DATA_DIRECTORY):
        if e != 4 and d.Size and d.VirtualAddress and holds(section, d.VirtualAddress):
            return "data-directory entry %d points into it" % e
    for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        if entry.struct.AddressOfRawData and inside(entry.struct.AddressOfRawData, max(entry.struct.SizeOfData, 1)):
            return "a debug entry addresses data in it"
    plus = pe.OPTIONAL_HEADER.Magic == 0x20B
    blocks = getattr(pe, "DIRECTORY_ENTRY_BASERELOC", [])
    end = section.VirtualAddress + (section.Misc_VirtualSize + pe.OPTIONAL_HEADER.SectionAlignment - 1) \
        // pe.OPTIONAL_HEADER.SectionAlignment * pe.OPTIONAL_HEADER.SectionAlignment
    machine = pe.FILE_HEADER.Machine
    for block in blocks:
        for r in block.entries:
            if r.type == 0:
                continue
            width = relocation_width(machine, r.type)
            if width is None:
                return "its base relocations cannot be read for machine 0x%X" % machine
            if inside(r.rva, width):
                return "a base relocation applies in it"
            value = relocated_address(pe, r.type, r.rva)
            if value is None:
                continue
            target = (value - pe.OPTIONAL_HEADER.ImageBase) & (0xFFFFFFFFFFFFFFFF if r.type == 10 else 0xFFFFFFFF)
            if section.VirtualAddress <= target < end:
                return "a relocated address points into it"
    if plus or not blocks:
        return "nothing shows that no code refers to it"
    return None


def first_unreached(pe, section, root_rva):
    """The first non-zero byte of the resource section (as mapped, up to its
    VirtualSize) that its tree, walked here from the root, does not reach:
    tables, directory strings, data entries and the data inside the
    section. None when the tree reaches every one."""
    start = section.VirtualAddress
    size = section.Misc_VirtualSize or section.SizeOfRawData
    data = pe.get_memory_mapped_image()[start:start + size]
    root = root_rva - start
    reached = []

    def walk(table, depth):
        if depth > 3 or table + 16 > len(data):
            return
        named, ids = struct.unpack_from("<HH", data, table + 12)
        reached.append((table, 16 + 8 * (named + ids)))
        for k in range(named + ids):
            at = table + 16 + 8 * k
            if at + 8 > len(data):
                return
            name, target = struct.unpack_from("<II", data, at)
            if name & 0x80000000:
                string = root + (name & 0x7FFFFFFF)
                if string + 2 <= len(data):
                    reached.append((string, 2 + 2 * struct.unpack_from("<H", data, string)[0]))
            if target & 0x80000000:
                walk(root + (target & 0x7FFFFFFF), depth + 1)
            elif root + target + 16 <= len(data):
                rva, length = struct.unpack_from("<II", data, root + target)
                reached.append((root + target, 16))
                if start <= rva < start + size:
                    reached.append((rva - start, length))

    walk(root, 0)
    at = 0
    for offset, length in sorted(reached):
        if offset > at and any(data[at:offset]):
            return at + next(i for i, c in enumerate(data[at:offset]) if c)
        at = max(at, offset + length)
    if any(data[at:]):
        return at + next(i for i, c in enumerate(data[at:]) if c)
    return None


def check_appended(a, b):
    """The section added for the resource tree: last, after the others in
    memory and in the file, initialized readable data, what entry 2 points at,
    and where llvm-readobj (which goes by section name) finds a tree."""
    new = b.sections[-1]
    align = b.OPTIONAL_HEADER.SectionAlignment
    end = max((s.VirtualAddress + s.Misc_VirtualSize for s in b.sections[:-1]), default=0)
    if new.VirtualAddress != (end + align - 1) // align * align:
        fail("the new section begins at RVA 0x%X, not where the last one ends" % new.VirtualAddress)
    if new.PointerToRawData < end_of_sections(a):
        fail("the new section's data lie before the end of the other sections' data")
    if new.Characteristics != 0x40000040:
        fail("the new section has characteristics 0x%X" % new.Characteristics)
    entry = b.OPTIONAL_HEADER.DATA_DIRECTORY[2]
    if entry.VirtualAddress != new.VirtualAddress or not 0 < entry.Size <= new.Misc_VirtualSize:
        fail("entry 2 (0x%X, %d bytes) does not hold the new section" % (entry.VirtualAddress, entry.Size))
    if b.OPTIONAL_HEADER.SizeOfImage < (new.VirtualAddress + new.Misc_VirtualSize + align - 1) // align * align:
        fail("SizeOfImage does not cover the new section")
    wanted = "Base Table Address: 0x%X" % new.PointerToRawData
    if not any(line.strip() == wanted for line in readobj(b_path, "--coff-resources")):
        fail("llvm-readobj finds no resource tree in the new section")


def check_resources(a, b):
    ma, mb = without_debug_pointers(a), without_debug_pointers(b)
    dirs_a, dirs_b = a.OPTIONAL_HEADER.DATA_DIRECTORY, b.OPTIONAL_HEADER.DATA_DIRECTORY
    resource = dirs_a[2]
    reloc_rva = dirs_a[5].VirtualAddress if len(dirs_a) > 5 and dirs_a[5].Size else None

    appended = len(b.sections) == len(a.sections) + 1
    if appended:
        check_appended(a, b)
    names = [name_of(s) for s in a.sections]
    if appended:
        # The old resource section gives up the usual name to the new tree.
        names = [".oldrsrc" if n == ".rsrc" and holds(s, resource.VirtualAddress) else n
                 for n, s in zip(names, a.sections)]
    if names != [name_of(s) for s in b.sections[:len(a.sections)]] or \
            len(b.sections) > len(a.sections) + appended:
        fail("section names differ: %s" % [name_of(s) for s in b.sections])
    moved = []
    for sa, sb in zip(a.sections, b.sections):
        name = name_of(sa)
        if sa.Characteristics != sb.Characteristics:
            fail("section %s: characteristics changed" % name)
        if appended and (sa.VirtualAddress, sa.PointerToRawData, sa.SizeOfRawData) != \
                (sb.VirtualAddress, sb.PointerToRawData, sb.SizeOfRawData):
            fail("section %s moved, though the resources went into a new section" % name)
        if resource.Size and holds(sa, resource.VirtualAddress) and not appended:
            if sb.VirtualAddress != sa.VirtualAddress:
                fail("the resource section moved")
            unreached = first_unreached(a, sa, resource.VirtualAddress)
            if unreached is not None:
                fail("the tree was written in place over bytes of the resource section that it did not reach "
                     "(offset 0x%X)" % unreached)
            continue
        if sa.Misc_VirtualSize != sb.Misc_VirtualSize:
            fail("section %s: VirtualSize changed" % name)
        if sb.VirtualAddress != sa.VirtualAddress:
            why = why_pinned(a, sa, reloc_rva)
            if why:
                fail("section %s moved from RVA 0x%X to 0x%X, but %s" % (name, sa.VirtualAddress, sb.VirtualAddress, why))
            moved.append(name)
        size = sa.Misc_VirtualSize
        if ma[sa.VirtualAddress:sa.VirtualAddress + size] != mb[sb.VirtualAddress:sb.VirtualAddress + size]:
            fail("section %s: mapped bytes differ" % name)

    for i, (da, db) in enumerate(zip(dirs_a, dirs_b)):
        if i == 2:
            if db.VirtualAddress != (b.sections[-1].VirtualAddress if appended else da.VirtualAddress):
                fail("the resource directory moved")
            continue
        if (da.VirtualAddress, da.Size) == (0, 0):
            if (db.VirtualAddress, db.Size) != (0, 0):
                fail("directory %d appeared" % i)
            continue
        if da.Size != db.Size:
            fail("directory %d: size %d instead of %d" % (i, db.Size, da.Size))
        if i == 4:  # a file offset
            if a.__data__[da.VirtualAddress:da.VirtualAddress + da.Size] != \
                    b.__data__[db.VirtualAddress:db.VirtualAddress + db.Size]:
                fail("the certificate table is not found where its entry says")
            continue
        if i != 5 and db.VirtualAddress != da.VirtualAddress:
            fail("directory %d moved from 0x%X to 0x%X" % (i, da.VirtualAddress, db.VirtualAddress))
        if ma[da.VirtualAddress:da.VirtualAddress + da.Size] != mb[db.VirtualAddress:db.VirtualAddress + db.Size]:
            fail("directory %d points at other bytes" % i)

    for ea, eb in zip(getattr(a, "DIRECTORY_ENTRY_DEBUG", []), getattr(b, "DIRECTORY_ENTRY_DEBUG", [])):
        sa, sb = ea.struct, eb.struct
        if a.__data__[sa.PointerToRawData:sa.PointerToRawData + sa.SizeOfData] != \
                b.__data__[sb.PointerToRawData:sb.PointerToRawData + sb.SizeOfData]:
            fail("debug data of type %d is not found at its PointerToRawData" % sa.Type)
        if sa.AddressOfRawData and ma[sa.AddressOfRawData:sa.AddressOfRawData + sa.SizeOfData] != \
                mb[sb.AddressOfRawData:sb.AddressOfRawData + sb.SizeOfData]:
            fail("debug data of type %d is not found at its AddressOfRawData" % sa.Type)

    if symbol_tables(a) != symbol_tables(b):
        fail("the COFF symbol or string table is not found where PointerToSymbolTable says")
    if bytes(a.__data__[end_of_sections(a):]) != bytes(b.__data__[end_of_sections(b):]):
        fail("the bytes after the section data differ")

    for options in (["--coff-imports", "--coff-exports"], ["--coff-basereloc"]):
        if readobj(a_path, *options) != readobj(b_path, *options):
            fail("llvm-readobj %s reads differently" % " ".join(options))
    # The resources: the same items in the same order with the same data,
    # wherever the data now lies; the one item named CHANGED may differ in its
    # data.
    ra, rb = dump.describe(a_path)["resources"], dump.describe(b_path)["resources"]
    identity = ("type", "name", "lang", "codepage")
    tree = next((s for s in a.sections if resource.Size and holds(s, resource.VirtualAddress)), None)
    for r, s in zip(ra, rb):
        item = "%s/%s/%s" % (r["type"], r["name"], r["lang"])
        if tree is not None and not holds(tree, r["rva"]) and item != changed and s["rva"] != r["rva"]:
            fail("resource %s kept its data outside the resource section at RVA 0x%X; now it points at 0x%X"
                 % (item, r["rva"], s["rva"]))
    for r in ra + rb:
        r.pop("rva")
        if "%s/%s/%s" % (r["type"], r["name"], r["lang"]) == changed:
            r.pop("size")
            r.pop("sha256")
    if [tuple(r[k] for k in identity) for r in ra] != [tuple(r[k] for k in identity) for r in rb]:
        fail("the resource items differ")
    elif ra != rb:
        fail("the data of a resource item differs")
    print("moved sections: %s" % (", ".join(moved) or "none"))


if __name__ == "__main__":
    fixtures, a_path, b_path, mode = sys.argv[1:5]
    changed = sys.argv[5] if len(sys.argv) > 5 else None
    sys.path.insert(0, fixtures)
    import dump  # noqa: E402  (the fixtures' reader)

    a, b = pefile.PE(a_path), pefile.PE(b_path)
    if b.OPTIONAL_HEADER.CheckSum != b.generate_checksum():
        fail("stored checksum 0x%X, computed 0x%X" % (b.OPTIONAL_HEADER.CheckSum, b.generate_checksum()))
    readobj(b_path, "--file-headers", "--sections", "--coff-imports", "--coff-exports", "--coff-basereloc",
            "--coff-debug-directory")
    if mode == "same":
        check_same(a_path, b_path, a, b)
    elif mode == "resources":
        readobj(b_path, "--coff-resources")
        check_resources(a, b)
    else:
        sys.exit("unknown mode %s" % mode)
    for p in problems:
        print("PROBLEM: " + p)
    sys.exit(1 if problems else 0)
