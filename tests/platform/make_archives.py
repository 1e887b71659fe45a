#!/usr/bin/env python3
"""Writes the archive fixtures of tst_archiveextractor into a folder: good, Zip64 and hostile ones.

usage: make_archives.py OUTPUT_FOLDER OUTSIDE_FOLDER
OUTSIDE_FOLDER is where hostile archives try to write (absolute names, links, hard links).
"""
import io
import os
import sys
import tarfile
import zipfile


def unix_info(name, mode, system=3):
    info = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 12, 0, 0))
    info.create_system = system
    info.external_attr = (mode & 0xFFFF) << 16
    if name.endswith("/"):
        info.external_attr |= 0x10
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def dos_info(name, attributes):
    info = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 12, 0, 0))
    info.create_system = 0
    info.external_attr = attributes
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def write_zip(path, members):
    with zipfile.ZipFile(path, "w") as archive:
        for info, data in members:
            if isinstance(info, str):
                info = unix_info(info, 0o100644)
            archive.writestr(info, data)


def symlink(name, target):
    return unix_info(name, 0o120777), target


def write_tar(path, members):
    with tarfile.open(path, "w") as archive:
        for info, data in members:
            info.mtime = 1714564800
            archive.addfile(info, io.BytesIO(data) if data is not None else None)


def tar_file(name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = 0o644
    return info, data


def tar_special(name, kind, linkname=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = linkname
    info.mode = 0o644
    return info, None


def good_members():
    return [
        (unix_info("bin/", 0o40775), b""),
        (unix_info("bin/AB", 0o104755), b"#!/bin/sh\necho model application\n"),
        (unix_info("data/readme.txt", 0o100664), b"read me\n" * 100),
        (unix_info("data/private.key", 0o100600), b"secret"),
        (unix_info("data/shared.txt", 0o100666), b"world writable"),
        (unix_info("data/sticky/", 0o41777), b""),
        (unix_info("lib/libx.so.1", 0o100755), b"\x7fELF" + bytes(1000)),
        symlink("lib/libx.so", "libx.so.1"),
        (dos_info("win/setup.dll", 0x20), b"MZ" + bytes(500)),
        (dos_info("win/readonly.txt", 0x21), b"read only"),
        (dos_info("win/folder/", 0x10), b""),
        (unix_info("名前/説明.txt", 0o100644), "中文 text".encode()),
    ]


def write_zip64(path):
    # Lowering the module's thresholds makes it write every Zip64 structure: extra fields with the
    # sizes and offsets in local and central headers, and the Zip64 end records.
    saved = zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT
    zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = 1, 1
    try:
        with zipfile.ZipFile(path, "w", allowZip64=True) as archive:
            for info, data in good_members():
                if info.create_system == 3 and (info.external_attr >> 16) & 0o170000 == 0o120000:
                    continue
                if info.filename.endswith("/"):
                    info.compress_type = zipfile.ZIP_STORED
                    archive.writestr(info, data)
                    continue
                with archive.open(info, "w", force_zip64=True) as member:
                    member.write(data)
    finally:
        zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = saved


def write_size_lie(path):
    # The headers say 100 bytes; the deflated stream holds 8 MiB.
    write_zip(path, [(unix_info("bomb.bin", 0o100644), bytes(8 << 20))])
    data = bytearray(open(path, "rb").read())
    local = data.index(b"PK\x03\x04")
    data[local + 22:local + 26] = (100).to_bytes(4, "little")
    central = data.index(b"PK\x01\x02")
    data[central + 24:central + 28] = (100).to_bytes(4, "little")
    open(path, "wb").write(bytes(data))


def write_latin1_names(path, members):
    # Names stored as Latin-1 bytes without the UTF-8 flag, as old Windows tools write them.
    write_zip(path, members)
    data = open(path, "rb").read().replace(b"caf@", b"caf\xe9")
    open(path, "wb").write(data)


def write_corrupt(path, good):
    data = bytearray(open(good, "rb").read())
    start = data.index(b"read me") if b"read me" in data else len(data) // 3
    local = data.index(b"data/readme.txt") + len(b"data/readme.txt")
    for i in range(local + 4, local + 24):
        data[i] ^= 0x5A
    open(path, "wb").write(bytes(data))


def main():
    out, outside = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    join = lambda name: os.path.join(out, name)

    write_zip(join("good.zip"), good_members())
    write_zip(join("own-names.zip"), [("A", b"a"), (".replaced-x/y", b"y")])
    write_zip(join("model-a.zip"), [("A", b"a"), ("lib/liba.so", b"liba"), ("image/a.png", b"a")])
    write_zip(join("model-b.zip"), [("B", b"b"), ("lib/libb.so", b"libb"), ("image/b.png", b"b")])
    write_zip64(join("zip64.zip"))
    # Hard links are a tar feature; a clean one inside the archive is accepted.
    write_tar(join("good.tar"), [tar_file("f.txt", b"linked"), tar_special("g.txt", tarfile.LNKTYPE, "f.txt")])

    ok = ("ok.txt", b"fine")
    write_zip(join("traversal.zip"), [ok, ("../../x", b"escaped")])
    write_zip(join("traversal-inner.zip"), [ok, ("a/../../x", b"escaped")])
    write_zip(join("absolute.zip"), [ok, (os.path.join(outside, "abs-x"), b"escaped")])
    write_zip(join("symlink-out.zip"), [ok, symlink("link", outside), ("link/x", b"escaped")])
    write_zip(join("symlink-up.zip"), [ok, symlink("link", "../../.."), ("link/x", b"escaped")])
    write_zip(join("symlink-through.zip"), [ok, symlink("link", "."), ("link/x", b"through a link")])
    write_zip(join("symlink-chain.zip"), [ok, symlink("a/b/y", "x/.."), symlink("a/b/x", "../..")])
    write_tar(join("hardlink-abs.tar"), [tar_file("ok.txt", b"fine"),
                                         tar_special("h", tarfile.LNKTYPE, os.path.join(outside, "victim"))])
    write_tar(join("hardlink-up.tar"), [tar_file("ok.txt", b"fine"),
                                        tar_special("h", tarfile.LNKTYPE, "../../victim")])
    write_tar(join("device.tar"), [tar_file("ok.txt", b"fine"), tar_special("dev", tarfile.CHRTYPE)])
    write_tar(join("fifo.tar"), [tar_file("ok.txt", b"fine"), tar_special("pipe", tarfile.FIFOTYPE)])
    write_zip(join("file-then-folder.zip"), [("a", b"file"), ("a/b", b"below a file")])
    write_latin1_names(join("latin1-names.zip"), [("caf@/menu.txt", b"menu")])
    write_latin1_names(join("latin1-then-traversal.zip"), [("caf@/menu.txt", b"menu"), ("../../x", b"escaped")])
    write_size_lie(join("size-lie.zip"))
    write_zip(join("bomb.zip"), [ok, (unix_info("zeros.bin", 0o100644), bytes(2 << 20))])
    write_zip(join("too-many.zip"), [("f%02d" % i, b"x") for i in range(11)])
    good = open(join("good.zip"), "rb").read()
    open(join("truncated.zip"), "wb").write(good[:len(good) * 6 // 10])
    open(join("truncated-early.zip"), "wb").write(good[:len(good) * 3 // 10])
    write_corrupt(join("corrupt.zip"), join("good.zip"))
    open(join("not-an-archive.zip"), "wb").write(b"just some text, no archive at all\n" * 20)
    open(join("empty.zip"), "wb").write(b"")


if __name__ == "__main__":
    main()
