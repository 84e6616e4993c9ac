"""The control connection of the test host.

The controller opens it, sends "Request=Status" and "Request=TargetList"
and then one request line per frame whenever a button is pressed; the host
answers with key=value reply frames.  This module records every frame the
controller sends (so a test can compare bytes) and sends replies when the
test asks for them, whole, split across TCP segments, coalesced, or
malformed on purpose.  With --demo, demo.py answers the requests instead.
"""

import codecs
import socket
import struct
import threading
import time

import frames

# A pause between the pieces of a split send, long enough that the
# controller (polling every 0.5 ms) takes each piece in a receive of its own.
SPLIT_GAP_S = 0.005
DEFAULT_WAIT_S = 10.0


def unescape(text):
    """Backslash escapes (\\r, \\n, \\xHH, \\\\) of a command argument to bytes."""
    return codecs.escape_decode(text.encode("utf-8"))[0]


class ControlSession:
    kind = "control"

    def __init__(self, host, sock, index):
        self.host = host
        self.sock = sock
        self.index = index
        self.send_lock = threading.Lock()
        self.state = threading.Condition()
        self.requests = []          # every whole frame from the controller
        self.faults = []            # (frame number, reason)
        self.client_closed = False
        self.closed_by_host = False
        self.outgoing = bytearray()  # queued by "frame" and "raw" until "flush"
        self.stream_thread = None
        self.stream_stop = threading.Event()
        self.stream_sent = 0

    # -- receiving -------------------------------------------------------

    def run(self, splitter, first_frames):
        """Serves the connection until either side closes it."""
        for whole in first_frames:
            self.take(whole)
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    break
                for whole in splitter.feed(data):
                    self.take(whole)
        except OSError:
            pass
        with self.state:
            if splitter.pending:
                self.faults.append((len(self.requests),
                                    "connection ended inside a frame"))
            self.client_closed = True
            self.state.notify_all()

    def take(self, whole):
        fault = frames.request_fault(whole)
        with self.state:
            number = len(self.requests)
            self.requests.append(whole)
            if fault:
                self.faults.append((number, fault))
            self.state.notify_all()
        if fault:
            self.host.log("control: request %d malformed: %s" % (number, fault))
            return
        line = whole[frames.HEADER_SIZE + frames.TEXT_SUBHEADER:-2]
        self.host.log("control: request %r" % line)
        self.answer(line)

    def answer(self, line):
        if self.host.demo is not None:
            self.host.demo.request(self, line)
            return
        config = self.host.control
        if line == b"Request=Status" and config.status is not None:
            self.send(frames.text_lines(b"Status=" + config.status))
        elif line == b"Request=TargetList":
            for target in config.targets:
                self.send(frames.text_lines(b"TargetList=" + target))

    # -- sending ---------------------------------------------------------

    def send(self, data):
        with self.send_lock:
            try:
                self.sock.sendall(data)
                return True
            except OSError:
                return False

    def send_pieces(self, data, cuts):
        """Sends data cut at the given offsets, one send per piece."""
        with self.send_lock:
            start = 0
            try:
                for cut in list(cuts) + [len(data)]:
                    if cut <= start:
                        continue
                    if start:
                        time.sleep(SPLIT_GAP_S)
                    self.sock.sendall(data[start:cut])
                    start = cut
                return True
            except OSError:
                return False

    def close(self, reset=False):
        self.stream_stop.set()
        self.closed_by_host = True
        try:
            if reset:
                # A linger time of 0 turns the close into a reset. The reader
                # thread's recv holds the socket until it returns, and only
                # the last release sends the RST: SHUT_RD ends that recv
                # without sending anything.
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                     struct.pack("ii", 1, 0))
                self.sock.shutdown(socket.SHUT_RD)
            else:
                self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def stream(self, count, data):
        def loop():
            while not self.stream_stop.is_set():
                if count and self.stream_sent >= count:
                    break
                if not self.send(data):
                    break
                self.stream_sent += 1
        self.stream_stop.clear()
        self.stream_sent = 0
        self.stream_thread = threading.Thread(target=loop, daemon=True)
        self.stream_thread.start()

    def wait_for(self, predicate, timeout):
        with self.state:
            return self.state.wait_for(predicate, timeout)


class ControlConfig:
    """What the host answers on its own: the status and the target list."""

    def __init__(self, status, targets):
        self.status = status
        self.targets = targets


# -- commands --------------------------------------------------------------
# Each takes the host and the rest of the command line and returns the reply
# line ("OK ..." or "ERR ...").  They act on the latest control connection.

def session_of(host):
    """The latest control connection; waits for one when there is none yet
    (the controller's first frame may still be on its way)."""
    if not host.wait_for(lambda: host.latest("control") is not None, DEFAULT_WAIT_S):
        raise CommandError("no control connection")
    return host.latest("control")


class CommandError(ValueError):
    """A command the host cannot carry out; the host answers it with ERR.
    Every module of the host raises this one."""


def timeout_of(text):
    """The seconds of a command's optional timeout word."""
    return float(text) if text else DEFAULT_WAIT_S


def cmd_wait(host, arg):
    """wait [timeout]: until a control connection has sent its first frame."""
    if host.wait_for(lambda: host.latest("control") is not None, timeout_of(arg)):
        return "OK %d" % host.latest("control").index
    return "ERR timeout"


def cmd_frame(host, arg):
    """frame BODY: queues a text frame holding the escaped BODY."""
    session_of(host).outgoing += frames.text_frame(unescape(arg))
    return "OK"


def cmd_raw(host, arg):
    """raw HEX: queues the bytes as they are (malformed frames)."""
    session_of(host).outgoing += bytes.fromhex(arg)
    return "OK"


def cmd_pad(host, arg):
    """pad COUNT HEXBYTE: queues COUNT copies of one byte (large frames)."""
    count, _, byte = arg.partition(" ")
    session_of(host).outgoing += bytes.fromhex(byte) * int(count)
    return "OK"


def cmd_flush(host, arg):
    """flush [whole|bytes|at:N,M,...]: sends the queued bytes in one send,
    one byte per send, or cut at the given offsets."""
    session = session_of(host)
    data = bytes(session.outgoing)
    session.outgoing.clear()
    mode = arg.strip() or "whole"
    if mode == "whole":
        cuts = []
    elif mode == "bytes":
        cuts = range(1, len(data))
    elif mode.startswith("at:"):
        cuts = sorted(int(x) for x in mode[3:].split(","))
    else:
        raise CommandError("unknown flush mode " + mode)
    return "OK %d" % len(data) if session.send_pieces(data, cuts) else "ERR send"


def cmd_reply(host, arg):
    """reply BODY: one text frame with the escaped BODY, sent at once."""
    session = session_of(host)
    ok = session.send(frames.text_frame(unescape(arg)))
    return "OK" if ok else "ERR send"


def cmd_close(host, arg):
    """close: shuts the connection down and closes it (the client reads EOF)."""
    session_of(host).close()
    return "OK"


def cmd_reset(host, arg):
    """reset: closes with a TCP reset."""
    session_of(host).close(reset=True)
    return "OK"


def requests_line(session):
    with session.state:
        return "OK" + "".join(" " + r.hex() for r in session.requests)


def cmd_requests(host, arg):
    """requests: every frame received so far, in hex, in order."""
    return requests_line(session_of(host))


def cmd_waitrequests(host, arg):
    """waitrequests N [timeout]: as requests, once N frames have come."""
    parts = arg.split()
    count = int(parts[0])
    session = session_of(host)
    if not session.wait_for(lambda: len(session.requests) >= count,
                            timeout_of(parts[1] if len(parts) > 1 else "")):
        return "ERR timeout %d" % len(session.requests)
    return requests_line(session)


def cmd_faults(host, arg):
    """faults: the count of malformed frames, then each as number:reason."""
    session = session_of(host)
    with session.state:
        return "OK %d" % len(session.faults) + "".join(
            " %d:%s" % (n, reason.replace(" ", "_")) for n, reason in session.faults)


def cmd_waitclosed(host, arg):
    """waitclosed [timeout]: until the controller has closed its end."""
    session = session_of(host)
    if session.wait_for(lambda: session.client_closed, timeout_of(arg)):
        return "OK"
    return "ERR timeout"


def cmd_status(host, arg):
    """status VALUE|none: the answer to "Request=Status" from now on."""
    host.control.status = None if arg == "none" else unescape(arg)
    return "OK"


def cmd_target(host, arg):
    """target add TEXT | target clear: the answer to "Request=TargetList"."""
    verb, _, text = arg.partition(" ")
    if verb == "add":
        host.control.targets.append(unescape(text))
    elif verb == "clear":
        host.control.targets.clear()
    else:
        raise CommandError("target add TEXT | target clear")
    return "OK"


def cmd_stream(host, arg):
    """stream COUNT BODY: sends COUNT frames with BODY back to back in the
    background (0: until streamstop or the connection ends)."""
    count, _, body = arg.partition(" ")
    session_of(host).stream(int(count), frames.text_frame(unescape(body)))
    return "OK"


def cmd_streamstop(host, arg):
    """streamstop: ends the stream and answers with the frames it sent."""
    session = session_of(host)
    session.stream_stop.set()
    if session.stream_thread:
        session.stream_thread.join()
    return "OK %d" % session.stream_sent


COMMANDS = {
    "wait": cmd_wait,
    "frame": cmd_frame,
    "raw": cmd_raw,
    "pad": cmd_pad,
    "flush": cmd_flush,
    "reply": cmd_reply,
    "close": cmd_close,
    "reset": cmd_reset,
    "requests": cmd_requests,
    "waitrequests": cmd_waitrequests,
    "faults": cmd_faults,
    "waitclosed": cmd_waitclosed,
    "status": cmd_status,
    "target": cmd_target,
    "stream": cmd_stream,
    "streamstop": cmd_streamstop,
}
