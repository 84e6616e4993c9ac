"""Demo mode of the test host (--demo): it plays on its own as a host does.

Without a test steering it, the host answers the control requests from a
play state of its own and the audio of the latest upload:

    Request=Status      Status=<state>; on the first one of a connection
                        also Tag=0:0:, the stream's tags and LastTime
    Request=TargetList  one TargetList line per --target (default: one
                        target "<address>,<TCP port> 1 Demo Speaker")
    Connect=<A> <B>     for one of the targets: plays the latest upload from
                        its front (Status=Play); any other target is ignored
    Play= / Pause=      resume (Status=Play) / hold (Status=Pause)
    Seek=Front|Quit|+N|-N|<seconds>
                        moves the clock: the front, the quit marker (the end
                        when the stream has none), N seconds on or back, or
                        to a position; bounded by the stream

While it plays it sends LastTime=<seconds> to every control connection once
a second; at the end of the stream it stops (Status=Disconnect, clock back
to the front).  Play state and clock are the host's, shared by all control
connections; every change is sent to each of them.

The stream is the latest upload as it arrived: 3 s of lead-in, each file for
its audio bytes over the bytes per second of the format word, the loop and
quit markers with their silence.  When an upload ends, every control
connection gets Tag=0:0: and then Tag=<k>:<t>:<text> for each tag of the
upload in order (titles, the loop marker, the quit marker), where t is the
whole seconds of the stream at which the tag stands: the end of its title,
so the controller lists each title with its duration counted from 3 s.

--status sets the play state at start (default Disconnect: no target
connected).  Command "demo state" answers "OK <state> <seconds> <length>".
"""

import ipaddress
import math
import threading
import time

import frames

TICK_S = 0.1
DEFAULT_TARGET_NAME = b"Demo Speaker"


class Stream:
    """Timeline of one upload: its tags and its length in seconds."""

    def __init__(self, session=None):
        self.session = session
        self.tags = []      # (seconds, text bytes)
        self.length = 0.0
        self.quit = None
        if session is None:
            return
        info = session.info or {}
        per_second = info.get("bytes_per_second")
        at = 0.0
        with session.state:
            sections = [dict(s) for s in session.sections]
        for section in sections:
            # Every full data frame holds one second; without a known
            # format the frames are counted.
            seconds = (section["bytes"] / per_second if per_second
                       else float(len(section["frames"])))
            if section["kind"] == "silence":
                marker = section["marker"].encode("ascii")
                if marker.endswith(b"QUIT@@"):
                    self.quit = at
                self.tags.append((at, marker))
                at += seconds
            elif section["kind"] == "file":
                at += seconds
                self.tags.append((at, bytes.fromhex(section.get("title_hex", ""))))
            else:
                at += seconds
        self.length = at


def tag_lines(stream):
    lines = [b"Tag=0:0:"]
    for number, (at, text) in enumerate(stream.tags, 1):
        # A line break would end the reply line early.
        text = text.replace(b"\r", b" ").replace(b"\n", b" ")
        lines.append(b"Tag=%d:%d:%s" % (number, math.floor(at), text))
    return lines


def endpoint_key(text):
    """(address, port) of an endpoint text "address,port", or None."""
    address, sep, port = text.partition(",")
    if not sep:
        return None
    try:
        return ipaddress.ip_address(address), int(port) % 65536
    except ValueError:
        return None


class Demo:
    def __init__(self, host, state):
        self.host = host
        self.lock = threading.RLock()
        self.state = state
        self.base = 0.0         # clock at self.since (or while held)
        self.since = None       # monotonic time playing resumed
        self.stream = Stream()
        self.shown = None       # the last LastTime value sent
        self.greeted = set()
        threading.Thread(target=self.tick, daemon=True).start()

    # -- clock -------------------------------------------------------------

    def position(self):
        if self.since is None:
            return self.base
        return self.base + time.monotonic() - self.since

    def hold(self, at):
        self.base = at
        self.since = time.monotonic() if self.state == b"Play" else None

    def tick(self):
        while True:
            time.sleep(TICK_S)
            with self.lock:
                if self.state != b"Play":
                    continue
                at = self.position()
                if at >= self.stream.length:
                    self.stop()
                elif math.floor(at) != self.shown:
                    self.send_time()

    def stop(self):
        self.state = b"Disconnect"
        self.hold(0.0)
        self.broadcast([b"Status=Disconnect"])
        self.host.log("demo: end of the stream")

    def send_time(self, sessions=None):
        self.shown = math.floor(self.position())
        self.broadcast([b"LastTime=%d" % self.shown], sessions)

    # -- control requests --------------------------------------------------

    def request(self, session, line):
        key, _, value = line.partition(b"=")
        with self.lock:
            handler = REQUESTS.get(key)
            if handler is None:
                self.host.log("demo: request %r not served" % line)
                return
            handler(self, session, value)

    def on_request(self, session, value):
        config = self.host.control
        if value == b"Status":
            if config.status is not None:
                self.broadcast([b"Status=" + self.state], [session])
            if session not in self.greeted:
                self.greeted.add(session)
                self.broadcast(tag_lines(self.latest()), [session])
                self.send_time([session])
        elif value == b"TargetList":
            self.broadcast([b"TargetList=" + t for t in config.targets], [session])

    def on_connect(self, session, value):
        text = value.decode("utf-8", "replace")
        endpoint, _, number = text.partition(" ")
        wanted = (endpoint_key(endpoint), number)
        for target in self.host.control.targets:
            parts = target.decode("utf-8", "replace").split(" ", 2)
            if len(parts) == 3 and (endpoint_key(parts[0]), parts[1]) == wanted \
                    and wanted[0] is not None:
                break
        else:
            self.host.log("demo: Connect to an unknown target %r" % text)
            return
        self.stream = self.latest()
        self.state = b"Play"
        self.hold(0.0)
        self.broadcast([b"Status=Play"])
        self.send_time()

    def on_play(self, session, value):
        if self.state == b"Pause":
            self.state = b"Play"
            self.hold(self.base)
        if self.state != b"Disconnect":
            self.broadcast([b"Status=" + self.state])

    def on_pause(self, session, value):
        if self.state == b"Play":
            at = self.position()
            self.state = b"Pause"
            self.hold(at)
        if self.state != b"Disconnect":
            self.broadcast([b"Status=" + self.state])
            self.send_time()

    def on_seek(self, session, value):
        if self.state == b"Disconnect":
            self.host.log("demo: Seek=%r without a connected target" % value)
            return
        length = self.stream.length
        if value == b"Front":
            at = 0.0
        elif value == b"Quit":
            at = self.stream.quit if self.stream.quit is not None else length
        else:
            try:
                step = int(value)
            except ValueError:
                self.host.log("demo: Seek=%r not understood" % value)
                return
            at = self.position() + step if value[:1] in (b"+", b"-") else float(step)
        self.hold(min(max(at, 0.0), length))
        self.send_time()

    # -- uploads -----------------------------------------------------------

    def latest(self):
        session = self.host.latest("upload")
        return Stream(session) if session is not None else Stream()

    def upload_finished(self, session):
        with self.lock:
            if self.host.latest("upload") is not session:
                return
            stream = Stream(session)
            if self.stream.session is session:
                self.stream = stream
            self.broadcast(tag_lines(stream))

    # -- sending -----------------------------------------------------------

    def broadcast(self, lines, sessions=None):
        if sessions is None:
            with self.host.state:
                sessions = [s for s in self.host.sessions.get("control", [])
                            if not s.client_closed and not s.closed_by_host]
        for session in sessions:
            for line in lines:
                session.send(frames.text_lines(line))

    def describe(self):
        with self.lock:
            return "OK %s %d %d" % (self.state.decode("ascii"),
                                    math.floor(self.position()),
                                    math.floor(self.stream.length))


REQUESTS = {
    b"Request": Demo.on_request,
    b"Connect": Demo.on_connect,
    b"Play": Demo.on_play,
    b"Pause": Demo.on_pause,
    b"Seek": Demo.on_seek,
}


def default_target(address, port):
    return b"%s,%d 1 %s" % (address.encode("ascii"), port, DEFAULT_TARGET_NAME)


def cmd_state(host, arg):
    """state: the play state, the clock and the stream length in seconds."""
    if host.demo is None:
        return "ERR not in demo mode"
    return host.demo.describe()


COMMANDS = {
    "state": cmd_state,
}
