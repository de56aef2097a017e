#!/usr/bin/python3
"""A loopback SMTP server for the support e-mail tests (Debian's aiosmtpd).

Modes: starttls (STARTTLS required before AUTH), implicit (TLS from the first byte),
plain (no TLS at all), drop (greets, then closes the connection after EHLO).
Every message it accepts is stored as <out>/<n>.eml with <n>.json holding the envelope.
Prints "READY <port>" when it accepts connections, then runs until killed.
"""
import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time


def free_port(host):
    s = socket.socket()
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--mode", default="starttls")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--user", default="shop@example.com")
    ap.add_argument("--password", default="")
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    port = a.port or free_port(a.host)

    if a.mode == "drop":
        srv = socket.socket()
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind((a.host, port))
        srv.listen(8)
        print("READY", port, flush=True)
        while True:
            c, _ = srv.accept()
            c.sendall(b"220 drop.test ESMTP\r\n")
            c.recv(1024)
            c.close()

    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult

    count = [0]
    lock = threading.Lock()

    class Store:
        async def handle_DATA(self, server, session, envelope):
            with lock:
                count[0] += 1
                n = count[0]
            with open(os.path.join(a.out, "%d.eml" % n), "wb") as f:
                f.write(envelope.original_content)
            with open(os.path.join(a.out, "%d.json" % n), "w") as f:
                json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                           "tls": session.ssl is not None or a.mode == "implicit", "login": session.login_data.decode()
                           if isinstance(session.login_data, bytes) else session.login_data}, f)
            return "250 Message accepted"

    def check(server, session, envelope, mechanism, auth_data):
        ok = (auth_data.login.decode() == a.user and auth_data.password.decode() == a.password)
        return AuthResult(success=ok, handled=False)

    ctx = None
    if a.mode in ("starttls", "implicit"):
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)
    # On an implicit-TLS port aiosmtpd does not know the socket is already encrypted, so
    # it would never offer AUTH if it required TLS for it; every byte there is TLS anyway.
    kw = dict(authenticator=check, auth_required=True, auth_require_tls=(a.mode == "starttls"))
    if a.mode == "starttls":
        kw.update(tls_context=ctx, require_starttls=True)
        controller = Controller(Store(), hostname=a.host, port=port, **kw)
    elif a.mode == "implicit":
        controller = Controller(Store(), hostname=a.host, port=port, ssl_context=ctx,
                                server_hostname=a.host, **kw)
    else:
        controller = Controller(Store(), hostname=a.host, port=port, **kw)
    controller.start()
    print("READY", port, flush=True)
    try:
        while True:
            time.sleep(3600)
    finally:
        controller.stop()


if __name__ == "__main__":
    sys.exit(main())
