#!/usr/bin/env python3
"""A stand-in language-model service for the relay bench: POST /v1/chat/completions answers a stream
of server-sent events ("max_tokens" of the request, else EVENTS), each delta carrying the wall-clock
nanoseconds at which it was written, one every N microseconds when the model is named "pace-N";
POST /api/chat (Ollama-style) answers one short whole reply. Usage: stand_in.py PORT_FILE EVENTS"""
import http.server
import json
import socketserver
import sys
import time

port_file, default_events = sys.argv[1], int(sys.argv[2])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        request = json.loads(body)
        events = request.get("max_tokens") or default_events
        model = request.get("model", "")
        pace = int(model[5:]) / 1e6 if model.startswith("pace-") else 0.0
        if self.path == "/api/chat":
            body = b'{"message":{"content":"ok"},"done":true}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        for _ in range(events):
            line = 'data: {"choices":[{"delta":{"content":"%d "}}]}\n\n' % time.time_ns()
            self.wfile.write(line.encode())
            self.wfile.flush()
            if pace:
                time.sleep(pace)
        self.wfile.write(b"data: [DONE]\n\n")
        self.wfile.flush()
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
with open(port_file, "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
