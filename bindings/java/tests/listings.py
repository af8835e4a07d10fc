#!/usr/bin/env python3
"""Prints as JSON what Python's ftplib reads of each virtual path: the LIST,
NLST and MLSD lines of the folder and the MLST line of each file.

  listings.py PORT FOLDER:FILE[,FILE...]...
"""
import ftplib
import json
import sys

WAIT_S = 30

ftp = ftplib.FTP()
ftp.encoding = "utf-8"
ftp.connect("127.0.0.1", int(sys.argv[1]), timeout=WAIT_S)
ftp.login()
out = {}
for arg in sys.argv[2:]:
    folder, _, files = arg.partition(":")
    seen = {}
    for command in ("LIST", "NLST", "MLSD"):
        lines = []
        ftp.retrlines("%s %s" % (command, folder), lines.append)
        seen[command] = lines
    seen["MLST"] = [ftp.sendcmd("MLST %s/%s" % (folder, f)) for f in files.split(",")]
    out[folder] = seen
ftp.quit()
print(json.dumps(out))
