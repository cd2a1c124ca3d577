#!/usr/bin/python3
"""Runs that end early lose no mail and fetch none twice; no single message stops the mailbox.

    robust.py --list                         the case names, one per line, as "PROG CASE"
    robust.py --bin-dir DIR --prog P CASE    run one case (inside tests/tools/in-netns)

Through ctest: "ctest -R robust" in the build directory, each case in a network namespace of its
own; by hand:
    tests/tools/in-netns tests/robust/robust.py --bin-dir build --prog zolmar kill_loop
A failed case keeps its directory (configuration, mail files, console logs, server log) and names it.

Each case runs the program against the scripted server's mailbox mode (tests/tools/fakepop3) and
ends it early in some way: SIGKILL at random moments or at one system call, the server cutting the
connection at a step of the dialogue, a full disk, or messages the program cannot store. Then it
runs the program until the mailbox is done and checks the mail directory as a user would find it:
    - every mail file (*.CNM) is one whole message of the mailbox, never a piece of one;
    - the Mail Received List names every message's file, each record a file holding that message;
    - a file no record names is a copy from a run that was killed between writing a file and
      listing it: at most one per kill, none when nothing was killed;
    - nothing else is left behind, and the program never ended by a signal of its own.
The console goes to a file, as a user's log would: a killed run's log holds every line printed up
to the kill (each command the server received was printed before it was sent).
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
TOOLS = os.path.join(TESTS, "tools")
sys.path.insert(0, os.path.join(TESTS, "e2e"))
from e2e import BASE_CFG, USER, PASSWORD, crc16, crlf, make_certs  # noqa: E402

SKIP = 77                      # ctest's SKIP_RETURN_CODE for these cases


# ---------------------------------------------------------------- mailboxes

def message(i, uidl, lines=3, size=0):
    """A stored message of its own content: a subject naming it, a body of numbered lines (one in
    ten begins with a dot, to be stuffed on the wire), padded towards size bytes."""
    body = ["Subject: message %d (%s)" % (i, uidl.replace("\r", "<CR>").replace("\0", "<NUL>")),
            "X-Index: %d" % i, ""]
    n = 0
    while n < lines or sum(len(b) + 2 for b in body) < size:
        body.append(("." if n % 10 == 0 else "") + "%05d line of message %d " % (n, i) + "z" * 30)
        n += 1
    return crlf(*body)


def mailbox(uidls, **kw):
    return [(u, message(i + 1, u, **kw)) for i, u in enumerate(uidls)]


def plain(n, prefix="m", **kw):
    return mailbox(["%s-%03d" % (prefix, i + 1) for i in range(n)], **kw)


# 17 ids of one CRC-16: the 16 suffixes of their mail file name serve only 16 of them.
SAME_CRC = ["same-00-4s6", "same-01-3c4", "same-04-034", "same-05-4c7", "same-08-534",
            "same-09-1c7", "same-10-c34", "same-11-gc7", "same-14-d37", "same-15-lc1",
            "same-18-a37", "same-19-ec4", "same-20-c3p", "same-21-gcs", "same-24-d3s",
            "same-25-lcu", "same-28-a3s"]
assert len({crc16(u.encode()) for u in SAME_CRC}) == 1


def long_line_mailbox():
    """An HTML message whose one line (40,000 bytes, no blank) outgrows the 32 KB work buffer,
    between two ordinary messages. HTML parts are not wrapped by default (run it without TEXTWID),
    so the file holds it whole."""
    html = crlf("Subject: no line breaks", "Content-Type: text/html", "", "<html>",
                "".join("<b>%07d</b>" % i for i in range(40000 // 14)) + "x" * (40000 % 14),
                "</html>")
    box = plain(3, "long")
    box[1] = (box[1][0], html)
    return box


def long_lines_mailbox():
    """Plain lines of 40,000 and 70,000 bytes (two and three buffers' worth), one of them
    beginning with a dot that the wire doubles, and a line of exactly 32,767 bytes, each message
    between ordinary ones. Run without wrapping, the files hold them byte for byte."""
    box = plain(5, "wide")
    for k, text in ((1, "." + "d" * 39999), (2, "w" * 70000), (3, "e" * 32767)):
        box[k] = (box[k][0], crlf("Subject: wide %d" % k, "", "before", text, "after"))
    return box


# ---------------------------------------------------------------- the mail directory

def parse_list(data):
    """The Mail Received List's records as (file name, state, report line). A record's length
    field counts all its bytes, so report lines with any byte in them parse alike."""
    out, pos = [], 0
    while pos < len(data):
        n = int(data[pos:pos + 3])
        rec = data[pos:pos + n]
        assert rec.endswith(b"\r\n"), "list record at %d does not end in CR LF: %r" % (pos, rec)
        out.append((rec[11:21].decode("latin-1"), rec[24:25], rec[25:-2]))
        pos += n
    return out


def check_maildir(ctx, box, copies_allowed, unstorable=()):
    """The mail directory after a complete run, as the module comment says. unstorable: indexes
    (from 1) of messages the program cannot store, which must never be fetched."""
    names = sorted(os.listdir(ctx.maildir))
    files = {n: open(os.path.join(ctx.maildir, n), "rb").read() for n in names if n.endswith(".CNM")}
    stray = [n for n in names if n not in files and n not in ("ZOLMAR.MRL", "ZOLMAR.MRU")]
    assert not stray, "left in the mail directory: %s" % stray
    whole = {data: i + 1 for i, (_, data) in enumerate(box) if data is not None}
    for name, data in files.items():
        assert data in whole, "%s is no whole message: %d bytes, %r..." % (name, len(data), data[:80])
    mrl = os.path.join(ctx.maildir, "ZOLMAR.MRL")
    records = parse_list(open(mrl, "rb").read()) if os.path.exists(mrl) else []
    listed = {}
    for name, _, line in records:
        assert name in files, "the list names %s, which does not exist" % name
        assert name not in listed.values(), "the list names %s twice" % name
        listed[line] = name
    for i, (uidl, data) in enumerate(box, 1):
        line = b"%d %s" % (i, uidl.encode("latin-1"))
        if i in unstorable:
            assert line not in listed and data not in files.values(), "message %d was fetched" % i
            continue
        assert line in listed, "no list record for message %d (%r)" % (i, line)
        assert files[listed[line]] == data, "%s does not hold message %d" % (listed[line], i)
    copies = len(files) - len(set(listed.values()))
    assert copies <= copies_allowed, "%d files no record names, at most %d allowed" % (
        copies, copies_allowed)
    return files


# ---------------------------------------------------------------- servers and runs

class Ctx:
    def __init__(self, prog, bin_dir):
        self.binary = os.path.join(bin_dir, prog)
        self.prog = prog
        self.tmp = tempfile.mkdtemp(prefix="zr-", dir="/tmp")
        os.chmod(self.tmp, 0o755)
        self.maildir = os.path.join(self.tmp, "mail")
        os.makedirs(self.maildir)
        self.cleanups = []
        self.runs = 0
        self.port = None
        self.cfg = {}

    def serve(self, box, faults=(), retr_delay=0, tls=False):
        """Starts the scripted server on this mailbox ((uidl, stored bytes) each, None for a message
        whose RETR the server refuses); faults: one per connection, in turn."""
        script = {"mailbox": [{"uidl": u, "text": d.decode("latin-1")} if d is not None else
                              {"uidl": u, "refuse": True} for u, d in box],
                  "faults": list(faults), "retr_delay": retr_delay}
        path = os.path.join(self.tmp, "script.json")
        with open(path, "w") as f:
            json.dump(script, f)
        pf, self.server_log = os.path.join(self.tmp, "fake.port"), os.path.join(self.tmp, "fake.log")
        args = []
        if tls:
            certs = make_certs(self)
            args = ["--tls", os.path.join(certs, "good.crt"), os.path.join(certs, "good.key")]
            self.certs = certs
        p = subprocess.Popen([os.path.join(TOOLS, "fakepop3"), path, "--port-file", pf,
                              "--log", self.server_log] + args)
        self.cleanups.append(lambda: (p.kill(), p.wait()))
        for _ in range(500):
            if os.path.exists(pf):
                break
            time.sleep(0.01)
        with open(pf) as f:
            self.port = f.read().strip()

    # make_certs looks for a Dovecot home; these cases have none
    dovecot = None

    def dir(self, name):
        return os.path.join(self.tmp, name)

    def server_lines(self):
        with open(self.server_log, "rb") as f:
            return f.read().decode("latin-1").splitlines()

    def server_mark(self):
        """The length of the server's log once every connection so far has been closed and the
        log has stood still for a moment, so that what follows comes from the next run alone.
        (The server takes connections one at a time: a killed run's may be taken only after it
        died, and what it sent before the kill then comes late.)"""
        last, still = None, 0
        for _ in range(200):
            lines = self.server_lines()
            opened = sum(ln.startswith("CONNECT ") for ln in lines)
            closed = sum(ln.startswith("CLOSE ") for ln in lines)
            still = still + 1 if lines == last else 0
            if opened == closed and still >= 5:
                break
            last = lines
            time.sleep(0.02)
        return len(lines)

    def start(self, argv_prefix=()):
        """Starts one run with its console on a log file; returns (process, log path)."""
        keys = dict(BASE_CFG)
        keys["TEXTWID"] = "0"           # files hold the messages byte for byte
        keys.update(self.cfg)
        vals = {"port": self.port, "maildir": self.maildir + "/", "sport": self.port}
        with open(os.path.join(self.tmp, "ZOLMAR.CFG"), "w") as f:
            f.write("".join("%s = %s\r\n" % (k, v.format(**vals)) for k, v in keys.items()
                            if v is not None))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PKTDRV": "slirp:local",
               "HOME": self.tmp, "RANDFILE": os.path.join(self.tmp, "seed.rnd")}
        if "TZ" in os.environ:
            env["TZ"] = os.environ["TZ"]
        if getattr(self, "certs", None):
            env["SSL_CERT_FILE"] = os.path.join(self.certs, "ca.crt")
        self.runs += 1
        log = os.path.join(self.tmp, "run%03d.log" % self.runs)
        with open(log, "wb") as out:
            p = subprocess.Popen(list(argv_prefix) + [self.binary, USER, PASSWORD], cwd=self.tmp,
                                 env=env, stdout=out, stderr=subprocess.STDOUT)
        return p, log

    def run(self, timeout=60, argv_prefix=()):
        """One run to its end; returns (status, console lines). A death by signal fails."""
        p, log = self.start(argv_prefix)
        try:
            status = p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            raise AssertionError("run %d did not end within %ds (%s)" % (self.runs, timeout, log))
        lines = console(log)
        assert status >= 0, "run %d died by signal %d (%s)" % (self.runs, -status, log)
        return status, lines

    def finish(self, status_wanted=0):
        status, lines = self.run()
        assert status == status_wanted, "the run after the faults ended with %d, expected %d:\n%s" % (
            status, status_wanted, tail(lines))
        return lines


def tail(lines):
    """The end of a console log for a failure report, each line cut short."""
    return "\n".join(ln[:160] for ln in lines[-10:])


def clear(ctx):
    """Empties the mail directory, for a sequence that starts from no mail."""
    for f in os.listdir(ctx.maildir):
        os.unlink(os.path.join(ctx.maildir, f))


def console(log):
    with open(log, "rb") as f:
        return [ln.rstrip("\r") for ln in f.read().decode("latin-1").split("\n")]


def check_log_complete(ctx, mark, log):
    """Each command the server received from this run (its log from mark on, once the run's
    connection is closed) was printed before the program sent it, so a log that kept every
    finished line holds its "Sending:" line."""
    lines = console(log)
    end = ctx.server_mark()
    for ln in ctx.server_lines()[mark:end]:
        m = re.match(r"RECV \d+ (.*)$", ln)
        if not m:
            continue
        cmd = m.group(1)
        want = "Sending:  PASS . . ." if cmd.startswith("PASS") else "Sending:  " + cmd
        assert want in lines, "%s lacks %r although the server received it" % (log, want)


# ---------------------------------------------------------------- cases

def kill_loop(ctx, tls=False):
    """SIGKILL after a random 0-300 ms, many times in a row, against a server slowed a little per
    RETR, then one full run. The mailbox outlasts the kills, so each kill meets a run at work:
    in its start-up, the session, a message, or the list."""
    box = plain(400, lines=6)
    if tls:
        ctx.cfg["POP3SEC"] = "yes"
    ctx.serve(box, retr_delay=0.02, tls=tls)
    seed = int(os.environ.get("ROBUST_SEED", time.time()))
    rng = random.Random(seed)
    print("seed %d (ROBUST_SEED=%d repeats this case's kills)" % (seed, seed))
    kills = 0
    for _ in range(36):
        mark = ctx.server_mark()
        p, log = ctx.start()
        try:
            status = p.wait(rng.uniform(0, 0.3))
            assert status >= 0, "run %d died by signal %d" % (ctx.runs, -status)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            kills += 1
            check_log_complete(ctx, mark, log)
    print("%d kills" % kills)
    assert kills >= 30, "only %d of the runs were still at work when killed" % kills
    ctx.finish()
    check_maildir(ctx, box, kills)


def kill_loop_tls(ctx):
    kill_loop(ctx, tls=True)


def killed_run_keeps_its_log(ctx):
    """Runs killed while a slow server hands out messages: each log holds every line the run
    finished before the kill, however little of the run was done."""
    box = plain(40)
    ctx.serve(box, retr_delay=0.05)
    for after in (0.2, 0.35, 0.5, 0.65):
        mark = ctx.server_mark()
        p, log = ctx.start()
        time.sleep(after)
        assert p.poll() is None, "the run ended before the kill"
        p.kill()
        p.wait()
        ctx.server_mark()
        assert [ln for ln in ctx.server_lines()[mark:] if " RETR " in ln], "no RETR before the kill"
        check_log_complete(ctx, mark, log)


# The calls at which a run is killed, at each invocation in turn (strace counts them per thread):
# the file calls of writing mail files and the list, and the calls that carry the session.
FILE_CALLS = ["openat", "write", "close", "link", "linkat", "rename", "renameat", "renameat2",
              "unlink", "unlinkat", "fsync", "fdatasync", "sync", "syncfs", "ftruncate", "lseek"]
NET_CALLS = ["connect", "sendto", "recvfrom", "read", "poll", "ppoll"]


def calls_of_a_run(ctx, calls):
    """Traces one complete run; the highest count of each call in any one thread."""
    trace = os.path.join(ctx.tmp, "trace")
    status, _ = ctx.run(argv_prefix=["strace", "-f", "-qq", "-o", trace,
                                     "-e", "trace=" + ",".join(calls)])
    assert status == 0, "the traced run ended with %d" % status
    counts = {}
    with open(trace) as f:
        for ln in f:
            m = re.match(r"(\d+) +(\w+)\(", ln)
            if m and m.group(2) in calls:
                key = (m.group(1), m.group(2))
                counts[key] = counts.get(key, 0) + 1
    most = {}
    for (_, call), n in counts.items():
        most[call] = max(most.get(call, 0), n)
    return most


def kill_at_calls(ctx, calls, samples):
    """SIGKILL at each invocation of each call in turn (at most samples of them, spread evenly),
    each time followed by a full run."""
    box = plain(4, lines=40)
    ctx.serve(box)
    most = calls_of_a_run(ctx, calls)
    print("calls per run: %s" % most)
    kills, failures = 0, []
    for call, count in sorted(most.items()):
        points = (range(1, count + 1) if count <= samples else
                  sorted({max(1, round(count * k / samples)) for k in range(samples + 1)}))
        for n in points:
            clear(ctx)
            p, _ = ctx.start(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                              "-e", "inject=%s:signal=KILL:when=%d" % (call, n)])
            status = p.wait(60)
            try:
                assert status in (0, -9), "status %d" % status
                ctx.finish()
                check_maildir(ctx, box, 1 if status == -9 else 0)
            except AssertionError as e:
                failures.append("killed at %s #%d: %s" % (call, n, e))
            kills += status == -9
    print("%d kills" % kills)
    assert not failures, "\n  ".join([""] + failures)
    assert kills, "no call was ever reached"


def kill_at_file_calls(ctx):
    kill_at_calls(ctx, FILE_CALLS, 100)


def kill_at_net_calls(ctx):
    kill_at_calls(ctx, NET_CALLS, 40)


def reply_of(box, command, nth=1):
    """The bytes the scripted server sends for the nth such command, to place cuts inside them
    (the program asks for the messages in order, so the nth RETR is for message nth)."""
    if command == "greeting":
        return b"+OK mailbox ready\r\n"
    if command == "UIDL":
        return (b"+OK\r\n" + b"".join(b"%d %s\r\n" % (i + 1, u.encode()) for i, (u, _) in enumerate(box))
                + b".\r\n")
    if command == "RETR":
        data = box[nth - 1][1]
        body = b"".join((b"." + ln if ln.startswith(b".") else ln) + b"\r\n"
                        for ln in data.split(b"\r\n")[:-1])
        return b"+OK %d octets\r\n" % len(data) + body + b".\r\n"
    return b"+OK\r\n"


def cut_points(box):
    """(command, nth, offset, errorlevels): the server cuts its reply to the nth such command
    after offset bytes (-k: k bytes before its end; None: after the whole reply).

    No greeting is -40 (216); any piece of one that begins with "+" is a greeting. A session cut
    after the greeting ends early with QUIT unanswered (2); a cut after the last message or at
    QUIT leaves the work done and QUIT unanswered (1). RETR is cut in its status line, right after it, all through the
    message, inside its last line and inside the final ".", for the first and second message."""
    retr = len(reply_of(box, "RETR"))
    status_line = reply_of(box, "RETR").index(b"\n") + 1
    uidl = len(reply_of(box, "UIDL"))
    pts = [("greeting", 1, 0, {216}), ("greeting", 1, 1, {2}), ("greeting", 1, -1, {2}),
           ("greeting", 1, None, {2})]
    for cmd in ("USER", "PASS", "STAT"):
        pts += [(cmd, 1, 0, {2}), (cmd, 1, 1, {2}), (cmd, 1, None, {2})]
    pts += [("UIDL", 1, k, {2}) for k in (0, 3, 7, uidl // 2, -3, -1, None)]
    offsets = sorted({0, 1, status_line - 1, status_line, -5, -3, -2, -1} |
                     set(range(status_line + 1, retr - 5, retr // 12)))
    pts += [("RETR", nth, k, {2}) for nth in (1, 2) for k in offsets]
    pts += [("RETR", 3, None, {1}), ("QUIT", 1, 0, {1})]
    return pts


def cuts(ctx, tls=False):
    """A connection cut at each step of the dialogue and at many byte offsets of a RETR, by FIN
    and by RST, each followed by a good run: nothing lost, nothing twice, errorlevels as they are
    for a lost connection, never a signal."""
    box = plain(3, lines=30)
    table = [(how,) + p for how in ("fin", "rst") for p in cut_points(box)]
    faults = []
    for how, cmd, nth, offset, _ in table:
        size = len(reply_of(box, cmd, nth))
        off = size if offset is None else size + offset if offset < 0 else offset
        faults += [{"at": cmd, "nth": nth, "offset": off, "how": how}, None]
    if tls:
        ctx.cfg["POP3SEC"] = "yes"
    ctx.serve(box, faults, tls=tls)
    failures = []
    for how, cmd, nth, offset, levels in table:
        clear(ctx)
        label = "%s at %s #%d offset %s" % (how, cmd, nth, offset)
        try:
            status, lines = ctx.run()
            if how == "rst" and cmd == "greeting":
                # a reset may throw away a greeting already sent; and as every cut of the
                # greeting comes within microseconds of the accept, the reset may reach slirp
                # before it has answered the program's SYN, which then sees a refused
                # connection (240), whatever the offset
                levels = levels | {2, 216, 240}
            if status not in levels:
                failures.append("%s: errorlevel %d, expected %s" % (label, status, sorted(levels)))
            ctx.finish()
            check_maildir(ctx, box, 0)
        except AssertionError as e:
            failures.append("%s: %s" % (label, e))
    assert not failures, "\n  ".join([""] + failures)


def cuts_tls(ctx):
    cuts(ctx, tls=True)


def outside_user_namespace():
    """Root of a user namespace (a test run by an ordinary user) can mount a tmpfs but not
    remount it with other limits; only the initial namespace maps every uid to itself."""
    with open("/proc/self/uid_map") as f:
        return f.read().split() == ["0", "0", "4294967295"]


def disk_full(ctx):
    """The mail directory on a small tmpfs fills up in the middle of a run; space is freed and the
    next run completes: nothing lost, nothing twice. The sizes place the fault at different
    points of a mail file; the inode limits make a new file fail to be made at all."""
    if os.geteuid() != 0 or not outside_user_namespace():
        print("skipped: a small tmpfs that can be grown again needs root outside a user namespace")
        return SKIP
    box = plain(30, lines=120)                      # about 7 KB each
    ctx.serve(box)
    failures = []
    for limit in ("size=12k", "size=40k", "size=100k", "size=160k", "nr_inodes=3", "nr_inodes=6"):
        subprocess.run(["mount", "-t", "tmpfs", "-o", limit, "tmpfs", ctx.maildir], check=True)
        try:
            status, lines = ctx.run()
            if status == 0:
                failures.append("%s: the run with a full disk ended with 0" % limit)
            subprocess.run(["mount", "-o", "remount,size=4m,nr_inodes=1000", ctx.maildir], check=True)
            ctx.finish()
            check_maildir(ctx, box, 0)
        except AssertionError as e:
            failures.append("%s: %s" % (limit, e))
        finally:
            subprocess.run(["umount", ctx.maildir], check=True)
    assert not failures, "\n  ".join([""] + failures)


def stuck(box, unstorable=(), status=1, said=(), cfg=None):
    """Twenty runs in a row against a mailbox holding a message that once stopped every run:
    later messages are fetched, each run ends with the same errorlevel and reports what it passed
    over with the text it always had (said), the mail directory and the list do not change after
    the first."""
    def case(ctx):
        ctx.cfg.update(cfg or {})
        ctx.serve(box)
        first = None
        for k in range(20):
            got, lines = ctx.run()
            assert got == status, "run %d ended with %d, expected %d:\n%s" % (
                k + 1, got, status, tail(lines))
            for want in said:
                assert lines.count(want) == said.count(want), "run %d printed %r %d times:\n%s" % (
                    k + 1, want, lines.count(want), tail(lines))
            files = check_maildir(ctx, box, 0, unstorable)
            with open(os.path.join(ctx.maildir, "ZOLMAR.MRL"), "rb") as f:
                listed = f.read()
            if first is None:
                first = files, listed
            assert files == first[0], "run %d changed the mail directory: %s" % (
                k + 1, sorted(set(files) ^ set(first[0])))
            assert listed == first[1], "run %d changed the list:\n%r\n%r" % (k + 1, first[1], listed)
    return case


UNSTORABLE = "Received a UIDL report line lacking a space or too long.  Sorry."
CASES = {
    "killed_run_keeps_its_log": killed_run_keeps_its_log,
    "kill_loop": kill_loop,
    "kill_loop_tls": kill_loop_tls,
    "kill_at_file_calls": kill_at_file_calls,
    "kill_at_net_calls": kill_at_net_calls,
    "cuts": cuts,
    "cuts_tls": cuts_tls,
    "disk_full": disk_full,
    # an id listed twice: both listings fetched once, neither again
    "listed_twice": stuck(mailbox(["twice-a", "twice-b", "twice-a", "twice-c"]), status=0),
    # report lines that cannot be stored: a lone CR, a NUL; the rest is fetched
    "unstorable_report_lines": stuck(mailbox(["cr-1", "lone\rcr", "nul\0x", "cr-4"]), (2, 3),
                                     said=[UNSTORABLE] * 2),
    # a message the server refuses to hand out, every time
    "refused_retr": stuck([(u, None if u.startswith("refused") else d)
                           for u, d in mailbox(["ok-1", "refused-2", "ok-3"])], (2,),
                          said=["Sending:  RETR 2"]),
    # 17 ids of one CRC: the 17th has no free name; the message after it is fetched
    "names_used_up": stuck(mailbox(SAME_CRC + ["after-18"]), (17,),
                           said=["Unable to open mail file:  X%04XF.CNM .  Sorry." % crc16(b"same-00-4s6")]),
    # a line longer than the work buffer reaches the file whole
    "line_longer_than_buffer": stuck(long_line_mailbox(), status=0, cfg={"TEXTWID": None}),
    "lines_longer_than_buffer_unwrapped": stuck(long_lines_mailbox(), status=0),
}
PROGS = {name: ("zolmar",) if name.endswith("_tls") else ("zolmar", "zolmarr") for name in CASES}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--bin-dir")
    ap.add_argument("--prog", default="zolmar")
    ap.add_argument("case", nargs="?")
    a = ap.parse_args()
    if a.list:
        for name in CASES:
            for p in PROGS[name]:
                print(p, name)
        return 0
    if a.case not in CASES or a.prog not in PROGS[a.case]:
        print("no case %s for %s" % (a.case, a.prog))
        return 2
    if a.case == "disk_full" and os.geteuid() == 0 and os.environ.get("ROBUST_MOUNT_NS") != "1":
        # the tmpfs is mounted in a mount namespace of this case's own, gone when it ends
        os.execvp("unshare", ["unshare", "-m", "--propagation", "private", "env", "ROBUST_MOUNT_NS=1",
                              sys.executable] + sys.argv)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    ctx = Ctx(a.prog, os.path.abspath(a.bin_dir))
    t0 = time.time()
    try:
        result = CASES[a.case](ctx)
    except AssertionError as e:
        print("FAILED %s %s after %.1fs (files kept in %s): %s" % (a.prog, a.case, time.time() - t0,
                                                               ctx.tmp, e))
        return 1
    finally:
        for c in reversed(ctx.cleanups):
            try:
                c()
            except Exception as e:          # a cleanup must not hide the case's result
                print("cleanup: %s" % e)
    shutil.rmtree(ctx.tmp, ignore_errors=True)
    if result == SKIP:
        return SKIP
    print("PASSED %s %s in %.1fs (%d runs)" % (a.prog, a.case, time.time() - t0, ctx.runs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
