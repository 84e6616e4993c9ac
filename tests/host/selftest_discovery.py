#!/usr/bin/python3
"""Checks the test host's discovery against the bytes a host must send.

Run by hand: /usr/bin/python3 tests/host/selftest_discovery.py
It starts quillon_host.py on [::1] with a free UDP port, sends each request
the controller sends and compares the replies byte for byte with the
expected ones, then checks the misbehaviour rules and the record.  With
--namespaces (root) it also joins two network namespaces by a veth pair
and checks multicast DISCOVER, the broadcast raw copy, two hosts on one
link and a reply from source port 0.  Exit status 0 when every check
passed; each failure is printed.
"""

import argparse
import os
import re
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = os.path.join(HERE, "quillon_host.py")
sys.path.insert(0, HERE)
import discovery  # noqa: E402

WAIT_S = 0.3

D = bytes.fromhex("64001000000000000000000000000000")
IDENT = (bytes.fromhex("64002f00160001 00ffffffffffffffff".replace(" ", ""))
         + b"QuillonController" + bytes(7))
T1 = bytes.fromhex("64001000020000000000000000000100")
T2 = bytes.fromhex("64001000020000000000000004000100")
DS = bytes.fromhex("64001000100000000000000000000000")


def sink_query(s):
    return bytes.fromhex("6400100002000000") + struct.pack("<H", s) + bytes.fromhex("000004000100")


failures = []


def check(what, ok, detail=""):
    if ok:
        print("ok   " + what)
    else:
        print("FAIL " + what + (": " + detail if detail else ""))
        failures.append(what)


class Host:
    def __init__(self, switches, prefix=()):
        self.proc = subprocess.Popen(list(prefix) + ["/usr/bin/python3", HOST] + switches,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        first = self.proc.stdout.readline().strip()
        if not first.startswith("PORT "):
            raise RuntimeError("host did not start: %r" % first)
        self.tcp_port = int(first[5:])

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline().rstrip("\n")
        if reply.startswith("OK ") and line.split()[:2] in (["discovery", "log"],
                                                           ["discovery", "waitlog"]):
            count = int(reply.split()[1])
            return [reply] + [self.proc.stdout.readline().rstrip("\n") for _ in range(count)]
        return reply

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
        except OSError:
            pass
        self.proc.wait(5)


class Client:
    def __init__(self, peer):
        self.sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        self.sock.bind(("::", 0))
        self.peer = peer

    def ask(self, data, wait=WAIT_S):
        self.sock.sendto(data, self.peer)
        return self.collect(wait)

    def collect(self, wait=WAIT_S):
        got = []
        self.sock.settimeout(wait)
        try:
            while True:
                data, source = self.sock.recvfrom(65536)
                got.append((data, source))
        except socket.timeout:
            pass
        return got


def free_udp_port():
    probe = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    probe.bind(("::1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def loopback_checks():
    port = free_udp_port()
    host = Host(["--discovery-port", str(port), "--product", "7", "--name", "Host A",
                 "--description", "Desk [myaddress]", "--sink", "1:50000:1:Main",
                 "--sink", "2:50001:1:Second"])
    client = Client(("::1", port))
    try:
        expected = [
            ("D", D, "64001a0001000100070000000000000048 6f737420410000"),
            ("IDENT", IDENT, "64001000170001000000000000000000"),
            ("T2", T2, "6400100403000100020000000400" "0000" + "06" + "00" * 1023),
            ("DS", DS, "64002000110001000000000000000000"
                       "4465736b205b6d79616464726573735d"),
            ("S(1)", sink_query(1), "64001c000300010000000000 50c30100 4d61696e00000000"),
        ]
        for name, request, reply in expected:
            got = client.ask(request)
            want = bytes.fromhex(reply.replace(" ", ""))
            check("reply to %s" % name, [g[0] for g in got] == [want],
                  " / ".join(g[0].hex() for g in got))
            check("reply to %s from the host's endpoint" % name,
                  all(g[1][:2] == ("::1", port) for g in got))
        got = client.ask(T1)
        check("T1 carries mask 4 and the count", got and got[0][0][8:16]
              == bytes.fromhex("0200000004000000"))
        got = client.ask(sink_query(300))
        check("unknown sink answers port 0", got and got[0][0][12:14] == b"\0\0")
        got = client.ask(discovery.message(42, flags=0))
        check("42 gets 5", got and got[0][0][4:6] == b"\x05\x00")
        got = client.ask(discovery.message(74, flags=0))
        check("74 gets 75", got and got[0][0][4:6] == b"\x4b\x00")
        check("unknown command unanswered", client.ask(discovery.message(9)) == [])

        lines = host.command("discovery log")
        check("log counts every datagram", lines[0] == "OK 10", lines[0])
        check("log line form", re.search(
            r"kind=discover cmd=0 param=0,0,0,0 len=16 state=answered"
            r" replies=1 late=\d+\.\d{3} hex=" + D.hex(), lines[1]), lines[1])
        check("log marks the unknown command", "state=ignored" in lines[-1], lines[-1])
        check("count by kind", host.command("discovery count sink") == "OK 2")
        host.command("discovery clear")
        check("clear", host.command("discovery count") == "OK 0")

        rule_checks(host, client)
    finally:
        host.close()


def rule_checks(host, client):
    def rule(text):
        reply = host.command("discovery on " + text)
        if reply != "OK":
            raise RuntimeError("rule %s: %s" % (text, reply))

    rule("identify=silent")
    check("silent", client.ask(IDENT) == [])
    rule("identify=nofinal")
    got = client.ask(IDENT)
    check("nofinal", got and got[0][0][6] == 0)
    rule("identify=echo")
    got = client.ask(IDENT)
    check("echo", got and got[0][0][4:6] == b"\x16\x00")
    rule("identify=otherport")
    got = client.ask(IDENT)
    check("otherport", got and got[0][1][1] != client.peer[1])
    rule("identify=wait:50")
    start = time.monotonic()
    client.sock.sendto(IDENT, client.peer)
    client.sock.settimeout(1)
    client.sock.recvfrom(4096)
    late = time.monotonic() - start
    check("late reply after 50 ms", 0.045 <= late < 0.5, "%.3f" % late)
    rule("identify=short,type,length,negative,oversize,reply")
    got = [g[0] for g in client.ask(IDENT)]
    real = bytes.fromhex("64001000170001000000000000000000")
    check("junk before the reply",
          [len(g) for g in got] == [15, 16, 16, 16, 5000, 16] and got[-1] == real
          and got[1][:2] == b"\x63\x00" and got[2][2:4] == b"\x18\x00"
          and got[3][2:4] == b"\x17\x00" and got[4][2:4] == struct.pack("<H", 5000)
          and not discovery.Message(got[2]).valid and not discovery.Message(got[3]).valid
          and discovery.Message(got[4]).valid,
          " ".join(g[:4].hex() for g in got))
    rule("identify=oversize,silent")
    got = client.ask(IDENT)
    check("junk instead of the reply", [len(g[0]) for g in got] == [5000])
    rule("identify#2=silent")
    host.command("discovery clear")
    check("rule for the second request only",
          [len(client.ask(IDENT)), len(client.ask(IDENT)), len(client.ask(IDENT))] == [1, 0, 1])
    host.command("discovery off")
    host.command("discovery clear")
    rule("identify=after:1")
    described = discovery.message(17, payload=b"Desk [myaddress]")
    first, second = client.ask(IDENT), client.ask(IDENT)
    third = [g[0] for g in client.ask(DS)]
    check("after:1 answers each request when the next one comes",
          first == [] and [g[0] for g in second] == [real] and third == [real, described],
          "%d / %d / %s" % (len(first), len(second), " ".join(t.hex() for t in third)))
    client.ask(IDENT)
    host.command("discovery clear")
    check("clear drops the held replies", [g[0] for g in client.ask(DS)] == [described])
    host.command("discovery off")
    rule("description=reply,trap")
    got = client.ask(DS)
    check("trap behind the description",
          len(got) == 2 and got[1][0] == discovery.message(3, (1, 0, 1, 1), b"trap"))
    rule("discover=flood:10:100:cmd:99")
    got = client.ask(D, 0.3)
    check("flood", 8 <= len(got) <= 13, "%d datagrams" % len(got))
    host.command("discovery off")
    host.command("discovery clear")
    got = client.ask(D)
    lines = host.command("discovery log")
    check("record after off and clear", lines[0] == "OK 1" and len(got) == 1)
    host.command("discovery set count 65535")
    host.command("discovery set presencelength 1023")
    got = client.ask(T2)
    check("count 65535, map of 1023 bytes", got and got[0][0][8:10] == b"\xff\xff"
          and len(got[0][0]) == 16 + 1024 and got[0][0][2:4] == struct.pack("<H", 1023 + 23 ^ 7))


# -- namespaces --------------------------------------------------------------

def sh(command):
    subprocess.run(command, shell=True, check=True)


def veth(ends):
    """A veth pair between two namespaces; ends: (namespace, interface,
    address) of each end, the address usable at once."""
    (na, ia, _), (nb, ib, _) = ends
    sh("ip link add %s netns %s type veth peer name %s netns %s" % (ia, na, ib, nb))
    for n, i, a in ends:
        sh("ip -n %s link set %s addrgenmode none && ip -n %s link set %s up && "
           "ip -n %s -6 addr add %s/64 dev %s nodad" % (n, i, n, i, n, a, i))


def namespace_checks():
    if os.geteuid() != 0:
        check("namespaces", False, "needs root (ip netns, veth)")
        return
    for n in ("qsA", "qsB"):
        subprocess.run("ip netns del %s 2>/dev/null" % n, shell=True)
        sh("ip netns add %s && ip -n %s link set lo up" % (n, n))
    hosts = []
    try:
        veth((("qsA", "qvA", "fe80::a"), ("qsB", "qvB", "fe80::b")))
        sh("ip -n qsB -6 addr add fe80::c/64 dev qvB nodad")
        # A second link with the same addresses at both ends.
        veth((("qsA", "qvA2", "fe80::a"), ("qsB", "qvC", "fe80::b")))
        prefix = ("ip", "netns", "exec", "qsB")
        hosts.append(Host(["--bind", "fe80::b%qvB", "--name", "B"], prefix))
        hosts.append(Host(["--bind", "fe80::c%qvB", "--name", "C", "--on",
                           "discover=portzero"], prefix))
        hosts.append(Host(["--bind", "fe80::b%qvC", "--name", "D"], prefix))
        try:
            Host(["--bind", "fe80::b%qvB"], prefix)
            check("a second host on one address fails", False)
        except RuntimeError:
            check("a second host on one address fails", True)
        out = subprocess.run(["ip", "netns", "exec", "qsA", "/usr/bin/python3",
                              os.path.abspath(__file__), "--client-side"],
                             capture_output=True, text=True, timeout=30)
        print(out.stdout, end="")
        if out.returncode != 0:
            failures.append("client side in namespace A")
            print(out.stderr, end="")
        log_b = hosts[0].command("discovery log")
        check("host B saw UDP and raw DISCOVER by multicast, then IDENTIFY by unicast",
              len(log_b) == 4 and all("to=[ff02::1%" in l for l in log_b[1:3])
              and "to=[fe80::b%" in log_b[3] and "kind=identify" in log_b[3],
              "\n".join(log_b))
    finally:
        for host in hosts:
            host.close()
        for n in ("qsA", "qsB"):
            subprocess.run("ip netns del %s" % n, shell=True)


def raw_discover(ifname, source, port):
    """The broadcast raw copy of DISCOVER, sent by AF_PACKET."""
    src = socket.inet_pton(socket.AF_INET6, source)
    dst = socket.inet_pton(socket.AF_INET6, "ff02::1")
    udp_length = 8 + len(D)
    pseudo = src + dst + struct.pack("!I3xB", udp_length, 17)
    udp = struct.pack("!HHHH", port, 19642, udp_length, 0) + D
    total = sum(struct.unpack("!%dH" % ((len(pseudo) + len(udp)) // 2), pseudo + udp))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    checksum = (~total & 0xFFFF) or 0xFFFF
    udp = udp[:6] + struct.pack("!H", checksum) + udp[8:]
    frame = (b"\xff" * 6 + b"\x02\x00\x00\x00\x00\x01" + b"\x86\xdd"
             + struct.pack("!IHBB", 0x60000000, udp_length, 17, 1) + src + dst + udp)
    raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    raw.bind((ifname, 0))
    raw.send(frame)
    raw.close()


def client_side():
    """Runs in namespace A: multicast, raw copy, unicast to each responder."""
    index = socket.if_nametoindex("qvA")
    client = Client(("ff02::1", 19642, 0, index))
    got = client.ask(D)
    port = client.sock.getsockname()[1]
    raw_discover("qvA", "fe80::a", port)
    got += client.collect()
    sources = sorted((g[1][0], g[1][1]) for g in got)
    check("multicast and raw DISCOVER answered by both hosts, C from port 0",
          sources == [("fe80::b", 19642), ("fe80::b", 19642), ("fe80::c", 0), ("fe80::c", 0)],
          repr(sources))
    names = sorted(discovery.Message(g[0]).payload for g in got)
    check("host names", names == [b"B", b"B", b"C", b"C"], repr(names))
    unicast = Client(("fe80::b", 19642, 0, index))
    got = unicast.ask(IDENT)
    check("unicast IDENTIFY to B answered from B",
          len(got) == 1 and got[0][1][:2] == ("fe80::b", 19642) and got[0][1][3] == index)
    second = socket.if_nametoindex("qvA2")
    got = Client(("ff02::1", 19642, 0, second)).ask(D)
    check("the second link has only host D, on the same address as B",
          [(discovery.Message(g[0]).payload, g[1][0], g[1][3]) for g in got]
          == [(b"D", "fe80::b", second)], repr(got))
    return 0 if not failures else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--namespaces", action="store_true",
                        help="also check multicast between two namespaces (root)")
    parser.add_argument("--client-side", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.client_side:
        return client_side()
    loopback_checks()
    if args.namespaces:
        namespace_checks()
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
