#!/usr/bin/python3
"""The programs on a real link: a TAP device (Ethernet) or a TUN device (SLIP) in a network
namespace made for the case, with dnsmasq (DHCP, BOOTP, DNS) and Dovecot (POP3) beside it.

    netns_test.py --list                                   the cases, one per line, "PROG CASE"
    netns_test.py --bin-dir DIR --preload SO --prog P CASE  run one case (as root)

Usually through ctest ("ctest -L net" in the build directory: tests netns.PROG.CASE). A failed
case keeps its directory (configuration, program output, dnsmasq and Dovecot logs) and names it.

The layout of one case's namespace "zn9-PID-CASE" (nothing in it reaches outside):

    program --PKTDRV=tap:zt0--> zt0 (TAP) --port of--> br0 10.250.0.1/24  dnsmasq, Dovecot
                                                       lo  10.250.9.1/32  Dovecot (behind the router)
    program --PKTDRV=tun:zu0--> zu0 (TUN) 10.250.1.1 peer 10.250.1.2      Dovecot

The program runs inside the namespace, since a TAP or TUN device is opened in the namespace
that holds it. Its frames enter the kernel on the device; on the TAP side the bridge gives them
to br0's addresses, where dnsmasq answers DHCP/BOOTP and DNS and Dovecot serves POP3. 10.250.9.1
is an address only a router can lead to: a program reaching it proved it took its gateway from the
configuration or from the DHCP reply. The namespace, dnsmasq and Dovecot are removed at the end,
also when the case fails; the program's 15-second pause after a fatal start-up stop is made to
return at once by the preloaded SO, which records that it was asked for.
"""
import argparse
import os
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
import e2e  # noqa: E402  (the mail file names, list records and the test mailbox)
from e2e import R, USER, PASSWORD, mail_name, record, match_lines  # noqa: E402

NS_PREFIX = "zn9-"
MAC = "02:5a:4f:4c:00:01"                 # the stand-in driver's card address
BRIDGE_IP, ROUTED_IP = "10.250.0.1", "10.250.9.1"
TUN_HOST, TUN_PEER = "10.250.1.1", "10.250.1.2"
STATIC_IP = "10.250.0.20"
RESERVED_IP = "10.250.0.77"                # given only to the client identifier below
CLIENT_ID = "01:" + MAC                    # hardware type 1 and the card address
DOMAIN = "test.zolmar"
DOMAIN_OPTION = 15


# ---------------------------------------------------------------- the namespace

def sh(*cmd, check=True):
    return subprocess.run(list(cmd), check=check, capture_output=True, text=True)


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def end_pids(pids):
    """Ends the given processes (ours: they live in a namespace this suite made)."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        for _ in range(100):
            if not any(alive(p) for p in pids):
                return
            time.sleep(0.02)


def ns_pids(name):
    out = sh("ip", "netns", "pids", name, check=False).stdout
    return [int(p) for p in out.split()]


def remove_ns(name):
    end_pids(ns_pids(name))
    sh("ip", "netns", "del", name, check=False)


def sweep_stale():
    """Namespaces an earlier run of this suite left behind when it was killed outright."""
    for line in sh("ip", "netns", "list", check=False).stdout.splitlines():
        m = re.match(r"^(%s(\d+)-\S+)" % NS_PREFIX, line)
        if m and not alive(int(m.group(2))):
            remove_ns(m.group(1))


class Net:
    def __init__(self, case_name, tmp):
        self.name = "%s%d-%s" % (NS_PREFIX, os.getpid(), case_name)[:60]
        self.tmp = tmp
        self.cleanups = []
        self.dnsmasq = None
        self.dovecot = None

    def ip(self, *args):
        sh("ip", "-n", self.name, *args)

    def exec_argv(self, *argv):
        return ["ip", "netns", "exec", self.name] + list(argv)

    def create(self, link):
        sh("ip", "netns", "add", self.name)
        self.cleanups.append(lambda: remove_ns(self.name))
        self.ip("link", "set", "lo", "up")
        # The kernel here may lack dummy devices; an address on lo is just as local.
        self.ip("addr", "add", ROUTED_IP + "/32", "dev", "lo")
        if link == "tap":
            self.ip("link", "add", "br0", "type", "bridge", "stp_state", "0", "forward_delay", "0")
            self.ip("addr", "add", BRIDGE_IP + "/24", "dev", "br0")
            self.ip("link", "set", "br0", "up")
            sh(*self.exec_argv("ip", "tuntap", "add", "dev", "zt0", "mode", "tap"))
            self.ip("link", "set", "zt0", "master", "br0")
            self.ip("link", "set", "zt0", "up")
        else:
            sh(*self.exec_argv("ip", "tuntap", "add", "dev", "zu0", "mode", "tun"))
            self.ip("addr", "add", TUN_HOST, "peer", TUN_PEER, "dev", "zu0")
            self.ip("link", "set", "zu0", "up")

    def start_dnsmasq(self):
        d = self.tmp
        self.dns_log = os.path.join(d, "dnsmasq.log")
        self.leases = os.path.join(d, "dnsmasq.leases")
        open(self.leases, "w").close()
        # "--group=": changing group drops the supplementary groups first, which a user
        # namespace (tests/tools/in-userns, not run by root) refuses.
        argv = ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--user=root", "--group=",
                "--pid-file=" + os.path.join(d, "dnsmasq.pid"), "--interface=br0",
                "--bind-interfaces", "--port=53", "--no-hosts", "--no-resolv", "--no-poll",
                "--log-queries", "--log-dhcp", "--log-facility=" + self.dns_log,
                "--dhcp-leasefile=" + self.leases, "--no-ping", "--dhcp-authoritative",
                "--dhcp-range=10.250.0.100,10.250.0.150,255.255.255.0,1h", "--bootp-dynamic",
                "--dhcp-host=id:%s,%s" % (CLIENT_ID, RESERVED_IP),
                "--domain=" + DOMAIN, "--local=/%s/" % DOMAIN,
                "--host-record=pop.%s,%s" % (DOMAIN, BRIDGE_IP)]
        p = subprocess.Popen(self.exec_argv(*argv), stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(d, "dnsmasq.err"), "w"))
        self.dnsmasq = p
        self.cleanups.append(lambda: (p.terminate(), p.wait()))
        for _ in range(250):
            if os.path.exists(self.dns_log) and "DHCP, sockets bound" in open(self.dns_log).read():
                return
            if p.poll() is not None:
                break
            time.sleep(0.02)
        raise RuntimeError("dnsmasq did not start: %s" % open(os.path.join(d, "dnsmasq.err")).read())

    def start_dovecot(self, msgs, listen):
        d = os.path.join(self.tmp, "dovecot")
        tool = os.path.join(TOOLS, "dovecot")
        sh(tool, "user", d, USER, PASSWORD)
        for i, (body, uidl) in enumerate(msgs):
            f = os.path.join(self.tmp, "msg%d" % i)
            with open(f, "wb") as fh:
                fh.write(body)
            sh(tool, "add", d, USER, f, *([uidl] if uidl else []))
        self.cleanups.append(lambda: sh(tool, "stop", d, check=False))
        out = sh(*self.exec_argv("env", "DOVECOT_LISTEN=" + ",".join(listen), tool, "start", d))
        ports = dict(line.split() for line in out.stdout.splitlines())
        self.dovecot = d
        return ports["pop3"]

    def start_sniffer(self, ifname, path):
        out = open(path, "w")
        p = subprocess.Popen(self.exec_argv(sys.executable, os.path.abspath(__file__), "--sniff", ifname),
                             stdout=subprocess.PIPE, text=True)
        self.cleanups.append(lambda: (p.terminate(), p.wait(), out.close()))
        if p.stdout.readline().strip() != "ready":
            raise RuntimeError("the sniffer did not start")
        # The rest goes on being copied to path by a thread of ours while the program runs.
        import threading

        def copy():
            for line in p.stdout:
                out.write(line)
                out.flush()
        threading.Thread(target=copy, daemon=True).start()

    def start_injector(self, ifname, length):
        """Long frames to the program, one every 20 ms, through ifname's far side."""
        self.ip("link", "set", ifname, "mtu", str(length))
        p = subprocess.Popen(self.exec_argv(sys.executable, os.path.abspath(__file__), "--inject",
                                            ifname, "--length", str(length)),
                             stdout=subprocess.PIPE, text=True)
        self.cleanups.append(lambda: (p.terminate(), p.wait()))
        if p.stdout.readline().strip() != "ready":
            raise RuntimeError("the frame sender did not start")

    def close(self):
        for c in reversed(self.cleanups):
            try:
                c()
            except Exception as e:         # a cleanup must not hide the case's result
                print("cleanup: %s" % e)


# ---------------------------------------------------------------- what went over the wire

def sniff(ifname):
    """Prints each UDP datagram to port 67 seen on ifname as one hex line (run in the namespace);
    "ready" first, once the socket is bound."""
    import socket
    # Every protocol: on a bridge port only these taps see a frame before the bridge takes it.
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    s.bind((ifname, 0))
    print("ready", flush=True)
    while True:
        frame, addr = s.recvfrom(2048)
        if addr[2] == socket.PACKET_OUTGOING or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        if len(ip) < 28 or ip[9] != 17:
            continue
        udp = ip[(ip[0] & 15) * 4:]
        if udp[2:4] == b"\x00\x43":
            print(socket.inet_ntoa(ip[16:20]), udp[8:].hex(), flush=True)


def inject(ifname, length):
    """Sends a frame of length bytes to the card every 20 ms through ifname (run in the
    namespace): an IP frame, so the driver offers it to the program's receiver."""
    import socket
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((ifname, 0))
    frame = bytes.fromhex(MAC.replace(":", "")) + bytes.fromhex("025a4f4c0099") + b"\x08\x00"
    frame += bytes(length - len(frame))
    print("ready", flush=True)
    while True:
        s.send(frame)
        time.sleep(0.02)


def boot_datagrams(ctx):
    """The BOOTP/DHCP requests from our card on the wire: (destination, message bytes)."""
    mac = bytes.fromhex(MAC.replace(":", ""))
    out = []
    for line in read(ctx.sniffed).splitlines():
        dest, data = line.split()
        m = bytes.fromhex(data)
        if len(m) >= 240 and m[0] == 1 and m[28:34] == mac and m[236:240] == bytes([99, 130, 83, 99]):
            out.append((dest, m))
    return out


def boot_requests(ctx):
    """The requests' vendor areas: a list of {option: bytes}."""
    out = []
    for _, m in boot_datagrams(ctx):
        opts, i = {}, 240
        while i < len(m) and m[i] != 255:
            if m[i] == 0:
                i += 1
                continue
            opts[m[i]] = m[i + 2:i + 2 + m[i + 1]]
            i += 2 + m[i + 1]
        out.append(opts)
    return out


# ---------------------------------------------------------------- what the servers saw

def read(path):
    return open(path).read() if os.path.exists(path) else ""


def leases(ctx):
    """dnsmasq's leases: {address: (mac, hostname, client id)}."""
    out = {}
    for line in read(ctx.net.leases).splitlines():
        f = line.split()
        if len(f) >= 5:
            out[f[2]] = (f[1], f[3], f[4])
    return out


def one_lease(ctx):
    got = leases(ctx)
    assert len(got) == 1, "expected one lease, dnsmasq holds %s" % got
    return next(iter(got.items()))


def dovecot_peers(ctx):
    time.sleep(0.3)                       # Dovecot's log process writes a little later
    return re.findall(r"Login: user=<%s>.*?rip=([0-9.]+)" % USER,
                      read(os.path.join(ctx.net.dovecot, "log")))


def logged_in_from(address, times=1):
    def check(ctx):
        assert dovecot_peers(ctx) == [address] * times, \
            "Dovecot saw logins from %s, expected %d from %s" % (dovecot_peers(ctx), times, address)
    return check


def dhcp_lease(hostname="*", client_id="*", address=None):
    """One lease for our card with this host name and client id; the login came from it; every
    request asked for the domain."""
    def check(ctx):
        reqs = boot_requests(ctx)
        assert reqs, "no DHCP request from %s on the wire" % MAC
        for r in reqs:
            assert 53 in r, "a DHCP request without a message type: %s" % r
            assert DOMAIN_OPTION in r.get(55, b""), "request list %s lacks the domain" % r.get(55)
            want_id = None if client_id == "*" else bytes.fromhex(client_id.replace(":", ""))
            assert r.get(61) == want_id, "client identifier %s, expected %s" % (r.get(61), want_id)
        ip, (mac, host, cid) = one_lease(ctx)
        assert mac == MAC, "lease for %s, expected %s" % (mac, MAC)
        assert host == hostname, "lease names host %r, expected %r" % (host, hostname)
        assert cid == client_id, "lease has client id %r, expected %r" % (cid, client_id)
        if address:
            assert ip == address, "leased %s, expected %s" % (ip, address)
        log = read(ctx.net.dns_log)
        assert re.search(r"DHCPACK\(br0\) %s %s" % (re.escape(ip), MAC), log), "no DHCPACK in the log"
        assert "BOOTP(br0)" not in log, "a BOOTP request in a DHCP case"
        if ctx.net.dovecot:
            logged_in_from(ip)(ctx)
    return check


def bootp_lease(hostname):
    """dnsmasq answered a BOOTP request (no DHCP message type) that named the host; the login
    came from the address it gave. dnsmasq keeps no BOOTP client's name, so the request is
    looked at on the wire."""
    def check(ctx):
        log = read(ctx.net.dns_log)
        m = re.search(r"BOOTP\(br0\) (10\.250\.0\.\d+) %s" % MAC, log)
        assert m, "dnsmasq logged no BOOTP exchange with %s" % MAC
        assert "DHCPDISCOVER" not in log, "a DHCP request in a BOOTP case"
        reqs = boot_requests(ctx)
        assert reqs, "no BOOTP request from %s on the wire" % MAC
        for r in reqs:
            assert 53 not in r, "a BOOTP request carries a DHCP message type: %s" % r
            assert r.get(12) == hostname.encode(), "BOOTP request names host %r, expected %r" % (
                r.get(12), hostname)
        logged_in_from(m.group(1))(ctx)
    return check


def sent_to(address):
    """Every BOOTP request went to address (the configured server), none to everyone."""
    def check(ctx):
        dests = {d for d, _ in boot_datagrams(ctx)}
        assert len(boot_datagrams(ctx)) >= 2, "expected the request and its resend"
        assert dests == {address}, "requests went to %s, expected only %s" % (sorted(dests), address)
    return check


def queried(*names, source=STATIC_IP):
    def check(ctx):
        log = read(ctx.net.dns_log)
        for n in names:
            assert re.search(r"query\[A\] %s from %s" % (re.escape(n), re.escape(source)), log), \
                "dnsmasq saw no query for %s from %s" % (n, source)
    return check


def both(*checks):
    def check(ctx):
        for c in checks:
            c(ctx)
    return check


# ---------------------------------------------------------------- cases

class Case:
    """link: "tap" or "tun"; dhcp: run dnsmasq; mailbox: Dovecot's messages, or None for no
    Dovecot; cfg: the configuration lines, or None for no file; pause: the pauses the program
    must ask for (a fatal start-up stop asks for one of 15 seconds); long_frames: the length of
    the frames a sender on the TAP's side puts on the wire while the program runs (the TAP's
    MTU is raised for them), and the session must not take much longer than without them."""
    def __init__(self, name, link, status, lines, cfg, dhcp=True, mailbox=(), files=None, mrl=None,
                 check=None, pause=(), max_seconds=30, absent=(), long_frames=0):
        self.name, self.link, self.status, self.lines, self.cfg = name, link, status, lines, cfg
        self.dhcp, self.mailbox, self.files, self.mrl, self.check = dhcp, mailbox, files, mrl, check
        self.pause, self.max_seconds, self.absent = list(pause), max_seconds, list(absent)
        self.long_frames = long_frames


def cfg(**keys):
    """The configuration lines as (key, value): the case's own first (a list value gives one
    line per item), then the ones every case has unless it names them."""
    out = []
    for k, v in keys.items():
        out += [(k, x) for x in (v if isinstance(v, list) else [v])]
    for k, v in (("POP3HOST", BRIDGE_IP + ":{port}"), ("MAILDIR", "{maildir}"), ("SOCKDELAY", "5")):
        if k not in keys:
            out.append((k, v))
    return out


def long_name(n):
    """A host name of n characters that dnsmasq takes as it is (one label, letters and digits)."""
    return ("zolpc%d" % n + "abcdefghijklmnopqrstuvwxyz0123456789" * 2)[:n]


STATIC = {"MY_IP": STATIC_IP, "NETMASK": "255.255.255.0"}
TUN_STATIC = {"MY_IP": TUN_PEER, "NETMASK": "255.255.255.0", "GATEWAY": TUN_HOST}
MAILBOX = [(m, u) for m, u, _ in e2e.MAILBOX]
BIG = e2e.big_message()
EMPTY = ["The POP3 server has no mail for you."] + e2e.QUIT_OK
FAILED = ["BOOTP/DHCP failed."]

CASES = [
    # ---- addresses from the server
    Case("dhcp_session", "tap", 0, e2e.retrieval_lines(),
         cfg(MY_IP="DHCP", HOSTNAME="zolpc", POP3HOST=ROUTED_IP + ":{port}"),
         mailbox=MAILBOX, files=e2e.MAILBOX_FILES, mrl=e2e.MAILBOX_MRL,
         check=dhcp_lease(hostname="zolpc")),
    Case("dhcp_lower_case", "tap", 0, EMPTY, cfg(MY_IP="dhcp"), check=dhcp_lease()),
    Case("no_config_file", "tap", 255,
         ["Config file not found", "Configuring through BOOTP/DHCP.",
          "No POP3 host name or address present upon call to callpos( )."], None,
         mailbox=None, check=dhcp_lease()),
    Case("dhcp_client_id", "tap", 0, EMPTY, cfg(MY_IP="Ethernet"),
         check=dhcp_lease(client_id=CLIENT_ID, address=RESERVED_IP)),
    Case("bootp", "tap", 0, EMPTY, cfg(MY_IP="BOOTP", HOSTNAME="bootpc"), check=bootp_lease("bootpc")),
] + [
    # The longest host names go whole into every DHCP request, beside the client identifier
    # in mode 7: the options then need more room than lwIP's minimum of 68 bytes.
    Case("dhcp_hostname_%d%s" % (n, "_client_id" if client_id != "*" else ""), "tap", 0, EMPTY,
         cfg(MY_IP=mode, HOSTNAME=long_name(n)),
         check=dhcp_lease(hostname=long_name(n), client_id=client_id,
                          address=RESERVED_IP if client_id != "*" else None))
    for n, mode, client_id in ((41, "DHCP", "*"), (49, "DHCP", "*"), (49, "Ethernet", CLIENT_ID))
] + [
    Case("bootp_hostname_49", "tap", 0, EMPTY, cfg(MY_IP="BOOTP", HOSTNAME=long_name(49)),
         check=bootp_lease(long_name(49))),
    # BOOTP = the server's address: the requests go to it (found by ARP from 0.0.0.0), not to
    # everyone. A Linux server drops a unicast datagram from 0.0.0.0 as a martian before dnsmasq
    # sees it, so here no answer comes and the start-up fails; the wire shows the requests.
    Case("bootp_server_unicast", "tap", 3, FAILED, cfg(MY_IP="BOOTP", BOOTP=BRIDGE_IP, BOOTPTO="3"),
         mailbox=None, pause=[15], max_seconds=10, check=sent_to(BRIDGE_IP)),
    Case("dhcp_no_answer", "tap", 3, FAILED, cfg(MY_IP="DHCP", BOOTPTO="2"), dhcp=False,
         mailbox=None, pause=[15], max_seconds=10, absent=[R("^Opening port")]),
    Case("bootp_no_answer", "tap", 3, FAILED, cfg(MY_IP="BOOTP", BOOTPTO="2"), dhcp=False,
         mailbox=None, pause=[15], max_seconds=10, absent=[R("^Opening port")]),

    # ---- names
    Case("dns_domainslist", "tap", 0, ["on POP3 host:  pop . . ."] + EMPTY,
         cfg(**STATIC, NAMESERVER=BRIDGE_IP, DOMAINSLIST="other.zolmar,test.zolmar",
             POP3HOST="pop:{port}"),
         check=both(queried("pop.other.zolmar", "pop.test.zolmar"), logged_in_from(STATIC_IP))),
    # No DOMAINSLIST, no NAMESERVER: both come in the server's reply.
    Case("dns_domain_from_dhcp", "tap", 0, ["on POP3 host:  pop . . ."] + EMPTY,
         cfg(MY_IP="DHCP", POP3HOST="pop:{port}"),
         check=lambda ctx: (dhcp_lease()(ctx), queried("pop.test.zolmar", source=one_lease(ctx)[0])(ctx))),
    Case("dns_unresolved", "tap", 248, ["on POP3 host:  nosuch . . .", "DNS lookup failed for POP3 host."],
         cfg(**STATIC, NAMESERVER=BRIDGE_IP, DOMAINSLIST=DOMAIN, POP3HOST="nosuch:{port}"),
         check=queried("nosuch.test.zolmar"), absent=["Sending:  USER " + USER], max_seconds=15),
    # A name with a dot is asked as it is first, then with the suffixes.
    Case("dns_dotted_name", "tap", 0, ["on POP3 host:  pop.test . . ."] + EMPTY,
         cfg(**STATIC, NAMESERVER=BRIDGE_IP, DOMAINSLIST="zolmar", POP3HOST="pop.test:{port}"),
         check=both(queried("pop.test", "pop.test.zolmar"), logged_in_from(STATIC_IP))),
    Case("dns_domain_from_bootp", "tap", 0, ["on POP3 host:  pop . . ."] + EMPTY,
         cfg(MY_IP="BOOTP", HOSTNAME="bootpc", POP3HOST="pop:{port}"), check=bootp_lease("bootpc")),

    # ---- static addresses, through a router
    # Only the line with this card's address counts.
    Case("ethip", "tap", 0, EMPTY,
         cfg(NETMASK="255.255.255.0", ETHIP=["02:5A:4F:4C:00:02,10.250.0.31", MAC.upper() + ",10.250.0.30",
                                             "025a4f4c0003,10.250.0.32"]),
         check=logged_in_from("10.250.0.30")),
    Case("static_gateway_big", "tap", 0,
         [R(r"^Writing mail file:  %s \. \. \. ( \d+)+ ?$" % mail_name("big-1"))],
         cfg(**STATIC, GATEWAY=BRIDGE_IP, POP3HOST=ROUTED_IP + ":{port}"),
         mailbox=[(BIG, "big-1")], files={mail_name("big-1"): BIG}, mrl=record(mail_name("big-1"), "1 big-1"),
         check=logged_in_from(STATIC_IP), max_seconds=60),

    # A frame longer than the link carries (the TAP's MTU raised under it) is dropped at once,
    # not held in front of the session's frames: fifty a second leave the session's pace alone.
    Case("long_frames_on_the_wire", "tap", 0, e2e.retrieval_lines(), cfg(**STATIC), dhcp=False,
         mailbox=MAILBOX, files=e2e.MAILBOX_FILES, mrl=e2e.MAILBOX_MRL,
         check=logged_in_from(STATIC_IP, times=2), long_frames=1700),

    # ---- SLIP over a TUN device
    Case("tun_session", "tun", 0, e2e.retrieval_lines(), cfg(**TUN_STATIC, POP3HOST=TUN_HOST + ":{port}"),
         dhcp=False, mailbox=MAILBOX, files=e2e.MAILBOX_FILES, mrl=e2e.MAILBOX_MRL,
         check=logged_in_from(TUN_PEER)),
    Case("tun_big_routed", "tun", 0,
         [R(r"^Writing mail file:  %s \. \. \. ( \d+)+ ?$" % mail_name("big-1"))],
         cfg(**TUN_STATIC, POP3HOST=ROUTED_IP + ":{port}"), dhcp=False,
         mailbox=[(BIG, "big-1")], files={mail_name("big-1"): BIG}, mrl=record(mail_name("big-1"), "1 big-1"),
         check=logged_in_from(TUN_PEER), max_seconds=60),
]
PROGS = ("zolmar", "zolmarr")


# ---------------------------------------------------------------- running a case

class Ctx:
    def __init__(self, tmp, net):
        self.tmp, self.net = tmp, net
        self.maildir = os.path.join(tmp, "mail")
        os.makedirs(self.maildir)


def write_cfg(ctx, keys, port):
    values = {"maildir": ctx.maildir + "/", "port": port}
    lines = ["%s = %s" % (k, v.format(**values)) for k, v in keys]
    with open(os.path.join(ctx.tmp, "ZOLMAR.CFG"), "w") as f:
        f.write("\r\n".join(lines) + "\r\n")


def maildir_files(ctx):
    return {n: open(os.path.join(ctx.maildir, n), "rb").read()
            for n in sorted(os.listdir(ctx.maildir)) if n.endswith(".CNM")}


def run_program(argv, cwd, max_seconds):
    """One run of the program: (status, stdout, stderr, seconds)."""
    t0 = time.time()
    try:
        p = subprocess.run(argv, cwd=cwd, capture_output=True, timeout=max_seconds + 30)
        out, err, status = p.stdout, p.stderr, p.returncode
    except subprocess.TimeoutExpired as e:
        out, err, status = e.stdout or b"", e.stderr or b"", "timeout"
    return status, out, err, time.time() - t0


def run_case(case, prog, bin_dir, preload):
    binary = os.path.abspath(os.path.join(bin_dir, prog))
    preload = os.path.abspath(preload)
    for need in (binary, preload):
        if not os.access(need, os.R_OK):
            print("missing %s" % need)
            return 1
    for name in ("ZOLMAR.CFG", "TCP.CFG"):
        if os.path.exists(os.path.join(bin_dir, name)):
            print("%s in the program's directory would override the test's configuration" % name)
            return 1
    sweep_stale()
    tmp = tempfile.mkdtemp(prefix="zn-%s-" % case.name, dir="/tmp")
    os.chmod(tmp, 0o755)
    net = Net(case.name, tmp)
    ctx = Ctx(tmp, net)
    failures = []
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        net.create(case.link)
        if case.dhcp:
            net.start_dnsmasq()
        port = "110"
        if case.mailbox is not None:
            listen = [BRIDGE_IP if case.link == "tap" else TUN_HOST, ROUTED_IP]
            port = net.start_dovecot(case.mailbox, listen)
            time.sleep(0.3)                   # let the readiness probes reach the log
        if case.cfg is not None:
            write_cfg(ctx, case.cfg, port)
        if case.link == "tap":
            ctx.sniffed = os.path.join(tmp, "requests.hex")
            net.start_sniffer("zt0", ctx.sniffed)
        pause_log = os.path.join(tmp, "pauses")
        dev = "tap:zt0" if case.link == "tap" else "tun:zu0"
        env = ["PATH=/usr/bin:/bin", "PKTDRV=" + dev, "HOME=" + tmp, "LD_PRELOAD=" + preload,
               "ZN_PAUSE_LOG=" + pause_log, "RANDFILE=" + os.path.join(tmp, "seed.rnd"),
               "ASAN_OPTIONS=verify_asan_link_order=0"]
        if "TZ" in os.environ:
            env.append("TZ=" + os.environ["TZ"])
        argv = net.exec_argv("env", "-i", *env, binary, USER, PASSWORD)
        if case.long_frames:
            # The same session first without the long frames, for the time it takes here; then
            # from a clean mail directory again, with them.
            status, _, _, base = run_program(argv, tmp, case.max_seconds)
            print("---- %s %s: without long frames status %s in %.1fs" % (prog, case.name, status, base))
            if status != case.status:
                failures.append("without long frames: status %s, expected %s" % (status, case.status))
            for n in os.listdir(ctx.maildir):
                os.remove(os.path.join(ctx.maildir, n))
            net.start_injector("zt0", case.long_frames)
        status, out, err, took = run_program(argv, tmp, case.max_seconds)
        text = (out + err).decode("latin-1")
        with open(os.path.join(tmp, "program.out"), "w") as f:
            f.write(text)
        lines = [ln.rstrip("\r") for ln in text.split("\n")]
        print("---- %s %s: status %s in %.1fs" % (prog, case.name, status, took))
        print(text)
        if status != case.status:
            failures.append("status %s, expected %s" % (status, case.status))
        if err:                               # every message goes to standard output
            failures.append("standard error holds %r" % err[:300])
        if took > case.max_seconds:
            failures.append("took %.1fs, more than %ds" % (took, case.max_seconds))
        if case.long_frames and took > 2 * base + 2:
            failures.append("took %.1fs with long frames, %.1fs without" % (took, base))
        missing = match_lines(lines, case.lines)
        if missing is not None:
            failures.append("console line missing or out of order: %r" % (missing,))
        for a in case.absent:
            if any((a.matches(ln) if isinstance(a, R) else ln == a) for ln in lines):
                failures.append("console line must not appear: %r" % (a,))
        pauses = [int(x) for x in read(pause_log).split()]
        if pauses != case.pause:
            failures.append("pauses asked for: %s, expected %s" % (pauses, case.pause))
        if case.files is not None:
            got = maildir_files(ctx)
            for n in sorted(set(got) | set(case.files)):
                if got.get(n) != case.files.get(n):
                    failures.append("mail file %s: got %r, expected %r" % (
                        n, (got.get(n) or b"(none)")[:200], (case.files.get(n) or b"(none)")[:200]))
        if case.mrl is not None:
            path = os.path.join(ctx.maildir, "ZOLMAR.MRL")
            got = open(path, "rb").read() if os.path.exists(path) else None
            if got != case.mrl:
                failures.append("ZOLMAR.MRL holds %r, expected %r" % (got, case.mrl))
        if case.check:
            try:
                case.check(ctx)
            except Exception as e:            # AssertionError, or a log the run did not make
                failures.append("%s: %s" % (type(e).__name__, e))
    except Exception as e:                    # the namespace or a server could not be set up
        failures.append("set-up: %s: %s" % (type(e).__name__, e))
    finally:
        net.close()
    if net.name in sh("ip", "netns", "list", check=False).stdout.split():
        failures.append("namespace %s was not removed" % net.name)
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
    ap.add_argument("--sniff", metavar="IFACE")
    ap.add_argument("--inject", metavar="IFACE")
    ap.add_argument("--length", type=int, default=1700)
    ap.add_argument("--bin-dir")
    ap.add_argument("--preload")
    ap.add_argument("--prog", default="zolmar")
    ap.add_argument("case", nargs="?")
    a = ap.parse_args()
    if a.sniff:
        sniff(a.sniff)
        return 0
    if a.inject:
        inject(a.inject, a.length)
        return 0
    if a.list:
        for c in CASES:
            for p in PROGS:
                print(p, c.name)
        return 0
    case = [c for c in CASES if c.name == a.case]
    if not case or a.prog not in PROGS:
        print("no case %s for %s" % (a.case, a.prog))
        return 2
    if os.geteuid() != 0:
        print("the namespace tests must run as root")
        return 1
    return run_case(case[0], a.prog, a.bin_dir, a.preload)


if __name__ == "__main__":
    sys.exit(main())
