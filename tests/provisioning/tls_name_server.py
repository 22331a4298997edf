"""An HTTPS server on 127.0.0.1 that answers every request with what reached it by name.

Usage: tls_name_server.py CERT KEY. Prints its port on the first line, then answers each
request with 200 and a JSON body {"sni": the TLS server name the client asked for, "host": the
Host header}. Runs until its standard input closes.
"""
import http.server
import json
import ssl
import sys
import threading

cert, key = sys.argv[1], sys.argv[2]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
names = {}


def remember_name(sock, name, _context):
    names[id(sock)] = name


context.sni_callback = remember_name


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        body = json.dumps({"sni": names.get(id(self.connection)),
                           "host": self.headers.get("Host")}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = answer

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
