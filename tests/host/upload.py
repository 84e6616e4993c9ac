"""The upload connection of the test host.

The controller opens it with a data frame holding the stream format word
alone, then sends one frame at a time and waits for its acknowledgement:
silence, the audio of every file as data frames, a tag frame with the
file's title, the DSD packer's remainder, the loop and quit markers with
their silence.  This module acknowledges each frame with the number the
controller awaits and records what arrived, so a test can compare it with
the source audio.  Switches make it misbehave on purpose.

Switches are KEY=VALUE words, given as --upload KEY=VALUE on the command
line or with "upload set KEY=VALUE"; they apply to upload connections
accepted afterwards.  Frame numbers K count every frame of the connection
in arrival order, the format frame being 0.

    ack=typed|stack|tag|lower
                          key of the acknowledgement: DataStack for data and
                          DataTag for tags (typed, the default), always one of
                          them, or "datastack" (a key the controller must not
                          take)
    number=plain|spaced|suffixed|signed
                          how the number is written: "5", " 5", "5x" or "+5"
    noack=K               acknowledge nothing from frame K on (keep reading)
    late=K:S[,K:S...]     acknowledge frame K after S seconds
    wrong=K[:N]           answer frame K with number N (default: awaited + 1000)
                          instead of the awaited one, and nothing more
    extra=K[,K...]        before the acknowledgement of frame K, send two other
                          frames: a line of another key and DataStack with
                          another number
    trail=K               send frame K's acknowledgement and, in the same send,
                          a frame acknowledging the next frame in advance
    chatter=S             while an acknowledgement is held back (late, noack,
                          wrong), send a line of another key every S seconds
    split=1               send every acknowledgement one byte per send
    closeafter=K          close the connection once frame K has arrived,
                          without acknowledging it
    stopreading=K         acknowledge the frames before K, then stop reading
                          (frame K and later stall in the socket buffers)
    record=DIR            write DIR/upload-<n>.json when the connection ends
    raw=1                 also write each file's audio to
                          DIR/upload-<n>-file-<i>.raw
    digest=0              do not compute SHA-256 digests (benchmarks)
"""

import hashlib
import json
import os
import select
import socket
import threading
import time

import frames
from control import CommandError, timeout_of

MARKERS = (b"@@Sorvane-TAG-LOOP@@", b"@@Sorvane-TAG-QUIT@@")
# The gap between the bytes of a split acknowledgement: long enough that
# the controller takes each byte in a receive of its own.
SPLIT_GAP_S = 0.002
# Offset added to the awaited number by "wrong" and "extra".
WRONG_OFFSET = 1000
RECEIVE_CHUNK = 1 << 20


# -- the stream format word, read from the host's side ----------------------

CHANNEL_CODES = {0x01: 1, 0x02: 2, 0x04: 4, 0x08: 6, 0x10: 8, 0x20: 16}
SAMPLE_BITS = {0x100: 8, 0x200: 16, 0x400: 24, 0x800: 32, 0x1000: 64,
               0x2000: 32, 0x4000: 64, 0x10000: 1, 0x20000: 4}


def describe_format(word):
    """Channels, bits per sample, rate, bytes per second and silence byte of
    a format word; None for the values it does not define."""
    channels = CHANNEL_CODES.get(word & 0xFF)
    bits = SAMPLE_BITS.get(word & 0xFFF00)
    family = (word >> 32) & 0x7
    multiplier = (word >> 35) & 0x1FFF
    rate = None
    if family == 1 and multiplier == 0:
        rate = 8000
    elif family in (2, 4) and multiplier and multiplier & (multiplier - 1) == 0:
        rate = (44100 if family == 2 else 48000) * multiplier
    dsd = (word & 0xF0000) != 0
    silence = (0x69 if word & 0x100000 else 0x96) if dsd else 0
    per_second = None
    if channels and bits and rate:
        per_second = rate * bits * channels // 8
    # The unit the host reads the audio in: one sample of every channel, or
    # for DSD in 32-bit words (container code 2) one word of every channel.
    frame = None
    if channels and bits and not dsd and bits % 8 == 0:
        frame = bits // 8 * channels
    elif channels and dsd and (word >> 24) & 0xFF == 2:
        frame = 4 * channels
    return {"channels": channels, "bits": bits, "rate": rate, "dsd": dsd,
            "bytes_per_second": per_second, "silence_byte": silence,
            "frame_bytes": frame}


# -- switches ---------------------------------------------------------------

def frame_list(text):
    return [int(x) for x in text.split(",") if x]


def parse_switch(config, word):
    key, sep, value = word.partition("=")
    if not sep:
        raise CommandError("switch %s: KEY=VALUE expected" % word)
    if key == "ack":
        if value not in ("typed", "stack", "tag", "lower"):
            raise CommandError("ack=typed|stack|tag|lower")
        config["ack"] = value
    elif key == "number":
        if value not in NUMBER_FORMS:
            raise CommandError("number=" + "|".join(NUMBER_FORMS))
        config["number"] = value
    elif key in ("noack", "closeafter", "stopreading", "trail"):
        config[key] = int(value)
    elif key == "late":
        for item in value.split(","):
            frame, _, seconds = item.partition(":")
            config["late"][int(frame)] = float(seconds)
    elif key == "wrong":
        frame, _, number = value.partition(":")
        config["wrong"][int(frame)] = int(number) if number else None
    elif key == "extra":
        config["extra"].update(frame_list(value))
    elif key == "chatter":
        config["chatter"] = float(value)
    elif key in ("split", "raw", "digest"):
        config[key] = value not in ("0", "")
    elif key == "record":
        config["record"] = value
    else:
        raise CommandError("unknown upload switch %s" % key)


NUMBER_FORMS = {"plain": b"%d", "spaced": b" %d", "suffixed": b"%dx", "signed": b"%+d"}


def default_config():
    return {"ack": "typed", "number": "plain", "noack": None, "late": {}, "wrong": {},
            "extra": set(), "trail": None, "chatter": None, "split": False,
            "closeafter": None, "stopreading": None, "record": None,
            "raw": False, "digest": True}


class UploadConfig:
    """The switches that upload connections accepted from now on get."""

    def __init__(self, words=()):
        self.values = default_config()
        for word in words:
            parse_switch(self.values, word)

    def snapshot(self):
        copy = dict(self.values)
        copy["late"] = dict(copy["late"])
        copy["wrong"] = dict(copy["wrong"])
        copy["extra"] = set(copy["extra"])
        return copy


# -- the session --------------------------------------------------------------

class Closed(Exception):
    """The controller closed the connection (or it broke)."""


class UploadSession:
    kind = "upload"

    def __init__(self, host, sock, index):
        self.host = host
        self.sock = sock
        self.index = index
        self.config = host.upload.snapshot()
        self.state = threading.Condition()
        self.left = bytearray()
        self.buffer = bytearray()
        self.frame_count = 0
        self.data_count = 0        # data frames so far; awaited = count - 1
        self.format = None         # the 8 word bytes of the first frame
        self.info = None
        self.frames = []           # one entry per frame, in arrival order
        self.faults = []
        self.sections = []         # lead-in, files, remainder, markers
        self.current = None        # the section data frames go into now
        self.end = None            # how the connection ended
        self.done = False
        self.stalled = False       # stopped reading; the summary is written
        self.released = False      # told to close
        self.summary_path = None
        self.send_lock = threading.Lock()

    # -- receiving -----------------------------------------------------

    def run(self, splitter, first_frames):
        self.left = bytearray(splitter.pending)
        splitter.pending.clear()
        try:
            queue = list(first_frames)
            while True:
                whole = queue.pop(0) if queue else self.next_frame()
                if whole is None:
                    break
                if not self.take(whole):
                    break
        except Closed as closed:
            self.finish(str(closed) or "client closed")
        except OSError as error:
            self.finish("socket error: %s" % error)
        else:
            self.finish(self.end or "client closed")

    def receive_into(self, view):
        """Fills view from the leftover bytes and the socket."""
        got = min(len(view), len(self.left))
        if got:
            view[:got] = self.left[:got]
            del self.left[:got]
        while got < len(view):
            count = self.sock.recv_into(view[got:], len(view) - got)
            if count == 0:
                if got == 0:
                    return False
                raise Closed("connection ended inside a frame")
            got += count
        return True

    def next_frame(self):
        """The next whole frame, or None when the controller closed."""
        if self.config["stopreading"] is not None \
                and self.frame_count >= self.config["stopreading"]:
            self.stop_reading()
            return None
        header = bytearray(frames.HEADER_SIZE)
        self.wait_readable()
        if not self.receive_into(memoryview(header)):
            return None
        total = frames.HEADER_SIZE + frames.length_of(header)
        # One buffer serves every frame; a frame is handled before the next
        # is read.
        if len(self.buffer) < total:
            self.buffer = bytearray(total)
        whole = memoryview(self.buffer)[:total]
        whole[:frames.HEADER_SIZE] = header
        if not self.receive_into(whole[frames.HEADER_SIZE:]):
            raise Closed("connection ended inside a frame")
        return whole

    def wait_readable(self):
        """While an acknowledgement is held back, chatter until the
        controller sends again."""
        interval = self.config["chatter"]
        if interval is None or self.left or not self.holding():
            return
        while not select.select([self.sock], [], [], interval)[0]:
            self.send_chatter()

    def holding(self):
        noack = self.config["noack"]
        return (noack is not None and self.frame_count > noack) \
            or (self.frame_count - 1) in self.config["wrong"]

    def stop_reading(self):
        self.end = "host stopped reading"
        self.write_summary()
        with self.state:
            self.stalled = True
            self.state.notify_all()
            # Hold the connection as it is until the host is told to close
            # it or ends.
            self.state.wait_for(lambda: self.released, None)

    # -- one frame -----------------------------------------------------

    def take(self, whole):
        """Records one frame and acknowledges it; False ends the session."""
        number = self.frame_count
        self.frame_count += 1
        frame_type = whole[3]
        length = frames.length_of(whole)
        if any(whole[4:frames.HEADER_SIZE]):
            self.fault(number, "reserved bytes not zero")
        entry = {"type": frame_type, "length": length, "ack": None}
        if frame_type == frames.FRAME_DATA:
            self.take_data(number, whole, entry)
        elif frame_type == frames.FRAME_TAG:
            self.take_tag(number, whole, entry)
        else:
            self.fault(number, "type %d" % frame_type)
        with self.state:
            self.frames.append(entry)
            self.state.notify_all()
        if self.config["closeafter"] == number:
            self.end = "host closed after frame %d" % number
            self.close()
            return False
        if frame_type in (frames.FRAME_DATA, frames.FRAME_TAG):
            self.acknowledge(number, frame_type, entry)
        return True

    def take_data(self, number, whole, entry):
        body = memoryview(whole)[frames.HEADER_SIZE:]
        if len(body) < 1 or body[0] != 0:
            self.fault(number, "sub-header byte not zero")
        word = bytes(body[1:9])
        audio = body[9:]
        entry["audio"] = len(audio)
        self.data_count += 1
        if self.format is None:
            self.format = word
            self.info = describe_format(int.from_bytes(word, "little"))
            if len(body) != 9:
                self.fault(number, "first frame is not the format word alone")
            self.current = None
            return
        if word != self.format:
            self.fault(number, "format word differs from the first frame")
        # The host reads the audio of all frames as one stream of sample
        # frames: a part frame puts every byte behind it out of place.
        frame = self.info["frame_bytes"]
        if frame and len(audio) % frame:
            self.fault(number, "audio of %d bytes ends inside a sample frame of %d bytes"
                       % (len(audio), frame))
        if self.current is None:
            # After the format frame come three frames of lead-in silence.
            # Data behind them, or behind a title, belongs to the next file
            # unless a marker follows it: then it was the packer's remainder.
            self.open_section("leadin" if not self.sections else "file")
        section = self.current
        section["frames"].append(len(audio))
        section["bytes"] += len(audio)
        if section["kind"] in ("leadin", "silence"):
            silence = self.info["silence_byte"]
            if audio.tobytes().count(silence) != len(audio):
                section["silence_ok"] = False
        if section["hash"] is not None:
            section["hash"].update(audio)
        if section["raw"] is not None:
            section["raw"].write(audio)
        if section["kind"] == "leadin" and len(section["frames"]) == 3:
            self.close_section()

    def take_tag(self, number, whole, entry):
        body = bytes(whole[frames.HEADER_SIZE:])
        if not body or body[0] != 0:
            self.fault(number, "sub-header byte not zero")
        text = body[1:]
        entry["text"] = text.decode("utf-8", "replace")
        entry["hex"] = text.hex()
        if self.current is not None and self.current["kind"] == "silence":
            self.close_section()
        if text in MARKERS:
            if self.current is not None:
                if self.current["kind"] == "file":
                    self.current["kind"] = "remainder"
                self.close_section()
            self.open_section("silence", marker=text)
            return
        # A title closes the file whose data came before it; a file
        # without data frames still gets its entry.
        if self.current is None or self.current["kind"] != "file":
            if self.current is not None:
                self.close_section()
            self.open_section("file")
        self.current["title"] = entry["text"]
        self.current["title_hex"] = entry["hex"]
        self.close_section()

    def open_section(self, kind, marker=None):
        section = {"kind": kind, "frames": [], "bytes": 0,
                   "hash": hashlib.sha256() if self.config["digest"] else None,
                   "raw": None}
        if kind == "leadin" or kind == "silence":
            section["silence_ok"] = True
        if marker is not None:
            section["marker"] = marker.decode("ascii")
        if kind == "file" and self.config["raw"] and self.config["record"]:
            files = sum(1 for s in self.sections if s["kind"] == "file")
            path = os.path.join(self.config["record"], "upload-%d-file-%d.raw"
                                % (self.index, files + 1))
            section["raw"] = open(path, "wb")
            section["raw_path"] = path
        self.sections.append(section)
        self.current = section

    def close_section(self):
        section = self.current
        self.current = None
        if section is None:
            return
        if section["raw"] is not None:
            section["raw"].close()
            section["raw"] = None

    def fault(self, number, reason):
        self.faults.append("%d: %s" % (number, reason))
        self.host.log("upload: frame %d: %s" % (number, reason))

    # -- acknowledging -------------------------------------------------

    def acknowledge(self, number, frame_type, entry):
        config = self.config
        awaited = self.data_count - 1
        key = {"typed": b"DataStack" if frame_type == frames.FRAME_DATA else b"DataTag",
               "stack": b"DataStack", "tag": b"DataTag", "lower": b"datastack"}[config["ack"]]
        form = NUMBER_FORMS[config["number"]]
        if config["noack"] is not None and number >= config["noack"]:
            return
        if number in config["extra"]:
            self.send(frames.text_lines(b"Status=Play"))
            self.send(frames.text_lines(b"DataStack=%d" % (awaited + WRONG_OFFSET)))
        if number in config["wrong"]:
            wrong = config["wrong"][number]
            if wrong is None:
                wrong = awaited + WRONG_OFFSET
            entry["ack"] = wrong
            self.send(frames.text_lines(key + b"=" + form % wrong))
            return
        delay = config["late"].get(number)
        if delay:
            self.pause(delay)
        data = frames.text_lines(key + b"=" + form % awaited)
        if config["trail"] == number:
            data += frames.text_lines(b"DataStack=%d" % (awaited + 1))
        entry["ack"] = awaited
        self.send(data)

    def pause(self, seconds):
        """Sleeps, chattering at the chatter interval when one is set."""
        interval = self.config["chatter"]
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            if interval is None:
                time.sleep(left)
                return
            time.sleep(min(interval, left))
            if end - time.monotonic() > 0:
                self.send_chatter()

    def send_chatter(self):
        self.send(frames.text_lines(b"Chatter=1"))

    def send(self, data):
        with self.send_lock:
            if self.config["split"]:
                for i in range(len(data)):
                    if i:
                        time.sleep(SPLIT_GAP_S)
                    self.sock.sendall(data[i:i + 1])
            else:
                self.sock.sendall(data)

    # -- ending --------------------------------------------------------

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def finish(self, how):
        if self.current is not None:
            self.close_section()
        with self.state:
            already = self.done
        if not already:
            if self.end is None:
                self.end = how
            self.write_summary()
            try:
                self.sock.close()
            except OSError:
                pass
        with self.state:
            self.done = True
            self.state.notify_all()
        if not already and self.host.demo is not None:
            self.host.demo.upload_finished(self)

    def summary(self):
        sections = []
        for section in self.sections:
            item = {k: v for k, v in section.items() if k not in ("hash", "raw")}
            if section["hash"] is not None:
                item["sha256"] = section["hash"].copy().hexdigest()
            sections.append(item)
        with self.state:
            frame_list = list(self.frames)
        return {
            "format": self.format.hex() if self.format is not None else None,
            "format_info": self.info,
            "frames": frame_list,
            "sections": sections,
            "titles": [s.get("title") for s in self.sections if s["kind"] == "file"],
            "markers": [s["marker"] for s in self.sections if s["kind"] == "silence"],
            "faults": list(self.faults),
            "end": self.end,
        }

    def write_summary(self):
        directory = self.config["record"]
        if not directory:
            return None
        path = os.path.join(directory, "upload-%d.json" % self.index)
        temporary = path + ".part"
        with open(temporary, "w", encoding="utf-8") as out:
            json.dump(self.summary(), out, indent=1)
        os.replace(temporary, path)
        self.summary_path = path
        return path

    def wait_for(self, predicate, timeout):
        with self.state:
            return self.state.wait_for(predicate, timeout)


# -- a plain byte sink, for comparing the upload with a bare copy ------------

class Sink:
    """Accepts connections on a port of its own and reads and drops every
    byte; reports how many bytes each connection brought."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        self.listener.bind(("::1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.state = threading.Condition()
        self.counts = []
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.drain, args=(sock,), daemon=True).start()

    def drain(self, sock):
        buffer = bytearray(RECEIVE_CHUNK)
        view = memoryview(buffer)
        total = 0
        try:
            while True:
                count = sock.recv_into(view)
                if count == 0:
                    break
                total += count
        except OSError:
            pass
        sock.close()
        with self.state:
            self.counts.append(total)
            self.state.notify_all()


# -- commands -------------------------------------------------------------
# Each takes the host and the rest of the command line and returns the reply
# line.  They act on the latest upload connection unless said otherwise.

def session_of(host):
    session = host.latest("upload")
    if session is None:
        raise CommandError("no upload connection")
    return session


def cmd_set(host, arg):
    """set KEY=VALUE...: switches for upload connections accepted from now on."""
    for word in arg.split():
        parse_switch(host.upload.values, word)
    return "OK"


def cmd_reset(host, arg):
    """reset: back to the default switches."""
    host.upload.values = default_config()
    return "OK"


def cmd_wait(host, arg):
    """wait [timeout]: until an upload connection has sent its first frame."""
    if host.wait_for(lambda: host.latest("upload") is not None, timeout_of(arg)):
        return "OK %d" % host.latest("upload").index
    return "ERR timeout"


def cmd_count(host, arg):
    """count: the number of upload connections so far."""
    with host.state:
        return "OK %d" % len(host.sessions.get("upload", []))


def cmd_waitframes(host, arg):
    """waitframes N [timeout]: until the latest upload has sent N frames."""
    parts = arg.split()
    count = int(parts[0])
    session = session_of(host)
    if session.wait_for(lambda: len(session.frames) >= count,
                        timeout_of(parts[1] if len(parts) > 1 else "")):
        return "OK %d" % len(session.frames)
    return "ERR timeout %d" % len(session.frames)


def cmd_waitend(host, arg):
    """waitend [timeout]: until the latest upload connection has ended (or
    the host stopped reading); answers with the summary's path when one
    is recorded."""
    session = session_of(host)
    if not session.wait_for(lambda: session.done or session.stalled, timeout_of(arg)):
        return "ERR timeout"
    return "OK %s" % (session.summary_path or "-")


def cmd_summary(host, arg):
    """summary: writes the latest upload's summary now; answers its path."""
    path = session_of(host).write_summary()
    return "OK %s" % path if path else "ERR no record directory"


def cmd_close(host, arg):
    """close: shuts the latest upload connection down."""
    session = session_of(host)
    session.close()
    with session.state:
        session.released = True
        session.state.notify_all()
    return "OK"


def cmd_sinkport(host, arg):
    """sinkport: the port of a byte sink (a plain loopback copy for
    comparison); started on first use."""
    if getattr(host, "upload_sink", None) is None:
        host.upload_sink = Sink()
    return "OK %d" % host.upload_sink.port


def cmd_sinkwait(host, arg):
    """sinkwait N [timeout]: until N sink connections have ended; answers
    the byte count of each."""
    parts = arg.split()
    sink = getattr(host, "upload_sink", None)
    if sink is None:
        raise CommandError("no sink")
    count = int(parts[0])
    with sink.state:
        if not sink.state.wait_for(lambda: len(sink.counts) >= count,
                                   timeout_of(parts[1] if len(parts) > 1 else "")):
            return "ERR timeout"
        return "OK" + "".join(" %d" % c for c in sink.counts)


COMMANDS = {
    "set": cmd_set,
    "reset": cmd_reset,
    "wait": cmd_wait,
    "count": cmd_count,
    "waitframes": cmd_waitframes,
    "waitend": cmd_waitend,
    "summary": cmd_summary,
    "close": cmd_close,
    "sinkport": cmd_sinkport,
    "sinkwait": cmd_sinkwait,
}
