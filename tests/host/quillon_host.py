#!/usr/bin/python3
"""A stand-in Quillon host for tests and demos (Python 3, standard library).

It listens on one TCP port and tells each connection's kind by its first
frame; each kind is served by a module of its own (control.py, upload.py).
On the same address it answers discovery on UDP (discovery.py; port 19642
unless --discovery-port says otherwise, 0 for none).  --bind takes an
address with a scope, such as fe80::b%vB.  With --demo it plays on its
own, as a host does (demo.py).

Steering: the first line on stdout is "PORT <n>", the port it listens on.
Then it reads commands from stdin, one per line, and answers each with one
line on stdout starting with "OK" or "ERR".  A command is a word for the
host itself (ping, quit, freeport, hangport) or a module name followed by
that module's command, for example

    control wait
    control reply Status=Play\\r\\nLastTime=75\\r\\n
    control frame Tag=0:0:\\r\\n
    control flush bytes
    control waitrequests 2
    control close
    discovery waitlog 3

A reply may span several lines: "discovery log" answers "OK N" and then
N lines.  Diagnostics go to stderr.  EOF on stdin ends the host, except with --demo:
then it runs until a signal ends it (SIGTERM).
"""

import argparse
import socket
import sys
import threading

import control
import demo
import discovery
import frames
import upload


class Host:
    def __init__(self, args):
        self.out_lock = threading.Lock()
        self.state = threading.Condition()
        self.sessions = {"control": []}
        self.accepted = 0
        self.verbose = args.verbose
        status = args.status or ("Disconnect" if args.demo else "Pause")
        self.control = control.ControlConfig(
            None if status == "none" else control.unescape(status),
            [control.unescape(t) for t in args.target])
        self.upload = upload.UploadConfig(args.upload)
        self.keep = []  # sockets that must stay open (hangport)
        self.listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        address, scope = discovery.parse_bind(args.bind)
        self.listener.bind((address, args.port, 0, scope))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.discovery = discovery.start(self, args, address, scope, self.port)
        self.demo = None
        if args.demo:
            if not self.control.targets:
                self.control.targets.append(demo.default_target(address, self.port))
            self.demo = demo.Demo(self, self.control.status or b"Disconnect")

    def log(self, text):
        if self.verbose:
            with self.out_lock:
                print("host: " + text, file=sys.stderr, flush=True)

    def reply(self, line):
        with self.out_lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def latest(self, kind):
        with self.state:
            found = self.sessions.get(kind)
            return found[-1] if found else None

    def wait_for(self, predicate, timeout):
        with self.state:
            return self.state.wait_for(predicate, timeout)

    # -- connections ------------------------------------------------------

    def accept_loop(self):
        while True:
            try:
                sock, peer = self.listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.state:
                self.accepted += 1
                self.state.notify_all()
            self.log("connection from %s" % (peer,))
            threading.Thread(target=self.serve, args=(sock,), daemon=True).start()

    def serve(self, sock):
        """Reads up to the first whole frame, then hands the connection on."""
        splitter = frames.FrameSplitter()
        first = []
        try:
            while not first:
                data = sock.recv(65536)
                if not data:
                    self.log("connection closed before its first frame")
                    sock.close()
                    return
                first = splitter.feed(data)
        except OSError:
            sock.close()
            return
        kind = classify(first[0])
        if kind not in SESSION_KINDS:
            self.log("no module for a %s connection; closing it" % kind)
            sock.close()
            return
        with self.state:
            sessions = self.sessions.setdefault(kind, [])
            session = SESSION_KINDS[kind](self, sock, len(sessions))
            sessions.append(session)
            self.state.notify_all()
        session.run(splitter, first)

    # -- host-level commands -------------------------------------------

    def cmd_ping(self, arg):
        return "OK"

    def cmd_accepted(self, arg):
        """accepted: how many TCP connections have been accepted."""
        with self.state:
            return "OK %d" % self.accepted

    def cmd_freeport(self, arg):
        """freeport: a loopback port nobody listens on (a refused connect)."""
        probe = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        probe.bind(("::1", 0))
        port = probe.getsockname()[1]
        probe.close()
        return "OK %d" % port

    def cmd_hangport(self, arg):
        """hangport: a port whose accept queue is full, so a connect to it
        hangs until the client gives up or is cut short."""
        listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        listener.bind(("::1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        self.keep.append(listener)
        for _ in range(4):
            filler = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            filler.setblocking(False)
            try:
                filler.connect(("::1", port))
            except BlockingIOError:
                pass
            self.keep.append(filler)
        return "OK %d" % port

    def command(self, line):
        word, _, rest = line.partition(" ")
        if word in MODULE_COMMANDS:
            name, _, arg = rest.partition(" ")
            table = MODULE_COMMANDS[word]
            if name not in table:
                return "ERR unknown %s command %s" % (word, name)
            return table[name](self, arg)
        handler = HOST_COMMANDS.get(word)
        if handler is None:
            return "ERR unknown command %s" % word
        return handler(self, rest)


def classify(first):
    """The connection kind from its first frame: an upload begins with a
    data frame holding the format word alone, a control connection with a
    text frame."""
    if first[3] == frames.FRAME_DATA:
        return "upload"
    return "control"


SESSION_KINDS = {
    "control": control.ControlSession,
    "upload": upload.UploadSession,
}

MODULE_COMMANDS = {
    "control": control.COMMANDS,
    "upload": upload.COMMANDS,
    "discovery": discovery.COMMANDS,
    "demo": demo.COMMANDS,
}

HOST_COMMANDS = {
    "ping": Host.cmd_ping,
    "accepted": Host.cmd_accepted,
    "freeport": Host.cmd_freeport,
    "hangport": Host.cmd_hangport,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bind", default="::1",
                        help="address to listen on, TCP and UDP (default ::1; :: for"
                             " every address; fe80::b%%vB with its interface)")
    parser.add_argument("--port", type=int, default=0,
                        help="TCP port (default 0: the system picks one)")
    parser.add_argument("--status",
                        help='answer to "Request=Status" (default Pause; none: no answer;'
                             ' with --demo the state at start, default Disconnect)')
    parser.add_argument("--target", action="append", default=[],
                        help='a "TargetList" value to answer with (repeatable)')
    parser.add_argument("--upload", action="append", default=[],
                        help="an upload switch KEY=VALUE (repeatable; see upload.py)")
    parser.add_argument("--verbose", action="store_true", help="log to stderr")
    parser.add_argument("--demo", action="store_true",
                        help="play on its own as a host does (see demo.py)")
    discovery.add_switches(parser)
    args = parser.parse_args()

    host = Host(args)
    host.reply("PORT %d" % host.port)
    threading.Thread(target=host.accept_loop, daemon=True).start()
    try:
        for line in sys.stdin:
            line = line.rstrip("\r\n")
            if not line:
                continue
            if line == "quit":
                host.reply("OK")
                return
            try:
                host.reply(host.command(line))
            except (control.CommandError, ValueError, IndexError) as error:
                host.reply("ERR %s" % error)
        if args.demo:
            # A demo host started in the background of a script has its
            # stdin at EOF from the start; it runs until it is signalled.
            threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
