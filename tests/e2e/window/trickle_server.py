#!/usr/bin/env python3
"""A release site on 127.0.0.1 that sends its packages slowly.

    trickle_server.py <folder> <bytes per second>

Serves the folder over plain HTTP on a free loopback port and prints the port as its first line.
Files under /releases/ other than signatures go out in pieces at the given rate, so a download
lasts as long as the test needs; everything else is sent at once.
"""

import functools
import http.server
import os
import sys
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    rate = 65536

    def log_message(self, format, *args):
        pass

    def copyfile(self, source, outputfile):
        path = self.path.split("?", 1)[0]
        if not path.startswith("/releases/") or path.endswith(".minisig"):
            return super().copyfile(source, outputfile)
        piece = max(1, self.rate // 10)
        while True:
            chunk = source.read(piece)
            if not chunk:
                return
            try:
                outputfile.write(chunk)
                outputfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                return
            time.sleep(0.1)


def main():
    folder, rate = sys.argv[1], int(sys.argv[2])
    Handler.rate = rate
    handler = functools.partial(Handler, directory=os.path.abspath(folder))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
