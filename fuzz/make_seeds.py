#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into corpus/<target>/seed-*.

Run from anywhere; the seeds are the shapes the tests use (answers, payloads, queues,
links, defaults files, cache lists). The long runs add what they find beside them.
"""
import base64
import hashlib
import os
import re
import struct
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)


def put(target, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    name = "seed-" + hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def c_strings(path):
    """The adjacent C string literals of a test file, joined, with escapes read."""
    text = open(path, encoding="utf-8").read()
    out = []
    for m in re.finditer(r'(?:"(?:[^"\\\n]|\\.)*"\s*)+', text):
        parts = re.findall(r'"((?:[^"\\\n]|\\.)*)"', m.group(0))
        raw = "".join(parts)
        try:
            value = raw.encode("utf-8").decode("unicode_escape").encode("latin-1")
        except (UnicodeDecodeError, UnicodeEncodeError):
            value = raw.encode("utf-8")
        out.append(value)
    return out


# ---- Answers ---------------------------------------------------------------------------
for test in ["client/tests/tarvik_api_unit_test.cpp", "client/tests/tarvik_api_records_test.cpp",
             "client/tests/tarvik_api_methods_test.cpp"]:
    for s in c_strings(os.path.join(TOP, test)):
        if b"<response" in s or b"<file" in s:
            put("answer", s)
put("answer", "")
put("answer", "Internal Server Error")
# corpus/answer/seed-every-element (by hand): every element name the record readers know.

# ---- String-sequence stream ----------------------------------------------------------------


def seq(text):
    u = text.encode("utf-8")
    n = len(text.encode("utf-16-le")) // 2
    if len(u) < 2 * n:
        if any(b >= 0x80 for b in u):
            return b"\x14" + struct.pack("<I", len(u)) + u
        if len(u) > 255:
            return b"\x0c" + struct.pack("<I", len(u)) + u
        return b"\x06" + bytes([len(u)]) + u
    return b"\x12" + struct.pack("<I", n) + text.encode("utf-16-le")


put("string_stream", b"".join(seq(s) for s in ["", "12", "/tmp/a.docx", "S:\\docs\\a.xlsx", ""]))
put("string_stream", b"".join(seq(s) for s in ["7", "a.txt", "S:\\größer ✓.txt", "2024-01-02 03:04:05",
                                                "0000-00-00 00:00:00", "", "123"]))
put("string_stream", b"".join(seq(s) for s in ["4", "Uploaded: \U0001F600 " + "x" * 300]))
put("string_stream", b"\x06\x03a\x92b" + b"\x12\x02\x00\x00\x00\x3d\xd8\x00\xde")
put("string_stream", "Versioning: renamed".encode("utf-16-le"))

# ---- Saved queue -------------------------------------------------------------------------


def queue(entries):
    out = b"\x01"
    for e in entries:
        out += b"".join(seq(s) for s in e)
    return out + b"\x00"


put("saved_queue", queue([["/tmp/a.txt", "10", "", "S:\\a.txt", ""],
                          ["/tmp/b ✓.docx", "10", "77", "S:\\docs\\b ✓.docx", "old password"]]))
put("saved_queue", queue([["/tmp/a.txt", "10", "", "S:\\a.txt", "{protected}AAAA"],
                          ["/tmp/a.txt", "11", "", "S:\\b.txt", ""]]))
put("saved_queue", queue([]))
put("saved_queue", queue([["/tmp/c", "1", "2", "S:\\c", ""]])[:-3])

# ---- Links -------------------------------------------------------------------------------
for test in ["edit/tests/edit_link_test.cpp", "edit/tests/edit_files_test.cpp"]:
    for s in c_strings(os.path.join(TOP, test)):
        if s.lower().startswith(b"velmo:") or s.startswith(b"http"):
            put("edit_link", s)
put("edit_link", "velmo:https://host.example/tarvik/42," + base64.b64encode(b"ann").decode() + "," +
    base64.b64encode(b"one-time").decode() + ".velmo")

# ---- Defaults file -----------------------------------------------------------------------
PASSPHRASE = b"@+~qwkzp~(*)Bnm42^(^)vxtrmq"


def defaults(plain, length=None, bits=256):
    key = (PASSPHRASE + b"\0" * 32)[:bits // 8]
    padded = plain + b"\0" * (-len(plain) % 16)
    sealed = subprocess.run(["openssl", "enc", "-aes-%d-ecb" % bits, "-nopad", "-K", key.hex()],
                            input=padded, capture_output=True, check=True).stdout
    body = struct.pack("<q", len(plain) if length is None else length) + sealed
    return base64.encodebytes(body).replace(b"\n", b"\r\n")


INI = ("[Default]\r\nEntity=Northwind\r\nLabel=Northwind Files\r\nEndpoint=https://files.example.org\r\n"
       "ForceEndpoint=1\r\nWikiURL=help.example.org/faq?a=b\r\n; größer ✓\r\n").encode("utf-8")
put("defaults_file", defaults(INI))
put("defaults_file", b"\xef\xbb\xbf" + defaults(b"[Default]\nEntity=FromAppPaths\nSecure=0x1\n"))
put("defaults_file", b"\xff\xfe" + defaults(b"[Default]\nAutoUnlock=1\n").decode().encode("utf-16-le"))
put("defaults_file", defaults(INI, length=-1))
put("defaults_file", defaults(INI, length=4096))
put("defaults_file", INI)
put("defaults_file", b"\xef\xbb\xbforphan=x\r\n[Default]\r\n  Entity = N  \r\n[ Drive ]\nLetter=V\n[default]\nM=1\n")

# ---- Cache list --------------------------------------------------------------------------
put("cache_list", "\ufeff/home/u/Documents/a.docx=123\r\n/home/u/b=c.txt=456\r\n\r\n/tmp/x=\r\n")
put("cache_list", "/tmp/no-mark=9\n/tmp/only-cr=8\rnot a line\n=7\n")
