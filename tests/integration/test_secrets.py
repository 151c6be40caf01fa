"""Passwords never reach a log. Each test plants distinctive passwords in
every place a client, a peer or the settings hand one to the server, runs the
success and failure paths with every log on (and once more with a fault in
the handler right after it read the password), then looks for each password,
plain, Base64, URL-escaped and in hex, in every file under LogsDir (dump.bin
included), the server's output and the status page."""
import base64
import smtplib
import socket
import time
import urllib.parse

from clients import admin_get, basic, connect, proxy_get, read_until, read_until_close
from ftp_gateway_peers import ScriptedServer
from ftp_peers import ScriptedFtp
from harness import digest
from mail_peers import ADMIN as MAIL_ADMIN, Pop3Provider, SmtpUpstream, pop3_account, queue_mail, start_exchange, transfer
from mail_setup import POP3, SMTP, LineClient

PROXY, ADMIN, SOCKS, FTP_GW = 7628, 7629, 7680, 7621
ALL_LOGS = {"LogAccess": 1, "LogSecurity": 1, "LogDial": 1, "LogMail": 1, "LogMailSmtp": 1, "LogMailSend": 1}


def secret(tag):
    """A password no log line could hold by chance; the '!' makes its
    URL-escaped forms differ from the plain one."""
    return f"Kq{tag}z!9"


def forms(user, password):
    """Every spelling of the password worth searching for."""
    raw = password.encode()
    pair = f"{user}:{password}".encode()
    spellings = {raw, base64.b64encode(raw), base64.b64encode(pair), urllib.parse.quote(password).encode(),
                 urllib.parse.quote(password, safe="").encode(), urllib.parse.quote_plus(password).encode(),
                 raw.hex().encode(), raw.hex().upper().encode()}
    return spellings


def where_found(srv, planted, admin_port, live_pages=()):
    """(place, password) for every spelling found in a log file, the output or
    the status page (now, and as live_pages caught it while connections ran)."""
    places = {p.relative_to(srv.home).as_posix(): p.read_bytes() for p in srv.logs_dir.rglob("*") if p.is_file()}
    places["output"] = srv.output().encode("latin-1", "replace")
    places["status page"] = admin_get(admin_port, "/admin/status", auth=basic("ada", planted["ada"][1]))
    if live_pages:
        places["status page, live"] = b"".join(live_pages)
    found = []
    for name, data in places.items():
        for user, password in planted.values():
            if any(f in data for f in forms(user, password)):
                found.append((name, password))
    return found, len(places)


def with_fault(srv, point, service, run):
    """Restarts the server so that the handler faults at `point`, runs the path
    once, and restarts it without the fault."""
    srv.stop()
    srv.env["KORVANET_TEST_FAULT_POINT"] = point
    srv.provoked_faults.add(service)
    srv.start()
    entry = f"Service {service} caused an exception"
    before = srv.read_log("error.log").count(entry)
    try:
        run()
    except (OSError, AssertionError):
        pass  # the connection ends at the fault
    deadline = time.monotonic() + 5
    while srv.read_log("error.log").count(entry) == before and time.monotonic() < deadline:
        time.sleep(0.02)
    assert srv.read_log("error.log").count(entry) > before, point
    srv.stop()
    del srv.env["KORVANET_TEST_FAULT_POINT"]
    srv.start()


# --- the proxy, the admin pages, ftp:// addresses, SOCKS 5 and the FTP gateway --------

def socks5(user, password, port, while_open=None):
    """A SOCKS 5 login, then a CONNECT to 127.0.0.1:port when it is accepted
    (while_open() runs while the tunnel is up); what the server answered."""
    s = connect(SOCKS)
    s.sendall(b"\x05\x01\x02")
    got = s.recv(2)
    u, p = user.encode(), password.encode()
    s.sendall(b"\x01" + bytes([len(u)]) + u + bytes([len(p)]) + p)
    got += s.recv(2)
    if got.endswith(b"\x01\x00"):
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + port.to_bytes(2, "big"))
        got += s.recv(10)
        if while_open:
            while_open()
    s.close()
    return got


def ftp_gateway_login(server, user, password, accepted, while_open=None):
    """USER user@server and PASS through the gateway, the server answering
    the password with 230 or 530 (while_open() runs before the QUIT); what the
    client saw."""
    c = connect(FTP_GW, host="127.0.0.3")
    read_until(c, b"\r\n")
    c.sendall(f"USER {user}@{server.address}:{server.port}\r\n".encode())
    server.accept()
    assert server.line() == f"USER {user}\r\n".encode()
    server.send(b"331 password please\r\n")
    seen = read_until(c, b"\r\n")
    c.sendall(f"PASS {password}\r\n".encode())
    if server.line() == f"PASS {password}\r\n".encode():
        server.send(b"230 in\r\n" if accepted else b"530 no\r\n")
        seen += read_until(c, b"\r\n")
    if while_open:
        while_open()
    c.sendall(b"QUIT\r\n")
    if server.line().startswith(b"QUIT"):
        server.send(b"221 bye\r\n")
    seen += read_until_close(c)
    c.close()
    server.conn.close()
    return seen


def test_proxy_admin_ftp_and_socks_passwords_stay_out_of_logs(korvanet, origin):
    planted = {k: (u, secret(k)) for k, u in (("ada", "ada"), ("pat", "pat"), ("wrong", "pat"),
                                               ("new", "ada"), ("old", "ada"), ("ftp", "fu"),
                                               ("ftpwrong", "fu"), ("ftphdr", "fu"), ("gw", "gu"), ("gwwrong", "gu"),
                                               ("sock", "pat"), ("sockwrong", "pat"))}
    ada_pw, pat_pw = planted["ada"][1], planted["pat"][1]
    lists = {"Users": [f"000<|>ada<|>{digest('ada', ada_pw)}<|>900:<|>",
                       f"001<|>pat<|>{digest('pat', pat_pw)}<|><|>"],
             "Groups": ["900<|>Admins"], "Access": ["http://Korvanet/*<|>900:<|>", "*<|>900:001:<|>"]}
    settings = dict(ALL_LOGS, ProxyPort=PROXY, AdminPort=ADMIN, Timeout=2, EnableCache=0, UseBackground=0,
                    Socks4=1, Socks5=1, SocksPort=SOCKS, SocksAuthentication=1, DnsServer="127.0.0.1",
                    FTP=1, FTPPort=FTP_GW)
    srv = korvanet(settings, lists)
    site = origin(b"HTTP/1.0 200 OK\r\n\r\nhi")
    ftp = ScriptedFtp(files={"/a.txt": b"abc"},
                      replies={f"PASS {planted['ftpwrong'][1]}": b"530 Login incorrect\r\n"})
    gw_server = ScriptedServer()
    url = f"http://127.0.0.1:{site.port}/page"
    pat = ("pat", pat_pw)

    def proxy_paths():
        assert proxy_get(PROXY, url, f"Proxy-Authorization: {basic(*pat)}\r\n".encode()).startswith(b"HTTP/1.0 200")
        assert not proxy_get(PROXY, url, f"Proxy-Authorization: {basic('pat', planted['wrong'][1])}\r\n"
                             .encode()).startswith(b"HTTP/1.0 200")
        for key in ("ftp", "ftpwrong"):
            escaped = urllib.parse.quote(planted[key][1], safe="")
            proxy_get(PROXY, f"ftp://fu:{escaped}@127.0.0.1:{ftp.port}/a.txt",
                      f"Proxy-Authorization: {basic(*pat)}\r\n".encode(), timeout=15)

        # The browser's answer to the proxy's 401 for an ftp:// address.
        proxy_get(PROXY, f"ftp://127.0.0.1:{ftp.port}/a.txt",
                  f"Proxy-Authorization: {basic(*pat)}\r\nAuthorization: {basic(*planted['ftphdr'])}\r\n".encode(),
                  timeout=15)

    def admin_paths():
        ada = basic("ada", ada_pw)
        assert admin_get(ADMIN, "/admin/status", auth=ada).startswith(b"HTTP/1.0 200")
        assert admin_get(ADMIN, "/admin/status", auth=basic("ada", planted["wrong"][1])).startswith(b"HTTP/1.0 401")
        # The password form: a wrong old password, a mismatch, then a change
        # and back, directly and through the proxy.
        q = urllib.parse.quote_plus
        old, new = planted["old"][1], planted["new"][1]
        forms_sent = [(old, new, new), (ada_pw, new, old), (ada_pw, new, new), (new, ada_pw, ada_pw)]
        for how in ("direct", "proxy"):
            for n, (o, a, b) in enumerate(forms_sent):
                auth = basic("ada", new if n == 3 else ada_pw)
                path = (f"/admin/password?old_password={q(o)}&new_password={q(a)}&retype_password={q(b)}"
                        f"&username=ada&button=Change+Password")
                if how == "direct":
                    page = admin_get(ADMIN, path, auth=auth)
                else:
                    page = proxy_get(PROXY, f"http://127.0.0.1:{ADMIN}{path}",
                                     f"Authorization: {auth}\r\n".encode())
                assert page.startswith(b"HTTP/1.0 200"), (how, n, page[:200])

    live_pages = []

    def snapshot():
        live_pages.append(admin_get(ADMIN, "/admin/status", auth=basic("ada", ada_pw)))
        assert live_pages[-1].count(b"<TR ALIGN=LEFT>") >= 1

    def socks_paths():
        assert socks5("pat", planted["sock"][1], site.port) == b"\x05\x02\x01\x01"  # not pat's password
        assert socks5(*pat, site.port, snapshot).startswith(b"\x05\x02\x01\x00\x05\x00")
        assert socks5("pat", planted["sockwrong"][1], site.port) == b"\x05\x02\x01\x01"

    def gateway_paths():
        assert b"230 in" in ftp_gateway_login(gw_server, "gu", planted["gw"][1], True, snapshot)
        assert b"530 no" in ftp_gateway_login(gw_server, "gu", planted["gwwrong"][1], False)

    try:
        for run in (proxy_paths, admin_paths, socks_paths, gateway_paths):
            run()
        ftp_url = f"ftp://fu:{urllib.parse.quote(planted['ftp'][1], safe='')}@127.0.0.1:{ftp.port}/a.txt"
        faults = [("proxy authenticated", "PROXY",
                   lambda: proxy_get(PROXY, ftp_url, f"Proxy-Authorization: {basic(*pat)}\r\n".encode())),
                  ("socks password", "SOCKS", lambda: socks5(*pat, site.port)),
                  ("ftp gateway command", "FTP GW", lambda: ftp_gateway_login(gw_server, "gu", planted["gw"][1], True))]
        for point, service, run in faults:
            with_fault(srv, point, service, run)
        with_fault(srv, "proxy authenticated", "PROXY",
                   lambda: proxy_get(PROXY, f"http://127.0.0.1:{ADMIN}/admin/password?old_password="
                                     f"{urllib.parse.quote_plus(planted['old'][1])}&new_password=x&retype_password=x",
                                     f"Authorization: {basic('ada', ada_pw)}\r\n".encode()))
        assert (srv.logs_dir / "dump.bin").stat().st_size > 0
        found, places = where_found(srv, planted, ADMIN, live_pages)
        assert found == [], found
        assert places == 9  # five logs, dump.bin, the output, the status page now and live
    finally:
        ftp.close()
        gw_server.close()


# --- the mail server, its transfers and a refusing parent proxy ---------------------

def test_mail_and_parent_proxy_passwords_stay_out_of_logs(korvanet, origin):
    planted = {k: (u, secret(k)) for k, u in (("ada", "ada"), ("ann", "ann"), ("annwrong", "ann"), ("annsmtp", "ann"),
                                               ("fetch", "jim"), ("smtp", "au"), ("parent", "pu"))}
    ann_pw = planted["ann"][1]
    lists = {"Users": [f"000<|>ada<|>{digest('ada', planted['ada'][1])}<|>900:<|>",
                       f"001<|>ann<|>{digest('ann', ann_pw)}<|><|>"],
             "Groups": ["900<|>Admins"]}
    parent = origin(b"HTTP/1.0 407 Proxy Authentication Required\r\n\r\nno")
    upstream = SmtpUpstream(ehlo=b"250-upstream\r\n250-AUTH LOGIN\r\n250 HELP\r\n", auth=("au", "not-this"))
    provider = Pop3Provider([b"Subject: x\r\n\r\nbody\r\n"], user="jim", password="other")
    accounts = [pop3_account("jim", planted["fetch"][1], provider.port, "ann")]
    settings = dict(ALL_LOGS, ProxyPort=PROXY, EnableCache=0, ParentProxy="127.0.0.1", ParentProxyPort=parent.port,
                    ParentProxyUsername="pu", ParentProxyPassword=planted["parent"][1],
                    SmtpAuthUser="au", SmtpAuthPass=planted["smtp"][1])
    srv = start_exchange(korvanet, upstream, accounts, settings, lists)

    def pop3_logins():
        for pw, answer in ((planted["annwrong"][1], b"-ERR Invalid password\r\n"), (ann_pw, b"+OK")):
            c = LineClient(POP3)
            assert c.ask(b"USER ann\r\n").startswith(b"+OK")
            assert c.ask(f"PASS {pw}\r\n".encode()).startswith(answer)
            c.ask(b"QUIT\r\n")
            c.close()

    def smtp_logins():
        for pw, code in ((planted["annsmtp"][1], 535), (ann_pw, 235)):
            with smtplib.SMTP("127.0.0.1", SMTP, timeout=10) as c:
                c.ehlo()
                try:
                    got = c.login("ann", pw)[0]
                except smtplib.SMTPAuthenticationError as e:
                    got = e.smtp_code
                assert got == code

    try:
        pop3_logins()
        smtp_logins()
        queue_mail(b"Subject: out\r\n\r\nout\r\n")
        page = transfer()
        assert b"AUTH LOGIN failed: 535" in page and b"Error 1006" in page
        answer = proxy_get(PROXY, "http://127.0.0.1:9/x")
        assert answer.startswith(b"HTTP/1.0 407") and parent.requests
        with_fault(srv, "pop3 pass", "POP3", pop3_logins)
        with_fault(srv, "smtp auth", "SMTP", smtp_logins)
        assert (srv.logs_dir / "dump.bin").stat().st_size > 0
        found, places = where_found(srv, planted, MAIL_ADMIN)
        assert found == [], found
        assert places == 8  # five logs, dump.bin, the output and the status page
    finally:
        provider.close()
        upstream.close()
