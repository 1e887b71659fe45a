#!/usr/bin/env python3
"""HTTPS stand-in for the vendor server, for tests and the demo.

Listens on 127.0.0.1 with a CA and a server certificate made at start, serves the catalogue,
firmware news, the download log and plain files, records every request as one JSON line, and
plays faults described by per-path rules in a JSON file that is read again for every request.

Ready line on standard output (one line, then the server runs until SIGTERM/SIGINT):
    VENDOR-SIM READY {"port": 40123, "http_port": 0, "base": "https://127.0.0.1:40123/",
                      "http_base": "", "other_name_base": "https://127.0.0.1:40125/",
                      "silent_base": "https://127.0.0.1:40127/", "ca": "/tmp/vendor-sim-xxxx/ca.pem"}
"other_name_base" serves the same paths with a certificate from the same CA that names another host
only; "silent_base" accepts connections and never says a word, not even the TLS handshake;
"tls13_base" serves the same paths over TLS 1.3 only.
Files answer with an ETag and a Last-Modified date and honour single byte ranges with If-Range.

Rules file: {"rules": [rule, ...]}; the first rule that matches a request applies.
  match:    "path" (exact, or a prefix when it ends with "*"), optional "method", optional "query"
            (a text the query must contain), optional "times" (the rule applies that many times).
  answer:   "status", "headers" {name: value} (added to any answer of the rule), and at most one body source: "body" (text),
            "json" (any value, serialised), "data" (the value wrapped as the server's answer
            {"code":200,"msg":"success","data":...}; a non-string value is serialised into the
            string), "file" (a file of the files folder), "redirect" (Location; "{hop}" becomes
            the next hop number, "{base}"/"{http_base}" the server addresses; status 302 unless
            given). Without a body source the normal answer of the path is used.
            "no_validators" drops the ETag and Last-Modified headers of a file answer.
  faults:   "hang" (never answer), "delay_ms" (answer late), "no_length" (no Content-Length,
            the end of the body is the end of the connection), "chunked" (the body in chunks of
            at most 256 KiB, Transfer-Encoding: chunked), "reset_after" (send that many body
            bytes, then reset the connection), "stall_after" (send that many body bytes, then
            never send more), "chunk_delay_ms" (pause after every 256 KiB of body), "trickle": N
            (the body at N bytes per second, in pieces of a tenth of that), "extra_bytes": N (the
            answer's length and body N bytes longer, zeros past the content; shorter when negative,
            so that a body ends cleanly before what a Content-Range or Content-Length header says),
            "transfer_coding": "gzip" (the body gzip-compressed and chunked, sent with
            Transfer-Encoding: gzip, chunked).
  hostile:  "body_base64" (raw body bytes, for example invalid UTF-8), "nested": N (a JSON body of
            N nested arrays), "zeros": N (a body of N zero bytes, sent without holding it in memory),
            "png": [width, height] (a valid, highly compressed black PNG of that size), "endless_body"
            (a 200 answer whose body never ends), "endless_header" (header lines that never end).
Texts "{base}", "{http_base}" and "{other_name_base}" in redirects, the catalogue and firmware files are replaced by the
server addresses.
"""

import argparse
import base64
import email.utils
import gzip
import http.server
import io
import json
import os
import select
import shutil
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zipfile
import zlib

DEMO_DIR = "@CMAKE_CURRENT_SOURCE_DIR@/demo"
if DEMO_DIR.startswith("@"):  # run from the source tree rather than the build folder
    DEMO_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo")
CHUNK = 256 * 1024

CERT_CONFIG = """
[req]
distinguished_name = dn
prompt = no
[dn]
CN = vendor-sim
[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[v3_server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[v3_other]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:other-host.invalid
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


def make_certificates(folder):
    """Creates ca.pem (to be trusted by clients), server.pem/server.key signed by it for 127.0.0.1, and
    other.pem/other.key signed by it for another host name only."""
    config = os.path.join(folder, "openssl.cnf")
    with open(config, "w") as f:
        f.write(CERT_CONFIG)

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    key_args = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    run("req", "-x509", "-config", config, "-extensions", "v3_ca", *key_args, "-keyout", ca_key,
        "-out", ca_pem, "-days", "30", "-subj", "/CN=vendor-sim test CA")
    pairs = []
    for name, subject, extensions in (("server", "/CN=127.0.0.1", "v3_server"),
                                      ("other", "/CN=other-host.invalid", "v3_other")):
        key, csr, pem = (os.path.join(folder, name + ext) for ext in (".key", ".csr", ".pem"))
        run("req", "-new", "-config", config, *key_args, "-keyout", key, "-out", csr, "-subj", subject)
        run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out", pem,
            "-days", "30", "-extfile", config, "-extensions", extensions)
        pairs.append((pem, key))
    return ca_pem, pairs[0], pairs[1]


class Answer:
    """One response: status, headers and a body held in memory or read from a file range."""

    def __init__(self, status=200, body=b"", content_type="application/json; charset=utf-8"):
        self.status = status
        self.headers = {"Content-Type": content_type}
        self.body = body
        self.file = None          # (path, offset, length) instead of body
        self.hang = False
        self.delay_ms = 0
        self.no_length = False
        self.chunked = False
        self.reset_after = None
        self.stall_after = None
        self.chunk_delay_ms = 0
        self.zeros = None         # body of that many zero bytes instead of body
        self.endless_body = False
        self.endless_header = False
        self.gzip_coding = False
        self.extra_bytes = 0      # body (and its length) that many bytes longer, or shorter when negative
        self.trickle = 0          # bytes per second, sent in small pieces

    def length(self):
        if self.zeros is not None:
            return self.zeros
        return max(0, (self.file[2] if self.file else len(self.body)) + self.extra_bytes)


def server_answer(data):
    text = data if isinstance(data, str) else json.dumps(data, ensure_ascii=False, separators=(",", ":"))
    return {"code": 200, "msg": "success", "data": text}


def json_answer(value, status=200):
    return Answer(status, json.dumps(value, ensure_ascii=False).encode("utf-8"))


class Simulator:
    """Configuration and shared state of one running simulator."""

    def __init__(self, args):
        self.files = os.path.abspath(args.files) if args.files else None
        self.catalogue_path = args.catalogue
        self.firmware_path = args.firmware
        self.rules_path = args.rules
        self.log = open(args.log, "a", encoding="utf-8") if args.log else None
        self.log_lock = threading.Lock()
        self.rule_uses = {}
        self.rule_lock = threading.Lock()
        self.base = ""
        self.http_base = ""
        self.other_name_base = ""
        self.stopping = threading.Event()
        self.png_cache = {}
        self.download_log_path = None

    def substitute(self, text):
        return (text.replace("{base}", self.base).replace("{http_base}", self.http_base)
                .replace("{other_name_base}", self.other_name_base))

    def load_json(self, path, default):
        if not path or not os.path.exists(path):
            return default
        with open(path, encoding="utf-8") as f:
            return json.loads(self.substitute(f.read()))

    def record(self, entry):
        line = json.dumps(entry, ensure_ascii=False)
        with self.log_lock:
            if self.log:
                self.log.write(line + "\n")
                self.log.flush()

    def find_rule(self, method, path, query):
        if not self.rules_path or not os.path.exists(self.rules_path):
            return None
        try:
            with open(self.rules_path, encoding="utf-8") as f:
                rules = json.load(f).get("rules", [])
        except (OSError, ValueError) as error:
            print("vendor-sim: rules file unreadable:", error, file=sys.stderr)
            return None
        for index, rule in enumerate(rules):
            pattern = rule.get("path", "*")
            if pattern.endswith("*"):
                if not path.startswith(pattern[:-1]):
                    continue
            elif path != pattern:
                continue
            if "method" in rule and rule["method"].upper() != method:
                continue
            if "query" in rule and rule["query"] not in query:
                continue
            if "times" in rule:
                key = (index, json.dumps(rule, sort_keys=True))
                with self.rule_lock:
                    used = self.rule_uses.get(key, 0)
                    if used >= rule["times"]:
                        continue
                    self.rule_uses[key] = used + 1
            return rule
        return None

    def save_download_log(self, body, content_type):
        """Keeps one download-log POST exactly as received (base64 body) and answers success."""
        entry = {"time": time.time(), "content_type": content_type,
                 "body_base64": base64.b64encode(body).decode("ascii")}
        with self.log_lock:
            if self.download_log_path:
                with open(self.download_log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")
        return json_answer({"code": 200, "msg": "success"})

    # Normal answers of the server's paths.

    def catalogue(self, query):
        catalogue = self.load_json(self.catalogue_path, {"macList": [], "appList": []})
        return json_answer(server_answer(catalogue))

    def firmware(self, form):
        table = self.load_json(self.firmware_path, {})
        name = form.get("macName", "")
        info = table.get(name)
        news = []
        if isinstance(info, dict) and info.get("version") != form.get("firmwareVersion", ""):
            if not info.get("isDebug") or form.get("isDebug") == "1":
                news = [info]
        return json_answer(server_answer(news))

    def file_answer(self, relative, range_header, if_range=None):
        if not self.files:
            return json_answer({"code": 404, "msg": "no files folder"}, 404)
        path = os.path.realpath(os.path.join(self.files, relative))
        if os.path.commonpath([path, self.files]) != self.files or not os.path.isfile(path):
            return json_answer({"code": 404, "msg": "not found"}, 404)
        answer = Answer(200, content_type="application/octet-stream")
        status = os.stat(path)
        size = status.st_size
        answer.file = (path, 0, size)
        answer.headers["ETag"] = '"%x-%x"' % (size, status.st_mtime_ns)
        answer.headers["Last-Modified"] = email.utils.formatdate(status.st_mtime, usegmt=True)
        if if_range is not None and if_range not in (answer.headers["ETag"], answer.headers["Last-Modified"]):
            return answer  # the file changed since: the whole of it
        return with_range(answer, range_header, size)


def with_range(answer, range_header, size):
    """Turns a whole-content answer into a 206 partial or 416 answer for a single bytes range."""
    if not range_header or not range_header.startswith("bytes="):
        return answer
    first, _, last = range_header[6:].partition("-")
    try:
        if first == "":
            start, end = max(size - int(last), 0), size - 1
        else:
            start = int(first)
            end = min(int(last), size - 1) if last else size - 1
    except ValueError:
        return answer
    if start >= size or start > end:
        refused = Answer(416, b"", answer.headers["Content-Type"])
        refused.headers["Content-Range"] = "bytes */%d" % size
        return refused
    answer.status = 206
    answer.headers["Content-Range"] = "bytes %d-%d/%d" % (start, end, size)
    if answer.file:
        answer.file = (answer.file[0], start, end - start + 1)
    else:
        answer.body = answer.body[start:end + 1]
    return answer


ROOT_PAGE = b"<!doctype html><title>vendor-sim</title><p>vendor-sim is running.</p>\n"



# The hub's own update: packages of a new hub and the download log the updater posts.

HUB_SCRIPT = """#!/bin/sh
# Hub %(version)s of the vendor simulator: notes its start where the test or the demo asks.
[ -n "$ZORIX_HUB_STARTED_FILE" ] && echo "hub %(version)s started" >> "$ZORIX_HUB_STARTED_FILE"
exit 0
"""
HUB_PACKAGE_KINDS = ("good", "corrupt", "nohub", "hostile", "big", "nostart")


def zip_entry(name, mode=0o100644):
    entry = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
    entry.external_attr = mode << 16
    entry.compress_type = zipfile.ZIP_DEFLATED
    return entry


def hub_package(kind, version, size=0, name="ZORIX"):
    """ZIP bytes of a hub package: "good" holds the hub executable `name`, a README and a folder;
    "corrupt" is a good one cut in half; "nohub" lacks the executable; "hostile" adds entries that
    point outside the folder; "big" is a good one with `size` bytes of incompressible data;
    "nostart" holds an executable that the system cannot run."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        if kind == "nostart":
            archive.writestr(zip_entry(name, 0o100755), "hub %s that is no program\n" % version)
        elif kind != "nohub":
            archive.writestr(zip_entry(name, 0o100755), HUB_SCRIPT % {"version": version})
        archive.writestr(zip_entry("README.txt"), "ZORIX hub %s\n" % version)
        archive.writestr(zip_entry("translations/notes.txt"), "hub %s\n" % version)
        if kind == "hostile":
            archive.writestr(zip_entry("../escaped.txt"), "outside\n")
            archive.writestr(zip_entry("/tmp/zorix-absolute.txt"), "outside\n")
        if kind == "big":
            entry = zip_entry("data.bin")
            entry.compress_type = zipfile.ZIP_STORED
            archive.writestr(entry, os.urandom(size))
    data = buffer.getvalue()
    return data[: len(data) // 2] if kind == "corrupt" else data


def hub_package_refusal(relative):
    """/hub-package/<kind>/<file name>[?version=V&size=N&name=EXE] serves a generated hub package under any
    file name; other paths below it are refused here."""
    parts = relative.split("/")
    if len(parts) != 2 or parts[0] not in HUB_PACKAGE_KINDS or not parts[1]:
        return json_answer({"code": 404, "msg": "no such hub package"}, 404)
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vendor-sim"
    sys_version = ""

    def version_string(self):
        return self.server_version

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def do_HEAD(self):
        self.serve()

    def serve(self):
        sim = self.server.sim
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        parsed = urllib.parse.urlsplit(self.path)
        path, query = parsed.path, parsed.query
        sim.record({
            "time": time.time(),
            "method": self.command,
            "path": self.path,
            "tls": self.server.tls,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
        })

        rule = sim.find_rule(self.command, path, query)
        answer = self.rule_answer(rule, path, query) if rule else None
        if answer is None:
            answer = self.normal_answer(path, query, body)
            if rule:
                answer.headers.update(rule.get("headers", {}))
        if rule:
            apply_faults(answer, rule)
        self.send(answer)

    def normal_answer(self, path, query, body):
        sim = self.server.sim
        if path == "/api/v4/machine/collectionInfo":
            return sim.catalogue(query)
        if path == "/api/v3/machine/pcFirmwareInfo":
            form = dict(urllib.parse.parse_qsl(body.decode("utf-8", errors="replace"), keep_blank_values=True))
            return sim.firmware(form)
        if path == "/api/v1/machine/saveCollectionDownloadLog":
            return sim.save_download_log(body, self.headers.get("Content-Type", ""))
        if path.startswith("/hub-package/"):
            relative = urllib.parse.unquote(path[len("/hub-package/"):])
            refused = hub_package_refusal(relative)
            if refused:
                return refused
            form = dict(urllib.parse.parse_qsl(query))
            name = os.path.basename(form.get("name", "ZORIX")) or "ZORIX"
            data = hub_package(relative.split("/")[0], form.get("version", "V9.9.9"),
                               int(form.get("size", "0") or 0), name)
            answer = Answer(200, data, "application/zip")
            return with_range(answer, self.headers.get("Range"), len(data))
        if path.startswith("/files/"):
            return sim.file_answer(urllib.parse.unquote(path[len("/files/"):]), self.headers.get("Range"),
                                   self.headers.get("If-Range"))
        if path == "/":
            answer = Answer(200, ROOT_PAGE, "text/html; charset=utf-8")
            return with_range(answer, self.headers.get("Range"), len(ROOT_PAGE))
        return json_answer({"code": 404, "msg": "not found"}, 404)

    def rule_answer(self, rule, path, query):
        sim = self.server.sim
        answer = None
        if "redirect" in rule:
            hop = dict(urllib.parse.parse_qsl(query)).get("hop", "0")
            location = sim.substitute(rule["redirect"]).replace("{hop}", str(int(hop) + 1 if hop.isdigit() else 1))
            answer = Answer(rule.get("status", 302), b"redirect\n", "text/plain")
            answer.headers["Location"] = location
        elif "body" in rule:
            answer = Answer(rule.get("status", 200), rule["body"].encode("utf-8"), "text/plain; charset=utf-8")
        elif "json" in rule:
            answer = json_answer(rule["json"], rule.get("status", 200))
        elif "data" in rule:
            answer = json_answer(server_answer(rule["data"]), rule.get("status", 200))
        elif "file" in rule:
            answer = sim.file_answer(rule["file"], self.headers.get("Range"), self.headers.get("If-Range"))
        else:
            answer = hostile_answer(rule, sim)
        if answer is None and "status" in rule:
            answer = self.normal_answer(path, query, b"")
            answer.status = rule["status"]
        if answer is not None:
            if rule.get("no_validators"):
                answer.headers.pop("ETag", None)
                answer.headers.pop("Last-Modified", None)
            answer.headers.update(rule.get("headers", {}))
        return answer

    def send(self, answer):
        if answer.delay_ms:
            time.sleep(answer.delay_ms / 1000.0)
        if answer.hang:
            self.wait_for_peer()
            return
        if answer.endless_header:
            send_endless_header(self)
            return
        if answer.endless_body:
            send_endless_body(self, answer)
            return
        self.send_response(answer.status)
        for name, value in answer.headers.items():
            self.send_header(name, value)
        if answer.gzip_coding:
            self.send_gzip_coded(answer)
            return
        if answer.no_length:
            self.send_header("Connection", "close")
            self.close_connection = True
        elif answer.chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(answer.length()))
        self.end_headers()
        if self.command == "HEAD":
            return
        limit = answer.length()
        for cut in (answer.reset_after, answer.stall_after):
            if cut is not None:
                limit = min(limit, cut)
        self.write_body(answer, limit)
        if answer.chunked and limit == answer.length():
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()
        if answer.reset_after is not None:
            self.reset()
        elif answer.stall_after is not None:
            self.wait_for_peer()

    def send_gzip_coded(self, answer):
        """The whole body gzip-compressed as a transfer coding, in one chunk."""
        if answer.file:
            with open(answer.file[0], "rb") as source:
                source.seek(answer.file[1])
                data = source.read(answer.file[2])
        else:
            data = answer.body
        coded = gzip.compress(data)
        self.send_header("Transfer-Encoding", "gzip, chunked")
        self.end_headers()
        self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(coded), coded))
        self.wfile.flush()

    def write_body(self, answer, limit):
        if answer.zeros is not None:
            write_zeros(self, limit)
            return
        if answer.file:
            source = open(answer.file[0], "rb")
            source.seek(answer.file[1])
        else:
            source = io.BytesIO(answer.body)
        piece = CHUNK
        if answer.trickle:
            piece = max(1, answer.trickle // 10)
        with source:
            left = limit
            while left > 0:
                chunk = source.read(min(piece, left))
                if not chunk:
                    chunk = b"\0" * min(piece, left)  # extra bytes past the end of the content
                if answer.trickle:
                    time.sleep(len(chunk) / answer.trickle)
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk) if answer.chunked else chunk)
                left -= len(chunk)
                if answer.chunk_delay_ms and left > 0:
                    self.wfile.flush()
                    time.sleep(answer.chunk_delay_ms / 1000.0)

    def wait_for_peer(self):
        """Holds the connection open without answering until the peer goes or the server stops."""
        self.close_connection = True
        sock = self.connection
        while not self.server.sim.stopping.is_set():
            readable, _, _ = select.select([sock], [], [], 0.2)
            if readable:
                try:
                    if not sock.recv(4096):
                        return
                except (OSError, ssl.SSLError):
                    return

    def reset(self):
        self.close_connection = True
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.server.reset_connections.add(id(self.connection))


# Hostile answers: bodies and headers that a broken or malicious server might send.

def hostile_answer(rule, sim):
    """The answer of a rule with a hostile body source, or None when the rule has none."""
    status = rule.get("status", 200)
    if "body_base64" in rule:
        return Answer(status, base64.b64decode(rule["body_base64"]), "application/json")
    if "nested" in rule:
        depth = int(rule["nested"])
        return Answer(status, b"[" * depth + b"]" * depth)
    if "zeros" in rule:
        answer = Answer(status, b"", "application/octet-stream")
        answer.zeros = int(rule["zeros"])
        return answer
    if "png" in rule:
        width, height = rule["png"]
        return Answer(status, big_png(sim, int(width), int(height)), "image/png")
    if rule.get("endless_body"):
        answer = Answer(status, b"", "application/json")
        answer.endless_body = True
        return answer
    if rule.get("endless_header"):
        answer = Answer(status)
        answer.endless_header = True
        return answer
    return None


PNG_CACHE_LOCK = threading.Lock()


def big_png(sim, width, height):
    """A black RGB PNG of the given size; its zero rows compress to almost nothing."""
    key = (width, height)
    with PNG_CACHE_LOCK:
        if key in sim.png_cache:
            return sim.png_cache[key]

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

        compressor = zlib.compressobj(9)
        row = b"\0" * (1 + 3 * width)
        parts = []
        for _ in range(height):
            parts.append(compressor.compress(row))
        parts.append(compressor.flush())
        header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
        png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", b"".join(parts)) + chunk(b"IEND", b"")
        sim.png_cache[key] = png
        return png


def write_zeros(handler, count):
    block = b"\0" * CHUNK
    left = count
    try:
        while left > 0:
            handler.wfile.write(block[:min(CHUNK, left)])
            left -= min(CHUNK, left)
    except (OSError, ssl.SSLError):
        handler.close_connection = True


def send_endless_body(handler, answer):
    """A 200 answer without a length whose body goes on until the peer gives up."""
    handler.send_response(answer.status)
    handler.send_header("Content-Type", answer.headers["Content-Type"])
    handler.send_header("Connection", "close")
    handler.end_headers()
    handler.close_connection = True
    block = b'{"data":"' + b"x" * (CHUNK - 9)
    try:
        while not handler.server.sim.stopping.is_set():
            handler.wfile.write(block)
            block = b"x" * CHUNK
    except (OSError, ssl.SSLError):
        pass


def send_endless_header(handler):
    """A status line followed by header lines that never end."""
    handler.close_connection = True
    line = b"X-Filler: " + b"y" * 1000 + b"\r\n"
    try:
        handler.wfile.write(b"HTTP/1.1 200 OK\r\n")
        while not handler.server.sim.stopping.is_set():
            handler.wfile.write(line * 64)
    except (OSError, ssl.SSLError):
        pass


def apply_faults(answer, rule):
    answer.hang = bool(rule.get("hang", False))
    answer.delay_ms = int(rule.get("delay_ms", 0))
    answer.no_length = bool(rule.get("no_length", False))
    answer.chunked = bool(rule.get("chunked", False))
    answer.reset_after = rule.get("reset_after")
    answer.stall_after = rule.get("stall_after")
    answer.chunk_delay_ms = int(rule.get("chunk_delay_ms", 0))
    answer.gzip_coding = rule.get("transfer_coding") == "gzip"
    answer.extra_bytes = int(rule.get("extra_bytes", 0))
    answer.trickle = int(rule.get("trickle", 0))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, sim, context):
        self.sim = sim
        self.context = context
        self.tls = context is not None
        self.reset_connections = set()
        super().__init__(("127.0.0.1", port), Handler)

    def finish_request(self, request, client_address):
        # Small writes go out at once, as a production server sends them: otherwise the headers and
        # the body wait on each other's acknowledgement and every answer comes 40 ms late.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # The TLS handshake runs on the connection's own thread so a slow client blocks nobody.
        if self.context is not None:
            try:
                request.settimeout(30)
                request = self.context.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (OSError, ssl.SSLError):
                request.close()
                return
        try:
            Handler(request, client_address, self)
        except (OSError, ssl.SSLError):
            pass
        finally:
            if id(request) in self.reset_connections:
                self.reset_connections.discard(id(request))
            else:
                try:
                    request.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
            try:
                request.close()
            except OSError:
                pass

    def shutdown_request(self, request):
        # finish_request closes the socket itself (a reset must not be turned into a clean close).
        pass

    def handle_error(self, request, client_address):
        pass


def build_demo_packages(state, demo_app):
    """Makes the demo catalogue's application packages from the demo application binary: one ZIP per
    model holding it under the model's application name, the catalogue rewritten with each ZIP's MD5.
    Returns the files folder and the catalogue file to serve."""
    import hashlib
    import zipfile
    files = os.path.join(state, "demo-files")
    shutil.rmtree(files, ignore_errors=True)
    shutil.copytree(os.path.join(DEMO_DIR, "files"), files)
    os.makedirs(os.path.join(files, "apps"), exist_ok=True)
    with open(os.path.join(DEMO_DIR, "catalogue.json"), encoding="utf-8") as f:
        catalogue = json.load(f)
    with open(demo_app, "rb") as f:
        program = f.read()
    for model in catalogue.get("macList", []):
        relative = urllib.parse.unquote(model["pcUrl"].split("{base}files/", 1)[-1])
        target = os.path.join(files, relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as archive:
            executable = zipfile.ZipInfo(model["macName"].replace("/", ""), date_time=(2026, 1, 1, 0, 0, 0))
            executable.external_attr = 0o100755 << 16
            executable.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(executable, program)
            readme = zipfile.ZipInfo("README.txt", date_time=(2026, 1, 1, 0, 0, 0))
            archive.writestr(readme, "Demo package of %s, version %s.\n" % (model["macName"], model["version"]))
        with open(target, "rb") as f:
            model["fileMd5"] = hashlib.md5(f.read()).hexdigest()
    path = os.path.join(state, "demo-catalogue.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(catalogue, f, ensure_ascii=False)
    return files, path


def main():
    parser = argparse.ArgumentParser(description="HTTPS vendor server simulator")
    parser.add_argument("--port", type=int, default=0, help="HTTPS port (0 = a free port)")
    parser.add_argument("--http-port", type=int, default=None,
                        help="also serve plain HTTP on this port (0 = a free port)")
    parser.add_argument("--files", help="folder served under /files/")
    parser.add_argument("--catalogue", help="catalogue JSON file ({\"macList\": [...], \"appList\": [...]})")
    parser.add_argument("--firmware", help="firmware JSON file ({macName: FirmwareInfo})")
    parser.add_argument("--rules", help="fault rules JSON file, read again for every request")
    parser.add_argument("--log", help="append every request as one JSON line to this file")
    parser.add_argument("--state-dir", help="where the certificates are written (default: a new temporary folder)")
    parser.add_argument("--demo", action="store_true", help="serve the demo catalogue, firmware and files")
    parser.add_argument("--demo-app", help="demo application packed into the demo packages "
                                           "(default: demo-app next to this program)")
    args = parser.parse_args()

    demo_packages = args.demo and not args.files and not args.catalogue
    if args.demo:
        args.files = args.files or os.path.join(DEMO_DIR, "files")
        args.catalogue = args.catalogue or os.path.join(DEMO_DIR, "catalogue.json")
        args.firmware = args.firmware or os.path.join(DEMO_DIR, "firmware.json")

    own_state = args.state_dir is None
    state = args.state_dir or tempfile.mkdtemp(prefix="vendor-sim-")
    os.makedirs(state, exist_ok=True)
    if demo_packages:
        demo_app = args.demo_app or os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo-app")
        if os.path.isfile(demo_app):
            args.files, args.catalogue = build_demo_packages(state, demo_app)
        else:
            print("vendor-sim: no demo application at %s, the demo packages are not served" % demo_app,
                  file=sys.stderr, flush=True)
    ca, (cert, key), (other_cert, other_key) = make_certificates(state)

    def tls_context(cert, key, minimum=ssl.TLSVersion.TLSv1_2):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = minimum
        context.load_cert_chain(cert, key)
        return context

    sim = Simulator(args)
    sim.download_log_path = os.path.join(state, "download-logs.jsonl")
    servers = [Server(args.port, sim, tls_context(cert, key)), Server(0, sim, tls_context(other_cert, other_key))]
    if args.http_port is not None:
        servers.append(Server(args.http_port, sim, None))
    # The same paths over TLS 1.3 only.
    tls13 = Server(0, sim, tls_context(cert, key, ssl.TLSVersion.TLSv1_3))
    servers.append(tls13)
    port = servers[0].server_address[1]
    http_port = servers[2].server_address[1] if args.http_port is not None else 0
    sim.base = "https://127.0.0.1:%d/" % port
    sim.http_base = "http://127.0.0.1:%d/" % http_port if http_port else ""
    sim.other_name_base = "https://127.0.0.1:%d/" % servers[1].server_address[1]
    # Accepts connections (the kernel completes them) and never reads or answers.
    silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    silent.bind(("127.0.0.1", 0))
    silent.listen(64)
    silent_base = "https://127.0.0.1:%d/" % silent.getsockname()[1]

    def stop(*_):
        sim.stopping.set()
        for server in servers:
            threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True) for s in servers]
    for thread in threads:
        thread.start()
    ready = {"port": port, "http_port": http_port, "base": sim.base, "http_base": sim.http_base,
             "other_name_base": sim.other_name_base, "silent_base": silent_base,
             "tls13_base": "https://127.0.0.1:%d/" % tls13.server_address[1], "ca": ca}
    print("VENDOR-SIM READY " + json.dumps(ready), flush=True)
    print("vendor-sim: serving %s (CA for ZORIX_CA_FILE: %s)" % (sim.base, ca), file=sys.stderr, flush=True)
    while not sim.stopping.is_set():
        sim.stopping.wait(0.5)
    for thread in threads:
        thread.join(timeout=5)
    for server in servers:
        server.server_close()
    silent.close()
    if own_state:
        shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    main()
