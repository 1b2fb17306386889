"""What the update tests share: an HTTPS server on 127.0.0.1 with a
certificate of the test's own CA, answering from a route table, that can hold
a download open until the test lets it end; minisign keys; and the release
manifest that offers a package."""

import base64
import http.server
import json
import os
import ssl
import subprocess
import threading

MANIFEST_PATH = "/tarnow-belfry-sandbox/linux-x86_64/latest-v2.json"
ENDPOINT_PATH = "/tarnow-belfry-sandbox/{{target}}-{{arch}}/latest-v2.json"


def run(argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kw)


def b64_file(path):
    with open(path, "rb") as f:
        return base64.b64encode(f.read()).decode()


class MinisignKey:
    """A key pair made with `minisign -G`; signs files with `minisign -S`."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.pub, self.sec = os.path.join(folder, "k.pub"), os.path.join(folder, "k.sec")
        run(["minisign", "-G", "-W", "-p", self.pub, "-s", self.sec], stdin=subprocess.DEVNULL)

    def pubkey_b64(self):
        """The public-key file in base64, as the updater's settings carry it."""
        return b64_file(self.pub)

    def sign_b64(self, path):
        """The signature file of `path` in base64, as a manifest carries it."""
        run(["minisign", "-S", "-s", self.sec, "-m", path, "-x", path + ".minisig"], stdin=subprocess.DEVNULL)
        return b64_file(path + ".minisig")


class UpdateServer:
    """HTTPS on 127.0.0.1. `routes` maps a path to the bytes it answers; other
    paths answer 404. A held path (hold()) sends its headers and then one
    byte every half second, never finishing, until release() ends the
    connection, so the download fails then; `arrived(path)` is set when such
    a request came in."""

    def __init__(self, tmp):
        self.ca = os.path.join(tmp, "ca.pem")
        key, cert, csr, ext = (os.path.join(tmp, n) for n in ("s.key", "s.pem", "s.csr", "ext.cnf"))
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        ca_key = os.path.join(tmp, "ca.key")
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", ca_key, "-out", self.ca, "-days", "2", "-subj", "/CN=Tarnow update test CA"])
        run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
             "-out", csr, "-subj", "/CN=127.0.0.1"])
        run(["openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key, "-CAcreateserial",
             "-out", cert, "-days", "2", "-extfile", ext])
        self.routes = {}
        self.seen = []
        self._held = {}  # path -> (arrived, released) events
        self._lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with outer._lock:
                    outer.seen.append((self.path, self.headers.get("Accept"), self.headers.get("User-Agent")))
                    held = outer._held.get(self.path)
                    body = outer.routes.get(self.path)
                if held is not None:
                    arrived, released = held
                    self.send_response(200)
                    self.send_header("Content-Length", str(8 << 20))  # below the package limit
                    self.end_headers()
                    arrived.set()
                    try:
                        while not released.wait(0.5):
                            self.wfile.write(b"x")
                            self.wfile.flush()
                    except OSError:
                        pass
                    self.close_connection = True
                    return
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def env(self, key):
        """The test-only settings that point an application at this server."""
        return {"TARNOW_TEST_UPDATE_ENDPOINT": self.url(ENDPOINT_PATH),
                "TARNOW_TEST_UPDATE_PUBKEY": key.pubkey_b64(), "TARNOW_TEST_UPDATE_CA": self.ca}

    def offer(self, version, package_path, signature):
        """The manifest offers `version` at `package_path` with `signature`."""
        self.routes[MANIFEST_PATH] = json.dumps({
            "version": version, "notes": "test", "pub_date": "2026-12-16T00:00:00Z",
            "platforms": {"linux-x86_64": {"url": self.url(package_path), "signature": signature}}}).encode()

    def hold(self, path):
        with self._lock:
            self._held[path] = (threading.Event(), threading.Event())

    def arrived(self, path, timeout):
        """Whether a request for the held `path` came in within `timeout` s."""
        return self._held[path][0].wait(timeout)

    def release(self, path):
        self._held[path][1].set()

    def unhold(self, path):
        """Ends a held download and answers the path from `routes` again."""
        with self._lock:
            held = self._held.pop(path, None)
        if held:
            held[1].set()

    def paths(self):
        with self._lock:
            return [s[0] for s in self.seen]

    def close(self):
        for _, released in list(self._held.values()):
            released.set()
        self.httpd.shutdown()
