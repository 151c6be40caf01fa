#!/usr/bin/python3
"""Records what real clients and real servers put on the wire and writes it
into fuzz/seeds/<target>/ in the input format of each fuzz target, so the
fuzzers start from the bytes that really arrive.

    /usr/bin/python3 fuzz/capture_seeds.py              # every target
    /usr/bin/python3 fuzz/capture_seeds.py socks mail   # targets whose name holds a word
    /usr/bin/python3 fuzz/capture_seeds.py --list       # what would be captured

Everything runs in a private network namespace (scripts/in-netns.sh) with
only loopback up: the servers started here and the korvanet under capture
hold their ports there, and nothing reaches the machine's network.

Clients: curl, smtplib, poplib, ftplib, telnetlib, urllib, dnspython.
Servers: nginx, python's http.server, aiosmtpd, dovecot (pop3), pyftpdlib,
vsftpd and korvanet itself (build/korvanet, or --korvanet PATH) for its
admin pages, FTP and Telnet gateways and the registry file it writes.
Debian packages: curl nginx-light python3-aiosmtpd dovecot-pop3d
python3-pyftpdlib vsftpd python3-dnspython. A capture whose program is
missing is skipped with a note; the others still run.

Each capture stands between a client and a server as a relay (Tap) that keeps
both directions, or plays the server side itself (Scripted) where only the
client's bytes matter (a proxy or SOCKS server that refuses after reading).
Dates, ports and paths in the seeds are those of the run; a second run
rewrites the same files with its own."""
import argparse
import base64
import contextlib
import ftplib
import io
import logging
import os
import poplib
import re
import select
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "integration"))
import harness  # noqa: E402  (registry text and stock accounts, as the black-box tests write them)
from ftp_peers import VSFTPD_CONFIG  # noqa: E402

LOOP = "127.0.0.1"
WAIT = 10           # seconds any one socket read waits
SESSION_LIMIT = 30  # seconds one relayed connection may last
MAX_SEED = 9000     # the fuzz runs' -max_len
NETNS_MARK = "KV_CAPTURE_IN_NETNS"
# korvanet's own ports: fixed, since its settings keep them under 10000 or
# 20000, and free in the private namespace.
PROXY_PORT, ADMIN_PORT, TELNET_PORT, FTP_GATEWAY_PORT = 7328, 7329, 7323, 7321


def free_port():
    with socket.socket() as s:
        s.bind((LOOP, 0))
        return s.getsockname()[1]


def wait_listening(port, proc=None, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} exited with {proc.returncode}")
        try:
            socket.create_connection((LOOP, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


class Skip(Exception):
    """A capture whose client or server is not installed."""


def need(program):
    path = shutil.which(program) or (program if os.access(program, os.X_OK) else None)
    if not path:
        raise Skip(f"{program} is not installed")
    return path


# --- recording -------------------------------------------------------------------

class Session:
    """One relayed connection: up is what the client sent, down what the
    server answered."""

    def __init__(self):
        self.up, self.down = bytearray(), bytearray()
        self.done = threading.Event()


class Listening:
    """A loopback listener: each connection gets a record (record(sock), with
    a `done` event) kept in `records`, and is served by serve(sock, record) on
    a thread of its own."""

    def __init__(self):
        self.listener = socket.create_server((LOOP, 0))
        self.port = self.listener.getsockname()[1]
        self.records = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            rec = self.record(sock)
            self.records.append(rec)
            threading.Thread(target=self.serve, args=(sock, rec), daemon=True).start()

    def newest(self, timeout=WAIT):
        """The newest record, once its connection has ended."""
        deadline = time.monotonic() + timeout
        while not self.records and time.monotonic() < deadline:
            time.sleep(0.02)
        if not self.records:
            raise RuntimeError(f"no connection reached {type(self).__name__}")
        rec = self.records[-1]
        rec.done.wait(max(0.0, deadline - time.monotonic()))
        return rec

    def close(self):
        self.listener.close()


class Tap(Listening):
    """A relay on a loopback port in front of a server; each connection is
    passed on unchanged and kept as a Session."""

    def __init__(self, port, host=LOOP):
        self.target = (host, port)
        super().__init__()
        self.sessions = self.records

    def record(self, sock):
        return Session()

    def serve(self, client, s):
        try:
            server = socket.create_connection(self.target, timeout=WAIT)
        except OSError:
            client.close()
            s.done.set()
            return
        route = {client: (server, s.up), server: (client, s.down)}
        reading = {client, server}
        deadline = time.monotonic() + SESSION_LIMIT
        while reading and time.monotonic() < deadline:
            ready, _, _ = select.select(list(reading), [], [], 0.2)
            for sock in ready:
                to, kept = route[sock]
                try:
                    data = sock.recv(65536)
                except OSError:
                    data = b""
                if data:
                    kept += data
                    with contextlib.suppress(OSError):
                        to.sendall(data)
                else:
                    reading.discard(sock)
                    with contextlib.suppress(OSError):
                        to.shutdown(socket.SHUT_WR)
        client.close()
        server.close()
        s.done.set()

    def since(self, count, timeout=WAIT):
        """The sessions after the first count, once both sides have closed them."""
        deadline = time.monotonic() + timeout
        for s in self.sessions[count:]:
            s.done.wait(max(0.0, deadline - time.monotonic()))
        return self.sessions[count:]

    def last(self, timeout=WAIT):
        """The newest session, once both sides have closed it."""
        return self.newest(timeout)


class Conn:
    """The server side of one scripted connection; got keeps every byte the
    client sent."""

    def __init__(self, sock):
        self.sock = sock
        sock.settimeout(WAIT)
        self.got = bytearray()
        self.at = 0
        self.deadline = time.monotonic() + SESSION_LIMIT

    def _more(self):
        if time.monotonic() > self.deadline:
            raise EOFError
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.got += data

    def until(self, mark):
        while (end := self.got.find(mark, self.at)) < 0:
            self._more()
        part = bytes(self.got[self.at:end + len(mark)])
        self.at = end + len(mark)
        return part

    def exactly(self, n):
        while len(self.got) - self.at < n:
            self._more()
        part = bytes(self.got[self.at:self.at + n])
        self.at += n
        return part

    def send(self, data):
        self.sock.sendall(data)


class Scripted(Listening):
    """A listening socket whose connections each run play(conn) in a thread;
    last() is what the newest connection's client sent, once play has ended."""

    def __init__(self, play):
        self.play = play
        super().__init__()

    def record(self, sock):
        c = Conn(sock)
        c.done = threading.Event()
        return c

    def serve(self, _sock, c):
        with contextlib.suppress(OSError, EOFError):
            self.play(c)
        with contextlib.suppress(OSError, EOFError):
            c.sock.shutdown(socket.SHUT_WR)
            # Up to the client's close, so nothing it still sends is lost.
            while True:
                c._more()
        c.sock.close()
        c.done.set()

    def last(self, timeout=WAIT):
        return bytes(self.newest(timeout).got)


def curl(*args):
    """curl, quiet, its own output thrown away; failures are expected where
    the scripted server refuses after reading."""
    subprocess.run([need("curl"), "-s", "--max-time", str(WAIT), "-o", "/dev/null", *args],
                   stdin=subprocess.DEVNULL, timeout=WAIT + 5)


# --- the seeds ---------------------------------------------------------------------

class Seeds:
    def __init__(self, root, dry_run):
        self.root, self.dry_run = Path(root), dry_run
        self.written = []

    def add(self, target, name, data):
        data = bytes(data)
        if len(data) > MAX_SEED:
            raise RuntimeError(f"{target}/{name} is {len(data)} bytes, over {MAX_SEED}")
        self.written.append((target, name, len(data)))
        if not self.dry_run:
            folder = self.root / target
            folder.mkdir(parents=True, exist_ok=True)
            (folder / name).write_bytes(data)


def lines_of(stream):
    """The lines of a CRLF stream, line ends removed (as the line readers give them)."""
    return bytes(stream).split(b"\r\n")


def first_line_starting(stream, prefix):
    """The first line that starts with prefix, in any case (smtplib sends its
    verbs in lower case)."""
    for line in lines_of(stream):
        if line.lower().startswith(prefix.lower()):
            return line
    raise RuntimeError(f"no line starting with {prefix!r}")


def smtp_replies(stream):
    """Each reply of an SMTP (or FTP) reply stream, with its line ends: a
    reply ends at a line whose code is followed by a blank or nothing."""
    replies, current = [], b""
    for line in bytes(stream).split(b"\r\n")[:-1]:
        current += line + b"\r\n"
        if len(line) < 4 or line[3:4] != b"-":
            replies.append(current)
            current = b""
    return replies


# --- korvanet ----------------------------------------------------------------------

class Korvanet:
    """The server under capture, from a registry written here; stop() ends it
    with SIGTERM, which also has it save its registry."""

    def __init__(self, binary, home, settings, lists):
        self.binary = Path(binary)
        if not os.access(self.binary, os.X_OK):
            raise Skip(f"{binary} is not built (cmake --build ... --target korvanet)")
        self.home = Path(home)
        self.home.mkdir(parents=True, exist_ok=True)
        self.registry = self.home / "registry.reg"
        base = {"LogsDir": str(self.home / "logs"), "CacheDir": str(self.home / "cache"),
                "MailDir": str(self.home / "mail")}
        base.update(settings)
        self.registry.write_text(harness.registry_file_text(base, lists))
        self.env = dict(os.environ, KORVANET_REGISTRY=str(self.registry), KORVANET_HOME=str(self.home) + "/")
        self.env.pop("NOTIFY_SOCKET", None)
        self.out = self.home / "stdout.txt"
        self.proc = None

    def start(self):
        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen([str(self.binary)], env=self.env, stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            text = self.out.read_text(errors="replace")
            if " Korvanet\n" in text:
                return self
            if self.proc.poll() is not None or "can't start" in text:
                raise RuntimeError("korvanet did not start: " + text)
            time.sleep(0.05)
        raise RuntimeError("korvanet did not start in time")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# --- the captures --------------------------------------------------------------------

class Captured:
    """What one run shares: the seed writer, a scratch folder, the korvanet
    binary and what was skipped."""

    def __init__(self, seeds, tmp, korvanet):
        self.seeds, self.tmp, self.korvanet = seeds, tmp, korvanet
        self.skipped = []


def capture_request_head(cx):
    """What curl sends to an HTTP proxy. The scripted proxy reads the head and
    any body, then answers a short 200 (a CONNECT a 403). Input: one settings
    byte (1: cache on), then the bytes as they came."""
    def play(c):
        head = c.until(b"\r\n\r\n")
        if head.startswith(b"CONNECT "):
            c.send(b"HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        m = re.search(rb"\r\nContent-Length: *(\d+)", head, re.I)
        if re.search(rb"\r\nExpect: *100-continue", head, re.I):
            c.send(b"HTTP/1.1 100 Continue\r\n\r\n")
        if m:
            c.exactly(int(m[1]))
        c.send(b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")

    upload = cx.tmp / "upload.bin"
    upload.write_bytes(b"upload\n" * 300)
    proxy = Scripted(play)
    via = ["-x", f"http://{LOOP}:{proxy.port}"]
    runs = {
        "curl-get": [*via, "http://origin.example/a/b?c=1&d=two"],
        "curl-get-http10": [*via, "-0", "-H", "Pragma: no-cache", "http://origin.example/index.html"],
        "curl-proxy-user": [*via, "--proxy-user", "bob:pw", "http://origin.example/"],
        "curl-post-form": [*via, "-d", "name=Ann&text=two+words", "http://origin.example/form"],
        "curl-put-expect": [*via, "-T", str(upload), "http://origin.example/up.bin"],  # curl asks for a 100 first
        "curl-connect": [*via, "https://secure.example/"],
        "curl-proxytunnel-user": [*via, "-p", "--proxy-user", "bob:pw", "http://origin.example:8080/"],
        "curl-ftp": [*via, "ftp://ann:secret@ftp.example/pub/notes.txt"],
        "curl-head": [*via, "-I", "http://origin.example/page.html"],
    }
    try:
        for name, args in runs.items():
            curl(*args)
            cx.seeds.add("request_head_fuzz", name, b"\x01" + proxy.last())
    finally:
        proxy.close()


def capture_socks(cx):
    """What curl sends to a SOCKS server. The scripted server selects a method
    (user and password when offered), reads the request and refuses it.
    Input: one settings byte (1 Socks4, 2 Socks5, 4 authentication), then
    the client's bytes."""
    def play(c):
        if c.exactly(1) == b"\x04":
            head = c.exactly(7)
            c.until(b"\0")  # user id
            if head[3:6] == b"\0\0\0" and head[6] != 0:
                c.until(b"\0")  # 4a: the name
            c.send(b"\x00\x5b" + bytes(6))
            return
        methods = c.exactly(c.exactly(1)[0])
        if 2 in methods:
            c.send(b"\x05\x02")
            c.exactly(1)
            c.exactly(c.exactly(1)[0])
            c.exactly(c.exactly(1)[0])
            c.send(b"\x01\x00")
        else:
            c.send(b"\x05\x00")
        head = c.exactly(4)
        kind = head[3]
        c.exactly(4 if kind == 1 else 16 if kind == 4 else c.exactly(1)[0])
        c.exactly(2)
        c.send(b"\x05\x05\x00\x01" + bytes(6))  # refused

    server = Scripted(play)
    at = f"{LOOP}:{server.port}"
    runs = {
        "curl-socks4": (0x03, ["--socks4", at, "http://127.0.0.1:8080/"]),
        "curl-socks4a-user": (0x03, ["-x", f"socks4a://bob@{at}", "http://origin.example/"]),
        "curl-socks5": (0x03, ["--socks5", at, "http://127.0.0.1:8080/"]),
        "curl-socks5-ipv6": (0x03, ["--socks5", at, "http://[::1]:8080/"]),
        "curl-socks5-hostname": (0x03, ["--socks5-hostname", at, "http://origin.example/"]),
        "curl-socks5-user": (0x07, ["--socks5-hostname", at, "-U", "bob:pw", "http://origin.example/"]),
    }
    try:
        for name, (settings, args) in runs.items():
            curl(*args)
            cx.seeds.add("socks_request_fuzz", name, bytes([settings]) + server.last())
    finally:
        server.close()


WWW_FILES = {
    "page.html": b"<html><head><title>page</title></head><body><p>A small page.</p></body></html>\n",
    "notes.txt": b"line one\nline two\n",
    "sub/inner.txt": b"inner\n",
    "sub/b c.txt": b"blank in the name\n",
}


def www_tree(tmp):
    www = tmp / "www"
    for name, data in WWW_FILES.items():
        (www / name).parent.mkdir(parents=True, exist_ok=True)
        (www / name).write_bytes(data)
    return www


@contextlib.contextmanager
def nginx(tmp, www):
    binary = need("/usr/sbin/nginx")
    port = free_port()
    prefix = tmp / "nginx"
    prefix.mkdir()
    conf = prefix / "nginx.conf"
    conf.write_text(f"""daemon off;
master_process off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 64; }}
http {{
    include /etc/nginx/mime.types;
    access_log off;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    server {{
        listen {LOOP}:{port};
        root {www};
        location /sub/ {{ autoindex on; }}
    }}
}}
""")
    proc = subprocess.Popen([binary, "-p", str(prefix), "-c", str(conf)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(port, proc)
        yield port
    finally:
        proc.terminate()
        proc.wait(10)


@contextlib.contextmanager
def python_http(www):
    import functools
    import http.server

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer((LOOP, 0), functools.partial(Quiet, directory=str(www)))
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    thread.start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()


def capture_http_response(cx):
    """Origins' answers as curl received them through a relay. Input: the
    answer's bytes as they came (the target asks a plain GET itself)."""
    www = www_tree(cx.tmp)
    page = www / "page.html"

    def record(port, runs):
        tap = Tap(port)
        try:
            for name, args in runs.items():
                url, *options = args
                curl(*options, f"http://{LOOP}:{tap.port}{url}")
                cx.seeds.add("http_response_fuzz", name, tap.last().down)
        finally:
            tap.close()

    try:
        with nginx(cx.tmp, www) as port:
            record(port, {
                "nginx-200": ["/page.html", "-0"],
                "nginx-304": ["/page.html", "-0", "-z", str(page)],
                "nginx-206-range": ["/notes.txt", "-0", "-r", "0-3"],
                "nginx-301-directory": ["/sub", "-0"],
                "nginx-404": ["/missing.html", "-0"],
                "nginx-chunked-index": ["/sub/"],  # HTTP/1.1: the generated index comes chunked
            })
    except Skip as why:
        cx.skipped.append(f"http_response_fuzz nginx: {why}")
    with python_http(www) as port:
        record(port, {
            "pyhttp-200": ["/notes.txt", "-0"],
            "pyhttp-404": ["/missing.html", "-0"],
            "pyhttp-listing": ["/sub/", "-0"],
        })


class Recorded:
    """aiosmtpd's handler: accepts every message and keeps the last one."""

    def __init__(self):
        self.content = None

    async def handle_DATA(self, server, session, envelope):
        self.content = envelope.original_content
        return "250 Message accepted for delivery"


MESSAGE = ("From: Ann <ann@home.example>\r\n"
           "To: bob@office.example\r\n"
           "Cc: carl@office.example,\r\n"
           "\tdora@office.example\r\n"
           "Subject: lines with dots\r\n"
           "\r\n"
           "Each of the next lines starts with a dot:\r\n"
           ".hidden\r\n"
           "..two\r\n"
           ".\r\n"
           "and the message goes on.\r\n")


def capture_smtp(cx):
    """smtplib against aiosmtpd through a relay: smtplib's command lines
    (selector 0, line end removed), its DATA stream with dot-stuffing and the
    QUIT after it (2), the message as aiosmtpd received it (3), and
    aiosmtpd's replies as the mail exchange's upstream reader meets them (6;
    17 picks the AUTH exchange's line size)."""
    try:
        from aiosmtpd.controller import Controller
        from aiosmtpd.smtp import AuthResult
    except ImportError:
        raise Skip("python3-aiosmtpd is not installed")

    def authenticate(server, session, envelope, mechanism, auth_data):
        return AuthResult(success=auth_data.login == b"bob" and auth_data.password == b"pw")

    logging.getLogger("mail.log").disabled = True  # its warnings about its own deprecations
    handler = Recorded()
    port = free_port()
    # LOGIN only, so smtplib's login takes it.
    controller = Controller(handler, hostname=LOOP, port=port, server_hostname="mail.example",
                            auth_require_tls=False, authenticator=authenticate, auth_exclude_mechanism=["PLAIN"])
    controller.start()
    tap = Tap(port)
    try:
        s = smtplib.SMTP(LOOP, tap.port, local_hostname="client.example", timeout=WAIT)
        s.ehlo()
        s.login("bob", "pw")
        s.sendmail("ann@home.example", ["bob@office.example", "carl@office.example"], MESSAGE)
        s.quit()
        session = tap.last()
    finally:
        tap.close()
        controller.stop()
    up = bytes(session.up)
    start = up.lower().index(b"\r\ndata\r\n") + len(b"\r\ndata\r\n")
    add = cx.seeds.add
    add("mail_parsers_fuzz", "smtplib-ehlo", b"\x00" + first_line_starting(up, b"EHLO "))
    add("mail_parsers_fuzz", "smtplib-auth-login", b"\x00" + first_line_starting(up, b"AUTH LOGIN"))
    add("mail_parsers_fuzz", "smtplib-mail-from", b"\x00" + first_line_starting(up, b"MAIL FROM:"))
    add("mail_parsers_fuzz", "smtplib-rcpt-to", b"\x00" + first_line_starting(up, b"RCPT TO:"))
    add("mail_parsers_fuzz", "smtplib-data", b"\x02" + up[start:])
    add("mail_parsers_fuzz", "aiosmtpd-received-message", b"\x03" + handler.content)
    replies = smtp_replies(session.down)
    by_code = {}
    for r in replies:
        by_code.setdefault(r[:3], r)
    add("mail_parsers_fuzz", "aiosmtpd-greeting", b"\x06" + replies[0])
    add("mail_parsers_fuzz", "aiosmtpd-ehlo", b"\x06" + replies[1])
    add("mail_parsers_fuzz", "aiosmtpd-auth-334", bytes([6 + 11]) + by_code[b"334"])
    add("mail_parsers_fuzz", "aiosmtpd-data-354", b"\x06" + by_code[b"354"])


POP3_MESSAGE = (b"Return-Path: <ann@home.example>\n"
                b"From: Ann <ann@home.example>\n"
                b"To: bob@office.example\n"
                b"Subject: from the pop3 box\n"
                b"\n"
                b"The next line is a single dot, the one after starts with one:\n"
                b".\n"
                b".profile\n"
                b"end\n")


@contextlib.contextmanager
def dovecot(tmp):
    binary = need("/usr/sbin/dovecot")
    if not Path("/usr/lib/dovecot/pop3").exists():
        raise Skip("dovecot-pop3d is not installed")
    base = tmp / "dovecot"
    home = base / "home" / "bob"
    for d in ("cur", "new", "tmp"):
        (home / "Maildir" / d).mkdir(parents=True)
    (home / "Maildir" / "new" / "1000000000.M1P1.capture").write_bytes(POP3_MESSAGE)
    (home / "Maildir" / "new" / "1000000001.M2P1.capture").write_bytes(POP3_MESSAGE.replace(b"pop3 box", b"second"))
    (base / "users").write_text("bob:{PLAIN}pw\n")
    # Mail is read as nobody: every folder on the way must be open to it.
    for p in [tmp, base, base / "home", *home.rglob("*"), home]:
        os.chmod(p, 0o755)
    for p in [home, *home.rglob("*")]:
        os.chown(p, 65534, 65534)
    port = free_port()
    conf = base / "dovecot.conf"
    conf.write_text(f"""base_dir = {base}/run
state_dir = {base}/state
log_path = {base}/dovecot.log
protocols = pop3
listen = {LOOP}
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
mail_location = maildir:~/Maildir
first_valid_uid = 1
passdb {{
  driver = passwd-file
  args = {base}/users
}}
userdb {{
  driver = static
  args = uid=65534 gid=65534 home={base}/home/%u
}}
service pop3-login {{
  inet_listener pop3 {{
    address = {LOOP}
    port = {port}
  }}
}}
service imap-login {{
  inet_listener imap {{
    port = 0
  }}
}}
""")
    proc = subprocess.Popen([binary, "-F", "-c", str(conf)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_listening(port, proc)
        yield port
    finally:
        proc.terminate()
        proc.wait(10)


def pop3_answers(stream, commands):
    """The answers of a POP3 stream, one per command (the greeting first);
    a +OK to a listing command runs to its lone dot."""
    data, at, answers = bytes(stream), 0, []
    for command in [b""] + commands:
        end = data.index(b"\r\n", at) + 2
        verb, _, argument = command.partition(b" ")
        verb = verb.upper()
        multi = verb in (b"TOP", b"RETR", b"CAPA") or (verb in (b"LIST", b"UIDL") and not argument)
        if multi and data.startswith(b"+OK", at):
            end = data.index(b"\r\n.\r\n", end - 2) + 5
        answers.append(data[at:end])
        at = end
    return answers


def capture_pop3(cx):
    """poplib against dovecot through a relay: poplib's command lines
    (selector 4, line end removed) and dovecot's answers as the POP3
    download reads them (8: the STAT answer's line, then a listing answer)."""
    with dovecot(cx.tmp) as port:
        tap = Tap(port)
        try:
            p = poplib.POP3(LOOP, tap.port, timeout=WAIT)
            p.user("bob")
            p.pass_("pw")
            p.stat()
            p.list()
            p.uidl()
            p.top(1, 0)
            p.retr(2)
            p.quit()
            session = tap.last()
        finally:
            tap.close()
    commands = lines_of(session.up)[:-1]
    answers = pop3_answers(session.down, commands)
    said = dict(zip([c.split(b" ")[0] for c in commands], answers[1:]))
    add = cx.seeds.add
    add("mail_parsers_fuzz", "poplib-user", b"\x04" + first_line_starting(session.up, b"USER "))
    add("mail_parsers_fuzz", "poplib-top", b"\x04" + first_line_starting(session.up, b"TOP "))
    add("mail_parsers_fuzz", "poplib-retr", b"\x04" + first_line_starting(session.up, b"RETR "))
    stat_line = said[b"STAT"]
    add("mail_parsers_fuzz", "dovecot-stat-retr", b"\x08" + stat_line + said[b"RETR"])
    add("mail_parsers_fuzz", "dovecot-stat-list", b"\x08" + stat_line + said[b"LIST"])


def capture_pop3_tunnel(cx):
    """What poplib sends to the POP3 tunnel: the scripted side greets as the
    tunnel does, refuses CAPA as it does, and plays the destination's +OK
    after USER. Input: selector 1, then the client's bytes."""
    def play(c):
        c.send(b"+OK Korvanet pop3 tunnel ready\r\n")
        while True:
            line = c.until(b"\r\n")
            if line.upper().startswith(b"QUIT"):
                c.send(b"+OK bye\r\n")
                return
            if line.upper().startswith(b"CAPA"):
                c.send(b"-ERR Invalid command; valid commands:  USER,  QUIT\r\n")
            elif line.upper().startswith(b"STAT"):
                c.send(b"+OK 0 0\r\n")
            else:
                c.send(b"+OK\r\n")

    server = Scripted(play)
    try:
        p = poplib.POP3(LOOP, server.port, timeout=WAIT)
        with contextlib.suppress(poplib.error_proto):
            p.capa()
        p.user("bob#pop.example")
        p.pass_("pw")
        p.stat()
        p.quit()
        cx.seeds.add("line_tunnel_fuzz", "poplib-capa-user", b"\x01" + server.last())
    finally:
        server.close()


FTP_FILES = {"notes.txt": b"line one\r\nline two\n", "b c.txt": b"blank name", "sub/inner.bin": bytes(range(256))}


def ftp_tree(tmp, name):
    root = tmp / name
    for path, data in FTP_FILES.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_bytes(data)
    (root / "link").symlink_to("notes.txt")
    return root


@contextlib.contextmanager
def pyftpd(tmp):
    try:
        from pyftpdlib.authorizers import DummyAuthorizer
        from pyftpdlib.handlers import FTPHandler
        from pyftpdlib.servers import ThreadedFTPServer
    except ImportError:
        raise Skip("python3-pyftpdlib is not installed")
    logging.getLogger("pyftpdlib").disabled = True  # its log of every command, on stderr
    root = ftp_tree(tmp, "pyftpd")
    authorizer = DummyAuthorizer()
    authorizer.add_user("bob", "pw", str(root), perm="elradfmw")
    handler = type("Handler", (FTPHandler,), {"authorizer": authorizer})
    server = ThreadedFTPServer((LOOP, 0), handler)
    thread = threading.Thread(target=server.serve_forever, kwargs={"timeout": 0.1}, daemon=True)
    thread.start()
    try:
        yield server.address[1], "bob", "pw"
    finally:
        server.close_all()




@contextlib.contextmanager
def vsftpd(tmp):
    binary = need("/usr/sbin/vsftpd")
    root = ftp_tree(tmp, "vsftpd")
    port = free_port()
    conf = tmp / "vsftpd.conf"
    conf.write_text(VSFTPD_CONFIG.format(port=port, root=root, home=tmp, pasv="YES"))
    proc = subprocess.Popen([binary, str(conf)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_listening(port, proc)
        yield port, "anonymous", ""
    finally:
        proc.terminate()
        proc.wait(10)


def ftp_session(port, user, password):
    """ftplib through a relay: a login, FEAT, the directory moves, SIZE,
    a passive LIST and an active one, a download. The relay's session and
    the passive LIST's data as ftplib received it."""
    tap = Tap(port)
    try:
        f = ftplib.FTP(timeout=WAIT)
        f.connect(LOOP, tap.port)
        f.login(user, password)
        f.sendcmd("FEAT")
        f.pwd()
        f.cwd("sub")
        f.cwd("..")
        f.voidcmd("TYPE I")
        f.size("notes.txt")
        with f.transfercmd("LIST") as data:
            listing = b""
            while chunk := data.recv(65536):
                listing += chunk
        f.voidresp()
        f.set_pasv(False)
        f.retrlines("LIST", lambda line: None)
        f.set_pasv(True)
        f.retrbinary("RETR notes.txt", lambda block: None)
        f.quit()
        return tap.last(), listing
    finally:
        tap.close()


def capture_ftp_servers(cx):
    """pyftpdlib's and vsftpd's control replies as ftplib received them
    (ftp_engine_fuzz 0 and 1: one line at a time and multi-line replies
    collected), their LIST data (2), and their 227 and FEAT lines for the
    gateway's reply parsers (ftp_gateway_fuzz 2 and 3)."""
    for name, server, collect in (("pyftpdlib", pyftpd, 0), ("vsftpd", vsftpd, 1)):
        try:
            with server(cx.tmp) as (port, user, password):
                session, listing = ftp_session(port, user, password)
        except Skip as why:
            cx.skipped.append(f"ftp {name}: {why}")
            continue
        cx.seeds.add("ftp_engine_fuzz", f"{name}-session", bytes([collect]) + session.down)
        cx.seeds.add("ftp_engine_fuzz", f"{name}-list", b"\x02" + listing)
        cx.seeds.add("ftp_gateway_fuzz", f"{name}-227", b"\x02" + first_line_starting(session.down, b"227 "))
        cx.seeds.add("ftp_gateway_fuzz", f"{name}-feat", b"\x03" + first_line_starting(session.down, b"211"))


def capture_ftp_gateway(cx):
    """What ftplib sends through korvanet's FTP gateway to pyftpdlib: the
    login line (ftp_gateway_fuzz 0), its PORT (1) and an upload command (3),
    each without its line end as the gateway's line reader gives it."""
    gw = FTP_GATEWAY_PORT
    server = Korvanet(cx.korvanet, cx.tmp / "korvanet-ftp",
                      {"ProxyPort": PROXY_PORT, "AdminPort": ADMIN_PORT, "FTP": 1, "FTPPort": gw, "Timeout": 2,
                       "EnableCache": 0, "MailType": 0}, {})
    with pyftpd(cx.tmp) as (port, user, password):
        server.start()
        tap = Tap(gw)
        try:
            f = ftplib.FTP(timeout=WAIT)
            f.connect(LOOP, tap.port)
            f.login(f"{user}@{LOOP}:{port}", password)
            f.set_pasv(False)
            f.retrlines("LIST", lambda line: None)
            f.set_pasv(True)
            f.storbinary("STOR up.txt", io.BytesIO(b"uploaded\r\n"))
            f.quit()
            up = tap.last().up
        finally:
            tap.close()
            server.stop()
    add = cx.seeds.add
    add("ftp_gateway_fuzz", "ftplib-user-at-host", b"\x00" + first_line_starting(up, b"USER "))
    add("ftp_gateway_fuzz", "ftplib-port", b"\x01" + first_line_starting(up, b"PORT "))
    add("ftp_gateway_fuzz", "ftplib-stor", b"\x03" + first_line_starting(up, b"STOR "))


def capture_telnet(cx):
    """What python's telnetlib sends to korvanet's Telnet gateway: its
    answers to the gateway's offers and the typed target. Input: selector
    0, then the client's bytes."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import telnetlib
    target = Scripted(lambda c: c.send(b"target here\r\n"))
    port = TELNET_PORT
    server = Korvanet(cx.korvanet, cx.tmp / "korvanet-telnet",
                      {"ProxyPort": PROXY_PORT, "AdminPort": ADMIN_PORT, "Telnet": 1, "TelnetPort": port, "Timeout": 2,
                       "EnableCache": 0, "MailType": 0}, {})
    server.start()
    tap = Tap(port)
    try:
        t = telnetlib.Telnet(LOOP, tap.port, timeout=WAIT)
        t.read_until(b": ", WAIT)
        t.write(f"{LOOP} {target.port}\r\n".encode())
        t.read_until(b"target here", WAIT)
        t.close()
        up = tap.last().up
    finally:
        tap.close()
        target.close()
        server.stop()
    cx.seeds.add("line_tunnel_fuzz", "telnetlib-target", b"\x00" + up)


def capture_dns(cx):
    """Queries and answers made by dnspython (names in answers compressed as
    it writes them). Input: the datagram as it is."""
    try:
        import dns.flags
        import dns.message
        import dns.rcode
        import dns.rrset
    except ImportError:
        raise Skip("python3-dnspython is not installed")
    add = cx.seeds.add
    query = dns.message.make_query("www.example.com", "A", id=0x2a01)
    add("dns_message_fuzz", "dnspython-query-a", query.to_wire())
    edns = dns.message.make_query("mail.example.org", "AAAA", id=0x2a02, use_edns=0, want_dnssec=True,
                                  payload=1232)
    add("dns_message_fuzz", "dnspython-query-edns", edns.to_wire())

    answer = dns.message.make_response(query)
    answer.flags |= dns.flags.RA
    answer.answer.append(dns.rrset.from_text("www.example.com.", 300, "IN", "CNAME", "web.example.com."))
    answer.answer.append(dns.rrset.from_text("web.example.com.", 300, "IN", "CNAME", "host.cdn.example.com."))
    answer.answer.append(dns.rrset.from_text("host.cdn.example.com.", 60, "IN", "A", "10.1.2.3", "10.1.2.4"))
    answer.authority.append(dns.rrset.from_text("example.com.", 3600, "IN", "NS", "ns1.example.com.",
                                                "ns2.example.com."))
    answer.additional.append(dns.rrset.from_text("ns1.example.com.", 3600, "IN", "A", "10.0.0.53"))
    add("dns_message_fuzz", "dnspython-answer-cname-chain", answer.to_wire())

    missing = dns.message.make_query("nothing.example.com", "A", id=0x2a03)
    nx = dns.message.make_response(missing)
    nx.set_rcode(dns.rcode.NXDOMAIN)
    nx.authority.append(dns.rrset.from_text(
        "example.com.", 900, "IN", "SOA", "ns1.example.com. admin.example.com. 2024010101 7200 900 1209600 300"))
    add("dns_message_fuzz", "dnspython-answer-nxdomain", nx.to_wire())

    mx_query = dns.message.make_query("example.net", "MX", id=0x2a04, use_edns=0)
    mx = dns.message.make_response(mx_query)
    mx.answer.append(dns.rrset.from_text("example.net.", 300, "IN", "MX", "10 mx1.example.net.",
                                         "20 mx2.example.net."))
    mx.additional.append(dns.rrset.from_text("mx1.example.net.", 300, "IN", "A", "10.0.0.25"))
    add("dns_message_fuzz", "dnspython-answer-mx-edns", mx.to_wire())


REGISTRY_LISTS = {
    "Users": [harness.ROOT_USER, harness.BOB_USER],
    "Groups": ["901<|>Staff<|>", "902<|>Guests<|>"],  # Admins (900) is built in
    "Access": ["http://Korvanet/*<|>900:<|>", "http://*.example/*<|>901:001:<|>"],
    "Links": ["2525<|>127.0.0.1<|>25<|>TCP<|>", "5353<|>127.0.0.1<|>53<|>UDP<|>"],
    "IP": ["127.0.0.0/8<|>", "10.0.0.1-10.0.0.9<|>"],
    "TTLs": ["7<|>http://*.example/*<|>"],
    "Pop3": ["bob<|>x1y2<|>bob@isp.example<|>127.0.0.1<|>bob<|>"],
    "Rules": ["bob<|>bob@office.example<|>"],
}


def head_only(request):
    """A request as the admin server keeps it: up to its blank line."""
    end = request.find(b"\r\n\r\n")
    return request[:end + 4] if end >= 0 else request


def capture_admin_and_registry(cx):
    """curl and urllib at korvanet's admin pages through a relay (input:
    1, routed, then the head as the admin server keeps it), then the
    registry file korvanet wrote after a settings form and its stop
    (registry_fuzz: the file as it is)."""
    admin = ADMIN_PORT
    server = Korvanet(cx.korvanet, cx.tmp / "korvanet-admin",
                      {"ProxyPort": PROXY_PORT, "AdminPort": admin, "EnableCache": 0, "MailType": 0, "Timeout": 2},
                      REGISTRY_LISTS)
    server.start()
    tap = Tap(admin)
    base = f"http://{LOOP}:{tap.port}"
    seeds = {}

    def heads(names, action):
        """The request heads that action sent, one name each, as the admin
        server keeps them."""
        count = len(tap.sessions)
        with contextlib.suppress(OSError):
            action()
        for name, s in zip(names.split(), tap.since(count)):
            seeds[name] = head_only(bytes(s.up))

    token = base64.b64encode(b"root:rootpw").decode()
    form = urllib.parse.urlencode({"__CACHE__": "", "CacheSize": "20", "Save": "   Save  "})
    # urllib sends the credentials only after the server's 401.
    passwords = urllib.request.HTTPPasswordMgrWithDefaultRealm()
    passwords.add_password(None, base, "root", "rootpw")
    opener = urllib.request.build_opener(urllib.request.HTTPBasicAuthHandler(passwords))
    try:
        heads("curl-status-basic", lambda: curl("-u", "root:rootpw", f"{base}/admin/status"))
        heads("curl-get-form", lambda: curl("-u", "root:rootpw", "-G", "--data-urlencode", "Item=bob",
                                            "--data-urlencode", "Password=new pw", f"{base}/admin/config/users"))
        heads("curl-post-form", lambda: curl("-u", "root:rootpw", "-d",
                                             "User=root&Password=rootpw&NewPassword=n%26ew&Confirm=n%26ew",
                                             f"{base}/admin/password"))
        heads("urllib-get urllib-get-basic-after-401", lambda: opener.open(f"{base}/admin/logs/error", timeout=WAIT).read())
        heads("urllib-post-form", lambda: urllib.request.urlopen(urllib.request.Request(
            f"{base}/admin/config/apply", data=form.encode(), headers={"Authorization": "Basic " + token}),
            timeout=WAIT).read())
        # The same form as a browser sends it, in the query: the settings are saved.
        curl("-u", "root:rootpw", f"{base}/admin/config/apply?{form}")
    finally:
        tap.close()
        server.stop()
    for name, head in seeds.items():
        cx.seeds.add("admin_request_fuzz", name, b"\x01" + head)
    cx.seeds.add("registry_fuzz", "server-saved-lists.reg", server.registry.read_bytes())


CAPTURES = {
    "request_head_fuzz": [capture_request_head],
    "http_response_fuzz": [capture_http_response],
    "socks_request_fuzz": [capture_socks],
    "mail_parsers_fuzz": [capture_smtp, capture_pop3],
    "line_tunnel_fuzz": [capture_pop3_tunnel, capture_telnet],
    "ftp_engine_fuzz": [capture_ftp_servers],
    "ftp_gateway_fuzz": [capture_ftp_servers, capture_ftp_gateway],
    "dns_message_fuzz": [capture_dns],
    "admin_request_fuzz": [capture_admin_and_registry],
    "registry_fuzz": [capture_admin_and_registry],
}
# No client or peer of theirs is installed: gopher_menu_fuzz (a Gopher
# server), realaudio_fuzz (a player), dial_rules_fuzz (pppd).


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("only", nargs="*", help="capture only for targets whose name holds one of these words")
    parser.add_argument("--korvanet", default=str(ROOT / "build" / "korvanet"), help="the server binary")
    parser.add_argument("--seeds", default=str(ROOT / "fuzz" / "seeds"), help="where the seed folders are")
    parser.add_argument("--dry-run", action="store_true", help="capture, but write nothing")
    parser.add_argument("--list", action="store_true", help="name the captures and stop")
    args = parser.parse_args()

    chosen = [t for t in CAPTURES if not args.only or any(w in t for w in args.only)]
    runs = []  # each capture once, though it may write seeds for several targets
    for t in chosen:
        runs += [f for f in CAPTURES[t] if f not in runs]
    if args.list:
        for f in runs:
            print(f.__name__, "-", " ".join((f.__doc__ or "").split()))
        return 0
    if os.environ.get(NETNS_MARK) != "1":
        env = dict(os.environ, **{NETNS_MARK: "1"})
        return subprocess.run([str(ROOT / "scripts" / "in-netns.sh"), sys.executable, *sys.argv], env=env).returncode

    failed = 0
    with tempfile.TemporaryDirectory(prefix="kv-capture-") as tmp:
        os.chmod(tmp, 0o755)  # dovecot reads its mailbox as nobody
        cx = Captured(Seeds(args.seeds, args.dry_run), Path(tmp), args.korvanet)
        for f in runs:
            scratch = Path(tmp) / f.__name__
            scratch.mkdir()
            cx.tmp = scratch
            try:
                f(cx)
            except Skip as why:
                cx.skipped.append(f"{f.__name__}: {why}")
            except Exception as e:  # one failed capture does not stop the others
                failed += 1
                print(f"{f.__name__}: FAILED: {type(e).__name__}: {e}", file=sys.stderr)
        for target, name, size in cx.seeds.written:
            print(f"{target}/{name} ({size} bytes)")
        for note in cx.skipped:
            print("skipped:", note)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
