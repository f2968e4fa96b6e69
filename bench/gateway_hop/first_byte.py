#!/usr/bin/env python3
"""Time to the first event of a streamed chat completion, over one keep-alive connection.

usage: first_byte.py URL REQUESTS [Header: value ...]

Each request is timed from just before it is sent to the first body byte of the event
stream; the rest of the stream is read to its end so the connection is reused. After a
warm-up, prints "p50_us p99_us" over REQUESTS requests. TLS certificates are not checked
(the benchmark's servers are on loopback).
"""
import http.client
import json
import os
import ssl
import sys
import time
import urllib.parse

WARMUP = 20
BODY = json.dumps({
    "model": os.environ.get("BENCH_MODEL", "bench-model"),
    "messages": [{"role": "user", "content": "Say hello."}],
    "stream": True,
    "stream_events": 5,
    "stream_gap_ms": 0,
}).encode()


def connect(url):
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "https":
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        return http.client.HTTPSConnection(parts.hostname, parts.port, context=ctx), parts.path
    return http.client.HTTPConnection(parts.hostname, parts.port), parts.path


def one(conn, path, headers):
    start = time.perf_counter_ns()
    conn.request("POST", path, body=BODY, headers=headers)
    resp = conn.getresponse()
    if resp.status != 200:
        raise SystemExit(f"status {resp.status}: {resp.read()[:300]!r}")
    first = resp.read1(65536)
    elapsed = time.perf_counter_ns() - start
    if not first:
        raise SystemExit("empty event stream")
    while resp.read1(65536):
        pass
    return elapsed / 1000.0


def percentile(sorted_values, p):
    index = min(len(sorted_values) - 1, max(0, round(p / 100.0 * len(sorted_values)) - 1))
    return sorted_values[index]


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    url, count = sys.argv[1], int(sys.argv[2])
    headers = {"Content-Type": "application/json"}
    for h in sys.argv[3:]:
        name, _, value = h.partition(":")
        headers[name.strip()] = value.strip()
    conn, path = connect(url)
    for _ in range(WARMUP):
        one(conn, path, headers)
    times = sorted(one(conn, path, headers) for _ in range(count))
    print(f"{percentile(times, 50):.1f} {percentile(times, 99):.1f}")


if __name__ == "__main__":
    main()
