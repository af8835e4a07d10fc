"""An archive packed by pack_aar.py holds exactly the files of an Android
library archive, each of its kind, with the classes of the build's vidave.jar
and the binding's one native library for each ABI named.

    check_aar.py ARCHIVE VIDAVE_JAR ABI...
"""
import struct
import sys
import xml.etree.ElementTree as ET
import zipfile

ANDROID = "{http://schemas.android.com/apk/res/android}"
JAVA_8 = 52
ELF_MAGIC = b"\x7fELF"
ELF_MACHINE_OFFSET = 18

aar_path, jar_path, abis = sys.argv[1], sys.argv[2], sys.argv[3:]
libs = {abi: ["jni/%s/libvidave_jni.so" % abi] for abi in abis}
with zipfile.ZipFile(aar_path) as aar:
    files = sorted(n for n in aar.namelist() if not n.endswith("/"))
    expected = ["AndroidManifest.xml", "proguard.txt", "classes.jar"] + sum(libs.values(), [])
    assert files == sorted(expected), files

    manifest = ET.fromstring(aar.read("AndroidManifest.xml"))
    assert manifest.get("package") == "org.vidave", manifest.attrib
    assert manifest.find("uses-sdk").get(ANDROID + "minSdkVersion") == "21"

    # The classes are this build's vidave.jar as it is now, never those of an
    # earlier build of the Java sources.
    with aar.open("classes.jar") as inner, zipfile.ZipFile(inner) as jar, \
            zipfile.ZipFile(jar_path) as built:
        classes = sorted(n for n in jar.namelist() if n.endswith(".class"))
        expected = sorted(n for n in built.namelist() if n.endswith(".class"))
        assert classes == expected, (classes, expected)
        assert "org/vidave/Vidave.class" in classes, classes
        for c in classes:
            assert jar.read(c) == built.read(c), c + " differs from the one in " + jar_path
            head = jar.read(c)[:8]
            assert head[:4] == b"\xca\xfe\xba\xbe" and struct.unpack(">H", head[6:8])[0] == JAVA_8, c

    machine_of = {}
    for abi, pair in libs.items():
        machines = set()
        for lib in pair:
            head = aar.read(lib)[:ELF_MACHINE_OFFSET + 2]
            assert head[:4] == ELF_MAGIC, lib
            machines.add(struct.unpack("<H", head[ELF_MACHINE_OFFSET:])[0])
        assert len(machines) == 1, (abi, machines)
        machine_of[abi] = machines.pop()
    assert len(set(machine_of.values())) == len(abis), machine_of
print(aar_path + ": manifest, proguard.txt, classes.jar (Java 8) and the native library for",
      ", ".join(abis))
