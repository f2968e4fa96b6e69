#!/usr/bin/env python3
"""A stdio MCP server stand-in for the gateway's tests. The mode is the first argument:
echo     answers every request with {"method", "params"} (after a line of log noise once)
reverse  holds each request until a second one arrives, then answers both, newest first
hang     reads requests and never answers
stall    answers initialize, then nothing
exit     writes its last words to standard error and exits at the first request
whoami   answers every request with {"uid": its user id}
"""
import json
import os
import sys

mode = sys.argv[1] if len(sys.argv) > 1 else "echo"
held = []
print("starting up, not JSON", flush=True)
for line in sys.stdin:
    try:
        msg = json.loads(line)
    except ValueError:
        continue
    if "id" not in msg:
        continue
    if mode == "hang" or (mode == "stall" and msg.get("method") != "initialize"):
        continue
    if mode == "exit":
        sys.stderr.write("x" * 5000 + " fatal: cannot go on \n")
        sys.stderr.flush()
        sys.exit(3)
    if mode == "whoami":
        result = {"uid": os.getuid()}
    elif msg.get("method") == "tools/list":
        result = {"tools": [{"name": "x", "description": "x tool"}, {"name": "y__z"}, {"description": "no name"}]}
    else:
        result = {"method": msg.get("method"), "params": msg.get("params")}
    answer = json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": result})
    if mode == "reverse":
        held.append(answer)
        if len(held) < 2:
            continue
        for a in reversed(held):
            print(json.dumps({"jsonrpc": "2.0", "method": "notifications/message"}), flush=True)
            print(a, flush=True)
        held = []
        continue
    print(answer, flush=True)
