"""A loopback HTTPS firmware catalogue and file server for the repair tests.

It serves what a JSON config file says, read afresh on every request so a test can
change the server between runs:
  {"catalogues": {"<ProductType>": {"status": 200, "type": "application/json", "body": "..."}},
   "files": {"<name>": {"path": "/abs/file", "mode": "range" | "norange" | "drop" | "wrongstart",
                        "drop_at": <byte offset where the connection is cut>}}}
"wrongstart" answers a range with a part that begins half-way to the asked start.
Catalogues are at /v4/device/<ProductType>?type=ipsw, files at /fw/<name>. Every request
is appended to the log as "GET <path> <Range header or ->".

Usage: firmware-server.py CONFIG LOG CERT KEY PORT_FILE
"""
import http.server
import json
import os
import re
import ssl
import sys
import urllib.parse

CONFIG, LOG, CERT, KEY, PORT_FILE = sys.argv[1:6]
CHUNK = 1 << 20


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def config(self):
        with open(CONFIG, encoding="utf-8") as f:
            return json.load(f)

    def do_GET(self):
        with open(LOG, "a", encoding="utf-8") as log:
            log.write("GET %s %s\n" % (self.path, self.headers.get("Range", "-")))
        url = urllib.parse.urlsplit(self.path)
        cfg = self.config()
        m = re.fullmatch(r"/v4/device/([^/]+)", url.path)
        if m and urllib.parse.parse_qs(url.query).get("type") == ["ipsw"]:
            return self.catalogue(cfg.get("catalogues", {}).get(m.group(1)))
        m = re.fullmatch(r"/fw/([^/]+)", url.path)
        if m:
            return self.file(cfg.get("files", {}).get(m.group(1)))
        self.send_error(404)

    def catalogue(self, entry):
        if entry is None:
            return self.send_error(404)
        body = entry.get("body", "").encode("utf-8")
        self.send_response(entry.get("status", 200))
        self.send_header("Content-Type", entry.get("type", "application/json"))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def file(self, entry):
        if entry is None:
            return self.send_error(404)
        size = os.path.getsize(entry["path"])
        mode = entry.get("mode", "range")
        start = 0
        rng = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
        if rng and mode != "norange":
            start = int(rng.group(1))
            if start >= size:
                return self.send_error(416)
            if mode == "wrongstart":
                start //= 2
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        else:
            self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size - start))
        self.end_headers()
        stop = size
        if mode == "drop":
            stop = max(start, min(size, int(entry.get("drop_at", size // 2))))
        with open(entry["path"], "rb") as f:
            f.seek(start)
            at = start
            while at < stop:
                piece = f.read(min(CHUNK, stop - at))
                if not piece:
                    break
                self.wfile.write(piece)
                at += len(piece)
        self.wfile.flush()
        if mode == "drop":
            # Cut the connection half-way: the client sees fewer bytes than announced.
            self.close_connection = True


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(PORT_FILE + ".tmp", "w", encoding="utf-8") as f:
    f.write(str(server.server_address[1]))
os.replace(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
