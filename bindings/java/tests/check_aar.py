"""vidave.aar holds exactly the files of an Android library archive, each of its kind."""
import struct
import sys
import xml.etree.ElementTree as ET
import zipfile

ANDROID = "{http://schemas.android.com/apk/res/android}"
JAVA_8 = 52
ELF_MAGIC = b"\x7fELF"
ELF_MACHINE_OFFSET = 18

aar_path, abi = sys.argv[1], sys.argv[2]
libs = ["jni/%s/libvidave.so" % abi, "jni/%s/libvidave_jni.so" % abi]
with zipfile.ZipFile(aar_path) as aar:
    files = sorted(n for n in aar.namelist() if not n.endswith("/"))
    assert files == sorted(["AndroidManifest.xml", "proguard.txt", "classes.jar"] + libs), files

    manifest = ET.fromstring(aar.read("AndroidManifest.xml"))
    assert manifest.get("package") == "org.vidave", manifest.attrib
    assert manifest.find("uses-sdk").get(ANDROID + "minSdkVersion") == "21"

    with aar.open("classes.jar") as inner, zipfile.ZipFile(inner) as jar:
        classes = sorted(n for n in jar.namelist() if n.endswith(".class"))
        assert classes == ["org/vidave/Stats.class", "org/vidave/Vidave$Format.class",
                           "org/vidave/Vidave.class", "org/vidave/VidaveException.class"], classes
        for c in classes:
            head = jar.read(c)[:8]
            assert head[:4] == b"\xca\xfe\xba\xbe" and struct.unpack(">H", head[6:8])[0] == JAVA_8, c

    machines = set()
    for lib in libs:
        head = aar.read(lib)[:ELF_MACHINE_OFFSET + 2]
        assert head[:4] == ELF_MAGIC, lib
        machines.add(struct.unpack("<H", head[ELF_MACHINE_OFFSET:])[0])
    assert len(machines) == 1, machines
print("vidave.aar: manifest, proguard.txt, classes.jar (Java 8) and the two libraries for", abi)
