#!/usr/bin/python3
"""A loopback HTTPS stand-in for the maker's support service.

The answer depends on the text in <out>/mode, read at every request:
  ticket          200 {"ok": true, "ref": "T-1001"}
  refusal         200 {"ok": false, "error": "Requests from this shop are paused.", "code": "paused"}
  refusal-offline 200 {"ok": false, "error": "Down for maintenance.", "code": "offline"}
  json-error      400 {"ok": false, "error": "Bad request.", "code": "bad"}
  empty-500       500 with an empty body
  404 500 502 503 418   that status with an HTML body
  non-json        200 with an HTML body
  timeout         waits 10 seconds, then answers like ticket
Every request is appended to <out>/requests.jsonl (path, query, headers, JSON body).
Prints "READY <port>", then serves until killed.
"""
import http.server
import json
import os
import ssl
import sys
import time
import urllib.parse

OUT = sys.argv[1]
CERT, KEY = sys.argv[2], sys.argv[3]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        url = urllib.parse.urlsplit(self.path)
        try:
            body = json.loads(raw)
        except ValueError:
            body = None
        with open(os.path.join(OUT, "requests.jsonl"), "a") as f:
            f.write(json.dumps({"path": url.path, "query": urllib.parse.parse_qs(url.query),
                                "content_type": self.headers.get("Content-Type"),
                                "user_agent": self.headers.get("User-Agent"), "body": body}) + "\n")
        try:
            mode = open(os.path.join(OUT, "mode")).read().strip()
        except OSError:
            mode = "ticket"
        if mode == "timeout":
            time.sleep(10)
            mode = "ticket"
        if mode == "ticket":
            self.send(200, json.dumps({"ok": True, "ref": "T-1001"}))
        elif mode == "refusal":
            self.send(200, json.dumps({"ok": False, "error": "Requests from this shop are paused.", "code": "paused"}))
        elif mode == "refusal-offline":
            self.send(200, json.dumps({"ok": False, "error": "Down for maintenance.", "code": "offline"}))
        elif mode == "json-error":
            self.send(400, json.dumps({"ok": False, "error": "Bad request.", "code": "bad"}))
        elif mode == "empty-500":
            self.send(500, "")
        elif mode == "non-json":
            self.send(200, "<html>maintenance</html>", "text/html")
        else:
            self.send(int(mode), "<html>error</html>", "text/html")


def main():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(CERT, KEY)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("READY", srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
