"""README.md's Android Service example compiles, warnings as errors, against
the binding's jar and compile-only stand-ins of the Android classes it uses.

    check_readme_service.py JAVAC README STUBS CLASSPATH WORK
"""
import pathlib
import re
import shutil
import subprocess
import sys

HEADING = "### Android Service"
CLASS = "VidaveService"

javac, readme, stubs, classpath, work = sys.argv[1:]
text = pathlib.Path(readme).read_text(encoding="utf-8")
if HEADING not in text:
    sys.exit("%s has no section %r" % (readme, HEADING))
section = text.split(HEADING, 1)[1].split("\n## ", 1)[0]
blocks = [b for b in re.findall(r"```java\n(.*?)```", section, re.S)
          if "public final class %s " % CLASS in b]
if len(blocks) != 1:
    sys.exit("%s: %d Java blocks of class %s in %r" % (readme, len(blocks), CLASS, HEADING))

out = pathlib.Path(work)
shutil.rmtree(out, ignore_errors=True)
(out / "classes").mkdir(parents=True)
source = out / (CLASS + ".java")
source.write_text(blocks[0], encoding="utf-8")
run = subprocess.run([javac, "--release", "8", "-encoding", "UTF-8", "-Xlint:all", "-Xlint:-options",
                      "-Werror", "-implicit:none", "-sourcepath", stubs, "-cp", classpath,
                      "-d", str(out / "classes"), str(source)])
if run.returncode == 0:
    print("README's %s compiles against the Android stand-ins" % CLASS)
sys.exit(run.returncode)
