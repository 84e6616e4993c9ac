"""Frame format shared by every TCP connection of the test host.

A frame is a 9-byte header (24-bit big-endian length L, a type byte, five
reserved bytes) followed by L bytes: a sub-header of zero bytes (6 for text,
1 for data and tag frames) and the body.  Written from the host's side of
the protocol: the host builds frames byte by byte and takes the client's
byte stream apart frame by frame, whatever the segment boundaries were.
"""

HEADER_SIZE = 9
TEXT_SUBHEADER = 6
BINARY_SUBHEADER = 1
MAX_LENGTH = 0xFFFFFF

FRAME_DATA = 0
FRAME_TEXT = 1
FRAME_TAG = 2


def frame(frame_type, body, subheader):
    length = subheader + len(body)
    if length > MAX_LENGTH:
        raise ValueError("frame body too long: %d" % len(body))
    return (length.to_bytes(3, "big") + bytes([frame_type]) + bytes(5)
            + bytes(subheader) + body)


def text_frame(body):
    return frame(FRAME_TEXT, body, TEXT_SUBHEADER)


def text_lines(*lines):
    """One text frame holding the given key=value lines, each ended by CR LF."""
    return text_frame(b"".join(line + b"\r\n" for line in lines))


def length_of(header):
    return (header[0] << 16) | (header[1] << 8) | header[2]


class FrameSplitter:
    """Cuts a byte stream into whole frames; keeps an incomplete tail."""

    def __init__(self):
        self.pending = bytearray()

    def feed(self, data):
        self.pending += data
        frames = []
        while len(self.pending) >= HEADER_SIZE:
            total = HEADER_SIZE + length_of(self.pending)
            if len(self.pending) < total:
                break
            frames.append(bytes(self.pending[:total]))
            del self.pending[:total]
        return frames


def split_lines(body):
    """Key=value pairs of a text body, read the way the controller reads them:
    CR or LF ends a line, the first "=" splits it, a line with an empty key
    leaves nothing."""
    pairs = []
    for line in body.replace(b"\r", b"\n").split(b"\n"):
        key, _, value = line.partition(b"=")
        if key:
            pairs.append((key, value))
    return pairs


def request_fault(whole):
    """Why a frame from the controller is not a well-formed request, or None.

    A request is one text frame with zero reserved and sub-header bytes and
    exactly one line key=value ended by CR LF."""
    if len(whole) < HEADER_SIZE + TEXT_SUBHEADER:
        return "short frame"
    if whole[3] != FRAME_TEXT:
        return "type %d" % whole[3]
    if any(whole[4:HEADER_SIZE + TEXT_SUBHEADER]):
        return "reserved or sub-header bytes not zero"
    body = whole[HEADER_SIZE + TEXT_SUBHEADER:]
    if not body.endswith(b"\r\n"):
        return "line not ended by CR LF"
    line = body[:-2]
    if b"\r" in line or b"\n" in line:
        return "more than one line"
    if b"=" not in line or line.startswith(b"="):
        return "no key=value"
    return None
