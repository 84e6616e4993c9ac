#!/usr/bin/python3
"""Records the Ethernet frames that arrive on one interface, for the
discovery tests (run as root inside the namespace that holds it).

Usage: capture.py IFNAME, or capture.py --all for every interface of the
namespace.  Prints "READY" once it listens.  Then, on stdin: "dump" answers
"OK N" and N lines, the hex of each frame received so far in the order they
arrived (frames this namespace sent are left out); with --all each line is
the interface's name, a space and the hex.  "quit" or EOF ends it.
"""

import select
import socket
import sys

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
SO_RCVBUFFORCE = 33


def main():
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    every = sys.argv[1] == "--all"
    if not every:
        sock.bind((sys.argv[1], 0))
    # A machine with hundreds of links sends a few frames on each at once;
    # as root the queue may exceed the system's usual cap.
    sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
    frames = []
    print("READY", flush=True)
    while True:
        ready = select.select([sock, sys.stdin], [], [])[0]
        if sock in ready:
            data, address = sock.recvfrom(65536)
            if address[2] != PACKET_OUTGOING:
                frames.append(address[0] + " " + data.hex() if every else data.hex())
        if sys.stdin in ready:
            line = sys.stdin.readline()
            if not line or line.strip() == "quit":
                return
            if line.strip() == "dump":
                sys.stdout.write("OK %d\n" % len(frames))
                for frame in frames:
                    sys.stdout.write(frame + "\n")
                sys.stdout.flush()


if __name__ == "__main__":
    main()
