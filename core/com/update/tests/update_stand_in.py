#!/usr/bin/env python3
"""A stand-in for the maker's update service: serves a folder over HTTPS on 127.0.0.1.

Usage: update_stand_in.py ROOT CERT KEY
Prints the chosen port on its first line, then serves until it is killed. Query strings are
ignored, as the real service ignores the client's "?ts=" cache breaker.
"""
import functools
import http.server
import ssl
import sys


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    root, cert, key = sys.argv[1:4]
    handler = functools.partial(Quiet, directory=root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
