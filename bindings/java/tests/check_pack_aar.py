"""pack_aar.py takes jni/<abi>/ from each build and the Java side once, and
refuses, packing nothing, what would make an archive that crashes on a phone."""
import os
import shutil
import subprocess
import sys
import zipfile

pack_aar, build, work = sys.argv[1], sys.argv[2], sys.argv[3]
shutil.rmtree(work, ignore_errors=True)
stage = os.path.join("bindings", "java", "aar")
desktop_abi = os.listdir(os.path.join(build, stage, "jni"))[0]

# This build's stage with its libraries filed under the other 64-bit ABI.
renamed = os.path.join(work, "renamed")
shutil.copytree(os.path.join(build, stage), os.path.join(renamed, stage))
other_abi = "arm64-v8a" if desktop_abi == "x86_64" else "x86_64"
os.rename(os.path.join(renamed, stage, "jni", desktop_abi),
          os.path.join(renamed, stage, "jni", other_abi))

failed = 0
merged = os.path.join(work, "merged.zip")
subprocess.run([sys.executable, pack_aar, "--glibc-layout", merged, build, renamed], check=True)
with zipfile.ZipFile(merged) as z:
    names = sorted(z.namelist())
expected = sorted(["AndroidManifest.xml", "proguard.txt", "classes.jar"] +
                  ["jni/%s/%s" % (abi, lib) for abi in (desktop_abi, other_abi)
                   for lib in ("libvidave_jni.so",)])
if names != expected:
    print("two builds packed as", names)
    failed += 1

out = os.path.join(work, "vidave.aar")
cases = [
    ("a desktop build", [out, build], "which Android does not provide"),
    ("a glibc layout named .aar", ["--glibc-layout", out, build], "never named .aar"),
    ("two builds of one ABI", ["--glibc-layout", out + ".zip", build, build], "are both " + desktop_abi),
    ("libraries of another machine", [out, renamed], "is not the machine of " + other_abi),
]
for what, args, message in cases:
    run = subprocess.run([sys.executable, pack_aar] + args, capture_output=True, text=True)
    packed = [f for f in os.listdir(work) if f.startswith("vidave.aar")]
    if run.returncode == 0 or message not in run.stderr or packed:
        print("%s: not refused with %r (exit %d, packed %s): %s"
              % (what, message, run.returncode, packed, run.stderr.strip()))
        failed += 1
sys.exit(failed)
