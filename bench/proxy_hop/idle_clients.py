#!/usr/bin/env python3
"""Opens N keep-alive connections to 127.0.0.1:PORT, sends one request on each, reads its
reply, prints "ready" and holds them until its standard input closes."""
import socket
import sys

port, count = int(sys.argv[1]), int(sys.argv[2])
header = sys.argv[3] if len(sys.argv) > 3 else ""
conns = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("GET / HTTP/1.1\r\nHost: bench\r\n" + header + "\r\n").encode())
    got = b""
    while b"\r\n\r\n" not in got:
        part = s.recv(65536)
        if not part:
            sys.exit("connection closed early")
        got += part
    conns.append(s)
print("ready", flush=True)
sys.stdin.read()
