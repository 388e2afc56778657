#!/usr/bin/python3
"""Take the version resources out of the PE fixtures for the version-block tests.

Usage: /usr/bin/python3 tests/versioninfo/data/extract.py

For every RT_VERSION resource of the fixtures listed below this writes, into
this folder:

  NAME.bin     the resource's bytes, exactly as stored in the image
  NAME.expect  what the independent reader tests/fixtures/dump.py (pefile)
               reports about it, one fact per line, fields separated by tabs:
                 lang <id>                 language of the resource entry
                 codepage <n>              code page of the resource's data entry
                 file_version a b c d
                 product_version a b c d
                 file_flags_mask <n>
                 file_flags <n>
                 table <key>               one line per string table, in block order
                 string <key> <value>      entries of the table above, in block order
                 translation <lang> <cp>   Translation pairs, in block order

NAME is the fixture's stem and the resource language in four hex digits, for
example hello-0409. Run it again after the fixtures are rebuilt.
"""
import hashlib
import os
import sys

import pefile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.normpath(os.path.join(HERE, "..", "..", "fixtures"))
sys.dont_write_bytecode = True  # leave no cache files beside the fixtures
sys.path.insert(0, FIXTURES)
import dump  # noqa: E402  (the fixtures' own independent reader)

# hello_stripped.exe, overlay.exe and signed.exe carry hello.exe's block.
SOURCES = ["hello.exe", "withdebug.exe", "lib.dll", "lowercase.exe", "multilang.exe"]


def field(text):
    if any(c in text for c in "\t\r\n"):
        raise SystemExit("extract.py: tab or line break in %r" % text)
    return text


def main():
    for source in SOURCES:
        path = os.path.join(FIXTURES, source)
        desc = dump.describe(path)
        pe = pefile.PE(path)
        resources = [r for r in desc["resources"] if r["type"] == str(dump.RT_VERSION)]
        if len(resources) != len(desc["versions"]):
            raise SystemExit("extract.py: %s: version resources and decoded blocks differ" % source)
        for res, ver in zip(resources, desc["versions"]):
            data = pe.get_data(res["rva"], res["size"])
            if hashlib.sha256(data).hexdigest() != res["sha256"]:
                raise SystemExit("extract.py: %s: resource bytes do not match dump.py" % source)
            name = "%s-%04x" % (os.path.splitext(source)[0], res["lang"])
            with open(os.path.join(HERE, name + ".bin"), "wb") as f:
                f.write(data)
            lines = ["lang\t%d" % res["lang"], "codepage\t%d" % res["codepage"],
                     "file_version\t%s" % "\t".join(map(str, ver["file_version"])),
                     "product_version\t%s" % "\t".join(map(str, ver["product_version"])),
                     "file_flags_mask\t%d" % ver["fixed"]["FileFlagsMask"],
                     "file_flags\t%d" % ver["fixed"]["FileFlags"]]
            for table in ver["string_tables"]:
                lines.append("table\t%s" % field(table["key"]))
                for key, value in table["entries"].items():
                    lines.append("string\t%s\t%s" % (field(key), field(value)))
            for lang, cp in ver["translations"]:
                lines.append("translation\t%d\t%d" % (lang, cp))
            with open(os.path.join(HERE, name + ".expect"), "w", encoding="utf-8", newline="\n") as f:
                f.write("\n".join(lines) + "\n")
            print("%s.bin: %d bytes" % (name, len(data)))


if __name__ == "__main__":
    main()
