#!/usr/bin/env python3
"""The update site of the package update test: serves a folder over HTTPS on 127.0.0.1.

usage: update_site.py <folder> <cert.pem> <key.pem> <port file> <request log>
Writes the chosen port to the port file once it listens, and "METHOD PATH STATUS" per request
to the log, so that the test can tell which requests reached the site and when.
"""
import http.server
import os
import ssl
import sys

folder, cert, key, port_file, request_log = sys.argv[1:6]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=folder, **kwargs)

    def log_request(self, code="-", size="-"):
        with open(request_log, "a", encoding="utf-8") as log:
            log.write(f"{self.command} {self.path} {code}\n")

    def log_message(self, format, *args):
        sys.stderr.write("site: " + (format % args) + "\n")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".new", "w", encoding="utf-8") as out:
    out.write(str(server.server_address[1]))
os.replace(port_file + ".new", port_file)
server.serve_forever()
