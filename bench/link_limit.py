#!/usr/bin/python3
"""A loopback link of a fixed bandwidth for the benchmarks: forwards every connection to a local
port and sends the answers back at RATE bytes per second in all, shared by every connection,
as one slow link would (nginx's limit_rate is per request and lets each start with a second's
worth at once).

    link_limit.py TARGET_PORT RATE [LIFETIME]

prints the port it listens on as its first line; ends when stdin closes or LIFETIME seconds
(default 3600) pass.
"""

import socket
import sys
import threading
import time

CHUNK = 16 * 1024


class Link:
    def __init__(self, rate):
        self.rate = float(rate)
        self.clock = time.monotonic()
        self.lock = threading.Lock()

    def wait_for(self, n):
        """Sleeps until `n` more bytes are due on the link."""
        with self.lock:
            start = max(self.clock, time.monotonic())
            self.clock = start + n / self.rate
        delay = start - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def pump(src, dst, link):
    try:
        while True:
            data = src.recv(CHUNK)
            if not data:
                break
            if link is not None:
                link.wait_for(len(data))
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(listener, target_port, link):
    while True:
        try:
            client, _ = listener.accept()
        except OSError:
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", target_port))
        except OSError:
            client.close()
            continue
        for s in (client, upstream):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=pump, args=(client, upstream, None), daemon=True).start()
        threading.Thread(target=pump, args=(upstream, client, link), daemon=True).start()


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: link_limit.py TARGET_PORT RATE [LIFETIME]")
    target_port, rate = int(sys.argv[1]), int(sys.argv[2])
    lifetime = float(sys.argv[3]) if len(sys.argv) > 3 else 3600
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    threading.Thread(target=serve, args=(listener, target_port, Link(rate)), daemon=True).start()
    print(listener.getsockname()[1], flush=True)
    ender = threading.Thread(target=sys.stdin.read, daemon=True)
    ender.start()
    ender.join(lifetime)


if __name__ == "__main__":
    main()
