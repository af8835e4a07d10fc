"""An app shrunk and obfuscated with the AAR's own consumer rules still loads
the binding, serves a file and stops, and keeps every public member of the API.

ProGuard stands in for Android's R8. Its library classes are the Java 8 API as
the JDK records it for javac --release 8 (lib/ct.sym), stamped with the class
file version ProGuard reads.
"""
import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import zipfile

JAVA_8 = 52
API_CLASSES = ["org.vidave.Vidave", "org.vidave.Vidave$Format",
               "org.vidave.VidaveException", "org.vidave.Stats", "org.vidave.Stats$Session",
               "org.vidave.Stats$Transfer", "org.vidave.Stats$Event", "org.vidave.DocumentTree",
               "org.vidave.DocumentTree$Rows", "org.vidave.Cancel", "org.vidave.SafDocumentTree"]

parser = argparse.ArgumentParser()
# --android: the compile-only Android classes, standing in for android.jar.
for option in ("java", "javap", "proguard", "aar", "app", "android", "libdir", "work"):
    parser.add_argument("--" + option, required=True)
args = parser.parse_args()
work = pathlib.Path(args.work)
shutil.rmtree(work, ignore_errors=True)
work.mkdir(parents=True)
# ProGuard and javap are plain JVM tools: the sanitizer runtime that an ASan
# run preloads is for the app's run alone.
tool_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def java8_api(out):
    """A jar of the Java 8 API's class signatures from the JDK's ct.sym."""
    java_home = pathlib.Path(os.path.realpath(args.java)).parent.parent
    seen = set()
    with zipfile.ZipFile(java_home / "lib" / "ct.sym") as ct, zipfile.ZipFile(out, "w") as jar:
        for name in ct.namelist():
            # Entries sit under folders named by the releases they belong to.
            releases, _, rest = name.partition("/")
            _, _, path = rest.partition("/")
            if "8" not in releases or not name.endswith(".sig") or path in seen:
                continue
            seen.add(path)
            data = bytearray(ct.read(name))
            data[6:8] = JAVA_8.to_bytes(2, "big")
            jar.writestr(path[:-len(".sig")] + ".class", bytes(data))


def public_api(jar):
    """The public declarations javap shows in JAR, with its error for a class it cannot find."""
    shown = subprocess.run([args.javap, "-public", "-cp", "%s:%s" % (jar, args.android)]
                           + API_CLASSES, env=tool_env,
                           capture_output=True, text=True)
    lines = (shown.stdout + shown.stderr).splitlines()
    # Shrinking drops source file names, generic signatures and throws
    # clauses, and makes the methods of a final class final: none of that
    # changes a caller's view.
    return {re.sub(r"<.*>|\bfinal | throws [^;]*", "", line) for line in lines
            if not line.startswith("Compiled from ")}

with zipfile.ZipFile(args.aar) as aar:
    aar.extract("classes.jar", work)
    aar.extract("proguard.txt", work)
java8_api(work / "java8.jar")
shrunk = work / "shrunk.jar"
(work / "app.pro").write_text(f"""\
-injars {args.app}(!META-INF/**)
-injars {work / 'classes.jar'}(!META-INF/**)
-outjars {shrunk}
-libraryjars {work / 'java8.jar'}
-libraryjars {args.android}
-printmapping {work / 'mapping.txt'}
-keep public class ShrinkApp {{ public static void main(java.lang.String[]); }}
-include {work / 'proguard.txt'}
""")
subprocess.run([args.proguard, "@" + str(work / "app.pro")], env=tool_env, check=True,
               stdout=subprocess.DEVNULL)

served = work / "served"
served.mkdir()
(served / "file.bin").write_bytes(bytes(range(256)) * 1024)
run = subprocess.run([args.java, "-Xcheck:jni", "-Djava.library.path=" + args.libdir,
                      "-cp", str(shrunk), "ShrinkApp", str(served), "file.bin"], timeout=120)

api = public_api(work / "classes.jar")
# A class missing from the binding's own jar would read alike on both sides.
unknown = sorted(line for line in api if line.startswith("Error:"))
if unknown:
    print("the binding's jar lacks API classes:", *unknown, sep="\n  ")
lost = api - public_api(shrunk)
if lost:
    print("the shrunk app lost public API:", *sorted(lost), sep="\n  ")
sys.exit(1 if run.returncode or unknown or lost else 0)
