"""A tiny hit collector on 127.0.0.1 for scripts that run an example against a real server.

Answers every GET and POST with 200 "ok" (HTTP/1.1, keep-alive), writes the port the system chose
to PORT_FILE once it listens, and appends one line per request to LOG_FILE:
"<method> <path> <body>". Bodies over 1 MiB are refused with 413.

Usage: /usr/bin/python3 scripts/loopback-collector.py PORT_FILE LOG_FILE
"""
import http.server
import os
import sys

MAX_BODY = 1 << 20


class Collector(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            self.send_response(413)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            return
        body = self.rfile.read(length) if length else b""
        with open(self.server.log_file, "a", encoding="utf-8") as log:
            log.write("%s %s %s\n" % (self.command, self.path, body.decode("utf-8", "replace")))
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    do_GET = answer
    do_POST = answer

    def log_message(self, *args):
        pass


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    port_file, log_file = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Collector)
    server.log_file = log_file
    # Written whole, then renamed, so that a reader never sees half a number.
    with open(port_file + ".tmp", "w", encoding="ascii") as out:
        out.write("%d\n" % server.server_address[1])
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
