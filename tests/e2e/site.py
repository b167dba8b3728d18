#!/usr/bin/python3
"""Local stand-ins for the network the installer meets, loopback only.

Runs inside a throw-away system (see harness.py), from a JSON settings file:

  release site   HTTPS on 127.0.0.1:443, answering for the release host and the
                 redirect host with whatever behaviour the case asks for
  plain site     HTTP on 127.0.0.1:80, only there to record a request that must
                 never come (a redirect to http)
  proxy          HTTP CONNECT proxy on 127.0.0.1:3128, tunnelling to 127.0.0.1

Every accepted connection and every request is appended to a JSON-lines log so
that a case can say what reached the site and what did not.  Writes the file
named by "ready" once every socket listens.
"""
import http.server
import json
import socket
import socketserver
import ssl
import sys
import threading
import time

REDIRECT_HOST = "objects.githubusercontent.com"

with open(sys.argv[1]) as f:
    CFG = json.load(f)
PACKAGE_PATH = CFG["package_path"]
LOG_LOCK = threading.Lock()
with open(CFG["package"], "rb") as f:
    PACKAGE = f.read()


def log(**entry):
    entry["t"] = time.time()
    with LOG_LOCK, open(CFG["log"], "a") as f:
        f.write(json.dumps(entry) + "\n")


def body_bytes(length):
    """Deterministic filler for answers longer than the package."""
    out = bytearray(PACKAGE)
    while len(out) < length:
        out += PACKAGE
    return bytes(out[:length])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "e2e-release-site"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.record()
        self.send_error(405)

    def do_GET(self):
        self.record()
        hops = CFG.get("redirects", 0)
        path = self.path
        if path == PACKAGE_PATH and hops > 0:
            return self.redirect(1)
        if path.startswith("/hop/"):
            n = int(path[len("/hop/"):])
            if n < hops:
                return self.redirect(n + 1)
            return self.final()
        if path == PACKAGE_PATH:
            return self.final()
        self.plain(404, b"not found\n")

    def record(self):
        log(kind="request", port=self.server.server_address[1], method=self.command,
            path=self.path, host=self.headers.get("Host", ""),
            headers=sorted(k.lower() for k in self.headers.keys()))

    def redirect(self, n):
        target = CFG.get("redirect_target")
        if not target:
            host = REDIRECT_HOST if n % 2 else "github.com"
            target = "https://%s/hop/%d" % (host, n)
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def plain(self, status, data):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def final(self):
        mode = CFG["mode"]
        self.close_connection = True
        if mode == "status":
            return self.plain(CFG["status"], b"<html>error page</html>\n")
        if mode == "ok":
            return self.plain(200, PACKAGE)
        if mode == "wrong":
            data = bytearray(PACKAGE)
            data[len(data) // 2] ^= 0xFF
            return self.plain(200, bytes(data))
        if mode == "empty":
            return self.plain(200, b"")
        if mode == "nolength":
            # HTTP/1.0-style body delimited by the end of the connection.
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.send_slowly(PACKAGE)
            return self.end_tls()
        if mode == "chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.end_headers()
            for i in range(0, len(PACKAGE), 50000):
                chunk = PACKAGE[i:i + 50000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.write(b"0\r\n\r\n")
            return
        if mode == "pause":
            # The first part, a pause long enough to look at the console, the rest.
            self.send_response(200)
            self.send_header("Content-Length", str(len(PACKAGE)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.send_slowly(PACKAGE[:CFG["send"]])
            log(kind="pause")
            time.sleep(CFG["pause"])
            log(kind="resume")
            self.send_slowly(PACKAGE[CFG["send"]:])
            return
        if mode == "short":
            # Announces more than it sends, then ends the connection cleanly.
            self.send_response(200)
            self.send_header("Content-Length", str(CFG["announce"]))
            self.send_header("Connection", "close")
            self.end_headers()
            self.send_slowly(body_bytes(CFG["send"]))
            time.sleep(0.3)
            return self.end_tls()
        raise RuntimeError("unknown mode " + mode)

    def send_slowly(self, data):
        # Several writes so that the client sees the body arrive in pieces.
        for i in range(0, len(data), 100000):
            self.wfile.write(data[i:i + 100000])
            self.wfile.flush()

    def end_tls(self):
        self.wfile.flush()
        try:
            self.connection.unwrap()
        except (OSError, ValueError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls = None

    def get_request(self):
        sock, addr = super().get_request()
        log(kind="accept", port=self.server_address[1])
        return sock, addr

    def finish_request(self, request, client_address):
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                log(kind="tls-error", port=self.server_address[1], error=str(e))
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        log(kind="error", port=self.server_address[1], error=repr(sys.exc_info()[1]))


def stall_forever(port):
    """Accepts TCP and then says nothing: the TLS handshake never completes."""
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", port))
    lsock.listen(16)
    held = []

    def loop():
        while True:
            conn, _ = lsock.accept()
            log(kind="accept", port=port)
            held.append(conn)
    threading.Thread(target=loop, daemon=True).start()


def never_answer(port):
    """A listening socket whose accept queue is full: new SYNs are dropped, so a
    connection to it is never set up."""
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", port))
    lsock.listen(0)
    fillers = []
    for _ in range(3):
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", port))
        fillers.append(c)
    time.sleep(0.3)
    return lsock, fillers


class Proxy(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


class ProxyHandler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline(65536).decode("latin-1").rstrip("\r\n")
        while self.rfile.readline(65536) not in (b"\r\n", b"\n", b""):
            pass
        log(kind="proxy", line=line)
        parts = line.split()
        if len(parts) != 3 or parts[0] != "CONNECT":
            self.wfile.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        port = int(parts[1].rsplit(":", 1)[1])
        # Whatever host was asked for, the tunnel only ever reaches loopback.
        upstream = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()

        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
        t = threading.Thread(target=pump, args=(upstream, self.connection), daemon=True)
        t.start()
        pump(self.connection, upstream)
        t.join(60)
        upstream.close()


def main():
    servers, kept_open = [], []
    if CFG["mode"] == "stall":
        stall_forever(443)
    elif CFG["mode"] == "no-answer":
        kept_open.append(never_answer(443))
    else:
        site = Server(("127.0.0.1", 443), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(CFG["cert"], CFG["key"])
        site.tls = ctx
        servers.append(site)
    servers.append(Server(("127.0.0.1", 80), Handler))
    servers.append(Proxy(("127.0.0.1", 3128), ProxyHandler))
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    with open(CFG["ready"], "w") as f:
        f.write("ready\n")
    # Ends with the throw-away system; a bound keeps a stray one from lingering.
    # None: no bound (a fleet kept up for as long as it is wanted, whose PID
    # namespace ends the site with it).
    lifetime = CFG.get("lifetime", 600)
    if lifetime is None:
        threading.Event().wait()
    else:
        time.sleep(lifetime)


if __name__ == "__main__":
    main()
