#!/usr/bin/env python3
# A stand-in for the web chat front end: "serve --host H --port P" serves /health,
# /api/config, /api/v1/auths/signup and /api/v1/auths/signin. Accounts live in
# DATA_DIR/users.json; the first one ends onboarding. A file DATA_DIR/unhealthy makes
# /health answer 503. The launch (argv and environment) is written to DATA_DIR/launch.json.
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

args = sys.argv[1:]
host = args[args.index("--host") + 1]
port = int(args[args.index("--port") + 1])
data = os.environ["DATA_DIR"]
os.makedirs(data, exist_ok=True)
names = ["DATA_DIR", "OLLAMA_BASE_URL", "WEBUI_AUTH", "DEFAULT_USER_ROLE", "WEBUI_SECRET_KEY", "ANONYMIZED_TELEMETRY"]
with open(os.path.join(data, "launch.tmp"), "w") as f:
    json.dump({"argv": args, "env": {n: os.environ.get(n) for n in names}}, f)
os.replace(os.path.join(data, "launch.tmp"), os.path.join(data, "launch.json"))
users_path = os.path.join(data, "users.json")


def users():
    try:
        with open(users_path) as f:
            return json.load(f)
    except FileNotFoundError:
        return []


class Handler(BaseHTTPRequestHandler):
    def reply(self, status, body):
        raw = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)

    def do_GET(self):
        if self.path == "/health":
            if os.path.exists(os.path.join(data, "unhealthy")):
                return self.reply(503, {"status": False})
            return self.reply(200, {"status": True})
        if self.path == "/api/config":
            return self.reply(200, {"onboarding": len(users()) == 0})
        self.reply(404, {"detail": "Not Found"})

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
        known = users()
        if self.path == "/api/v1/auths/signup":
            if known:
                return self.reply(400, {"detail": "Uh-oh! This email is already registered."})
            known.append({"name": body["name"], "email": body["email"], "password": body["password"], "role": "admin"})
            with open(users_path, "w") as f:
                json.dump(known, f)
            return self.reply(200, {"name": body["name"], "role": "admin"})
        if self.path == "/api/v1/auths/signin":
            for u in known:
                if u["email"] == body.get("email") and u["password"] == body.get("password"):
                    return self.reply(200, {"name": u["name"], "role": u["role"]})
            return self.reply(400, {"detail": "The email or password provided is incorrect."})
        self.reply(404, {"detail": "Not Found"})

    def log_message(self, *a):
        pass


ThreadingHTTPServer((host, port), Handler).serve_forever()
