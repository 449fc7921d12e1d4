#!/usr/bin/python3
"""A stand-in for the collector agent, the program that runs on a Linux server and streams its
disks to Quelt Secure Data. The real agent is a separate program outside this system; this one is
written for the tests from the collector protocol as the program knows it: the gRPC service
"zivadozid.collector.v1.Collector" over HTTP/2 and mutual TLS 1.3, every RPC the program calls,
pairing by code, trust by the fingerprint of the client's certificate, and disks served from
files. It is independent of the program's own code: HTTP/2 through python3-h2, TLS through
pyOpenSSL (so any client certificate can be taken and judged by its fingerprint, as the agent
does), zstd through python3-zstandard and the messages through Google's protobuf runtime, with
classes that protoc makes at start from tests/collector/collector_messages.proto.

At start it makes its own self-signed certificate and prints one JSON line:
  {"event": "ready", "port": P, "fingerprint": F, "code": "XXXX-XXXX-XXXX-XXXX"}
and then one JSON line per call it receives ({"event": "call", "method", "headers",
"compressed", "request", "client"}) and per reset stream ({"event": "reset", "method"}).

The switches that make it misbehave are what the tests need: --hang METHOD (never answers the
method, while the connection and its pings go on), --fail METHOD=CODE:MESSAGE[:after] (ends the
method with that status, after a good reply when ":after" is given), --empty METHOD (OK without a
message), --garbage METHOD (a reply that does not decode), --info-size N (the Info reply encodes
to exactly N bytes), --reject-unknown-clients (refuses unknown client certificates during the
handshake), --compress-replies (replies zstd-compressed), and for the disk streams --stop-at N (ReadDisk ends
with OK once N bytes of the disk were sent: a stream that ends early), --skip-at N (the chunk at
offset N is left out: a disk sent out of order) and --pause-at N (ReadDisk stops sending once N
bytes were sent and prints {"event": "paused", "disk"}; the stream stays open). Finish and Cancel
print {"event": "job", "id", "state"} with the job's new state. With --fail-job TEXT the job
fails with TEXT, and ReadDisk ends (Aborted) after its first chunk once a Watch stream has sent
the failed job. With --refuse-check the Check reply is not ok, with the problems of every
--check-problem TEXT (none without them). A test that wants a collector that
stops answering altogether stops the process (SIGSTOP).

Like the agent, a SetConfig with another port moves the collector there: it listens on the new
port and no longer on the old one (--ignore-port-move reports the new port but stays). With
--collector-id-file the collector id is read from that file at every call, so a test can make it
look reinstalled (a new id, the same certificate).
"""

import argparse
import datetime
import hashlib
import json
import os
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings
import zstandard
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
from OpenSSL import SSL, crypto

SERVICE = "/zivadozid.collector.v1.Collector/"
CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
HERE = os.path.dirname(os.path.abspath(__file__))

print_lock = threading.Lock()


def emit(record):
    with print_lock:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()


def load_messages():
    out = tempfile.mkdtemp(prefix="standin-proto-")
    subprocess.run(["protoc", f"--proto_path={HERE}", f"--python_out={out}", "collector_messages.proto"], check=True)
    sys.path.insert(0, out)
    import collector_messages_pb2  # noqa: E402

    return collector_messages_pb2


pb = load_messages()


def make_certificate():
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "stand-in collector")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.SubjectAlternativeName([x509.DNSName("quelt-data-collector")]), critical=False)
        .sign(key, hashes.SHA256())
    )
    return cert, key


def short_fingerprint(fingerprint):
    value = int(fingerprint[:10], 16)
    return "".join(CROCKFORD[(value >> (35 - 5 * i)) & 31] for i in range(8))


def status_of(spec):
    """CODE:MESSAGE[:after] as (code, message, after)."""
    after = spec.endswith(":after")
    if after:
        spec = spec[: -len(":after")]
    code, _, message = spec.partition(":")
    return int(code), message, after


class Collector:
    """What the agent knows: its trusted clients, its settings, its disks and its jobs."""

    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.trusted = {fp.lower(): "installed" for fp in args.trust}
        self.secret = "".join(CROCKFORD[b % 32] for b in os.urandom(8))
        self.config = pb.Config(port=0, listen="0.0.0.0", work_dir="/var/lib/collector",
                                limits=pb.Limits(cpu_percent=50, memory_bytes=512 << 20, min_free_percent=10))
        self.disks = {}
        for entry in args.disk:
            disk_id, path = entry.split("=", 1)
            self.disks[disk_id] = path
        self.jobs = {}
        # Set once a Watch stream told a client that the job failed (--fail-job).
        self.failure_told = threading.Event()
        self.listener = None
        self.context = None
        self.fails = {}
        for entry in args.fail:
            method, spec = entry.split("=", 1)
            self.fails[method] = status_of(spec)

    def collector_id(self):
        if self.args.collector_id_file:
            with open(self.args.collector_id_file) as source:
                return source.read().strip()
        return "standin-" + self.args.collector_id

    def host_info(self):
        info = pb.HostInfo(collector_id=self.collector_id(), version="0.0.0-standin",
                           hostname=self.args.hostname, os="linux", os_name="Debian GNU/Linux 12", arch="x86_64",
                           kernel="6.1.0", work_free=1 << 40, protocol=1)
        info.config.CopyFrom(self.config)
        for disk_id, path in self.disks.items():
            info.disks.add(id=disk_id, model="stand-in disk", size=os.path.getsize(path), table="gpt", supported=True)
        if self.args.info_size:
            # Grow the host name until the whole message has the asked size.
            info.hostname = ""
            base = len(info.SerializeToString())
            for pad in range(max(0, self.args.info_size - base - 8), self.args.info_size):
                info.hostname = "h" * pad
                size = len(info.SerializeToString())
                if size >= self.args.info_size:
                    break
            if size != self.args.info_size:
                raise SystemExit(f"cannot make an Info reply of {self.args.info_size} bytes")
        return info

    def listen_on(self, port):
        """Listens on `port` in place of the port it listened on."""
        listener = socket.socket(socket.AF_INET6 if ":" in self.args.host else socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((self.args.host, port))
        listener.listen(16)
        old, self.listener = self.listener, listener
        if old is not None:
            old.close()
        threading.Thread(target=self.accept, args=(listener,), daemon=True).start()
        return listener.getsockname()[1]

    def accept(self, listener):
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return  # closed by a move to another port
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            Connection(self, sock, self.context).start()

    def job_disks(self):
        return [pb.DiskImage(disk_id=disk_id, size=os.path.getsize(path), data=os.path.getsize(path))
                for disk_id, path in self.disks.items()]


class Stream:
    def __init__(self, stream_id, headers):
        self.id = stream_id
        self.headers = headers
        self.body = bytearray()
        self.out = bytearray()
        self.producer = None
        self.started = False
        self.done = False


class Connection(threading.Thread):
    def __init__(self, collector, sock, context):
        super().__init__(daemon=True)
        self.collector = collector
        self.sock = sock
        self.context = context
        self.streams = {}
        self.client = ""
        self.compressor = zstandard.ZstdCompressor(level=1)

    # ---- transport ----
    def run(self):
        try:
            self.tls = SSL.Connection(self.context, self.sock)
            self.tls.set_accept_state()
            # A blocking socket: pyOpenSSL does not wait on one with a time-out, it raises WantReadError.
            self.tls.do_handshake()
            peer = self.tls.get_peer_certificate()
            if peer is not None:
                der = crypto.dump_certificate(crypto.FILETYPE_ASN1, peer)
                self.client = hashlib.sha256(der).hexdigest()
            config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
            self.h2 = h2.connection.H2Connection(config=config)
            self.h2.initiate_connection()
            self.flush()
            self.serve()
        except (SSL.Error, OSError, h2.exceptions.ProtocolError) as error:
            emit({"event": "connection-ended", "reason": str(error)})
        finally:
            try:
                self.sock.close()
            except OSError:
                pass

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self.tls.sendall(data)

    def serve(self):
        while True:
            busy = self.pump()
            self.flush()
            if self.tls.pending() == 0:
                readable, _, _ = select.select([self.sock], [], [], 0 if busy else 0.02)
                if not readable:
                    continue
            try:
                data = self.tls.recv(1 << 20)
            except SSL.ZeroReturnError:
                return
            except SSL.WantReadError:
                continue
            if not data:
                return
            for event in self.h2.receive_data(data):
                if not self.handle(event):
                    self.flush()
                    return
            self.flush()

    def handle(self, event):
        if isinstance(event, h2.events.RequestReceived):
            self.streams[event.stream_id] = Stream(event.stream_id, dict(event.headers))
        elif isinstance(event, h2.events.DataReceived):
            stream = self.streams.get(event.stream_id)
            if stream is not None:
                stream.body += event.data
            self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            stream = self.streams.get(event.stream_id)
            if stream is not None:
                self.dispatch(stream)
        elif isinstance(event, h2.events.StreamReset):
            stream = self.streams.pop(event.stream_id, None)
            if stream is not None:
                emit({"event": "reset", "method": stream.headers.get(":path", "").removeprefix(SERVICE)})
        elif isinstance(event, h2.events.ConnectionTerminated):
            return False
        return True

    # ---- gRPC framing ----
    def frame(self, message):
        payload = message.SerializeToString() if hasattr(message, "SerializeToString") else bytes(message)
        flag = 0
        if self.collector.args.compress_replies:
            payload = self.compressor.compress(payload)
            flag = 1
        return bytes([flag]) + len(payload).to_bytes(4, "big") + payload

    def response_headers(self):
        headers = [(":status", "200"), ("content-type", "application/grpc")]
        if self.collector.args.compress_replies:
            headers.append(("grpc-encoding", "zstd"))
        return headers

    def end(self, stream, code, message=""):
        trailers = [("grpc-status", str(code))]
        if message:
            trailers.append(("grpc-message", message))
        if stream.started:
            self.h2.send_headers(stream.id, trailers, end_stream=True)
        else:
            self.h2.send_headers(stream.id, self.response_headers() + trailers, end_stream=True)
        stream.done = True
        self.streams.pop(stream.id, None)

    def pump(self):
        """Sends what the flow windows allow; True when it sent something. A stream whose window is
        closed does not count: the caller then waits on the socket, where the window update comes."""
        busy = False
        for stream in list(self.streams.values()):
            while not stream.done:
                if not stream.out and stream.producer is not None:
                    try:
                        item = next(stream.producer)
                    except StopIteration as stop:
                        code, message = stop.value if stop.value else (0, "")
                        self.end(stream, code, message)
                        break
                    if item is None:
                        break  # nothing to send yet
                    if not stream.started:
                        self.h2.send_headers(stream.id, self.response_headers())
                        stream.started = True
                    stream.out += self.frame(item)
                if not stream.out:
                    break
                window = min(self.h2.local_flow_control_window(stream.id), self.h2.max_outbound_frame_size)
                if window <= 0:
                    break
                chunk = bytes(stream.out[:window])
                del stream.out[:window]
                self.h2.send_data(stream.id, chunk)
                busy = True
                self.flush()
        return busy

    # ---- the service ----
    def request_message(self, stream, cls):
        body = bytes(stream.body)
        if len(body) < 5:
            raise ValueError("no request message")
        flag, length = body[0], int.from_bytes(body[1:5], "big")
        payload = body[5 : 5 + length]
        if flag == 1:
            if stream.headers.get("grpc-encoding") != "zstd":
                raise ValueError("compressed without zstd")
            payload = zstandard.ZstdDecompressor().decompress(payload)
        message = cls()
        message.ParseFromString(payload)
        return message, flag

    def dispatch(self, stream):
        method = stream.headers.get(":path", "").removeprefix(SERVICE)
        types = {
            "Pair": pb.PairRequest, "Info": pb.Empty, "SetConfig": pb.Config, "Check": pb.ImageRequest,
            "StartImage": pb.ImageRequest, "ReadDisk": pb.DiskRef, "Watch": pb.JobRef, "Finish": pb.JobRef,
            "Cancel": pb.JobRef, "RemoveClient": pb.ClientRef,
        }
        if method not in types:
            self.end(stream, 12, f"unknown method {method}")
            return
        try:
            request, flag = self.request_message(stream, types[method])
        except Exception as error:  # a request that does not read is the client's fault
            self.end(stream, 13, f"bad request: {error}")
            return
        from google.protobuf import json_format

        emit({"event": "call", "method": method, "headers": stream.headers, "compressed": flag,
              "request": json_format.MessageToDict(request, preserving_proto_field_name=True), "client": self.client})
        collector = self.collector
        if method in collector.args.hang:
            stream.producer = self.hang()
            return
        if method != "Pair" and self.client not in collector.trusted:
            self.end(stream, 16, "this client is not paired with the collector")
            return
        failure = collector.fails.get(method)
        if failure and not failure[2]:
            self.end(stream, failure[0], failure[1])
            return
        if method in collector.args.empty:
            self.end(stream, 0)
            return
        if method in collector.args.garbage:
            # Field 3 (hostname, a string) holding bytes that are not UTF-8.
            stream.producer = self.single(b"\x1a\x02\xff\xfe")
            return
        handler = getattr(self, "rpc_" + method)
        stream.producer = handler(request)
        if failure:
            stream.producer = self.then_fail(stream.producer, failure)

    def hang(self):
        while True:
            yield None

    def single(self, message):
        yield message
        return 0, ""

    def then_fail(self, producer, failure):
        yield from producer
        return failure[0], failure[1]

    def rpc_Pair(self, request):
        collector = self.collector
        if request.secret != collector.secret:
            return self.failing(7, "the pairing code is not the one this collector shows")
        with collector.lock:
            collector.trusted[self.client] = request.name
        reply = pb.PairReply()
        reply.info.CopyFrom(collector.host_info())
        return self.single(reply)

    def failing(self, code, message):
        return code, message
        yield  # makes this a generator

    def rpc_Info(self, request):
        return self.single(self.collector.host_info())

    def rpc_SetConfig(self, request):
        collector = self.collector
        with collector.lock:
            old_port = collector.config.port
            collector.config.CopyFrom(request)
            if request.port == 0:
                collector.config.port = old_port
        if request.port not in (0, old_port) and not collector.args.ignore_port_move:
            collector.listen_on(request.port)
        return self.single(collector.config)

    def rpc_Check(self, request):
        info = self.collector.host_info()
        if self.collector.args.refuse_check:
            return self.single(pb.CheckReply(ok=False, problems=self.collector.args.check_problem))
        reply = pb.CheckReply(ok=True, work_needed=1 << 20)
        reply.disks.extend(info.disks)
        return self.single(reply)

    def rpc_StartImage(self, request):
        job = pb.Job(id=str(uuid.uuid4()), state="running", phase="Taking snapshots", total=0,
                     started_at=int(time.time()))
        job.disks.extend(self.collector.job_disks())
        with self.collector.lock:
            self.collector.jobs[job.id] = job
        return self.single(job)

    def job_or_none(self, job_id):
        with self.collector.lock:
            return self.collector.jobs.get(job_id)

    def rpc_Watch(self, request):
        job = self.job_or_none(request.job_id)
        if job is None:
            return self.failing(5, "no such job")
        return self.watching(job)

    def watching(self, job):
        last = None
        while True:
            with self.collector.lock:
                if self.collector.args.fail_job and job.state == "running":
                    job.state, job.error = "failed", self.collector.args.fail_job
                current = job.SerializeToString()
                state = job.state
            if current != last:
                last = current
                copy = pb.Job()
                copy.ParseFromString(current)
                yield copy
                if copy.state == "failed":
                    self.collector.failure_told.set()
            elif state in ("done", "cancelled", "failed"):
                return 0, ""
            else:
                yield None

    def rpc_ReadDisk(self, request):
        job = self.job_or_none(request.job_id)
        path = self.collector.disks.get(request.disk_id)
        if job is None or path is None:
            return self.failing(5, "no such job or disk")
        return self.reading(job, request.disk_id, path)

    def reading(self, job, disk_id, path):
        args = self.collector.args
        for chunk in self.chunks(job, disk_id, path):
            end = chunk.offset + len(chunk.data) + chunk.zeros
            if args.stop_at is not None and chunk.offset >= args.stop_at:
                return 0, ""
            if args.pause_at is not None and chunk.offset >= args.pause_at:
                emit({"event": "paused", "disk": disk_id})
                while True:
                    yield None
            if args.skip_at is not None and chunk.offset <= args.skip_at < end:
                continue
            yield chunk
            if args.fail_job:
                # The disk fails with the job, once the Watch stream has told the failure.
                while not self.collector.failure_told.is_set():
                    yield None
                return 10, "the job failed"
        return 0, ""

    def chunks(self, job, disk_id, path):
        block = self.collector.args.chunk_bytes
        zero = bytes(block)
        size = os.path.getsize(path)
        with open(path, "rb") as disk:
            pending = None  # (offset, data, zeros) not yet sent
            offset = 0
            while offset < size:
                data = disk.read(block)
                if not data:
                    break
                if data == zero[: len(data)]:
                    if pending is None:
                        pending = [offset, b"", 0]
                    pending[2] += len(data)
                else:
                    if pending is not None:
                        yield pb.DiskChunk(offset=pending[0], data=pending[1], zeros=pending[2])
                    pending = [offset, data, 0]
                offset += len(data)
                with self.collector.lock:
                    job.phase, job.done, job.total = f"Reading {disk_id}", offset, size
            if pending is not None:
                yield pb.DiskChunk(offset=pending[0], data=pending[1], zeros=pending[2])

    def finished(self, request, state):
        job = self.job_or_none(request.job_id)
        if job is None:
            return self.failing(5, "no such job")
        with self.collector.lock:
            job.state = state
            if state == "done":
                job.notes.append("stand-in: snapshots removed")
            copy = pb.Job()
            copy.CopyFrom(job)
        emit({"event": "job", "id": copy.id, "state": copy.state})
        return self.single(copy)

    def rpc_Finish(self, request):
        return self.finished(request, "done")

    def rpc_Cancel(self, request):
        return self.finished(request, "cancelled")

    def rpc_RemoveClient(self, request):
        with self.collector.lock:
            self.collector.trusted.pop(request.fingerprint.lower(), None)
            clients = list(self.collector.trusted.items())
        reply = pb.ClientList()
        for fingerprint, name in clients:
            reply.clients.add(fingerprint=fingerprint, name=name)
        return self.single(reply)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--trust", action="append", default=[], help="fingerprint of a client already trusted")
    parser.add_argument("--disk", action="append", default=[], help="ID=PATH of a disk to serve")
    parser.add_argument("--chunk-bytes", type=int, default=1 << 20)
    parser.add_argument("--hostname", default="standin-host")
    parser.add_argument("--collector-id", default="1")
    parser.add_argument("--hang", action="append", default=[])
    parser.add_argument("--fail", action="append", default=[])
    parser.add_argument("--empty", action="append", default=[])
    parser.add_argument("--garbage", action="append", default=[])
    parser.add_argument("--fail-job", default="")
    parser.add_argument("--refuse-check", action="store_true")
    parser.add_argument("--check-problem", action="append", default=[])
    parser.add_argument("--stop-at", type=int, default=None)
    parser.add_argument("--skip-at", type=int, default=None)
    parser.add_argument("--pause-at", type=int, default=None)
    parser.add_argument("--info-size", type=int, default=0)
    parser.add_argument("--reject-unknown-clients", action="store_true")
    parser.add_argument("--compress-replies", action="store_true")
    parser.add_argument("--ignore-port-move", action="store_true")
    parser.add_argument("--collector-id-file", default="")
    args = parser.parse_args()

    collector = Collector(args)
    cert, key = make_certificate()
    fingerprint = hashlib.sha256(cert.public_bytes(serialization.Encoding.DER)).hexdigest()

    context = SSL.Context(SSL.TLS_SERVER_METHOD)
    context.set_min_proto_version(SSL.TLS1_3_VERSION)
    context.use_certificate(crypto.X509.from_cryptography(cert))
    context.use_privatekey(crypto.PKey.from_cryptography_key(key))

    def check_client(connection, certificate, errno, depth, ok):
        # Any certificate passes the handshake: the agent knows its clients by fingerprint, and
        # each call checks that. With --reject-unknown-clients an unknown one ends the handshake.
        if depth != 0 or not args.reject_unknown_clients:
            return True
        der = crypto.dump_certificate(crypto.FILETYPE_ASN1, certificate)
        with collector.lock:
            return hashlib.sha256(der).hexdigest() in collector.trusted

    context.set_verify(SSL.VERIFY_PEER | SSL.VERIFY_FAIL_IF_NO_PEER_CERT, check_client)
    context.set_alpn_select_callback(lambda connection, offers: b"h2" if b"h2" in offers else SSL.NO_OVERLAPPING_PROTOCOLS)

    collector.context = context
    port = collector.listen_on(args.port)
    collector.config.port = port
    code = collector.secret + short_fingerprint(fingerprint)
    emit({"event": "ready", "port": port, "fingerprint": fingerprint,
          "code": "-".join(code[i : i + 4] for i in range(0, 16, 4))})
    threading.Event().wait()


if __name__ == "__main__":
    main()
