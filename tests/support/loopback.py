"""What the loopback fakes of outside services share: a threaded HTTP/1.1 server on a free
loopback port, served from a daemon thread, and the plumbing of its request handler."""

from __future__ import annotations

import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class LoopbackHandler(BaseHTTPRequestHandler):
    """A subclass answers in serve(method); it gets `service` set to the server that made it."""

    protocol_version = "HTTP/1.1"  # keep-alive, so pooled connections are really reused

    def setup(self):
        super().setup()
        # headers and body go out in separate writes; without this each reply waits for a delayed ACK
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def serve(self, method: str):
        raise NotImplementedError

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def do_PUT(self):
        self.serve("PUT")

    def do_DELETE(self):
        self.serve("DELETE")

    def read_body(self) -> bytes:
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send(self, status: int, payload: bytes, content_type: str):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        try:
            self.wfile.write(payload)
        except (BrokenPipeError, ConnectionResetError):  # the client gave up waiting
            pass


class LoopbackServer:
    """Start with start() (or as a context manager); `url` is the server's root."""

    handler_class: type[LoopbackHandler] = LoopbackHandler
    thread_name = "loopback-fake"
    scheme = "http"
    host = "127.0.0.1"  # any address of the loopback network: 127.0.0.2 is another origin

    def __init__(self):
        self._server = None
        self._thread = None

    def wrap_socket(self, listener: socket.socket) -> socket.socket:
        """The listening socket as served (a TLS server wraps it)."""
        return listener

    def start(self):
        handler = type("Handler", (self.handler_class,), {"service": self})
        self._server = ThreadingHTTPServer((self.host, 0), handler)
        self._server.socket = self.wrap_socket(self._server.socket)
        self._server.daemon_threads = True
        self._server.block_on_close = False
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.02,), name=self.thread_name,
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join(timeout=5)
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self) -> str:
        host, port = self._server.server_address[:2]
        return f"{self.scheme}://{host}:{port}"
