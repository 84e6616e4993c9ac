"""The discovery responder of the test host (UDP over IPv6).

The controller finds hosts with a DISCOVER request to ff02::1 port 19642 on
each link-local interface (and to [::1]:19642 for a host on its own
machine), then asks every host that answered, by unicast to the endpoint
the answer came from: IDENTIFY, the target queries, the description and
each sink.  This module answers all of them as a host does, from the
host's own address, and keeps a record of every datagram it received so a
test can check counts, bytes and timing from the host's side.  Rules make
it misbehave on purpose, per kind of request.

Every message is a 16-byte header (little-endian: type 100, length word,
command, flags with bit 0 FINAL, a reserved byte, four 16-bit parameters or
one 64-bit one), a payload and zero padding to a multiple of 8 bytes; the
length word is (payload + 23) XOR 7.

Sockets.  The host answers on the address given to --bind:
    ::1          one socket on [::1]:PORT (the controller asks loopback by
                 unicast only)
    fe80::b%vB   one socket on [fe80::b%vB]:PORT for the unicast requests and
                 every reply, and one on [ff02::1%vB]:PORT for the multicast
                 DISCOVER; the latter shares the port with other hosts on the
                 link (SO_REUSEADDR), the former does not, so a second host
                 on the same address fails at start instead of taking half
                 the requests.  Other unicast addresses listen for multicast
                 on the interface that holds them.
    ::           one socket on [::]:PORT for everything; each reply leaves
                 from the address its request was sent to (IPV6_PKTINFO)
The scope may be an interface name or index; a link-local address needs one.

Switches (quillon_host.py):
    --discovery-port N   UDP port (default 19642; 0: no discovery at all)
    --product N          product id, 64 bits, decimal or 0x... (default 1)
    --name TEXT          host name in the DISCOVER reply (default
                         "Quillon Test Host")
    --description TEXT   description text; "[myaddress]" is sent as it is
                         (default "Quillon test host [myaddress]")
    --sink SPEC          a sink, repeatable: NUMBER[:PORT[:VERSION[:NAME]]];
                         PORT empty: the host's TCP port; PORT 0: "no sink";
                         VERSION default 1; NAME default "Sink NUMBER", may
                         hold ":".  Without --sink: one sink 1 named "Main" on
                         the TCP port.  Two sinks may share a port.
    --sink-count N       sink count reported (default: the highest number)
    --presence HEX       the presence map's first bytes (default: bit s of
                         byte s/8 for every sink s), zero-filled
    --presence-length N  length of the map payload (default 1024; the
                         controller ignores a map of any other length)
    --mode-mask A[:B]    mode mask of the first and of the second target
                         reply (default 4:4)
    --on RULE            a rule, repeatable (below)
TEXT arguments take backslash escapes (\\xHH, \\n, \\\\).

Kinds of request, for rules and the record:
    discover, identify, target1 (param[2] = 0), target2 (param[2] != 0),
    target (both), sinkN and sink (sink query of sink N), description,
    prequery (42), extra (74), cmdN (any other command N: never answered).
A rule KIND=ACTIONS applies to every request of that kind; KIND#K=ACTIONS
only to the K-th (from 1, counted since start or "discovery clear").  The
most specific rule wins (sink3#2, sink3, sink#2, sink).  ACTIONS is a
comma list, done in order for each request:
    reply          the real reply (added at the end when neither reply nor
                   silent is listed; list it twice for a duplicate)
    silent         no real reply
    wait:MS        later actions MS milliseconds later (a late reply)
    after:N        later actions once N more datagrams have come from the
                   request's source, just before what is done for the last
                   of them: a reply as late as the client's next sends make
                   it, whatever the scheduling (after:1 on a request sent
                   twice answers the first copy when the second comes, and
                   the second when the next request comes)
    nofinal        the real reply without FINAL
    echo           the real reply with the request's own command
    otherport      the real reply from another UDP port of the host
    from:ADDR      the real reply from ADDR, an address the host holds
                   (one the client has no route back to, say)
    crowd:N        the real reply also from N further UDP ports of the host:
                   N more responders, which record what they receive and
                   answer nothing (crowd:N,silent: only those)
    portzero       the real reply from UDP source port 0 (a raw socket:
                   needs root)
    short          the reply's first 15 bytes
    type           the reply with type 99
    length         the reply with a length word 8 bytes beyond the datagram
    negative       16 bytes whose length word (0x0017) leaves a negative
                   payload length
    oversize       the reply padded to a valid message of 5000 bytes
    empty          a datagram of zero bytes
    cmd:N          a valid FINAL message with command N and nothing else
    trap           a valid FINAL command-3 message that reads as sink 1 on
                   TCP port 1 named "trap" (the late-reply trap, e.g.
                   description=reply,trap)
    flood:EVERY:FOR[:FORM]
                   a FORM datagram (short by default, or any of the six
                   above, cmd:N or trap) to the request's source every EVERY
                   ms for FOR ms, beside whatever else happens
Examples: identify=silent, target2=wait:40, discover=short,type,length
(invalid datagrams before the reply), discover=oversize,silent (instead of
it), sink=otherport, sink=after:1, --sink-count 65535 with sink=silent.

Commands ("discovery ..." on stdin):
    log                  "OK N", then N lines, one per datagram received:
                         t=<when it arrived: CLOCK_MONOTONIC in ms> from=[addr%scope]:port
                         to=[addr%scope]:port (the port that received it)
                         kind=K cmd=C param=P0,P1,P2,P3
                         len=L state=answered|silent|pending|invalid|ignored
                         replies=R late=<ms the first reply left after it was
                         due: the machine's delay, not the rule's; - for none>
                         hex=<the datagram>
    waitlog N [timeout]  as log, once N datagrams have come (ERR timeout N)
    count [KIND]         the number of datagrams recorded (of that kind)
    clear                empties the record and the per-kind counters, and
                         drops the replies still held by after:N and every
                         send still to come (floods, waiting replies)
    on RULE              adds a rule (replaces one with the same KIND)
    off [KIND]           removes that rule, or every rule
    set KEY VALUE        product, name, description, count (N or auto),
                         presence (HEX or auto), presencelength, modemask
    sink add SPEC | sink clear
                         adds a sink, or removes them all
    port                 the UDP port (0: no discovery)
"""

import heapq
import ipaddress
import select
import socket
import struct
import sys
import threading
import time

import control
from control import CommandError, timeout_of

DEFAULT_PORT = 19642
MESSAGE_TYPE = 100
FLAG_FINAL = 0x01
HEADER_SIZE = 16
MULTICAST_GROUP = "ff02::1"
RECEIVE_SIZE = 65536
OVERSIZE = 5000

CMD_DISCOVER = 0
CMD_DISCOVER_REPLY = 1
CMD_SINK_QUERY = 2
CMD_SINK_REPLY = 3
CMD_PRE_QUERY_REPLY = 5
CMD_DESCRIPTION = 16
CMD_DESCRIPTION_REPLY = 17
CMD_IDENTIFY = 22
CMD_IDENTIFY_REPLY = 23
CMD_PRE_QUERY = 42
CMD_SINK_EXTRA = 74
CMD_SINK_EXTRA_REPLY = 75

# Fixed values for the extra reply: distinct and non-zero, so a client that
# reads them can tell them from an unanswered query.
EXTRA_PARAMS = (1, 2, 3, 4)


# -- messages ---------------------------------------------------------------

def length_word(payload_size):
    return ((payload_size + 23) ^ 7) & 0xFFFF


def message(command, params=(0, 0, 0, 0), payload=b"", flags=FLAG_FINAL,
            message_type=MESSAGE_TYPE):
    """One message: header, payload and zero padding.  params is four
    16-bit values or one 64-bit int."""
    if isinstance(params, int):
        param_bytes = struct.pack("<Q", params & 0xFFFFFFFFFFFFFFFF)
    else:
        param_bytes = struct.pack("<4H", *params)
    pad = (8 - len(payload) % 8) % 8
    return (struct.pack("<HHHBB", message_type, length_word(len(payload)),
                        command, flags, 0)
            + param_bytes + payload + bytes(pad))


class Message:
    """A received datagram read the way the controller reads replies."""

    def __init__(self, data):
        self.data = data
        self.valid = False
        if len(data) < HEADER_SIZE:
            return
        (self.type, self.word, self.command, self.flags, _,
         *self.params) = struct.unpack_from("<HHHBB4H", data)
        padded = self.word & 0xFFF8
        pad = self.word & 7
        self.valid = (self.type == MESSAGE_TYPE and padded <= len(data)
                      and padded >= HEADER_SIZE + pad)
        if self.valid:
            self.payload = data[HEADER_SIZE:padded - pad]


def request_kinds(request):
    """The kind names of a request, the most specific first."""
    command = request.command
    if command == CMD_DISCOVER:
        return ["discover"]
    if command == CMD_IDENTIFY:
        return ["identify"]
    if command == CMD_SINK_QUERY:
        p0, p1, p2, _ = request.params
        if p0 == 0 and p1 == 0:
            return ["target1" if p2 == 0 else "target2", "target"]
        return ["sink%d" % (p0 or p1), "sink"]
    if command == CMD_DESCRIPTION:
        return ["description"]
    if command == CMD_PRE_QUERY:
        return ["prequery"]
    if command == CMD_SINK_EXTRA:
        return ["extra"]
    return ["cmd%d" % command]


# -- configuration ----------------------------------------------------------

def number(text):
    return int(text, 0)


class Sink:
    def __init__(self, spec):
        parts = spec.split(":", 3)
        try:
            self.number = number(parts[0])
            self.port = number(parts[1]) if len(parts) > 1 and parts[1] else None
            self.version = number(parts[2]) if len(parts) > 2 and parts[2] else 1
        except ValueError:
            raise CommandError("sink NUMBER[:PORT[:VERSION[:NAME]]]: %s" % spec)
        if not 1 <= self.number <= 0xFFFF:
            raise CommandError("sink number out of range: %s" % spec)
        self.name = (control.unescape(parts[3]) if len(parts) > 3
                     else b"Sink %d" % self.number)


ACTION_FORMS = ("short", "type", "length", "negative", "oversize", "empty", "trap")
REPLY_MODIFIERS = ("nofinal", "echo", "otherport", "portzero")
# The most further responders one host makes: each is a socket, and the loop
# waits with select, which takes descriptors below 1024 only.
MAX_CROWD = 900


def parse_form(word):
    if word in ACTION_FORMS:
        return (word,)
    if word.startswith("cmd:"):
        return ("cmd", number(word[4:]))
    raise CommandError("unknown datagram form %s" % word)


def parse_actions(text):
    actions = []
    for word in text.split(","):
        word = word.strip()
        if not word:
            continue
        try:
            if word in ("reply", "silent") or word in REPLY_MODIFIERS:
                actions.append((word,))
            elif word.startswith("from:"):
                actions.append(("from", str(ipaddress.IPv6Address(word[5:]))))
            elif word.startswith("crowd:"):
                size = int(word[6:])
                if not 1 <= size <= MAX_CROWD:
                    raise ValueError("between 1 and %d responders" % MAX_CROWD)
                actions.append(("crowd", size))
            elif word.startswith("wait:"):
                actions.append(("wait", float(word[5:]) / 1000.0))
            elif word.startswith("after:"):
                count = int(word[6:])
                if count < 1:
                    raise ValueError("at least one datagram")
                actions.append(("after", count))
            elif word.startswith("flood:"):
                every, _, rest = word[6:].partition(":")
                duration, _, form = rest.partition(":")
                actions.append(("flood", float(every) / 1000.0,
                                float(duration) / 1000.0,
                                parse_form(form or "short")))
            else:
                actions.append(parse_form(word))
        except ValueError as error:
            raise CommandError("action %s: %s" % (word, error))
    names = [a[0] for a in actions]
    if "reply" not in names and "silent" not in names:
        actions.append(("reply",))
    return actions


def parse_rule(text):
    kind, sep, actions = text.partition("=")
    if not sep or not kind:
        raise CommandError("rule KIND[#N]=ACTION[,ACTION...]: %s" % text)
    return kind.strip(), parse_actions(actions)


class DiscoveryConfig:
    """What the responder answers; shared with the command thread."""

    def __init__(self, args=None):
        self.product = 1
        self.name = b"Quillon Test Host"
        self.description = b"Quillon test host [myaddress]"
        self.sinks = [Sink("1::1:Main")]
        self.count = None
        self.presence = None
        self.presence_length = 1024
        self.masks = (4, 4)
        self.rules = {}
        if args is None:
            return
        if args.product is not None:
            self.product = number(args.product)
        if args.name is not None:
            self.name = control.unescape(args.name)
        if args.description is not None:
            self.description = control.unescape(args.description)
        if args.sink:
            self.sinks = [Sink(spec) for spec in args.sink]
        if args.sink_count is not None:
            self.set("count", args.sink_count)
        if args.presence is not None:
            self.set("presence", args.presence)
        if args.presence_length is not None:
            self.set("presencelength", args.presence_length)
        if args.mode_mask is not None:
            self.set("modemask", args.mode_mask)
        for text in args.on:
            kind, actions = parse_rule(text)
            self.rules[kind] = actions

    def set(self, key, value):
        if key == "product":
            self.product = number(value)
        elif key == "name":
            self.name = control.unescape(value)
        elif key == "description":
            self.description = control.unescape(value)
        elif key == "count":
            self.count = None if value == "auto" else number(value) & 0xFFFF
        elif key == "presence":
            self.presence = None if value == "auto" else bytes.fromhex(value)
        elif key == "presencelength":
            self.presence_length = number(value)
        elif key == "modemask":
            first, _, second = value.partition(":")
            self.masks = (number(first) & 0xFFFF,
                          number(second or first) & 0xFFFF)
        else:
            raise CommandError("unknown discovery setting %s" % key)

    def sink_count(self):
        if self.count is not None:
            return self.count
        return max((s.number for s in self.sinks), default=0)

    def presence_map(self):
        size = self.presence_length
        if self.presence is not None:
            return (self.presence + bytes(size))[:size]
        bits = bytearray(size)
        for sink in self.sinks:
            if sink.number // 8 < size:
                bits[sink.number // 8] |= 1 << (sink.number & 7)
        return bytes(bits)

    def rule_for(self, kinds, counts):
        for kind in kinds:
            for key in ("%s#%d" % (kind, counts[kind]), kind):
                if key in self.rules:
                    return self.rules[key]
        return [("reply",)]


def warn(text):
    """Failures a test should see even without --verbose (a refused raw
    socket, a send that did not leave)."""
    print("discovery: " + text, file=sys.stderr, flush=True)


# -- addresses -------------------------------------------------------------

def parse_bind(text):
    """"addr" or "addr%scope" (an interface name or index) to (addr, scope)."""
    address, _, scope_text = text.partition("%")
    try:
        parsed = ipaddress.IPv6Address(address)
    except ValueError:
        raise SystemExit("--bind %s: not an IPv6 address" % text)
    scope = 0
    if scope_text:
        if scope_text.isdigit():
            scope = int(scope_text)
        else:
            try:
                scope = socket.if_nametoindex(scope_text)
            except OSError:
                raise SystemExit("--bind %s: no interface %s" % (text, scope_text))
    elif parsed.is_link_local:
        raise SystemExit("--bind %s: a link-local address needs a scope "
                         "(%%interface)" % text)
    return str(parsed), scope


def interface_of(address):
    """The index of the interface holding a unicast address, or 0."""
    wanted = ipaddress.IPv6Address(address).packed.hex()
    try:
        with open("/proc/net/if_inet6") as table:
            for line in table:
                fields = line.split()
                if fields and fields[0] == wanted:
                    return int(fields[1], 16)
    except OSError:
        pass
    return 0


def endpoint_text(address, port, scope):
    if scope:
        return "[%s%%%d]:%d" % (address, scope, port)
    return "[%s]:%d" % (address, port)


# Linux's socket option and control message for the kernel's receive time
# (a struct timespec of CLOCK_REALTIME); the socket module does not name it.
SO_TIMESTAMPNS = 35
TIMESPEC = struct.Struct("@qq")


def udp_socket():
    sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVPKTINFO, 1)
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    return sock


def arrival_time(ancillary):
    """When the kernel queued the datagram, on the monotonic clock: on a
    busy machine the host may read it well after the client sent it, and
    the record gives the client's timing, not the host's."""
    now = time.monotonic()
    for level, kind, value in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= TIMESPEC.size:
            seconds, nanoseconds = TIMESPEC.unpack_from(value)
            return min(now, seconds + nanoseconds / 1e9 - (time.time() - time.monotonic()))
    return now


def pktinfo(address, ifindex):
    return [(socket.IPPROTO_IPV6, socket.IPV6_PKTINFO,
             socket.inet_pton(socket.AF_INET6, address) + struct.pack("@I", ifindex))]


# -- the responder ---------------------------------------------------------

class Entry:
    """One received datagram in the record."""

    def __init__(self, when, source, destination, data, port):
        self.when = when
        self.source = source            # (addr, port, flow, scope)
        self.destination = destination  # (addr, ifindex)
        self.port = port                # the host's port that received it
        self.data = data
        self.request = Message(data)
        self.kinds = request_kinds(self.request) if self.request.valid else ["-"]
        self.state = "invalid" if not self.request.valid else "pending"
        self.replies = 0
        self.late = None                # seconds the first reply left after it was due

    def line(self):
        request = self.request
        if request.valid:
            command = "%d" % request.command
            params = ",".join("%d" % p for p in request.params)
        else:
            command = params = "-"
        address, ifindex = self.destination
        return ("t=%.3f from=%s to=%s kind=%s cmd=%s param=%s len=%d state=%s "
                "replies=%d late=%s hex=%s" % (
                    self.when * 1000.0,
                    endpoint_text(self.source[0], self.source[1], self.source[3]),
                    endpoint_text(address, self.port, ifindex if address.startswith(("fe80", "ff0"))
                                  else 0),
                    self.kinds[0], command, params, len(self.data), self.state,
                    self.replies, "-" if self.late is None else "%.3f" % (self.late * 1000.0),
                    self.data.hex()))


class Discovery:
    def __init__(self, host, config, address, scope, port, tcp_port):
        self.host = host
        self.config = config
        self.address = address
        self.scope = scope
        self.port = port
        self.tcp_port = tcp_port
        self.lock = threading.Condition()
        self.entries = []
        self.counts = {}
        self.schedule = []      # heap of (time, sequence, callable)
        self.generation = 0     # counts the clears: a flood stops at the next
        self.sequence = 0
        self.other = None       # the socket of "otherport", made on first use
        self.origins = {}       # the sockets of "from:ADDR", by address
        self.crowd = []         # the further responders of "crowd:N"
        self.held = []          # [source, datagrams still to come, resume] of "after:N"
        self.wildcard = address == "::"
        self.sockets = []
        try:
            self.open_sockets()
        except OSError as error:
            raise SystemExit("discovery: cannot listen on %s: %s"
                             % (endpoint_text(address, port, scope), error))
        self.wake_read, self.wake_write = socket.socketpair()
        self.wake_read.setblocking(False)

    def open_sockets(self):
        main = udp_socket()
        main.bind((self.address, self.port, 0, self.scope))
        self.unicast = main
        self.sockets.append(main)
        if self.wildcard or ipaddress.IPv6Address(self.address).is_loopback:
            return
        ifindex = self.scope or interface_of(self.address)
        if not ifindex:
            warn("no interface holds %s; unicast only" % self.address)
            return
        group = udp_socket()
        group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        group.bind((MULTICAST_GROUP, self.port, 0, ifindex))
        self.sockets.append(group)

    def start(self):
        threading.Thread(target=self.loop, daemon=True).start()

    # -- the loop ------------------------------------------------------

    def loop(self):
        while True:
            with self.lock:
                readers = self.sockets + self.crowd + [self.wake_read]
                timeout = None
                if self.schedule:
                    timeout = max(0.0, self.schedule[0][0] - time.monotonic())
            ready = select.select(readers, [], [], timeout)[0]
            for sock in ready:
                if sock is self.wake_read:
                    try:
                        self.wake_read.recv(4096)
                    except BlockingIOError:
                        pass
                    continue
                self.receive(sock)
            self.run_due()

    def run_due(self):
        while True:
            with self.lock:
                if not self.schedule or self.schedule[0][0] > time.monotonic():
                    return
                _, _, job = heapq.heappop(self.schedule)
            try:
                job()
            except OSError as error:
                warn("send failed: %s" % error)

    def at(self, when, job):
        with self.lock:
            self.sequence += 1
            heapq.heappush(self.schedule, (when, self.sequence, job))
        self.wake_write.send(b"x")

    def receive(self, sock):
        try:
            data, ancillary, _, source = sock.recvmsg(
                RECEIVE_SIZE, socket.CMSG_SPACE(20) + socket.CMSG_SPACE(TIMESPEC.size))
        except OSError as error:
            warn("receive failed: %s" % error)
            return
        when = arrival_time(ancillary)
        destination = (self.address, self.scope)
        for level, kind, value in ancillary:
            if level == socket.IPPROTO_IPV6 and kind == socket.IPV6_PKTINFO:
                destination = (socket.inet_ntop(socket.AF_INET6, value[:16]),
                               struct.unpack("@I", value[16:20])[0])
        entry = Entry(when, source, destination, data, sock.getsockname()[1])
        with self.lock:
            self.entries.append(entry)
            if sock in self.crowd:
                # A further responder: heard, never answered.
                if entry.request.valid:
                    entry.state = "silent"
                self.lock.notify_all()
                return
            if entry.request.valid:
                for kind in entry.kinds:
                    self.counts[kind] = self.counts.get(kind, 0) + 1
                actions = self.config.rule_for(entry.kinds, self.counts)
                reply = self.reply_to(entry)
            self.lock.notify_all()
        self.host.log("discovery: %s" % entry.line())
        if sock not in self.crowd:
            self.release_held(entry.source, when)
        if not entry.request.valid:
            return
        if reply is None:
            with self.lock:
                entry.state = "ignored"
            return
        self.plan(entry, actions, reply, when)

    # -- what a host answers -------------------------------------------

    def reply_to(self, entry):
        """The real reply to a valid request, or None for a command a host
        does not answer."""
        config = self.config
        kind = entry.kinds[0]
        request = entry.request
        if kind == "discover":
            return message(CMD_DISCOVER_REPLY, config.product, config.name)
        if kind == "identify":
            return message(CMD_IDENTIFY_REPLY)
        if kind in ("target1", "target2"):
            mask = config.masks[0 if kind == "target1" else 1]
            return message(CMD_SINK_REPLY, (config.sink_count(), 0, mask, 0),
                           config.presence_map())
        if kind.startswith("sink"):
            wanted = request.params[0] or request.params[1]
            found = [s for s in config.sinks if s.number == wanted]
            if not found:
                return message(CMD_SINK_REPLY)
            sink = found[-1]
            port = self.tcp_port if sink.port is None else sink.port
            return message(CMD_SINK_REPLY, (0, 0, port & 0xFFFF,
                                            sink.version & 0xFFFF), sink.name)
        if kind == "description":
            return message(CMD_DESCRIPTION_REPLY, payload=config.description)
        if kind == "prequery":
            return message(CMD_PRE_QUERY_REPLY)
        if kind == "extra":
            return message(CMD_SINK_EXTRA_REPLY, EXTRA_PARAMS)
        return None

    def plan(self, entry, actions, reply, now):
        names = [a[0] for a in actions]
        real = bytearray(reply)
        if "nofinal" in names:
            real[6] &= ~FLAG_FINAL & 0xFF
        if "echo" in names:
            real[4:6] = struct.pack("<H", entry.request.command)
        real = bytes(real)
        route = ("portzero" if "portzero" in names
                 else "otherport" if "otherport" in names else "main")
        for action in actions:
            if action[0] == "from":
                route = action
        if "silent" in names and "reply" not in names:
            with self.lock:
                entry.state = "silent"
        self.perform(entry, actions, reply, real, route, now)

    def perform(self, entry, actions, reply, real, route, when):
        for at, action in enumerate(actions):
            name = action[0]
            if name == "wait":
                when += action[1]
            elif name == "after":
                rest = actions[at + 1:]
                with self.lock:
                    self.held.append([entry.source, action[1], lambda when: self.perform(
                        entry, rest, reply, real, route, when)])
                return
            elif name == "reply":
                self.at(when, lambda due=when: self.send_reply(entry, real, route, due))
            elif name == "crowd":
                size = action[1]
                self.at(when, lambda: self.send_from_crowd(entry, real, size))
            elif name == "flood":
                _, every, duration, form = action
                self.flood(entry, forged(form, reply), when, every, when + duration)
            elif name in ACTION_FORMS or name == "cmd":
                data = forged(action, reply)
                self.at(when, lambda data=data: self.send(entry, data, "main"))

    def release_held(self, source, when):
        """Counts one more datagram from source for the replies held by
        after:N, and goes on with those whose count is reached; their
        sends are due now, so they leave before anything planned for the
        datagram just received."""
        def same(a, b):
            return (a[0], a[1], a[3]) == (b[0], b[1], b[3])
        due = []
        with self.lock:
            for item in self.held:
                if same(item[0], source):
                    item[1] -= 1
                    if item[1] == 0:
                        due.append(item)
            self.held = [item for item in self.held if item[1] > 0]
        for item in due:
            item[2](when)

    def flood(self, entry, data, when, every, end, generation=None):
        if generation is None:
            generation = self.generation
        if when > end:
            return

        def job():
            # A clear ends the flood, even one whose send was already due.
            if generation != self.generation:
                return
            self.send(entry, data, "main")
            self.flood(entry, data, when + every, every, end, generation)
        self.at(when, job)

    def send_reply(self, entry, data, route, due):
        sent = self.send(entry, data, route)
        left = time.monotonic()
        with self.lock:
            if sent:
                if entry.replies == 0:
                    entry.late = max(0.0, left - due)
                entry.replies += 1
                entry.state = "answered"
            elif entry.replies == 0:
                entry.state = "silent"
            self.lock.notify_all()

    def send(self, entry, data, route):
        """Sends to the request's source; True when it left."""
        address, ifindex = entry.destination
        if address.startswith("ff"):  # a group: answered from the host's own address
            address = self.address
        try:
            if route == "portzero":
                send_from_port_zero(data, address if address != "::" else None,
                                    ifindex, entry.source)
            elif route == "otherport":
                self.other_socket().sendto(data, entry.source)
            elif isinstance(route, tuple):  # ("from", ADDR)
                self.origin_socket(route[1]).sendto(data, entry.source)
            elif self.wildcard:
                self.unicast.sendmsg([data], pktinfo(address, ifindex), 0, entry.source)
            else:
                self.unicast.sendto(data, entry.source)
            return True
        except OSError as error:
            why = " (a reply from port 0 needs a raw socket: root)" \
                if route == "portzero" and isinstance(error, PermissionError) else ""
            warn("send to %s failed: %s%s" % (
                endpoint_text(entry.source[0], entry.source[1], entry.source[3]), error, why))
            return False

    def send_from_crowd(self, entry, data, size):
        with self.lock:
            while len(self.crowd) < size:
                sock = udp_socket()
                sock.bind((self.address, 0, 0, self.scope))
                sock.setblocking(False)
                self.crowd.append(sock)
            members = self.crowd[:size]
        self.wake_write.send(b"x")  # the loop reads the new ones too
        for sock in members:
            try:
                sock.sendto(data, entry.source)
            except OSError as error:
                warn("send from a further responder failed: %s" % error)

    def origin_socket(self, address):
        if address not in self.origins:
            sock = udp_socket()
            sock.bind((address, 0, 0, self.scope if address.startswith("fe80") else 0))
            self.origins[address] = sock
        return self.origins[address]

    def other_socket(self):
        if self.other is None:
            sock = udp_socket()
            sock.bind((self.address, 0, 0, self.scope))
            self.other = sock
        return self.other

    # -- commands ------------------------------------------------------

    def log_lines(self):
        with self.lock:
            return [entry.line() for entry in self.entries]


def forged(form, reply):
    """A datagram of the given form, made from the real reply so that only
    the one fault tells it apart."""
    name = form[0]
    if name == "short":
        return reply[:HEADER_SIZE - 1]
    if name == "type":
        return struct.pack("<H", 99) + reply[2:]
    if name == "length":
        return reply[:2] + struct.pack("<H", (len(reply) + 8) & 0xFFFF) + reply[4:]
    if name == "negative":
        return reply[:2] + struct.pack("<H", 0x0017) + reply[4:HEADER_SIZE]
    if name == "oversize":
        payload = reply[HEADER_SIZE:]
        payload += bytes(max(0, OVERSIZE - HEADER_SIZE - len(payload)))
        return reply[:2] + struct.pack("<H", length_word(len(payload))) \
            + reply[4:HEADER_SIZE] + payload
    if name == "empty":
        return b""
    if name == "trap":
        return message(CMD_SINK_REPLY, (1, 0, 1, 1), b"trap")
    if name == "cmd":
        return message(form[1])
    raise CommandError("unknown datagram form %s" % name)


def send_from_port_zero(data, source_address, ifindex, destination):
    """A UDP datagram with source port 0, which no UDP socket can send: the
    UDP header is built here and the kernel adds IPv6 and the checksum."""
    raw = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_UDP)
    try:
        # The kernel fills the checksum at offset 6 of what we hand it.
        raw.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_CHECKSUM, 6)
        if source_address is not None:
            raw.bind((source_address, 0, 0, ifindex if source_address.startswith("fe80") else 0))
        header = struct.pack("!HHHH", 0, destination[1], 8 + len(data), 0)
        raw.sendto(header + data, (destination[0], 0, 0, destination[3]))
    finally:
        raw.close()


# -- commands --------------------------------------------------------------

def responder_of(host):
    if host.discovery is None:
        raise CommandError("discovery is off (--discovery-port 0)")
    return host.discovery


def log_reply(lines):
    return "\n".join(["OK %d" % len(lines)] + lines)


def cmd_log(host, arg):
    """log: the record, one line per datagram."""
    return log_reply(responder_of(host).log_lines())


def cmd_waitlog(host, arg):
    """waitlog N [timeout]: as log, once N datagrams have come."""
    parts = arg.split()
    count = int(parts[0])
    responder = responder_of(host)
    with responder.lock:
        if not responder.lock.wait_for(lambda: len(responder.entries) >= count,
                                       timeout_of(parts[1] if len(parts) > 1 else "")):
            return "ERR timeout %d" % len(responder.entries)
    return log_reply(responder.log_lines())


def cmd_count(host, arg):
    """count [KIND]: datagrams recorded (of that kind)."""
    responder = responder_of(host)
    kind = arg.strip()
    with responder.lock:
        if not kind:
            return "OK %d" % len(responder.entries)
        return "OK %d" % sum(1 for e in responder.entries if kind in e.kinds)


def cmd_clear(host, arg):
    """clear: empties the record and the per-kind counters, and drops the
    replies still held by after:N and every send still to come (floods,
    replies that wait), so nothing of an earlier request is still sent."""
    responder = responder_of(host)
    with responder.lock:
        responder.entries.clear()
        responder.counts.clear()
        responder.held.clear()
        responder.schedule.clear()
        responder.generation += 1
    return "OK"


def cmd_on(host, arg):
    """on KIND[#N]=ACTIONS: adds or replaces a rule."""
    kind, actions = parse_rule(arg)
    responder = responder_of(host)
    with responder.lock:
        responder.config.rules[kind] = actions
    return "OK"


def cmd_off(host, arg):
    """off [KIND[#N]]: removes one rule, or all."""
    responder = responder_of(host)
    kind = arg.strip()
    with responder.lock:
        if kind:
            responder.config.rules.pop(kind, None)
        else:
            responder.config.rules.clear()
    return "OK"


def cmd_set(host, arg):
    """set KEY VALUE: one of the answers (see the switches)."""
    key, _, value = arg.partition(" ")
    responder = responder_of(host)
    with responder.lock:
        responder.config.set(key, value)
    return "OK"


def cmd_sink(host, arg):
    """sink add SPEC | sink clear."""
    verb, _, spec = arg.partition(" ")
    responder = responder_of(host)
    with responder.lock:
        if verb == "add":
            responder.config.sinks.append(Sink(spec))
        elif verb == "clear":
            responder.config.sinks.clear()
        else:
            raise CommandError("sink add SPEC | sink clear")
    return "OK"


def cmd_port(host, arg):
    """port: the UDP port, 0 when discovery is off."""
    return "OK %d" % (host.discovery.port if host.discovery else 0)


COMMANDS = {
    "log": cmd_log,
    "waitlog": cmd_waitlog,
    "count": cmd_count,
    "clear": cmd_clear,
    "on": cmd_on,
    "off": cmd_off,
    "set": cmd_set,
    "sink": cmd_sink,
    "port": cmd_port,
}


def add_switches(parser):
    parser.add_argument("--discovery-port", type=int, default=DEFAULT_PORT,
                        help="UDP port of the discovery (default 19642; 0: none)")
    parser.add_argument("--product", help="product id (default 1)")
    parser.add_argument("--name", help='host name (default "Quillon Test Host")')
    parser.add_argument("--description", help="description text")
    parser.add_argument("--sink", action="append", default=[],
                        help="a sink NUMBER[:PORT[:VERSION[:NAME]]] (repeatable)")
    parser.add_argument("--sink-count", help="sink count reported")
    parser.add_argument("--presence", help="presence map's first bytes in hex")
    parser.add_argument("--presence-length", help="length of the presence map payload")
    parser.add_argument("--mode-mask", help="mode mask of the two target replies A[:B]")
    parser.add_argument("--on", action="append", default=[],
                        help="a rule KIND[#N]=ACTION[,ACTION...] (repeatable)")


def start(host, args, address, scope, tcp_port):
    """The responder for quillon_host.py, or None with --discovery-port 0."""
    try:
        config = DiscoveryConfig(args)
    except (CommandError, ValueError) as error:
        raise SystemExit("discovery: %s" % error)
    if args.discovery_port == 0:
        return None
    responder = Discovery(host, config, address, scope, args.discovery_port, tcp_port)
    responder.start()
    return responder


if __name__ == "__main__":
    sys.exit("run quillon_host.py; this module is part of it")
