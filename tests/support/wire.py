"""The service's wire protocol as far as the end-to-end tests speak it: a
minimal client (well-behaved requests, and the raw frames of clients that
misbehave), and the frames a scripted service sends and reads.
"""

import socket
import struct

HELLO, CLIENT_HELLO = 0x01, 0x02
FIND, STATUS_REQUEST, STOP_REQUEST = 0x10, 0x11, 0x12
PROGRESS, RESULT_PART, RESULT, STATUS_REPLY, STOP_REPLY, ERROR = 0x20, 0x21, 0x22, 0x23, 0x24, 0x2F
MATCH_ANY, WHOLE_WORD, CASE_SENSITIVE, RETURN_DIRS, RETURN_FILES = 1, 2, 4, 8, 16
OK, BAD_REQUEST, TOO_LARGE, BUSY, SHUTTING_DOWN, BAD_SEARCH = 0, 1, 2, 4, 5, 7


def frame(ftype, payload=b""):
    return struct.pack("<IB", len(payload) + 1, ftype) + payload


def text(b):
    return struct.pack("<I", len(b)) + b


def find_frame(search=b"", flags=RETURN_FILES, start=0, page=1000, include=b"", exclude=b"", session=1):
    return frame(FIND, struct.pack("<QIii", session, flags, start, page) + text(search) + text(include) + text(exclude))


# --- the service's side, for scripted services -------------------------------

def hello(version=1, oldest_client=1):
    return frame(HELLO, b"TRVX" + struct.pack("<HH", version, oldest_client))


def result(paths, total=None, final=True, status=OK):
    total = len(paths) if total is None else total
    body = struct.pack("<IqI", status, total, len(paths)) + b"".join(text(p) for p in paths)
    return frame(RESULT if final else RESULT_PART, body)


def progress(entries):
    return frame(PROGRESS, struct.pack("<Q", entries))


def error(status, message=b"refused"):
    return frame(ERROR, struct.pack("<I", status) + text(message))


def parse_find(payload):
    """The fields of a FIND frame's payload."""
    session, flags, start, page_size = struct.unpack_from("<QIii", payload)
    at, texts = 20, []
    for _ in range(3):
        (n,) = struct.unpack_from("<I", payload, at)
        texts.append(payload[at + 4:at + 4 + n])
        at += 4 + n
    return {"session": session, "flags": flags, "start": start, "page_size": page_size,
            "text": texts[0], "include": texts[1], "exclude": texts[2]}


# --- the client's side -------------------------------------------------------


class Closed(EOFError):
    """The service closed the connection in the middle of what was read."""


class Client:
    """One connection, greeted unless told not to (then the HELLO is left unread)."""

    def __init__(self, path, timeout=10.0, greet=True):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.hello = None
        try:
            self.sock.connect(path)
            if greet:
                ftype, payload = self.read_frame()
                assert ftype == HELLO, ftype
                self.hello = payload
                self.sock.sendall(frame(CLIENT_HELLO, b"TRVX" + struct.pack("<H", 1)))
        except BaseException:
            self.sock.close()
            raise

    def close(self):
        self.sock.close()

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise Closed("closed after %d of %d bytes" % (len(data), n))
            data += chunk
        return data

    def read_frame(self):
        length, ftype = struct.unpack("<IB", self.read_exact(5))
        return ftype, self.read_exact(length - 1)

    def is_closed(self):
        """True once the service has closed its side (reading what it still
        sends); False when it stays open for the socket's time-out."""
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False

    def find(self, search=b"", **request):
        """Sends FIND (the arguments of find_frame) and reads the reply."""
        self.sock.sendall(find_frame(search, **request))
        return self.read_find_reply()

    def read_find_reply(self):
        """{"status", "total", "paths", "progress"} of a result, or
        {"error", "text"} of an error reply."""
        paths, progress = [], 0
        while True:
            ftype, payload = self.read_frame()
            if ftype == PROGRESS:
                progress += 1
                continue
            if ftype == ERROR:
                (status,) = struct.unpack_from("<I", payload)
                return {"error": status, "text": payload[8:]}
            assert ftype in (RESULT_PART, RESULT), ftype
            status, total, count = struct.unpack_from("<IqI", payload)
            at = 16
            for _ in range(count):
                (n,) = struct.unpack_from("<I", payload, at)
                paths.append(payload[at + 4:at + 4 + n])
                at += 4 + n
            assert at == len(payload)
            if ftype == RESULT:
                return {"status": status, "total": total, "paths": paths, "progress": progress}

    def status(self):
        self.sock.sendall(frame(STATUS_REQUEST))
        ftype, payload = self.read_frame()
        assert ftype == STATUS_REPLY, ftype
        (st, n) = struct.unpack_from("<II", payload)
        assert st == OK
        return payload[8:8 + n].decode()

    def expect_error(self, status):
        ftype, payload = self.read_frame()
        assert ftype == ERROR, ftype
        (got,) = struct.unpack_from("<I", payload)
        assert got == status, (got, status)
