"""Runs a list of calls into the client library in a fresh process.

Used by test_rivovidir.py: every scenario gets its own process so that the
library's process-wide state (kept connection, session id) starts clean and
the environment (PATH, XDG dirs, cwd) is exactly what the test set up.

    rivovidir_driver.py LIBRARY CALLS_FILE RESULT_FILE

CALLS_FILE holds a JSON list of calls, each an object with "call" in: check,
launch, find, fds, zombies, open_marker, chdir, sleep. The results go to RESULT_FILE
as a JSON list, never to stdout, so the test can insist that the library
writes nothing there.
"""
import ctypes
import fcntl
import json
import os
import sys
import threading
import time

CALLBACK = ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_char_p), ctypes.c_int32,
                            ctypes.c_int32, ctypes.c_uint32)


def open_fds():
    fds = {}
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        try:
            flags = fcntl.fcntl(fd, fcntl.F_GETFD)
            target = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            continue  # the listing's own descriptor, closed by now
        fds[fd] = {"target": target, "cloexec": bool(flags & fcntl.FD_CLOEXEC)}
    return fds


def zombie_children():
    me = os.getpid()
    zombies = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # Fields after the parenthesised command: state, ppid, ...
        rest = stat[stat.rindex(b")") + 2:].split()
        if int(rest[1]) == me and rest[0] == b"Z":
            zombies.append(int(name))
    return zombies


def main():
    library, calls_file, result_file = sys.argv[1:4]
    with open(calls_file) as f:
        calls = json.load(f)
    lib = ctypes.CDLL(library)
    find = getattr(lib, "_Find")
    find.restype = ctypes.c_int32
    find.argtypes = [ctypes.c_char_p, CALLBACK, ctypes.c_char_p, ctypes.c_char_p,
                     ctypes.c_char_p, ctypes.c_int32, ctypes.c_int32] + [ctypes.c_uint32] * 6
    lib.CheckRequirement.restype = ctypes.c_int32
    lib.CheckRequirement.argtypes = []
    lib.LaunchTrovex.restype = ctypes.c_int32
    lib.LaunchTrovex.argtypes = []

    results = []
    for call in calls:
        kind = call["call"]
        if kind == "check":
            results.append({"status": lib.CheckRequirement()})
        elif kind == "launch":
            started = time.monotonic()
            status = lib.LaunchTrovex()
            results.append({"status": status, "seconds": time.monotonic() - started})
        elif kind == "open_marker":
            # A descriptor the caller forgot to mark close-on-exec.
            fd = os.open(call["path"], os.O_CREAT | os.O_WRONLY, 0o600)
            os.set_inheritable(fd, True)
            results.append({"fd": fd})
        elif kind == "fds":
            results.append({"fds": {str(k): v for k, v in open_fds().items()}})
        elif kind == "zombies":
            # The library may reap a child on a thread of its own, which on a
            # loaded machine runs a while after the call returned: the
            # children still unreaped after some seconds.
            end = time.monotonic() + 10
            zombies = zombie_children()
            while zombies and time.monotonic() < end:
                time.sleep(0.02)
                zombies = zombie_children()
            results.append({"zombies": zombies})
        elif kind == "chdir":
            os.chdir(call["path"])
            results.append({})
        elif kind == "sleep":
            time.sleep(call["seconds"])
            results.append({})
        elif kind == "find":
            batches = []
            caller = threading.get_ident()

            def on_results(matches, count, total, reserved):
                paths = [os.fsdecode(matches[i]) for i in range(count)]
                batches.append({"paths": paths, "total": total,
                                "same_thread": threading.get_ident() == caller})

            callback = CALLBACK(on_results)
            enc = os.fsencode
            status = find(enc(call.get("text", "")), callback, enc(call.get("include", "")),
                          enc(call.get("exclude", "")), b"", call.get("page_size", 100000),
                          call.get("start", 0), call.get("match_any", 0),
                          call.get("whole_word", 0), call.get("case_sensitive", 0),
                          call.get("dirs", 0), call.get("files", 1), call.get("timeout", 1000))
            results.append({"status": status, "batches": batches})
        else:
            raise ValueError(kind)
    with open(result_file, "w") as f:
        json.dump(results, f)


if __name__ == "__main__":
    main()
