"""ftp:// addresses through the proxy, seen from a browser: raw sockets and
curl against a scripted FTP server (which records every command and lies
where told) and pyftpdlib; the pages byte for byte, the commands sent, the
cache objects on disk and the access-log line."""
import ftplib
import os
import re
import time

import pytest

from clients import admin_get, basic, connect, curl, proxy_get, read_until, read_until_close
from ftp_pages import ADMIN, BODY, GENERATED, HTML_HEAD, IMG, PROXY, ROOT_BAR, entry, error_page
from ftp_peers import PyFtpd, ScriptedFtp

LOGIN = ["USER anonymous", "PASS korvanet@"]


def start(korvanet, lists=None, **settings):
    base = {"ProxyPort": PROXY, "AdminPort": ADMIN, "LogAccess": 1, "Timeout": 2, "EnableCache": 0}
    base.update(settings)
    return korvanet(base, lists)


def get(ftp, path, headers=b"", user=""):
    return proxy_get(PROXY, f"ftp://{user}127.0.0.1:{ftp.port}{path}", headers, timeout=15)


def objects(srv):
    return sorted(p.name for p in (srv.home / "cache").rglob("*.cch"))


UNIX_PUB = (b"total 3\r\n"
            b"drwxr-xr-x 2 ftp ftp 4096 Jan 01 2020 .\r\n"
            b"drwxr-xr-x 2 ftp ftp 4096 Jan 01 2020 ..\r\n"
            b"-rw-r--r-- 1 ftp ftp 2000 Jan 15 10:30 notes.txt\r\n"
            b"drwxr-xr-x 2 ftp ftp 4096 Mar 03 2019 sub dir\r\n"
            b"lrwxrwxrwx 1 ftp ftp 9 Feb 28 09:05 latest -> ../rel\r\n"
            b"crw-rw-rw- 1 root root 1, 3 Jan 1 12:00 null\r\n")


def test_file_fetch_with_and_without_size(korvanet):
    srv = start(korvanet)
    ftp = ScriptedFtp(files={"/pub/a.txt": b"hello"})
    assert get(ftp, "/pub/a.txt") == b"HTTP/1.0 200 \r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello"
    assert ftp.commands() == LOGIN + ["SIZE /pub/a.txt", "TYPE I", "PASV", "RETR /pub/a.txt", "QUIT"]
    assert srv.wait_log("http-proxy.log", '"GET ftp://127.0.0.1/pub/a.txt" 200 5\r\n')

    data = bytes(range(256)) * 40
    ftp = ScriptedFtp(files={"/pub/b.tar.gz": data}, size=False)
    assert get(ftp, "/pub/b.tar.gz") == b"HTTP/1.0 200 \r\nContent-Type: application/x-gzip\r\n\r\n" + data
    assert ftp.commands() == LOGIN + ["SIZE /pub/b.tar.gz", "CWD /pub/b.tar.gz", "TYPE I", "PASV",
                                      "RETR /pub/b.tar.gz", "QUIT"]
    # SIZE that cannot be read is no size: still a file, without a length.
    for reply in (b"213 garbage\r\n", b"213 -5\r\n", b"213 12345678901234567890\r\n", b"213 0\r\n"):
        ftp = ScriptedFtp(files={"/x.bin": b"abc"}, replies={"SIZE": reply})
        assert get(ftp, "/x.bin") == b"HTTP/1.0 200 \r\nContent-Type: application/macbinary\r\n\r\nabc", reply


def test_directory_listing_page_byte_exact(korvanet):
    start(korvanet)
    ftp = ScriptedFtp(dirs={"/pub": UNIX_PUB},
                      replies={"CWD /pub": b"250-Welcome to <pub>\r\n 2 lines\r\n250 done\r\n"})
    page = get(ftp, "/pub")
    assert ftp.commands() == LOGIN + ["SIZE /pub", "CWD /pub", "TYPE A", "PASV", "LIST", "QUIT"]
    assert page == (
        HTML_HEAD + b"<HEAD>\r\n<TITLE>Directory: /pub</TITLE>\r\n<HEAD>\r\n"
        b"<PRE>\r\nWelcome to &lt;pub&gt;\r\n2 lines\r\ndone\r\n</PRE>\r\n<HR>\r\n" + BODY +
        ROOT_BAR + b'&nbsp;&nbsp;<a href="/pub/">' + IMG + b'dir.gif">pub</a><p>'
        b'<A HREF="/"><B>To the upper directory</B></A>\r\n<PRE>' +
        entry("/pub/notes.txt", "text", "notes.txt", "      1 kB Jan 15 10:30 Text\r\n") +
        entry("/pub/sub%20dir", "dir", "sub dir", " Directory Mar 03  2019\r\n") +
        entry("/rel", "link", "latest", "Symb. Link Feb 28 09:05 -> ../rel\r\n") +
        GENERATED + b"\r\n</body>")


LISTINGS = [
    # DOS, with a blank in a name and a four-digit year.
    (b"01-15-2024  10:30AM       3145728 big file.zip\r\n01-15-24  09:00PM  <DIR>  sub\r\n",
     entry("/d/big%20file.zip", "binary", "big file.zip", "      3 MB 01-15-2024  10:30AM Zip Compressed Data\r\n") +
     entry("/d/sub", "dir", "sub", " Directory   01-15-24  09:00PM\r\n")),
    # NetWare-like: the size is the fourth field.
    (b"d [RWCEAFMS] admin 512 Jan 01 12:00 system\r\n- [RWCEAFMS] admin 1023 Jan 01 12:00 readme\r\n",
     entry("/d/system", "dir", "system", " Directory Jan 01 12:00\r\n") +
     entry("/d/readme", "unknown", "readme", "1023 bytes Jan 01 12:00 \r\n")),
    # A 40-character name, years, an empty name and LF-only lines.
    (b"-rw-r--r-- 1 u g 3145728 Jan  1  2020 " + b"n" * 36 + b".gif\n"
     b"drwxr-xr-x 2 u g 4096 Jan 1 12:00 \n-rw-r--r-- 1 u g 7 Jan 1 2021 <b>.html\n",
     entry("/d/" + "n" * 36 + ".gif", "image", "n" * 36 + ".gif", "      3 MB Jan  1  2020 CompuServe Graphic Format\r\n") +
     entry("/d/%3cb%3e.html", "text", "<b>.html", "   7 bytes Jan  1  2021 Hypertext File\r\n")),
    # Nothing parses: a page without entries.
    (bytes(range(1, 256)) * 3 + b"x" * 5000 + b"\r\n", b""),
]


@pytest.mark.parametrize("listing,lines", LISTINGS, ids=["dos", "netware", "names", "garbage"])
def test_listing_styles(korvanet, listing, lines):
    start(korvanet)
    ftp = ScriptedFtp(dirs={"/d": listing})
    page = get(ftp, "/d")
    head = (HTML_HEAD + b"<HEAD>\r\n<TITLE>Directory: /d</TITLE>\r\n<HEAD>\r\n" + BODY + ROOT_BAR +
            b'&nbsp;&nbsp;<a href="/d/">' + IMG + b'dir.gif">d</a><p><A HREF="/"><B>To the upper directory</B></A>'
            b"\r\n<PRE>")
    assert page.startswith(head), page[:600]
    rest = page[len(head):]
    assert rest.endswith(GENERATED + b"\r\n</body>")
    if lines:
        assert rest == lines + GENERATED + b"\r\n</body>"
    else:
        assert b"<A HREF" not in rest


def test_root_page_shows_welcome_and_anonymous_retries_as_ftp(korvanet):
    start(korvanet)
    ftp = ScriptedFtp(dirs={"": b"-rw-r--r-- 1 u g 5 Jan 1 2020 a.txt\r\n"},
                      replies={"PASS": b"230-Welcome, <guest>\r\n rules apply\r\n230 Go ahead\r\n"})
    page = get(ftp, "/")
    assert ftp.commands() == LOGIN + ["TYPE A", "PASV", "LIST", "QUIT"]
    assert page == (HTML_HEAD + b"<HEAD>\r\n<TITLE>Root Directory</TITLE>\r\n<HEAD>\r\n"
                    b"<PRE>Welcome, &lt;guest&gt;\r\nrules apply\r\nGo ahead</PRE><HR>\r\n" + BODY + ROOT_BAR +
                    b"<PRE>" + entry("/a.txt", "text", "a.txt", "   5 bytes Jan  1  2020 Text\r\n") +
                    GENERATED + b"\r\n</body>")

    ftp = ScriptedFtp(files={"/a.txt": b"x"}, replies={"PASS korvanet@": b"530 no anonymous\r\n",
                                                       "USER ftp": b"230 welcome ftp\r\n"})
    assert get(ftp, "/a.txt").endswith(b"\r\n\r\nx")
    assert ftp.commands() == LOGIN + ["USER ftp", "SIZE /a.txt", "TYPE I", "PASV", "RETR /a.txt", "QUIT"]


ASK = b'HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm="your account"\r\n\r\n'
BARE = b"HTTP/1.0 401 Unauthorized\r\n\r\n"


def test_credentials_and_the_401_answers(korvanet):
    srv = start(korvanet, EnableCache=1)
    files = {"~bob/f.txt": b"mine", "/pub/a.txt": b"x"}
    cases = [
        ("bob@", b"", ASK, []),
        ("bob@", f"Authorization: {basic('bob', 'se:cret')}\r\n".encode(), None,
         ["USER bob", "PASS se:cret", "SIZE ~bob/f.txt"]),
        ("bob:pw@", b"", None, ["USER bob", "PASS pw", "SIZE ~bob/f.txt"]),
        ("bob%40home:p%20w@", b"", None, ["USER bob@home", "PASS p w"]),
        ("bob@", b"Authorization: Basic\r\n", BARE, []),
        ("bob@", b"Authorization: Basic Ym9ib25seQ==\r\n", BARE, []),                     # no ':'
        ("bob@", f"Authorization: {basic('bob', 'p' * 200)}\r\n".encode(), BARE, []),  # over 200
        ("bob@", f"Authorization: {basic('bob', 'p' + chr(13) + chr(10) + 'DELE x')}\r\n".encode(), BARE, []),
        ("bob:p%0d%0aDELE%20x@", b"", BARE, []),
    ]
    for user, headers, answer, commands in cases:
        ftp = ScriptedFtp(files=files)
        got = get(ftp, "/~bob/f.txt", headers, user=user)
        if answer is not None:
            assert got == answer, (user, headers)
            assert ftp.commands() == [], (user, headers)
        else:
            assert got.endswith(b"\r\n\r\nmine"), (user, headers, got)
            assert ftp.commands()[:len(commands)] == commands
    # A USER refused with 530 asks the browser, and is asked again next time.
    ftp = ScriptedFtp(files=files, replies={"USER": b"530 go away\r\n"})
    for _ in range(2):
        assert get(ftp, "/pub/a.txt") == ASK
    assert ftp.connections() == 2 and ftp.commands() == ["USER anonymous"]
    # A refused password of a named user is the 401 page.
    ftp = ScriptedFtp(files=files, replies={"PASS": b"530 wrong\r\n"})
    assert get(ftp, "/pub/a.txt", user="bob:bad@") == error_page(
        b"401 Unauthorized", b"Error: Unauthorized",
        b"<h2>401 Unauthorized</h2>\r\nFTP Proxy authorization was refused by remote server.<br><b>Reason :</b> "
        b"Bad password.<hr>")
    assert objects(srv) == []


def test_active_mode_takes_only_the_servers_connection(korvanet):
    start(korvanet)
    ftp = ScriptedFtp(files={"/f.txt": b"real data"}, pasv="refuse", intruder=True)
    assert get(ftp, "/f.txt") == b"HTTP/1.0 200 \r\nContent-Length: 9\r\nContent-Type: text/plain\r\n\r\nreal data"


@pytest.mark.parametrize("pasv,extra,port_used", [
    ("ok", {}, False),
    ("noparen", {}, False),
    ("lie", {}, False),        # names 10.9.9.9: the server's own address is used
    ("refuse", {}, True),
    ("ok", {"PASV": b"227 Entering Passive Mode (127,0,0,1,4,256)\r\n"}, True),
    ("ok", {"PASV": b"227 Entering Passive Mode (127,0,0,-1,4,1)\r\n"}, True),
    ("ok", {"PASV": b"227 Entering Passive Mode (127,0,0,1)\r\n"}, True),
])
def test_data_connection_modes(korvanet, pasv, extra, port_used):
    start(korvanet)
    data = b"z" * 70000
    ftp = ScriptedFtp(files={"/f.bin": data}, pasv=pasv, replies=extra)
    assert get(ftp, "/f.bin") == b"HTTP/1.0 200 \r\nContent-Length: 70000\r\nContent-Type: application/macbinary\r\n\r\n" + data
    sent = ftp.commands()
    assert sent[3:5] == ["TYPE I", "PASV"]
    assert any(c.startswith("PORT 127,0,0,1,") for c in sent) == port_used
    assert sent[-2:] == ["RETR /f.bin", "QUIT"]


def test_error_pages(korvanet):
    srv = start(korvanet)
    errors_before = srv.read_log("error.log")
    unavailable = error_page(b"503 Service Unavailable", b"Error: Service Unavailable",
                             b"<h2>503 Service Unavailable</h2>\r\nRemote server is no longer available.<hr>")
    assert get(ScriptedFtp(greeting=b"421 busy\r\n"), "/a") == unavailable
    assert get(ScriptedFtp(greeting=b"hello there\r\n"), "/a") == unavailable
    assert get(ScriptedFtp(replies={"TYPE": b"421 closing\r\n"}), "/a") == unavailable

    ftp = ScriptedFtp()
    assert get(ftp, "/no/such<file>") == error_page(
        b"404 Not Found", b"Error: Not Found",
        b"<h2>404 Not Found</h2>Requested file/directory <b>/no/such&lt;file&gt;</b> was not found.\r\n<hr>")
    assert ftp.commands() == LOGIN + ["SIZE /no/such<file>", "CWD /no/such<file>", "TYPE I", "PASV",
                                      "RETR /no/such<file>"]

    assert get(ScriptedFtp(files={"/a": b"x"}, replies={"TYPE": b"504 no\r\n"}), "/a") == error_page(
        b"500 FTP Error", b"Error: FTP Error",
        b"<h2>500 FTP Error</h2>\r\nError occured in communication with FTP server.<ul><li><b>Destination IP :</b> "
        b"127.0.0.1</li><li><b>Requested Path :</b> /a</li><li><b>Data Dump :</b> E=8; R=504; S=0x10000100; "
        b"F=0x00000007</li></ul>")
    assert get(ScriptedFtp(files={"/a": b"x"}, pasv="refuse", replies={"PORT": b"500 no\r\n"}), "/a") == error_page(
        b"503 Data Connection Failure", b"Error: Data Connection Failure",
        b"<h2>503 Data Connection Failure</h2>\r\nFTP command <b>PORT</b> failed.FTP Proxy failed to establish data "
        b"connection to remote server.<hr>")
    broken = error_page(
        b"500 FTP Error", b"Error: FTP Error",
        b"<h2>500 FTP Error</h2>\r\nFTP control connection has been broken.<hr><ul><li><b>Destination IP :</b> "
        b"127.0.0.1</li><li><b>Requested Path :</b> /a</li></ul><!-- Data Dump :</b> E=-1; R=220; S=0x20000002; "
        b"F=0x00000001 -->")
    assert get(ScriptedFtp(replies={"USER": b""}), "/a") == broken
    # Endless continuation lines are a broken control connection too.
    endless = b"230-start\r\n" + b"more\r\n" * 1200 + b"230 end\r\n"
    assert b"FTP control connection has been broken." in get(ScriptedFtp(replies={"PASS": endless}), "/a")
    # A 3000-character line is cut and read past.
    long_greeting = b"220 " + b"g" * 3000 + b"\r\n"
    assert get(ScriptedFtp(files={"/a": b"x"}, greeting=long_greeting), "/a").endswith(b"\r\n\r\nx")
    # The engine itself writes no error-log entry.
    assert srv.read_log("error.log") == errors_before


def test_transfer_broken_after_the_head(korvanet):
    srv = start(korvanet, EnableCache=1)
    data = b"q" * 100000
    ftp = ScriptedFtp(files={"/big.bin": data}, data=lambda kind, p: [(0, p[:1000])], after=b"426 broken\r\n")
    assert get(ftp, "/big.bin") == (b"HTTP/1.0 200 \r\nContent-Length: 100000\r\n"
                                    b"Content-Type: application/macbinary\r\n\r\n" + data[:1000])
    assert srv.wait_log("http-proxy.log", '"GET ftp://127.0.0.1/big.bin" 200 1000\r\n')

    ftp = ScriptedFtp(dirs={"/d": b"-rw-r--r-- 1 u g 5 Jan 1 2020 a.txt\r\n"}, after=b"426 broken\r\n")
    page = get(ftp, "/d")
    assert page.endswith(b"\r\n<PRE>" + entry("/d/a.txt", "text", "a.txt", "   5 bytes Jan  1  2020 Text\r\n") +
                         b"<hr><b>FTP Transfer broken.</b><hr>" + GENERATED + b"\r\n</body>")
    # Part of a directory page was sent when the server failed: the Warning tail.
    ftp = ScriptedFtp(dirs={"/d": b""}, replies={"CWD /d": b"250-Hi\r\n250 ok\r\n", "TYPE": b"504 no\r\n"})
    page = get(ftp, "/d")
    assert page == (HTML_HEAD + b"<HEAD>\r\n<TITLE>Directory: /d</TITLE>\r\n<HEAD>\r\n<PRE>\r\nHi\r\nok\r\n"
                    b"</PRE>\r\n<HR>\r\n<hr><b>FTP Transfer broken.</b><hr></body></html>")
    assert objects(srv) == []


def test_no_second_command_from_a_url(korvanet):
    srv = start(korvanet)
    ftp = ScriptedFtp(files={"/a": b"x"})
    paths = ("/a%0d%0aDELE%20x", "/a%0aDELE%20x", "/a%00DELE", "/a%0D%0A")
    for path in paths:
        page = get(ftp, path)
        assert page.startswith(b"HTTP/1.0 404 Not Found\r\n"), path
        assert b"<b>" + path.encode() + b"</b> was not found." in page
    deadline = time.monotonic() + 5
    while ftp.connections() < len(paths) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert all(ftp.commands(i) == [] for i in range(len(paths)))
    # Nor a second line in the access log.
    assert srv.wait_log("http-proxy.log", "%0D%0A")
    lines = srv.read_log("http-proxy.log").split("\r\n")
    assert len(lines) == len(paths) + 1 and all(" 404 " in l for l in lines[:-1])


def test_caching_rules(korvanet):
    srv = start(korvanet, EnableCache=1, MaxFtpSize=2)
    ftp = ScriptedFtp(files={"/a.txt": b"hello", "/big.bin": b"b" * 3000}, dirs={"/d": UNIX_PUB})
    first = get(ftp, "/a.txt")
    assert get(ftp, "/a.txt") == first and ftp.connections() == 1
    page = get(ftp, "/d")
    assert get(ftp, "/d") == page and ftp.connections() == 2
    names = objects(srv)
    assert len(names) == 2 and all(re.fullmatch(r"1[0-9a-f]{32}\.cch", n) for n in names)
    # Above MaxFtpSize kB: delivered, not kept. Errors are not kept either.
    for path in ("/big.bin", "/missing"):
        before = ftp.connections()
        assert get(ftp, path) == get(ftp, path)
        assert ftp.connections() == before + 2, path
    assert len(objects(srv)) == 2


def test_copy_is_decided_before_the_browser_sees_the_end(korvanet):
    # The browser has its answer at the 226, before the QUIT: a request it
    # sends at once must find the copy already kept or dropped, never still
    # open (the object above MaxFtpSize would then be served from it).
    srv = start(korvanet, EnableCache=1, MaxFtpSize=2)
    slow_quit = lambda arg: (time.sleep(1), b"221 bye\r\n")[1]
    ftp = ScriptedFtp(files={"/big.bin": b"b" * 3000, "/small.txt": b"s" * 100}, replies={"QUIT": slow_quit})
    assert get(ftp, "/big.bin") == get(ftp, "/big.bin")
    assert ftp.connections() == 2 and objects(srv) == []
    assert get(ftp, "/small.txt") == get(ftp, "/small.txt")
    assert ftp.connections() == 3 and len(objects(srv)) == 1


def test_cache_ftp_dir_only(korvanet):
    start(korvanet, EnableCache=1, CacheFtpDirOnly=1)
    ftp = ScriptedFtp(files={"/a.txt": b"hello"}, dirs={"/d": UNIX_PUB})
    for _ in range(2):
        assert get(ftp, "/a.txt").endswith(b"hello")
        assert get(ftp, "/d").endswith(b"</body>")
    assert ftp.connections() == 3  # the file twice, the listing once


def unix_line(line):
    """The page line of one of pyftpdlib's own LIST lines."""
    f = line.split(None, 8)
    size, month, day, when, name = int(f[4]), f[5], f[6], f[7], f[8]
    href = "/docs/" + name.replace(" ", "%20")
    if f[0].startswith("d"):
        return entry(href, "dir", name, " Directory %3s %2s %5s\r\n" % (month, day, when))
    text = "%4d bytes" % size if size < 1024 else "%4d kB" % (size // 1024)
    icon, desc = {"html": ("text", "Hypertext File"), "txt": ("text", "Text")}[name.rsplit(".", 1)[1]]
    return entry(href, icon, name, "%10s %3s %2s %5s %s\r\n" % (text, month, day, when, desc))


def test_pyftpdlib_files_and_listing(korvanet, tmp_path):
    start(korvanet)
    root = tmp_path / "ftproot"
    (root / "docs" / "inner").mkdir(parents=True)
    (root / "hello.txt").write_bytes(b"hello pyftpdlib\n")
    (root / "docs" / "a.html").write_bytes(b"<p>x</p>" * 300)
    (root / "docs" / "b c.txt").write_bytes(b"blank name")
    (root / "mine.txt").write_bytes(b"bob's")
    server = PyFtpd(root)
    try:
        got = curl("-x", f"127.0.0.1:{PROXY}", f"ftp://127.0.0.1:{server.port}/hello.txt")
        assert got.returncode == 0 and got.stdout == b"hello pyftpdlib\n"
        got = curl("-x", f"127.0.0.1:{PROXY}", f"ftp://bob:secret@127.0.0.1:{server.port}/mine.txt")
        assert got.stdout == b"bob's"
        client = ftplib.FTP()
        client.connect("127.0.0.1", server.port)
        client.login()
        lines = []
        client.retrlines("LIST /docs", lines.append)
        client.quit()
        page = proxy_get(PROXY, f"ftp://127.0.0.1:{server.port}/docs", timeout=15)
        body = page.split(b"\r\n<PRE>", 1)[1]
        assert body == b"".join(unix_line(l) for l in lines) + GENERATED + b"\r\n</body>"
    finally:
        server.close()


def open_descriptors(srv):
    return len(os.listdir(f"/proc/{srv.proc.pid}/fd"))


def test_status_row_and_kill_during_a_slow_retr(korvanet):
    srv = start(korvanet, UseBackground=0)
    data = b"s" * 100000
    ftp = ScriptedFtp(files={"/slow.bin": data}, data=lambda kind, p: [(0, p[:1000]), (8, p[1000:])])
    idle = open_descriptors(srv)
    client = connect(PROXY)
    try:
        client.sendall(f"GET ftp://127.0.0.1:{ftp.port}/slow.bin HTTP/1.0\r\n\r\n".encode())
        got = read_until(client, b"\r\n\r\n")
        while len(got.split(b"\r\n\r\n", 1)[1]) < 1000:
            got += client.recv(65536)
        deadline = time.monotonic() + 5
        page = b""
        while b"(1000/100000)" not in page and time.monotonic() < deadline:
            page = admin_get(ADMIN, "/admin/status")
            time.sleep(0.05)
        assert b"&nbsp;<font size=-1>(1000/100000)</font>" in page
        assert open_descriptors(srv) >= idle + 3  # browser, control and data connection
        serial = int(re.search(rb'/admin/kill/(\d+)"', page).group(1))
        started = time.monotonic()
        admin_get(ADMIN, f"/admin/kill/{serial}")
        client.settimeout(5)
        assert read_until_close(client) == b""
        # The browser's, the control and the data connection are all closed.
        while open_descriptors(srv) > idle and time.monotonic() - started < 3:
            time.sleep(0.05)
        assert open_descriptors(srv) == idle
        assert time.monotonic() - started < 3
    finally:
        client.close()


@pytest.mark.parametrize("settings,lists", [({"FtpTTL": 0}, None),
                                            ({}, {"TTLs": ["0<|>ftp://127.0.0.1*<|>"]})], ids=["FtpTTL", "rule"])
def test_ttl_of_zero_days_keeps_nothing(korvanet, settings, lists):
    srv = start(korvanet, lists, EnableCache=1, **settings)
    ftp = ScriptedFtp(files={"/a.txt": b"hello"}, dirs={"/d": UNIX_PUB})
    for _ in range(2):
        assert get(ftp, "/a.txt").endswith(b"hello")
        assert get(ftp, "/d").endswith(b"</body>")
    assert ftp.connections() == 4 and objects(srv) == []
