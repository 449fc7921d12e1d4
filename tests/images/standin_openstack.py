#!/usr/bin/python3
"""Stand-in for an OpenStack cloud, for the image tests (Debian ships no OpenStack).

It stands for the three services an OpenStack image backup talks to, with only the requests
and reply fields the program uses, over https on 127.0.0.1:

- Keystone v3 (identity): POST /identity/v3/auth/tokens with an application credential; the
  token in the "X-Subject-Token" header, its end in "token"/"expires_at" and a service catalog
  (an internal compute endpoint listed first, then the public compute and image endpoints).
- Nova (compute): GET /compute/v2.1/servers/{id}, /servers?name={regex}, /servers/detail and
  POST /servers/{id}/action with "createImage" (answers {"image_id": ...}).
- Glance (image): GET /image/v2/images/{id} (the snapshot's status, size, disk format),
  GET .../{id}/file (its bytes) and DELETE .../{id}.

Every call to Nova or Glance needs a token that is still alive; a dead or unknown one is
answered 401. Tokens live --token-life seconds while "expires_at" claims --claimed-life seconds,
so both ways of renewing (by the claimed end, after a 401) can be driven.

The instances are fixed (see INSTANCES): raw images of mixed content (their bytes written to
--dir as {image id}.raw for the tests to compare), a qcow2 and a vmdk image kept as delivered, a
slow image that is "saving" for a while, one that never finishes, one that OpenStack kills, a
volume-backed instance, two instances of one name, a name with a slash, and a download that
ends early. The certificate is made at start by Debian's openssl: signed by a test CA
({dir}/ca.pem), or self-signed with --self-signed (trusted only by its pinned fingerprint).

Output: one JSON line per event on stdout: "ready" (port, CA file, fingerprint, credential id
and secret), "token" (each sign-in), "request" (each Nova or Glance call: method, path, whether
its token was alive), "image-created", "image-deleted".
"""

import argparse
import hashlib
import http.server
import json
import os
import re
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid

CREDENTIAL_ID = "a1b2c3d4credential"
CREDENTIAL_SECRET = "s3cr3t-Application-Credential"

# name -> (instance id, image behaviour)
INSTANCES = [
    ("web-01", "4f0c6a8e-1d2b-4c3a-9e8f-000000000001", {"format": "raw", "size": 3 * 1024 * 1024 + 12345, "saving": 1}),
    ("web-01-old", "4f0c6a8e-1d2b-4c3a-9e8f-000000000002", {"format": "raw", "size": 65536}),
    ("db/main", "4f0c6a8e-1d2b-4c3a-9e8f-000000000003", {"format": "raw", "size": 100 * 1024 + 7}),
    ("twin", "4f0c6a8e-1d2b-4c3a-9e8f-000000000004", {"format": "raw", "size": 65536}),
    ("twin", "4f0c6a8e-1d2b-4c3a-9e8f-000000000005", {"format": "raw", "size": 65536}),
    ("boot-volume", "4f0c6a8e-1d2b-4c3a-9e8f-000000000006", {"volume": True}),
    ("legacy", "4f0c6a8e-1d2b-4c3a-9e8f-000000000007", {"format": "vmdk", "size": 70000}),
    ("packed", "4f0c6a8e-1d2b-4c3a-9e8f-000000000008", {"format": "qcow2", "size": 50000}),
    ("stuck", "4f0c6a8e-1d2b-4c3a-9e8f-000000000009", {"format": "raw", "size": 65536, "saving": 10**9}),
    ("broken", "4f0c6a8e-1d2b-4c3a-9e8f-00000000000a", {"format": "raw", "size": 65536, "killed": True}),
    ("short", "4f0c6a8e-1d2b-4c3a-9e8f-00000000000b", {"format": "raw", "size": 300000, "short": 100000}),
]

lock = threading.Lock()
tokens = {}  # token -> time it dies
images = {}  # image id -> {"instance", "polls", "behaviour", "name"}
options = None


def emit(**record):
    with lock:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()


def content(size, seed):
    """A disk of mixed content: a third random, a third zeros, a third text."""
    out = bytearray(size)
    x = seed * 2654435761 + 1
    for i in range(size // 3):
        x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
        out[i] = x >> 24
    text = b"backup text "
    for i in range(2 * size // 3, size):
        out[i] = text[i % 12]
    return bytes(out)


def make_certificate(folder, self_signed):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    key = os.path.join(folder, "server.key")
    cert = os.path.join(folder, "server.pem")
    ca = os.path.join(folder, "ca.pem")
    if self_signed:
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
            "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1")
        ca = ""
    else:
        ca_key = os.path.join(folder, "ca.key")
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key,
            "-out", ca, "-days", "2", "-subj", "/CN=Test OpenStack CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        csr = os.path.join(folder, "server.csr")
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", csr,
            "-subj", "/CN=127.0.0.1")
        run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
            "-extfile", ext)
    with open(cert) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return key, cert, ca, hashlib.sha256(der).hexdigest()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=None, headers=None):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def fault(self, status, message):
        self.reply(status, {"itemNotFound" if status == 404 else "error": {"message": message, "code": status}})

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return json.loads(self.rfile.read(length) or b"null")

    def authorized(self):
        token = self.headers.get("X-Auth-Token", "")
        with lock:
            alive = token in tokens and tokens[token] > time.time()
        emit(event="request", method=self.command, path=self.path, token_ok=alive)
        if not alive:
            self.fault(401, "The request you have made requires authentication.")
        return alive

    def sign_in(self):
        request = self.body()
        credential = (request or {}).get("auth", {}).get("identity", {}).get("application_credential", {})
        if credential.get("id") != CREDENTIAL_ID or credential.get("secret") != CREDENTIAL_SECRET:
            emit(event="token", ok=False)
            return self.fault(401, "The request you have made requires authentication.")
        token = uuid.uuid4().hex
        now = time.time()
        with lock:
            tokens[token] = now + options.token_life
        claimed = time.strftime("%Y-%m-%dT%H:%M:%S.000000Z", time.gmtime(now + options.claimed_life))
        base = f"https://127.0.0.1:{options.port}"
        image = base + "/image" + ("/v2/" if options.image_v2 else "")
        catalog = [
            {"type": "identity", "endpoints": [{"interface": "public", "region_id": "RegionOne", "url": base + "/identity"}]},
            {"type": "compute", "endpoints": [
                {"interface": "internal", "region_id": "RegionOne", "url": "https://10.0.0.1:8774/v2.1"},
                {"interface": "public", "region_id": "RegionOne", "url": base + "/compute/v2.1/"}]},
            {"type": "image", "endpoints": [{"interface": "public", "region": "RegionOne", "url": image}]},
        ]
        emit(event="token", ok=True, claimed=claimed)
        self.reply(201, {"token": {"expires_at": claimed, "catalog": catalog}}, {"X-Subject-Token": token})

    def do_POST(self):
        if self.path == "/identity/v3/auth/tokens":
            return self.sign_in()
        match = re.fullmatch(r"/compute/v2\.1/servers/([^/]+)/action", self.path)
        if not match:
            return self.fault(404, "No such address.")
        if not self.authorized():
            return
        request = self.body()
        instance = next((i for i in INSTANCES if i[1] == match.group(1)), None)
        if instance is None:
            return self.fault(404, "Instance could not be found.")
        create = (request or {}).get("createImage") or {}
        if self.headers.get("OpenStack-API-Version") != "compute 2.45" or create.get("metadata") != {"quelt_data": "backup"}:
            return self.fault(400, "Bad createImage request.")
        image_id = str(uuid.uuid4())
        behaviour = instance[2]
        with lock:
            images[image_id] = {"instance": instance[0], "polls": 0, "behaviour": behaviour, "name": create.get("name")}
        if "format" in behaviour:
            with open(os.path.join(options.dir, image_id + ".raw"), "wb") as f:
                f.write(content(behaviour["size"], int(instance[1][-2:], 16)))
        emit(event="image-created", id=image_id, name=create.get("name"), instance=instance[0])
        self.reply(202, {"image_id": image_id})

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if not self.authorized():
            return
        if url.path == "/compute/v2.1/servers/detail":
            return self.reply(200, {"servers": [{"id": i[1], "name": i[0], "status": "ACTIVE"} for i in INSTANCES]
                                    + [{"id": "no-name", "status": "ERROR"}]})
        if url.path == "/compute/v2.1/servers":
            pattern = urllib.parse.parse_qs(url.query).get("name", [""])[0]
            found = [{"id": i[1], "name": i[0]} for i in INSTANCES if re.search(pattern, i[0])]
            return self.reply(200, {"servers": found})
        match = re.fullmatch(r"/compute/v2\.1/servers/([^/]+)", url.path)
        if match:
            instance = next((i for i in INSTANCES if i[1] == match.group(1)), None)
            if instance is None:
                return self.fault(404, "Instance could not be found.")
            return self.reply(200, {"server": {"id": instance[1], "name": instance[0]}})
        match = re.fullmatch(r"/image/v2/images/([^/]+)(/file)?", url.path)
        if not match:
            return self.fault(404, "No such address.")
        with lock:
            image = images.get(match.group(1))
            if image is not None and not match.group(2):
                image["polls"] += 1
        if image is None:
            return self.fault(404, "No image found with ID " + match.group(1))
        behaviour = image["behaviour"]
        if match.group(2):
            return self.send_file(match.group(1), behaviour)
        if behaviour.get("volume"):
            return self.reply(200, {"id": match.group(1), "status": "active", "size": 0, "disk_format": "raw",
                                    "block_device_mapping": "[{\"source_type\": \"snapshot\"}]"})
        if behaviour.get("killed"):
            return self.reply(200, {"id": match.group(1), "status": "killed"})
        status = "active" if image["polls"] > behaviour.get("saving", 0) else ("queued" if image["polls"] == 1 else "saving")
        self.reply(200, {"id": match.group(1), "status": status, "size": behaviour["size"] if status == "active" else None,
                         "disk_format": behaviour["format"]})

    def send_file(self, image_id, behaviour):
        with open(os.path.join(options.dir, image_id + ".raw"), "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if "short" in behaviour:
            # No length: the body ends where the connection closes, early.
            data = data[: behaviour["short"]]
            self.close_connection = True
            self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        for start in range(0, len(data), 65536):
            self.wfile.write(data[start:start + 65536])

    def do_DELETE(self):
        match = re.fullmatch(r"/image/v2/images/([^/]+)", self.path)
        if not self.authorized():
            return
        if not match:
            return self.fault(404, "No such address.")
        if options.fail_delete:
            return self.fault(503, "Glance is not taking deletions now.")
        with lock:
            gone = images.pop(match.group(1), None)
        if gone is None:
            return self.fault(404, "No image found with ID " + match.group(1))
        emit(event="image-deleted", id=match.group(1))
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    global options
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--token-life", type=float, default=3600)
    parser.add_argument("--claimed-life", type=float, default=None)
    parser.add_argument("--self-signed", action="store_true")
    parser.add_argument("--fail-delete", action="store_true")
    parser.add_argument("--image-v2", action="store_true", help="list the image endpoint with /v2")
    options = parser.parse_args()
    if options.claimed_life is None:
        options.claimed_life = options.token_life
    key, cert, ca, fingerprint = make_certificate(options.dir, options.self_signed)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    options.port = server.server_address[1]
    emit(event="ready", port=options.port, ca_file=ca, fingerprint=fingerprint, credential=CREDENTIAL_ID,
         secret=CREDENTIAL_SECRET)
    server.serve_forever()


if __name__ == "__main__":
    main()
