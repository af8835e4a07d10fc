#!/usr/bin/env python3
"""Packs the Android library archive of the vidave binding from one or more
builds, one per ABI:

    pack_aar.py vidave.aar build-android-arm64-v8a build-android-x86_64

Each build holds its staged archive tree in bindings/java/aar (the target
vidave_aar_stage, built by default): classes.jar, AndroidManifest.xml,
proguard.txt and jni/<abi>/ with the native library. The archive takes the Java
side once and jni/<abi>/ from every build. It refuses two builds of one ABI,
a library whose machine is not its ABI's, and a library that needs a shared
library Android does not provide: a desktop (glibc) build looks usable in an
archive and crashes on a phone. --glibc-layout packs a desktop build all the
same, for the layout test, under a name that does not end in .aar.
"""
import argparse
import os
import struct
import sys
import zipfile

# The ABIs of the Android presets and the ELF machine of each.
ABI_MACHINES = {"arm64-v8a": 183, "x86_64": 62}
# What an app's native library may need: the system's own. The binding's
# library holds the whole server; an archive that also carried
# libvidave.so would let an app load a second one.
ANDROID_PROVIDED = {"libc.so", "libm.so", "libdl.so", "liblog.so"}
LIBRARIES = ["libvidave_jni.so"]
JAVA_SIDE = ["AndroidManifest.xml", "proguard.txt", "classes.jar"]
STAGE = os.path.join("bindings", "java", "aar")

SHT_DYNAMIC = 6
DT_NEEDED = 1


def fail(message):
    sys.exit("pack_aar: " + message)


def elf_facts(data):
    """The machine and the DT_NEEDED names of a 64-bit little-endian ELF file."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError("not a 64-bit little-endian ELF file")
    machine, = struct.unpack_from("<H", data, 18)
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQII", data, shoff + i * shentsize) for i in range(shnum)]
    needed = []
    for _, kind, _, _, offset, size, link, _ in sections:
        if kind != SHT_DYNAMIC:
            continue
        strtab = sections[link][4]
        for at in range(offset, offset + size, 16):
            tag, value = struct.unpack_from("<qQ", data, at)
            if tag == DT_NEEDED:
                end = data.index(b"\0", strtab + value)
                needed.append(data[strtab + value:end].decode())
    return machine, needed


def stage_abi(stage):
    abis = os.listdir(os.path.join(stage, "jni"))
    if len(abis) != 1:
        fail("%s: expected one ABI folder under jni/, found %s" % (stage, abis))
    return abis[0]


def check_library(path, abi, glibc_layout):
    with open(path, "rb") as f:
        try:
            machine, needed = elf_facts(f.read())
        except (ValueError, struct.error, IndexError) as e:
            fail("%s: %s" % (path, e))
    if glibc_layout:
        return  # a desktop build's folder is named after its processor
    if abi not in ABI_MACHINES:
        fail("%s: %s is not an ABI of the Android presets (%s)" % (path, abi, ", ".join(ABI_MACHINES)))
    if machine != ABI_MACHINES[abi]:
        fail("%s: ELF machine %d is not the machine of %s" % (path, machine, abi))
    foreign = [n for n in needed if n not in ANDROID_PROVIDED]
    if foreign:
        fail("%s needs %s, which Android does not provide: a desktop build? "
             "Build with an Android preset" % (path, ", ".join(foreign)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("output")
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--glibc-layout", action="store_true",
                        help="pack a desktop build, for the layout test only")
    args = parser.parse_args()
    if args.glibc_layout and args.output.endswith(".aar"):
        fail("a glibc layout is never named .aar: an app would take it for the archive")

    stages = [os.path.join(b, STAGE) for b in args.builds]
    by_abi = {}
    for stage in stages:
        for name in JAVA_SIDE:
            if not os.path.isfile(os.path.join(stage, name)):
                fail("%s: no %s (build the target vidave_aar_stage)" % (stage, name))
        abi = stage_abi(stage)
        if abi in by_abi:
            fail("%s and %s are both %s" % (by_abi[abi], stage, abi))
        by_abi[abi] = stage
        for lib in LIBRARIES:
            check_library(os.path.join(stage, "jni", abi, lib), abi, args.glibc_layout)
    first = stages[0]
    for stage in stages[1:]:
        for name in JAVA_SIDE:
            with open(os.path.join(first, name), "rb") as a, open(os.path.join(stage, name), "rb") as b:
                if a.read() != b.read():
                    fail("%s differs between %s and %s: builds of different sources" % (name, first, stage))

    partial = args.output + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as aar:
        for name in JAVA_SIDE:
            aar.write(os.path.join(first, name), name)
        for abi, stage in sorted(by_abi.items()):
            for lib in LIBRARIES:
                aar.write(os.path.join(stage, "jni", abi, lib), "jni/%s/%s" % (abi, lib))
    os.replace(partial, args.output)
    print("%s: %s" % (args.output, ", ".join(sorted(by_abi))))


if __name__ == "__main__":
    main()
