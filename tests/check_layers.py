#!/usr/bin/env python3
"""The library's layers call only down: each object file of the library may
use what its own layer and the layers below it define, never what a layer
above defines, nor what a layer beside it defines (the HTTP engine and the
FTP session engine stand side by side). The clock, stop-flag and thread helpers, which live with the
network server, are the one exception: every layer may call them.

  check_layers.py OBJECT...   the object files of the library (an argument
                              may hold several, separated by ";", as CMake
                              lists them)

Reads each object's defined and undefined symbols with nm; every call from
a file to a symbol defined in a file of a higher layer is printed, and then
the check fails. So does an object file that has no layer below.
"""
import os
import subprocess
import sys

# Lowest first. A file may call files of its own layer and of those before it.
LAYERS = [
    ("foundation", ["vidave_util"]),
    ("host file system", ["vidave_fs"]),
    ("configuration", ["vidave_cfg", "vidave_provider"]),
    ("TLS seam", ["vidave_tls"]),
    ("virtual file system", ["vidave_vfs"]),
    ("archives", ["vidave_zip"]),
    ("session engine", ["vidave_sess"]),
    ("HTTP engine", ["vidave_http_parse", "vidave_http"]),
    ("server and host queries", ["vidave_net", "vidave_activity", "vidave_exports"]),
    ("Java binding", ["vidave_jni", "vidave_tree"]),
]

# Layers that stand beside the one before them: of the same height, and
# neither calls the other. The HTTP engine is a session layer of its own.
BESIDE = {"HTTP engine"}

# Defined in the server's file, shared by every layer.
SHARED = {"tw_now_ms", "tw_unix_now", "tw_server_stopping", "tw_thread_start", "tw_thread_join"}

def heights():
    """Height of each layer: its place, where one beside the layer before
    it shares that layer's height."""
    out, h = [], -1
    for name, _ in LAYERS:
        h = h if name in BESIDE and h >= 0 else h + 1
        out.append(h)
    return out


HEIGHT = heights()
RANK = {stem: rank for rank, (_, stems) in enumerate(LAYERS) for stem in stems}


def stem_of(path):
    """vidave_fs for .../vidave_fs.cpp.o (or .o, .obj)."""
    return os.path.basename(path).split(".")[0]


# Strong definitions: code, data, read-only data, zeroed data. Weak and
# unique ones (inline functions, templates) may stand in many files at once.
STRONG = set("TDRBGS")


def symbols(path, *flags):
    """(name, type) of each symbol nm lists for PATH with FLAGS."""
    out = subprocess.run(["nm", "--format=posix", *flags, path], check=True,
                         capture_output=True, text=True).stdout
    return {tuple(line.split()[:2]) for line in out.splitlines() if line.strip()}


def demangle(names):
    """Mangled name -> readable name, in one c++filt call."""
    names = sorted(names)
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True,
                         capture_output=True, text=True).stdout.splitlines()
    return dict(zip(names, out))


def base_name(readable):
    """tw_now_ms for 'tw_now_ms()', tw_thread_start for its signature."""
    return readable.split("(")[0].strip()


def main(objects):
    if not objects:
        print("check_layers: no object files given")
        return 2
    defined, used = {}, {}
    problems = []
    for obj in objects:
        stem = stem_of(obj)
        if stem not in RANK:
            problems.append(f"{stem}: in no layer; add it to LAYERS in {sys.argv[0]}")
            continue
        defined[stem] = {n for n, t in symbols(obj, "--defined-only") if t in STRONG}
        used[stem] = {n for n, _ in symbols(obj, "--undefined-only")}
    owner = {sym: stem for stem, syms in defined.items() for sym in syms}
    def forbidden(caller, callee):
        """Upward, or across to a layer of the same height."""
        hc, he = HEIGHT[RANK[caller]], HEIGHT[RANK[callee]]
        return he > hc or (he == hc and RANK[callee] != RANK[caller])

    upward = [(caller, owner[sym], sym) for caller, syms in used.items() for sym in syms
              if sym in owner and forbidden(caller, owner[sym])]
    readable = demangle({sym for _, _, sym in upward})
    for caller, callee, sym in sorted(upward):
        name = readable[sym]
        if base_name(name) in SHARED:
            continue
        problems.append(f"{caller} ({LAYERS[RANK[caller]][0]}) calls {name} of {callee} "
                        f"({LAYERS[RANK[callee]][0]}), a layer above or beside it")
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"{len(defined)} object files, every call goes to its own layer or one below")
    return 0


if __name__ == "__main__":
    sys.exit(main([obj for arg in sys.argv[1:] for obj in arg.split(";") if obj]))
