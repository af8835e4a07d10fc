"""Every reference parameter and result of the binding's public methods says
whether it may be null, with an annotation Kotlin reads: Kotlin then sees
String or String?, never a platform type."""
import re
import subprocess
import sys

ANNOTATIONS = ("org.jetbrains.annotations.NotNull", "org.jetbrains.annotations.Nullable")
API_CLASSES = ["org.vidave.Vidave", "org.vidave.Vidave$Format",
               "org.vidave.VidaveException", "org.vidave.Stats", "org.vidave.Stats$Session",
               "org.vidave.Stats$Transfer", "org.vidave.Stats$Event"]
# javac writes these for every enum; no source can annotate them.
GENERATED = {"org.vidave.Vidave$Format": {"values", "valueOf"}}
TYPE = re.compile(r"\[*(?:L[^;]+;|[BCDFIJSZV])")

javap, jar = sys.argv[1], sys.argv[2]


def check(cls):
    text = subprocess.run([javap, "-v", "-public", "-cp", jar, cls], check=True,
                          capture_output=True, text=True).stdout
    missing = []
    # Members start at two spaces of indent; their attributes sit deeper.
    for block in re.split(r"\n(?=  [^ \n])", text.split("\n{", 1)[1]):
        lines = block.strip("\n").splitlines()
        if not lines:
            continue
        head = lines[0].strip()
        descriptor = next((l.split(": ", 1)[1] for l in lines if l.strip().startswith("descriptor:")), "")
        if "(" not in head or not descriptor.startswith("("):
            continue
        name = head.split("(")[0].split()[-1]
        if name in GENERATED.get(cls, ()):
            continue
        params, result = descriptor[1:].split(")")
        annotated = parameter_annotations(lines)
        for i, t in enumerate(TYPE.findall(params)):
            if t[0] in "L[" and i not in annotated:
                missing.append("%s: parameter %d of %s" % (cls, i, head))
        if result[0] in "L[" and not method_annotated(lines):
            missing.append("%s: the result of %s" % (cls, head))
    return missing


def section(lines, title):
    """The lines of the attribute TITLE, up to the next attribute."""
    out, inside = [], False
    for line in lines:
        if line.strip() == title:
            inside = True
        elif inside and re.match(r"    \S", line):
            break
        elif inside:
            out.append(line)
    return out


def parameter_annotations(lines):
    annotated, index = set(), None
    for line in section(lines, "RuntimeInvisibleParameterAnnotations:"):
        m = re.match(r"\s+parameter (\d+):", line)
        if m:
            index = int(m.group(1))
        elif line.strip() in ANNOTATIONS:
            annotated.add(index)
    return annotated


def method_annotated(lines):
    return any(l.strip() in ANNOTATIONS for l in section(lines, "RuntimeInvisibleAnnotations:"))


missing = [m for cls in API_CLASSES for m in check(cls)]
print("\n".join(missing) or "every reference parameter and result is annotated")
sys.exit(1 if missing else 0)
