#!/usr/bin/env python3
"""A recognition engine on 127.0.0.1 (the OpenAI-compatible proxy) that keeps what it is sent.

    engine_server.py <folder> <seconds>

Prints its port as its first line. Each chat-completions request's image (the base64 of its
data URL) is written to <folder>/image-<n>.b64 once whole, and the request is answered with one
recognised line after the given seconds.
"""

import http.server
import json
import os
import re
import sys
import time

IMAGE = re.compile(rb";base64,([A-Za-z0-9+/=]*)")
REPLY = json.dumps({"choices": [{"message": {"role": "assistant", "content": "12 50"}}]}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    folder = "."
    delay = 0.0
    count = 0

    def log_message(self, format, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        found = IMAGE.search(body)
        Handler.count += 1
        path = os.path.join(self.folder, f"image-{Handler.count}.b64")
        with open(path + ".part", "wb") as out:
            out.write(found.group(1) if found else b"")
        os.rename(path + ".part", path)
        time.sleep(self.delay)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(REPLY)))
        self.end_headers()
        self.wfile.write(REPLY)


def main() -> None:
    Handler.folder = sys.argv[1]
    Handler.delay = float(sys.argv[2])
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
