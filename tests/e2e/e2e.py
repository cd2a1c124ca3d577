#!/usr/bin/python3
"""End-to-end runs of the real programs against a real (Dovecot) or scripted POP3 server.

    e2e.py --list                         the case names, one per line, as "PROG CASE"
    e2e.py --bin-dir DIR --prog P CASE    run one case (inside tests/tools/in-netns)

Usually through ctest: "ctest -L net -j8" in the build directory runs every case, each as the
test e2e.PROG.CASE in a network namespace of its own; by hand:
    tests/tools/in-netns tests/e2e/e2e.py --bin-dir build --prog zolmar retrieve
A failed case keeps its directory (configuration, mail files, server logs) and names it.

Each case is one row of CASES: the server it needs, and one or more runs of the program, each with
its configuration, arguments, expected exit status, expected console lines (in order, other lines
may come between) and the expected bytes of the mail files and of the Mail Received List. The
program reaches the server through its slirp packet driver (PKTDRV=slirp:local), which maps
10.0.2.2 to this namespace's 127.0.0.1.
"""
import argparse
import datetime
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(os.path.dirname(HERE), "tools")
USER, PASSWORD = "demo", "s3cret"


# ---------------------------------------------------------------- what the program writes

def crc16(data):
    """CRC-16/ARC, as the mail file names use it."""
    c = 0
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    return c


def mail_name(uidl, suffix="0"):
    return "X%04X%s.CNM" % (crc16(uidl.encode()), suffix)


def mmddyy(days_ago=0):
    return (datetime.date.today() - datetime.timedelta(days=days_ago)).strftime("%m%d%y")


def record(name, line, state="N", days_ago=0):
    """One Mail Received List record: length, date, mail file name, state, report line, CR LF."""
    line = line.encode() if isinstance(line, str) else line
    return b"%03d %s %s   %s%s\r\n" % (len(line) + 27, mmddyy(days_ago).encode(), name.encode(),
                                       state.encode(), line)


def crlf(*lines):
    return b"".join((ln.encode() if isinstance(ln, str) else ln) + b"\r\n" for ln in lines)


class R:
    """An expected console line given as a regular expression (searched)."""
    def __init__(self, pattern):
        self.pattern = re.compile(pattern)

    def matches(self, line):
        return self.pattern.search(line) is not None

    def __repr__(self):
        return "R(%r)" % self.pattern.pattern


# ---------------------------------------------------------------- crafted messages
# Each is (message as stored on the server, expected mail file with TEXTWID 77 and HTMLWID 0).
# The server byte-stuffs lines that begin with "." on RETR; the file must hold them as stored.

P = "w" * 30 + " " + "v" * 39 + " " + "u" * 29        # 100 characters, blanks at 30 and 70
P77 = ["w" * 30 + " " + "v" * 39, " " + "u" * 29]      # broken at the blank at 70
P60 = ["w" * 30, " " + "v" * 39, " " + "u" * 29]       # at 60: at 30, then 40 on from there
NB = "".join(chr(ord("A") + i % 26) for i in range(200))   # 200 characters, no blank
WB = "x" * 50 + " " + "y" * 59 + " " + "z" * 89       # 200 characters, blanks at 50 and 110
L77, L78 = "7" * 77, "8" * 78

MSG_DOTS = crlf("Subject: dots", "", ".one dot", "..two dots", ". ", ".", "end")
MSG_LONG = crlf("Subject: long", "", NB, WB, L77, L78, "short")
FILE_LONG = crlf("Subject: long", "", NB[:77], NB[77:154], NB[154:],
                 "x" * 50, " " + "y" * 59, " " + "z" * 76, "z" * 13, L77, L78[:77], "8", "short")
MSG_HTML = crlf("Subject: html", "Content-Type: text/html", "", P, "<HTML>", P, "</html>", P)
FILE_HTML_0 = crlf("Subject: html", "Content-Type: text/html", "", *P77, "<HTML>", P, "</html>", *P77)
FILE_HTML_60 = crlf("Subject: html", "Content-Type: text/html", "", *P77, "<HTML>", *P60, "</html>", *P77)
MSG_EMPTY_BODY = crlf("Subject: empty", "")      # headers and an empty body
TWINS = ("twin-405", "twin-800")                      # two UIDLs of the same CRC-16
assert crc16(TWINS[0].encode()) == crc16(TWINS[1].encode())
MSG_TWIN = (crlf("Subject: twin one", "", "first"), crlf("Subject: twin two", "", "second"))


def big_message():
    """About 1 MB of 78-byte lines; every 100th line begins with a dot."""
    lines = ["Subject: big", ""]
    for i in range(14800):
        text = "%06d " % i + "abcdefghijklmnopqrstuvwxyz0123456789" * 2
        lines.append(("." + text[:68]) if i % 100 == 0 else text[:69])
    return crlf(*lines)


# ---------------------------------------------------------------- servers

class Dovecot:
    """A real POP3 server; msgs is a list of (bytes, uidl or None)."""
    def __init__(self, msgs=(), cert="good"):
        self.msgs, self.cert = list(msgs), cert

    def start(self, ctx):
        d = ctx.dir("dovecot")
        tool = os.path.join(TOOLS, "dovecot")
        subprocess.run([tool, "user", d, USER, PASSWORD], check=True)
        for i, (body, uidl) in enumerate(self.msgs):
            f = os.path.join(ctx.tmp, "msg%d" % i)
            with open(f, "wb") as fh:
                fh.write(body)
            subprocess.run([tool, "add", d, USER, f] + ([uidl] if uidl else []), check=True)
        out = subprocess.run([tool, "start", d, self.cert], check=True, capture_output=True, text=True)
        ports = dict(line.split() for line in out.stdout.splitlines())
        ctx.vars["port"], ctx.vars["sport"] = ports["pop3"], ports["pop3s"]
        ctx.cleanups.append(lambda: subprocess.run([tool, "stop", d]))
        ctx.dovecot = d
        time.sleep(0.3)                               # let the readiness probes reach the log

    @staticmethod
    def count(ctx):
        out = subprocess.run([os.path.join(TOOLS, "dovecot"), "count", ctx.dovecot, USER],
                             check=True, capture_output=True, text=True)
        return int(out.stdout)


class Fake:
    """The scripted server (tests/tools/fakepop3); tls: per-connection modes, with the good cert."""
    def __init__(self, script, tls=None):
        self.script, self.tls = script, tls

    def start(self, ctx):
        script = self.script if isinstance(self.script, dict) else {"connections": [self.script]}
        args = []
        if self.tls is not None:
            script = dict(script, tls=self.tls)
            certs = make_certs(ctx)
            args = ["--tls", os.path.join(certs, "good.crt"), os.path.join(certs, "good.key")]
        path = os.path.join(ctx.tmp, "script.json")
        with open(path, "w") as f:
            json.dump(script, f)
        pf, ctx.fake_log = os.path.join(ctx.tmp, "fake.port"), os.path.join(ctx.tmp, "fake.log")
        p = subprocess.Popen([os.path.join(TOOLS, "fakepop3"), path, "--port-file", pf,
                              "--log", ctx.fake_log] + args)
        ctx.cleanups.append(lambda: (p.kill(), p.wait()))
        for _ in range(500):
            if os.path.exists(pf):
                break
            time.sleep(0.01)
        with open(pf) as f:
            ctx.vars["port"] = f.read().strip()

    @staticmethod
    def log(ctx):
        with open(ctx.fake_log) as f:
            return f.read().splitlines()


class Closed:
    """A port on which nothing listens: the connection is refused."""
    def start(self, ctx):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        ctx.vars["port"] = str(s.getsockname()[1])
        s.close()


def make_certs(ctx):
    """The test certificates (made by the dovecot tool, which also serves them)."""
    d = ctx.dovecot or ctx.dir("certs-home")
    subprocess.run([os.path.join(TOOLS, "dovecot"), "init", d], check=True)
    return os.path.join(d, "certs")


def start_dns(ctx):
    """A name server on this namespace's 127.0.0.1:53 (the program reaches it as 10.0.2.2):
    pop.test is 10.0.2.2, every other name does not exist."""
    p = subprocess.Popen(["dnsmasq", "-k", "--no-resolv", "--no-hosts", "--no-poll",
                          "--listen-address=127.0.0.1", "--bind-interfaces", "--user=root",
                          "--pid-file=" + os.path.join(ctx.tmp, "dnsmasq.pid"),
                          "--address=/pop.test/10.0.2.2", "--log-facility=" +
                          os.path.join(ctx.tmp, "dnsmasq.log"), "--log-queries"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ctx.cleanups.append(lambda: (p.kill(), p.wait()))
    for _ in range(200):
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.connect(("127.0.0.1", 53))
            s.close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("dnsmasq did not start")


# ---------------------------------------------------------------- cases

BASE_CFG = [
    ("MY_IP", "10.0.2.15"),
    ("NETMASK", "255.255.255.0"),
    ("GATEWAY", "10.0.2.2"),
    ("POP3HOST", "10.0.2.2:{port}"),
    ("MAILDIR", "{maildir}"),
    ("SOCKDELAY", "5"),
]


class Run:
    def __init__(self, status, lines=(), absent=(), cfg=None, args=(USER, PASSWORD), files=None,
                 mrl=None, mru=None, before=None, check=None, env=None, timeout=90):
        self.status, self.lines, self.absent = status, list(lines), list(absent)
        self.cfg, self.args, self.files = dict(cfg or {}), list(args), files
        self.mrl, self.mru, self.before, self.check = mrl, mru, before, check
        self.env, self.timeout = dict(env or {}), timeout


class Case:
    def __init__(self, name, server, runs, progs=("zolmar", "zolmarr"), dns=False):
        self.name, self.server, self.runs, self.progs, self.dns = name, server, runs, progs, dns


def session_lines(n_new, n_del=0, valid=0, listed=False):
    lines = ["Sending:  USER " + USER, "Received: +OK", "Sending:  PASS . . .",
             "Received: +OK Logged in.", "Sending:  STAT", R(r"^Received: \+OK \d+ \d+$"),
             "Sending:  UIDL", "Received: +OK"]
    if listed:
        lines.append("Processing your Mail Received List (.MRL) file. . . .")
    return lines + ["%d valid .MRL file records processed." % valid, "(The .MRL file ended neatly.)",
                    "You have %d new mail(s) waiting." % n_new,
                    "And, %d old mail(s) to be DELE(ted) from the POP3 server." % n_del]


def fetched(n, uidl, extra=()):
    return ["Sending:  RETR %d" % n, R(r"^Received: \+OK"),
            "Writing mail file:  %s . . . " % mail_name(uidl), *extra,
            record(mail_name(uidl), "%d %s" % (n, uidl)).decode().rstrip("\r\n")]


QUIT_OK = ["Sending:  QUIT", "Received: +OK Logging out."]

# The retrieval mailbox: (stored message, uidl, expected file with TEXTWID 77 / HTMLWID 0).
MAILBOX = [
    (MSG_DOTS, "dots-1", MSG_DOTS),
    (MSG_LONG, "long-2", FILE_LONG),
    (MSG_HTML, "html-3", FILE_HTML_0),
    (MSG_EMPTY_BODY, "empty-4", MSG_EMPTY_BODY),
    (MSG_TWIN[0], TWINS[0], MSG_TWIN[0]),
    (MSG_TWIN[1], TWINS[1], MSG_TWIN[1]),
]
MAILBOX_FILES = {mail_name(u): f for _, u, f in MAILBOX[:4]}
MAILBOX_FILES[mail_name(TWINS[0], "0")] = MSG_TWIN[0]
MAILBOX_FILES[mail_name(TWINS[1], "1")] = MSG_TWIN[1]
MAILBOX_MRL = b"".join(
    record(mail_name(u, "1" if u == TWINS[1] else "0"), "%d %s" % (i + 1, u))
    for i, (_, u, _) in enumerate(MAILBOX))


def retrieval_lines():
    out = session_lines(len(MAILBOX))
    for i, (_, u, _) in enumerate(MAILBOX):
        name = mail_name(u, "1" if u == TWINS[1] else "0")
        out += ["Sending:  RETR %d" % (i + 1), "Writing mail file:  %s . . . " % name]
        out.append(record(name, "%d %s" % (i + 1, u)).decode().rstrip("\r\n"))
    return out + ["6 mail (.CNM) file(s) received and written.",
                  "6 records written to the Mail Received List (.MRL) file."] + QUIT_OK


# The aged-list case: four messages on the server, three of them listed by an old list.
AGED_UIDLS = ["aged-a", "aged-b", "aged-c", "aged-new"]
AGED_OLD = [
    record("XAAAA0.CNM", "1 aged-a", "N", 90),        # exactly RETTIME days: to be deleted
    record("XBBBB0.CNM", "2 aged-b", "N", 89),        # one day younger: kept
    record("XCCCC0.CNM", "3 aged-c", "D", 0),         # marked before: deletion retried
    record("XDDDD0.CNM", "9 gone-179", "N", 179),     # no longer listed, below 2 x RETTIME: kept
    record("XEEEE0.CNM", "9 gone-180", "N", 180),     # no longer listed, at 2 x RETTIME: dropped
]
AGED_NEW = (AGED_OLD[0].replace(b"   N1 aged-a", b"   D1 aged-a") + AGED_OLD[1] + AGED_OLD[2] +
            AGED_OLD[3])


def write_old_list(data):
    def before(ctx):
        with open(os.path.join(ctx.maildir, "ZOLMAR.MRL"), "wb") as f:
            f.write(data)
    return before


def server_holds(n):
    def check(ctx):
        got = Dovecot.count(ctx)
        assert got == n, "server holds %d messages, expected %d" % (got, n)
    return check


def fake_log_has(*wanted, absent=()):
    def check(ctx):
        log = Fake.log(ctx)
        assert not [ln for ln in log if ln.startswith("MISMATCH")], "client out of step: %s" % log
        for w in wanted:
            assert any(re.search(w, ln) for ln in log), "fake server log lacks %r: %s" % (w, log)
        for w in absent:
            assert not any(re.search(w, ln) for ln in log), "fake server log has %r: %s" % (w, log)
    return check


def console_has(line):
    """A console line that holds a value known only once the servers run (such as {port})."""
    def check(ctx):
        want = line.format(**ctx.vars)
        assert want in ctx.out_lines, "console lacks %r" % want
    return check


def generator_seeds_itself():
    """Whether this machine's TLS library counts its random generator as seeded from the start
    (OpenSSL 3 seeds itself from the kernel): then the program has no seeding to do."""
    import ctypes
    import ctypes.util
    lib = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
    return lib.RAND_status() == 1


def no_temporary_file(ctx):
    """A message cut short leaves nothing behind, not even its temporary file."""
    assert not os.path.exists(os.path.join(ctx.maildir, "ZOLMAR.TMP")), "ZOLMAR.TMP left in the mail directory"


def seed_written(ctx):
    """The seed file at RANDFILE is read and rewritten only when the generator was not yet seeded."""
    seed = os.path.join(ctx.tmp, "seed.rnd")
    if generator_seeds_itself():
        assert not os.path.exists(seed), "seed file written although the generator was seeded"
    else:
        assert os.path.exists(seed) and os.path.getsize(seed) > 0, "no seed file at RANDFILE"


OK = "+OK\r\n"
LOGIN = [{"send": "+OK fake ready\r\n"}, {"expect": "USER", "send": OK}, {"expect": "PASS", "send": OK}]


def stat(n):
    return {"expect": "STAT", "send": "+OK %d %d\r\n" % (n, 100 * n)}


def retr_script(uidl_lines, retr_replies, split=0):
    """Login, STAT, UIDL and one RETR per reply; with split, the UIDL report and the messages
    arrive a byte at a time."""
    steps = LOGIN + [stat(len(uidl_lines)),
                     {"expect": "UIDL", "send": "+OK\r\n" + "".join(l + "\r\n" for l in uidl_lines)
                      + ".\r\n", "split": split, "gap": 0.001 if split else 0}]
    for r in retr_replies:
        steps.append({"expect": "RETR", "send": r, "split": split, "gap": 0.001 if split else 0})
    return steps


# The example exchange: the reply and the 19-byte file it gives.
SHORT_REPLY = "+OK 16 octets\r\nSubject: x\r\n\r\n..hi\r\n.\r\n"
SHORT_FILE = crlf("Subject: x", "", ".hi")
DOTTY_REPLY = "+OK\r\n.x\r\n...\r\n. \r\nlast\r\n.\r\n"
DOTTY_FILE = crlf(".x", "..", ". ", "last")
LINE965 = "1 " + "u" * 961                            # 963 characters: LF + text + CR = 965 bytes
LINE966 = "1 " + "u" * 962

CASES = [
    # ---- start-up and login
    Case("usage", None, [Run(3, [R(r"^ZOLMARR? v3\.07d initializing \. \. \.  ?Date:  "),
                                 R(r"^Usage:  ZOLMARR? Userid Password$")], args=()),
                         Run(3, [R(r"^Usage:  ZOLMARR? Userid Password$")], absent=[R("^Opening port")],
                             args=(USER, PASSWORD, "extra"))]),
    # Arguments longer than the session's copies are cut, not refused: 127 and 63 characters.
    Case("long_arguments", Fake(LOGIN + [stat(0)]), [Run(
        0, ["Sending:  USER " + "u" * 127, "Sending:  PASS . . .", "The POP3 server has no mail for you."],
        absent=[R("p{10}")], args=("u" * 200, "p" * 100),
        check=fake_log_has(r"^RECV 1 USER u{127}$", r"^RECV 1 PASS p{63}$", "RECV 1 QUIT"))]),
    Case("no_host", None, [Run(255, ["No POP3 host name or address present upon call to callpos( )."],
                               cfg={"POP3HOST": None})]),
    Case("dns_fails", None, [Run(248, ["DNS lookup failed for POP3 host."],
                                 cfg={"POP3HOST": "nosuch.test:110", "NAMESERVER": "10.0.2.2"})],
         dns=True),
    Case("closed_port", Closed(), [Run(240, ["WATTCP:  Remote reset connection",
                                             "Unable to connect to POP3 host."])]),
    Case("empty_mailbox", Dovecot(), [Run(
        0, [R(r"^Opening port:  \d+$"), "on POP3 host:  10.0.2.2 . . .",
            "Received: +OK Dovecot (Debian) ready.", "Sending:  USER " + USER, "Received: +OK",
            "Sending:  PASS . . .", "Received: +OK Logged in.", "Sending:  STAT", "Received: +OK 0 0",
            "The POP3 server has no mail for you."] + QUIT_OK,
        absent=["PASS " + PASSWORD], files={}, mrl=False,
        check=console_has("Opening port:  {port}"))]),
    Case("wrong_password", Dovecot(), [Run(
        # Before a login Dovecot answers QUIT without the final period.
        1, ["Sending:  PASS . . .", "Received: -ERR [AUTH] Authentication failed.", "",
            "Sending:  QUIT", "Received: +OK Logging out"],
        absent=["Sending:  STAT"], args=(USER, "wrong"), files={})]),
    Case("greeting_err", Fake([{"send": "-ERR go away\r\n"}]), [Run(
        216, ["Received: -ERR go away", "POP3 host connected, but have no + response.  Sorry.",
              "Sending:  QUIT"], absent=["Sending:  USER " + USER],
        check=fake_log_has("RECV 1 QUIT"))]),
    Case("greeting_in_two_pieces", Fake([{"send": "+OK fake "}, {"delay": 0.5, "send": "ready\r\n"},
                                         {"expect": "USER", "send": OK}, {"expect": "PASS", "send": OK},
                                         stat(0)]), [Run(
        0, ["Sending:  STAT", "Received: +OK 0 0", "The POP3 server has no mail for you.",
            "Sending:  QUIT"], check=fake_log_has("RECV 1 PASS " + PASSWORD, "RECV 1 QUIT"), files={})]),
    Case("silent_server", Fake({"connections": [[]], "end": "silent"}), [Run(
        216, ["WATTCP:  Connection timed out", "POP3 host connected, but have no + response.  Sorry.",
              "Sending:  QUIT"], cfg={"SOCKDELAY": "2"}, timeout=30)]),

    # ---- retrieval into mail files, against the real server
    Case("retrieve", Dovecot([(m, u) for m, u, _ in MAILBOX]), [
        Run(0, retrieval_lines(), files=MAILBOX_FILES, mrl=MAILBOX_MRL),
        # nothing new: the list is read, kept whole in the update file and left in place
        Run(0, session_lines(0, valid=6, listed=True) + QUIT_OK,
            absent=[R("^Sending:  RETR"), R("records written to the")],
            files=MAILBOX_FILES, mrl=MAILBOX_MRL, mru=MAILBOX_MRL),
    ]),
    Case("html_width_60", Dovecot([(MSG_HTML, "html-3")]), [Run(
        0, fetched(1, "html-3"), cfg={"HTMLWID": "60"}, files={mail_name("html-3"): FILE_HTML_60})]),
    Case("big_message", Dovecot([(big_message(), "big-1")]), [Run(
        0, [R(r"^Writing mail file:  %s \. \. \. ( \d+)+ ?$" % mail_name("big-1"))],
        files={mail_name("big-1"): big_message()},
        check=lambda ctx: check_progress(ctx, mail_name("big-1"), len(big_message())))]),
    Case("aged_list", Dovecot([(crlf("Subject: %s" % u, "", "body"), u) for u in AGED_UIDLS]), [Run(
        0, ["Processing your Mail Received List (.MRL) file. . . .",
            "5 valid .MRL file records processed.", "(The .MRL file ended neatly.)",
            "You have 1 new mail(s) waiting.", "And, 2 old mail(s) to be DELE(ted) from the POP3 server.",
            *fetched(4, "aged-new"), "1 mail (.CNM) file(s) received and written.",
            "5 records written to the updated Mail Received List (.MRL) file.",
            "Sending:  DELE 1", R(r"^Received: \+OK"), "Sending:  DELE 3", R(r"^Received: \+OK"),
            "2 old mail(s) DELE(ted) from the POP3 server.", "Sending:  QUIT", "Received: +OK Logging out, messages deleted."],
        absent=["Sending:  DELE 2", "Sending:  DELE 4", "Sending:  RETR 1"],
        before=write_old_list(b"".join(AGED_OLD)),
        files={mail_name("aged-new"): crlf("Subject: aged-new", "", "body")},
        mrl=AGED_NEW + record(mail_name("aged-new"), "4 aged-new"),
        check=server_holds(2))]),

    # ---- faults only a scripted server makes
    Case("short_message_split_at_every_byte",
         Fake(retr_script(["1 part-ex", "2 dotty"], [SHORT_REPLY, DOTTY_REPLY], split=1)), [Run(
             0, fetched(1, "part-ex") + fetched(2, "dotty"),
             files={mail_name("part-ex"): SHORT_FILE, mail_name("dotty"): DOTTY_FILE},
             mrl=record(mail_name("part-ex"), "1 part-ex") + record(mail_name("dotty"), "2 dotty"),
             check=fake_log_has("RECV 1 RETR 2", "RECV 1 QUIT"))]),
    # the "." line right after the status line: an empty file that stays, with its record
    Case("empty_reply", Fake(retr_script(["1 empty-1"], ["+OK 0 octets\r\n.\r\n"])), [Run(
        0, ["Sending:  RETR 1", "Received: +OK 0 octets", "(This mail file is empty.  Sorry.)",
            record(mail_name("empty-1"), "1 empty-1").decode().rstrip("\r\n"),
            "1 mail (.CNM) file(s) received and written."],
        files={mail_name("empty-1"): b""}, mrl=record(mail_name("empty-1"), "1 empty-1"))]),
    Case("uidl_line_965_bytes", Fake(retr_script([LINE965], [SHORT_REPLY])), [Run(
        0, ["Sending:  RETR 1", "1 mail (.CNM) file(s) received and written."],
        files={mail_name(LINE965[2:]): SHORT_FILE}, mrl=record(mail_name(LINE965[2:]), LINE965))]),
    Case("uidl_line_966_bytes", Fake(retr_script([LINE966], [])), [Run(
        1, ["Received a UIDL report line lacking a space or too long.  Sorry.", "Sending:  QUIT"],
        absent=[R("^Sending:  RETR")], mrl=b"", check=fake_log_has("RECV 1 QUIT", absent=["RETR"]))]),
    Case("uidl_line_without_blank", Fake(LOGIN + [stat(2), {"expect": "UIDL",
                                                             "send": "+OK\r\n1abc\r\n2 def\r\n.\r\n"}]),
         [Run(1, ["Received a UIDL report line lacking a space or too long.  Sorry.", "Sending:  QUIT"],
              absent=[R("^Sending:  RETR")], mrl=b"")]),
    Case("drop_mid_message", Fake(retr_script(["1 drop-1"], []) + [
        {"expect": "RETR", "send": "+OK\r\nline1\r\nline2\r\npart", "close": True}]), [Run(
            2, ["Sending:  RETR 1", "Unexpected end-of-file while receiving the mail file.  Sorry.",
                "Sending:  QUIT", "(This was an abnormal ending.)"],
            files={}, mrl=b"", check=no_temporary_file)]),

    # ---- TLS (zolmar only)
    Case("tls_session", Dovecot([(MSG_DOTS, "dots-1"), (MSG_LONG, "long-2")]), [Run(
        0, ["Setting up a secure (TLS/SSL) connection.  . . .", "(Continuing with a secure connection.)",
            "Received: +OK Dovecot (Debian) ready."] + session_lines(2) +
        fetched(1, "dots-1") + fetched(2, "long-2") + QUIT_OK,
        cfg={"POP3HOST": "10.0.2.2:{sport}", "POP3SEC": "yes"},
        files={mail_name("dots-1"): MSG_DOTS, mail_name("long-2"): FILE_LONG},
        mrl=record(mail_name("dots-1"), "1 dots-1") + record(mail_name("long-2"), "2 long-2"),
        check=seed_written)], progs=("zolmar",)),
    Case("tls_host_name", Dovecot(), [Run(
        0, ["(Continuing with a secure connection.)", "The POP3 server has no mail for you."] + QUIT_OK,
        cfg={"POP3HOST": "pop.test:{sport}", "POP3SEC": "yes", "NAMESERVER": "10.0.2.2"})],
         progs=("zolmar",), dns=True),
    Case("tls_on_plain_port", Dovecot(), [Run(
        224, ["Setting up a secure (TLS/SSL) connection.  . . .",
              "Unable to make a secure connection to your POP3 host.  Sorry.", "Sending:  QUIT"],
        absent=["(Continuing with a secure connection.)", R("^Received: \\+OK Dovecot")],
        cfg={"POP3SEC": "yes"}, check=lambda ctx: check_connections(ctx, 2))], progs=("zolmar",)),
] + [
    Case("tls_cert_" + cert, Dovecot(cert=cert), [Run(
        224, ["Setting up a secure (TLS/SSL) connection.  . . .",
              "Unable to make a secure connection to your POP3 host.  Sorry."],
        absent=["(Continuing with a secure connection.)"],
        cfg={"POP3HOST": "10.0.2.2:{sport}", "POP3SEC": "yes"},
        check=lambda ctx: check_connections(ctx, 2))], progs=("zolmar",))
    for cert in ("wrongname", "expired", "unknownca")
] + [
    Case("tls_first_attempt_refused", Fake({"connections": [[], LOGIN + [stat(0)]]}, tls=["reject", True]),
         [Run(0, ["Setting up a secure (TLS/SSL) connection.  . . .",
                  "(Continuing with a secure connection.)", "The POP3 server has no mail for you.",
                  "Sending:  QUIT"],
              cfg={"POP3SEC": "yes"},
              check=lambda ctx: check_second_hello(ctx))], progs=("zolmar",)),
]


def check_progress(ctx, name, size):
    """The progress numbers count up from 1 by one, never past what 28669-byte steps allow."""
    line = [ln for ln in ctx.out_lines if ln.startswith("Writing mail file:  " + name)][0]
    nums = [int(x) for x in line.split(". . .", 1)[1].split()]
    assert nums == list(range(1, len(nums) + 1)), "progress numbers out of order: %s" % nums
    assert len(nums) <= size // 28669, "too many progress numbers: %s" % nums


def dovecot_connections(ctx):
    with open(os.path.join(ctx.dovecot, "log")) as f:
        return len([ln for ln in f if "pop3-login: Info: Disconnected" in ln])


def check_connections(ctx, n):
    """Dovecot's log shows n connections from this run of the program (the TLS attempts)."""
    time.sleep(0.3)                                   # the log process writes a little later
    got = dovecot_connections(ctx) - ctx.conn_mark
    assert got == n, "server saw %d connections, expected %d" % (got, n)


def check_second_hello(ctx):
    log = Fake.log(ctx)
    hellos = [ln for ln in log if ln.startswith("HELLO")]
    assert len(hellos) == 2, "expected two handshakes: %s" % log
    assert "0301" not in hellos[1], "second attempt still offers TLS 1.0: %s" % hellos[1]
    assert not [ln for ln in log if ln.startswith("MISMATCH")], log


# ---------------------------------------------------------------- running a case

class Ctx:
    def __init__(self, tmp):
        self.tmp = tmp
        self.maildir = os.path.join(tmp, "mail")
        os.makedirs(self.maildir)
        self.vars = {"maildir": self.maildir + "/", "port": "1", "sport": "1"}
        self.cleanups = []
        self.out_lines = []
        self.dovecot = None

    def dir(self, name):
        d = os.path.join(self.tmp, name)
        return d


def write_cfg(ctx, run):
    keys = dict(BASE_CFG)
    keys.update(run.cfg)
    lines = ["%s = %s" % (k, v.format(**ctx.vars)) for k, v in keys.items() if v is not None]
    with open(os.path.join(ctx.tmp, "ZOLMAR.CFG"), "w") as f:
        f.write("\r\n".join(lines) + "\r\n")


def match_lines(out_lines, expected):
    """Expected lines in order; returns the first that is missing, or None."""
    i = 0
    for want in expected:
        while i < len(out_lines):
            line = out_lines[i]
            i += 1
            if (want.matches(line) if isinstance(want, R) else line == want):
                break
        else:
            return want
    return None


def maildir_files(ctx):
    return {n: open(os.path.join(ctx.maildir, n), "rb").read()
            for n in sorted(os.listdir(ctx.maildir)) if n.endswith(".CNM")}


def run_case(case, prog, bin_dir):
    binary = os.path.join(bin_dir, prog)
    if not os.access(binary, os.X_OK):
        print("no program at %s" % binary)
        return 1
    for cfg in ("ZOLMAR.CFG", "TCP.CFG"):
        if os.path.exists(os.path.join(bin_dir, cfg)):
            print("%s in the program's directory would override the test's configuration" % cfg)
            return 1
    tmp = tempfile.mkdtemp(prefix="ze-", dir="/tmp")
    os.chmod(tmp, 0o755)
    ctx = Ctx(tmp)
    failures = []
    try:
        if case.dns:
            start_dns(ctx)
        if case.server:
            case.server.start(ctx)
        certs = make_certs(ctx) if prog == "zolmar" else ""
        for k, run in enumerate(case.runs):
            label = "run %d" % (k + 1)
            write_cfg(ctx, run)
            if run.before:
                run.before(ctx)
            if ctx.dovecot:
                ctx.conn_mark = dovecot_connections(ctx)
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PKTDRV": "slirp:local",
                   "HOME": tmp, "RANDFILE": os.path.join(tmp, "seed.rnd")}
            if "TZ" in os.environ:                   # the list's dates are local, as computed here
                env["TZ"] = os.environ["TZ"]
            if certs:
                env["SSL_CERT_FILE"] = os.path.join(certs, "ca.crt")
            env.update(run.env)
            t0 = time.time()
            try:
                p = subprocess.run([binary] + run.args, cwd=tmp, env=env, capture_output=True,
                                   timeout=run.timeout)
                out, status = p.stdout + p.stderr, p.returncode
            except subprocess.TimeoutExpired as e:
                out, status = (e.stdout or b"") + (e.stderr or b""), "timeout"
            text = out.decode("latin-1")
            ctx.out_lines = [ln.rstrip("\r") for ln in text.split("\n")]
            print("---- %s %s %s: status %s in %.1fs" % (prog, case.name, label, status, time.time() - t0))
            print(text)
            lines = [l if isinstance(l, R) else
                     (l.replace("ZOLMAR ", "ZOLMARR ") if prog == "zolmarr" else l) for l in run.lines]
            if status != run.status:
                failures.append("%s: status %s, expected %s" % (label, status, run.status))
            missing = match_lines(ctx.out_lines, lines)
            if missing is not None:
                failures.append("%s: console line missing or out of order: %r" % (label, missing))
            for a in run.absent:
                if any((a.matches(ln) if isinstance(a, R) else ln == a) for ln in ctx.out_lines):
                    failures.append("%s: console line must not appear: %r" % (label, a))
            if run.files is not None:
                got = maildir_files(ctx)
                if got != run.files:
                    for n in sorted(set(got) | set(run.files)):
                        if got.get(n) != run.files.get(n):
                            failures.append("%s: mail file %s: got %r, expected %r" % (
                                label, n, got.get(n, "(none)")[:300], run.files.get(n, "(none)")[:300]))
            for fname, want in (("ZOLMAR.MRL", run.mrl), ("ZOLMAR.MRU", run.mru)):
                if want is None:
                    continue
                path = os.path.join(ctx.maildir, fname)
                if want is False:
                    if os.path.exists(path):
                        failures.append("%s: %s must not be written" % (label, fname))
                    continue
                got = open(path, "rb").read() if os.path.exists(path) else None
                if got != want:
                    failures.append("%s: %s holds %r, expected %r" % (label, fname, got, want))
            if run.check:
                try:
                    run.check(ctx)
                except Exception as e:          # AssertionError, or a file the run did not make
                    failures.append("%s: %s: %s" % (label, type(e).__name__, e))
    finally:
        for c in reversed(ctx.cleanups):
            try:
                c()
            except Exception as e:          # a cleanup must not hide the case's result
                print("cleanup: %s" % e)
    if failures:
        print("FAILED %s %s (files kept in %s):" % (prog, case.name, tmp))
        for f in failures:
            print("  " + f)
        return 1
    shutil.rmtree(tmp, ignore_errors=True)
    print("PASSED %s %s" % (prog, case.name))
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--bin-dir")
    ap.add_argument("--prog", default="zolmar")
    ap.add_argument("case", nargs="?")
    a = ap.parse_args()
    if a.list:
        for c in CASES:
            for p in c.progs:
                print(p, c.name)
        return 0
    case = [c for c in CASES if c.name == a.case]
    if not case or a.prog not in case[0].progs:
        print("no case %s for %s" % (a.case, a.prog))
        return 2
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    return run_case(case[0], a.prog, a.bin_dir)


if __name__ == "__main__":
    sys.exit(main())
