"""Rewrites a ZIP so that it depends on its contents alone: entries sorted by name, each with the
one time stamp given and no extra fields (CPack's hold the files' change times).
    normalize_zip.py ZIP EPOCH"""
import os
import sys
import time
import zipfile

path, epoch = sys.argv[1], int(sys.argv[2])
stamp = time.gmtime(max(epoch, 315532800))[:6]  # a ZIP holds nothing before 1980
with zipfile.ZipFile(path) as old:
    entries = sorted(((info, old.read(info)) for info in old.infolist()), key=lambda e: e[0].filename)
with zipfile.ZipFile(path + ".tmp", "w") as new:
    for info, data in entries:
        out = zipfile.ZipInfo(info.filename, stamp)
        out.create_system = 3  # Unix, so that the modes below count
        out.external_attr = info.external_attr
        out.compress_type = zipfile.ZIP_STORED if info.is_dir() else zipfile.ZIP_DEFLATED
        new.writestr(out, data, compresslevel=9)
os.replace(path + ".tmp", path)
