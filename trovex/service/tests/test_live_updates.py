"""End-to-end tests of the index staying true: live updates of every kind of
change (with inotify and with fanotify), lost notifications, the index file
across restarts, damaged files, a save cut short, and result lists that stay
the same while the tree changes.

Environment (set by CMake): TROVEX_BINARY, the built service; XTROV_BINARY,
the built command-line tool (its checks are skipped without it). Every check
of a change polls the service until the answer is right or a deadline passes.
"""

import ctypes
import glob
import os
import pwd
import random
import re
import shutil
import socket
import subprocess
import tarfile
import tempfile
import time
import unittest

from private_service import TROVEX
from test_trovex_service import Service, walk
from wire import RETURN_DIRS, RETURN_FILES

XTROV = os.environ.get("XTROV_BINARY", "")
BOTH = RETURN_FILES | RETURN_DIRS
DEADLINE = 10.0


def status_lines(client):
    return dict(line.split(": ", 1) for line in client.status().splitlines())


def tree_below(d):
    """Every path strictly below d, in the service's order."""
    return [p for p, _ in walk(d)[1:]]


def make_files(d, names):
    for n in names:
        p = os.path.join(d, n)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w"):
            pass


def make_ext4_image(tmp):
    """An 8 MB ext4 image in tmp holding tree/from-image.txt; None where one cannot be made."""
    content = os.path.join(tmp, "image-content")
    make_files(content, ["tree/from-image.txt"])
    image = os.path.join(tmp, "disk.img")
    with open(image, "wb") as f:
        f.truncate(8 << 20)
    if subprocess.run(["mkfs.ext4", "-q", "-F", "-d", content, image], capture_output=True).returncode:
        return None
    return image


def copy_programs(folder, programs):
    """Copies of the built programs in folder/bin, the client library where
    they look for it (the build's library folder, under the name they ask
    for); the programs' paths, in the order given."""
    os.makedirs(os.path.join(folder, "bin"), exist_ok=True)
    build = os.path.dirname(os.path.dirname(os.path.abspath(TROVEX)))
    for library in glob.glob(os.path.join(build, "lib", "**", "librivovidir.so.*"), recursive=True):
        below = os.path.relpath(os.path.dirname(library), build)
        os.makedirs(os.path.join(folder, below), exist_ok=True)
        shutil.copy2(library, os.path.join(folder, below), follow_symlinks=True)
    return [shutil.copy2(p, os.path.join(folder, "bin")) if p else p for p in programs]


class Polling:
    """Helpers for tests holding self.svc (a running Service)."""

    def query(self, include, search=b"", session=1):
        c = self.svc.connect()
        try:
            return c.find(search=search, flags=BOTH, include=os.fsencode(include), page=1000000,
                          session=session)["paths"]
        finally:
            c.close()

    def assert_index_matches(self, d, what="index", timeout=DEADLINE):
        """Polls until the service lists below d exactly what the disk holds."""
        end = time.monotonic() + timeout
        while True:
            want = tree_below(d)
            got = self.query(d)
            if got == want:
                return
            if time.monotonic() > end:
                missing = sorted(set(want) - set(got))[:10]
                extra = sorted(set(got) - set(want))[:10]
                self.fail("%s below %s still differs after %.0f s: missing %r, extra %r\n%s"
                          % (what, d, timeout, missing, extra, self.svc.log_text()[-3000:]))
            time.sleep(0.01)

    def wait_status(self, key, predicate, timeout=DEADLINE):
        end = time.monotonic() + timeout
        while True:
            c = self.svc.connect()
            value = status_lines(c).get(key, "")
            c.close()
            if predicate(value):
                return value
            if time.monotonic() > end:
                self.fail("status %r is still %r\n%s" % (key, value, self.svc.log_text()[-3000:]))
            time.sleep(0.02)

    def wait_log(self, text, count=1, timeout=DEADLINE):
        end = time.monotonic() + timeout
        while self.svc.log_text().count(text) < count:
            if time.monotonic() > end:
                self.fail("log never showed %r %d time(s):\n%s" % (text, count, self.svc.log_text()[-3000:]))
            time.sleep(0.02)


def burst_archive(tmp, top, files):
    """A tar archive of `files` files spread over directories below `top`."""
    src = os.path.join(tmp, "archive-src")
    names = ["%s/d%02d/s%d/f%05d.dat" % (top, i % 37, i % 3, i) for i in range(files)]
    make_files(src, names)
    path = os.path.join(tmp, "burst.tar")
    with tarfile.open(path, "w") as tar:
        tar.add(os.path.join(src, top), arcname=top)
    shutil.rmtree(src)
    return path


# One row per kind of change: what the directory holds first, then the change.
# Each function gets (work dir, a directory outside the root).
def _rename_over_directory(d, out):
    os.rename(os.path.join(d, "full"), os.path.join(d, "empty"))


CHANGES = [
    ("create a file", lambda d, out: None, lambda d, out: make_files(d, ["new.txt"])),
    ("create a directory with contents", lambda d, out: None,
     lambda d, out: make_files(d, ["n1/n2/n3/deep.txt", "n1/side.txt"])),
    ("delete a file", lambda d, out: make_files(d, ["gone.txt", "stays.txt"]),
     lambda d, out: os.unlink(os.path.join(d, "gone.txt"))),
    ("rename a file", lambda d, out: make_files(d, ["before.txt"]),
     lambda d, out: os.rename(os.path.join(d, "before.txt"), os.path.join(d, "after.txt"))),
    ("move a file between directories", lambda d, out: make_files(d, ["a/moving.txt", "b/other.txt"]),
     lambda d, out: os.rename(os.path.join(d, "a/moving.txt"), os.path.join(d, "b/moving.txt"))),
    ("rename a directory", lambda d, out: make_files(d, ["old/x/y.txt", "old/z.txt"]),
     lambda d, out: os.rename(os.path.join(d, "old"), os.path.join(d, "new"))),
    ("move a subtree into another directory", lambda d, out: make_files(d, ["src/t/u/v.txt", "src/t/w.txt", "dst/k"]),
     lambda d, out: os.rename(os.path.join(d, "src/t"), os.path.join(d, "dst/t"))),
    ("move a directory in from outside the root",
     lambda d, out: make_files(out, ["incoming/p/q.txt", "incoming/r.txt"]),
     lambda d, out: os.rename(os.path.join(out, "incoming"), os.path.join(d, "incoming"))),
    ("move a directory out of the root", lambda d, out: make_files(d, ["leaving/p/q.txt", "leaving/r.txt"]),
     lambda d, out: os.rename(os.path.join(d, "leaving"), os.path.join(out, "leaving"))),
    ("move a file in and another out", lambda d, out: (make_files(out, ["in.txt"]), make_files(d, ["out.txt"])),
     lambda d, out: (os.rename(os.path.join(out, "in.txt"), os.path.join(d, "in.txt")),
                     os.rename(os.path.join(d, "out.txt"), os.path.join(out, "out.txt")))),
    ("remove a subtree", lambda d, out: make_files(d, ["tree/%d/%d.txt" % (i, j) for i in range(20) for j in range(5)]),
     lambda d, out: shutil.rmtree(os.path.join(d, "tree"))),
    ("rename a directory over an empty one", lambda d, out: (make_files(d, ["full/f.txt"]),
                                                             os.mkdir(os.path.join(d, "empty"))),
     _rename_over_directory),
    ("replace a directory by a file of its name", lambda d, out: make_files(d, ["thing/inside.txt"]),
     lambda d, out: (shutil.rmtree(os.path.join(d, "thing")), make_files(d, ["thing"]))),
    ("a symbolic link is an entry, not followed", lambda d, out: make_files(d, ["target/t.txt"]),
     lambda d, out: os.symlink("target", os.path.join(d, "link"))),
    ("a directory removed and made again at once", lambda d, out: make_files(d, ["again/old.txt"]),
     lambda d, out: (shutil.rmtree(os.path.join(d, "again")), make_files(d, ["again/new.txt"]))),
]


def random_changes(d, out, rng, count):
    """count random creations, removals, renames and moves below d, some of
    them out to and in from out."""
    counter = [0]

    def fresh():
        counter[0] += 1
        return "n%d" % counter[0]

    def entries(kind):
        found = []
        for base, dirs, files in os.walk(d):
            found += [os.path.join(base, x) for x in (dirs if kind == "dir" else files)]
        return found

    for _ in range(count):
        dirs = [d] + entries("dir")
        files = entries("file")
        op = rng.choice(["mkfile", "mkfile", "mkdir", "rm", "rmtree", "rename", "move", "out", "in", "again"])
        try:
            if op == "mkfile":
                make_files(rng.choice(dirs), [fresh()])
            elif op == "mkdir":
                make_files(rng.choice(dirs), [fresh() + "/" + fresh()])
            elif op == "rm" and files:
                os.unlink(rng.choice(files))
            elif op == "rmtree" and len(dirs) > 1:
                shutil.rmtree(rng.choice(dirs[1:]))
            elif op == "again" and len(dirs) > 1:
                victim = rng.choice(dirs[1:])  # the same name again at once
                shutil.rmtree(victim)
                make_files(victim, [fresh()])
            elif op == "rename" and len(dirs) + len(files) > 1:
                src = rng.choice(dirs[1:] + files)
                os.rename(src, os.path.join(os.path.dirname(src), fresh()))
            elif op == "move" and len(dirs) > 1:
                src, dst = rng.choice(dirs[1:] + files), rng.choice(dirs)
                if not (dst + "/").startswith(src + "/"):
                    os.rename(src, os.path.join(dst, fresh()))
            elif op == "out" and len(dirs) > 1:
                os.rename(rng.choice(dirs[1:]), os.path.join(out, fresh()))
            elif op == "in" and os.listdir(out):
                os.rename(os.path.join(out, rng.choice(os.listdir(out))), os.path.join(rng.choice(dirs), fresh()))
        except FileNotFoundError:
            pass


class LiveUpdatesBase(Polling):
    """Every kind of change reaches the index; run once per kind of watcher."""

    WATCHER = None

    @classmethod
    def setUpClass(cls):
        cls.tmpdir = tempfile.TemporaryDirectory()
        cls.tree = os.path.join(cls.tmpdir.name, "tree")
        cls.outside = os.path.join(cls.tmpdir.name, "outside")
        cls.excluded = os.path.join(cls.tree, "excluded")
        os.makedirs(cls.excluded)
        os.makedirs(cls.outside)
        make_files(cls.tree, ["top.txt", "excluded/hidden-before.txt"])
        cls.svc = Service(cls.tmpdir.name, ["--root", cls.tree, "--exclude", cls.excluded,
                                            "--test-watcher", cls.WATCHER])
        cls.svc.wait_listening()
        end = time.monotonic() + DEADLINE
        while True:
            c = cls.svc.connect()
            cls.kind = status_lines(c)["live updates"]
            c.close()
            if cls.kind != "starting" or time.monotonic() > end:
                break
            time.sleep(0.02)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.svc.stop_cleanly()
        finally:
            cls.tmpdir.cleanup()

    def setUp(self):
        if not self.kind.startswith(self.WATCHER):
            # Only fanotify can be refused (no CAP_SYS_ADMIN, old kernel).
            self.skipTest("%s not available here: %s" % (self.WATCHER, [
                line for line in self.svc.log_text().splitlines() if "not available" in line]))

    def workdir(self, name):
        d = tempfile.mkdtemp(prefix=name.replace(" ", "-")[:20] + "-", dir=self.tree)
        out = tempfile.mkdtemp(dir=self.outside)
        return d, out

    def test_each_kind_of_change(self):
        for name, before, change in CHANGES:
            with self.subTest(name):
                d, out = self.workdir(name)
                before(d, out)
                self.assert_index_matches(d, "before the change")
                change(d, out)
                self.assert_index_matches(d, "after the change")

    def test_burst_of_an_unpacked_archive_then_rm_rf(self):
        d, _ = self.workdir("burst")
        archive = burst_archive(self.tmpdir.name, "unpacked", 3000)
        with tarfile.open(archive) as tar:
            tar.extractall(d)
        self.assertEqual(len(tree_below(d)), 3000 + 1 + 37 + 37 * 3)
        self.assert_index_matches(d, "after unpacking")
        shutil.rmtree(os.path.join(d, "unpacked"))
        self.assert_index_matches(d, "after rm -rf")

    def test_quick_succession_of_changes_in_new_directories(self):
        # Each directory is made and filled at once: its files come before
        # its watch could have been placed.
        d, _ = self.workdir("succession")
        for i in range(30):
            make_files(d, ["g%d/h%d/i%d/file%d.txt" % (i, i, i, j) for j in range(10)])
            os.rename(os.path.join(d, "g%d" % i, "h%d" % i), os.path.join(d, "g%d" % i, "moved"))
        self.assert_index_matches(d)

    def test_a_chain_of_directories_made_at_once(self):
        # Its notifications come in few batches: each level's is inside the
        # reading of a level above it.
        d, _ = self.workdir("chain")
        levels = ["level%02d" % i for i in range(60)]
        make_files(d, ["/".join(levels[:i + 1] + ["file%02d.txt" % i]) for i in range(len(levels))])
        self.assert_index_matches(d)

    def test_random_changes_end_in_the_disk_state(self):
        # Seeded mixes of every operation, with no pause between them: the
        # notifications of one change meet the next change on the disk.
        for seed in (1, 2, 3):
            with self.subTest(seed=seed):
                d, out = self.workdir("random")
                random_changes(d, out, random.Random(seed), 400)
                self.assert_index_matches(d, "after random changes")

    def test_directories_deeper_than_one_call_takes(self):
        # A path of 4096 bytes or more cannot be named in one system call:
        # the directories made below that depth are still followed.
        d, _ = self.workdir("deep")
        part = "p" * 200
        fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for _ in range(24):
                os.mkdir(part, dir_fd=fd)
                below = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = below
            deep = os.fsencode(d + ("/" + part) * 24)
            self.assertGreater(len(deep), 4096)
            name = "deepmark%d.txt" % os.getpid()
            def found():
                c = self.svc.connect()
                try:
                    return c.find(search=os.fsencode(name), flags=BOTH, page=100)["paths"]
                finally:
                    c.close()
            os.close(os.open(name, os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
            self.poll(found, [deep + b"/" + os.fsencode(name)], "the file made at depth")
            os.unlink(name, dir_fd=fd)
            self.poll(found, [], "the file removed at depth")
        finally:
            os.close(fd)

    def poll(self, get, want, what):
        end = time.monotonic() + DEADLINE
        while (got := get()) != want:
            if time.monotonic() > end:
                self.fail("%s: %r\n%s" % (what, got, self.svc.log_text()[-3000:]))
            time.sleep(0.02)

    def test_excluded_directory_stays_out(self):
        make_files(self.excluded, ["hidden-after.txt", "sub/deeper.txt"])
        d, _ = self.workdir("after-excluded")
        make_files(d, ["marker.txt"])
        self.assert_index_matches(d)  # later changes have been applied by now
        self.assertEqual(self.query(self.excluded), [])
        self.assertIn(os.fsencode(self.excluded), self.query(self.tree, search=b"excluded"))

    def test_status_counts_events(self):
        d, _ = self.workdir("status")
        make_files(d, ["s.txt"])
        self.assert_index_matches(d)
        c = self.svc.connect()
        lines = status_lines(c)
        c.close()
        self.assertTrue(lines["live updates"].startswith(self.WATCHER), lines)
        handled = int(lines["events"].split()[0])
        self.assertGreater(handled, 0)
        self.assertIn("0 overflows", lines["events"])
        self.assertEqual(lines["pending rescans"], "0 directories")


@unittest.skipUnless(TROVEX and os.path.exists(TROVEX), "TROVEX_BINARY not set")
class BindMountTest(Polling, unittest.TestCase):
    """A directory bind-mounted below the root shows at two paths of the
    tree: a change made through either shows at both."""

    def watcher_in_use(self, watcher):
        """Waits for self.svc to listen; whether it took that watcher."""
        self.svc.wait_listening()
        return self.wait_status("live updates", lambda v: v != "starting").startswith(watcher)

    def test_changes_show_at_both_paths(self):
        for watcher in ("inotify", "fanotify"):
            with self.subTest(watcher), tempfile.TemporaryDirectory() as tmp:
                d = os.path.join(tmp, "tree")
                make_files(d, ["source/before.txt"])
                source, view = os.path.join(d, "source"), os.path.join(d, "view")
                os.mkdir(view)
                if subprocess.run(["mount", "--bind", source, view], capture_output=True).returncode != 0:
                    self.skipTest("cannot bind-mount here")
                self.svc = Service(tmp, ["--root", d, "--test-watcher", watcher])
                try:
                    if not self.watcher_in_use(watcher):
                        continue  # fanotify refused here
                    self.assert_index_matches(d, "at start")
                    for made in ("source/new.txt", "view/sub/other.txt", "view/sub/deeper/third.txt"):
                        make_files(d, [made])
                        self.assert_index_matches(d, "after making " + made)
                    os.unlink(os.path.join(view, "new.txt"))
                    self.assert_index_matches(d, "after removing through the view")
                    # The source renamed: the mount goes with it.
                    os.rename(source, os.path.join(d, "renamed"))
                    make_files(d, ["view/sub/after-rename.txt", "renamed/sub/deeper/fourth.txt"])
                    self.assert_index_matches(d, "after renaming the source")
                finally:
                    self.svc.stop()
                    subprocess.run(["umount", view], capture_output=True)

    def test_mounts_made_and_undone_while_running(self):
        # A mount hides a directory's content and shows another; no change
        # notification says so.
        for watcher in ("inotify", "fanotify"):
            with self.subTest(watcher), tempfile.TemporaryDirectory() as tmp:
                d = os.path.join(tmp, "tree")
                make_files(d, ["source/in-source.txt", "view/under-view.txt", "disk/under-disk.txt"])
                view, disk = os.path.join(d, "view"), os.path.join(d, "disk")
                mounted = []
                self.svc = Service(tmp, ["--root", d, "--test-watcher", watcher])
                try:
                    if not self.watcher_in_use(watcher):
                        continue  # fanotify refused here
                    self.assert_index_matches(d, "at start")
                    for args in (["--bind", os.path.join(d, "source"), view], ["-t", "tmpfs", "scratch", disk]):
                        if subprocess.run(["mount"] + args, capture_output=True).returncode != 0:
                            self.skipTest("cannot mount here")
                        mounted.insert(0, args[-1])
                    self.assert_index_matches(d, "after mounting")
                    make_files(d, ["disk/on-tmpfs/new.txt", "view/through-view.txt"])
                    self.assert_index_matches(d, "after changes in the mounts")
                    while mounted:
                        subprocess.run(["umount", mounted.pop(0)], check=True)
                    self.assert_index_matches(d, "after unmounting")
                finally:
                    self.svc.stop()
                    for point in mounted:
                        subprocess.run(["umount", point], capture_output=True)

    def test_mounts_inside_an_excluded_directory_are_left_alone(self):
        # It is never entered: a mount there changes nothing to read, unless
        # it is inside another root that lies in the excluded directory.
        for watcher in ("inotify", "fanotify"):
            with self.subTest(watcher), tempfile.TemporaryDirectory() as tmp:
                d = os.path.join(tmp, "tree")
                make_files(d, ["skip/sub/hidden.txt", "skip/inner/m/x.txt", "open/seen.txt"])
                hidden, inner = os.path.join(d, "skip", "sub"), os.path.join(d, "skip", "inner", "m")
                shown = os.path.join(d, "open")
                mounted = []
                self.svc = Service(tmp, ["--root", d, "--root", os.path.join(d, "skip", "inner"),
                                         "--exclude", os.path.join(d, "skip"), "--test-watcher", watcher])
                try:
                    if not self.watcher_in_use(watcher):
                        continue  # fanotify refused here
                    for point in (hidden, inner, shown):  # each after tells when the one before was seen
                        if subprocess.run(["mount", "-t", "tmpfs", "scratch", point], capture_output=True).returncode:
                            self.skipTest("cannot mount here")
                        mounted.insert(0, point)
                        if point != hidden:
                            self.wait_log("below the roots: " + point)
                    lines = [l for l in self.svc.log_text().splitlines() if "mounts changed at" in l]
                    self.assertEqual([l for l in lines if hidden in l or "2 place(s)" in l], [], lines)
                    end = time.monotonic() + DEADLINE
                    while self.query(inner, search=b"x.txt") and time.monotonic() < end:
                        time.sleep(0.02)
                    self.assertEqual(self.query(inner, search=b"x.txt"), [], "the inner root follows its mount")
                finally:
                    self.svc.stop()
                    for point in mounted:
                        subprocess.run(["umount", point], capture_output=True)

    def test_a_mount_above_a_root_is_seen_when_it_happens(self):
        # Not only by the periodic look at the roots: the mount table says so.
        with tempfile.TemporaryDirectory() as tmp:
            top, other = os.path.join(tmp, "top"), os.path.join(tmp, "other")
            d = os.path.join(top, "tree")
            make_files(d, ["original.txt"])
            make_files(other, ["tree/sub/in-other.txt"])
            self.svc = Service(tmp, ["--root", d])
            mounted = False
            try:
                self.svc.wait_listening()
                self.assert_index_matches(d, "at start")
                if subprocess.run(["mount", "--bind", other, top], capture_output=True).returncode != 0:
                    self.skipTest("cannot mount here")
                mounted = True
                self.assert_index_matches(d, "after mounting above the root")
                subprocess.run(["umount", top], check=True)
                mounted = False
                self.assert_index_matches(d, "after unmounting above the root")
                # Either change may meet the periodic look first, both hardly.
                self.wait_log("was replaced (seen by a mount above it)")
            finally:
                self.svc.stop()
                if mounted:
                    subprocess.run(["umount", top], capture_output=True)

    def test_a_file_system_put_at_a_root_is_followed_during_its_rescan(self):
        # fanotify follows a file system only once it is marked: a mark made
        # after the rescan would miss what changed while the rescan ran.
        with tempfile.TemporaryDirectory() as tmp:
            top = os.path.join(tmp, "top")
            d = os.path.join(top, "tree")
            make_files(d, ["original.txt"])
            image = make_ext4_image(tmp)
            if image is None:
                self.skipTest("cannot make a file system here")
            self.svc = Service(tmp, ["--root", d, "--test-watcher", "fanotify", "--test-rescan-delay-ms", "1500"])
            mounted = False
            try:
                if not self.watcher_in_use("fanotify"):
                    self.skipTest("fanotify refused here")
                self.assert_index_matches(d, "at start")
                if subprocess.run(["mount", "-o", "loop", image, top], capture_output=True).returncode != 0:
                    self.skipTest("cannot mount here")
                mounted = True
                self.wait_status("pending rescans", lambda v: "full rescan running" in v)
                time.sleep(0.3)  # the disk read, the index not yet in use
                make_files(d, ["made-during-the-rescan.txt"])
                self.assert_index_matches(d, "after the rescan")
            finally:
                self.svc.stop()
                if mounted:
                    subprocess.run(["umount", top], capture_output=True)

    def test_the_directory_it_was_started_in_can_be_unmounted(self):
        # Started in the foreground from inside a file system below its root,
        # the service must not keep that file system busy.
        with tempfile.TemporaryDirectory() as tmp:
            d = os.path.join(tmp, "tree")
            disk = os.path.join(d, "disk")
            os.makedirs(disk)
            if subprocess.run(["mount", "-t", "tmpfs", "scratch", disk], capture_output=True).returncode != 0:
                self.skipTest("cannot mount here")
            try:
                os.mkdir(os.path.join(disk, "start-here"))
                relative = os.path.relpath(d, os.path.join(disk, "start-here"))
                self.svc = Service(tmp, ["--root", relative], cwd=os.path.join(disk, "start-here"))
                self.svc.wait_listening()
                self.wait_status("live updates", lambda v: v != "starting")
                unmount = subprocess.run(["umount", disk], capture_output=True, text=True)
                self.assertEqual(unmount.returncode, 0, unmount.stderr)
                make_files(d, ["after-unmount.txt"])
                self.assert_index_matches(d, "after the unmount")
            finally:
                self.svc.stop()
                subprocess.run(["umount", disk], capture_output=True)

    def test_file_systems_mounted_later_are_followed(self):
        # (case, watcher, the root, steps in order: a file system of that
        # kind mounted on a path, files made, a path unmounted; files made
        # afterwards), paths below the work dir. The ext4 image holds
        # tree/from-image.txt.
        cases = [
            ("without notifications", "none", "tree", [("tmpfs", "tree/disk")], ["tree/disk/polled.txt"]),
            # An unmount takes fanotify's mark with it; the file system keeps
            # its id when mounted again.
            ("mounted again where it was", "fanotify", "tree", [("ext4", "tree/disk"), ("umount", "tree/disk"), ("ext4", "tree/disk")],
             ["tree/disk/again.txt"]),
            ("mounted over the root", "fanotify", "tree", [("tmpfs", "tree")], ["tree/sub/on-root.txt"]),
            ("mounted above the root", "fanotify", "top/tree", [("ext4", "top")], ["top/tree/sub/above.txt"]),
            # The moved mount keeps its older id: the table lists it before
            # the one it covers.
            ("moved onto another mount", "inotify", "tree",
             [("tmpfs", "outside"), ("make", "outside/from-moved.txt"), ("tmpfs", "tree/disk"),
              ("make", "tree/disk/covered.txt"), ("move", "outside", "tree/disk")], ["tree/disk/after-move.txt"]),
            # The mount table escapes these bytes.
            ("mount point with a blank, a tab and a backslash", "fanotify", "tree",
             [("tmpfs", "tree/a b\tc\\d")], ["tree/a b\tc\\d/in.txt"]),
            # Handles are opened through the whole disk's mount, outside the
            # root; it goes while a part of the disk stays in view.
            ("disk's whole mount gone", "fanotify", "tree",
             [("ext4", "whole"), ("bind", "whole/tree", "tree/view"), ("umount", "whole")],
             ["tree/view/new-dir/new.txt"]),
            # fanotify cannot mark an overlay: its directories are checked
            # by their times instead.
            ("overlay mounted later", "fanotify", "tree", [("overlay", "tree/ov")],
             ["tree/ov/tree/added.txt", "tree/ov/new-dir/deep/new.txt"]),
            # stat and the mount table give btrfs different device numbers.
            ("btrfs shown at two paths", "fanotify", "tree",
             [("btrfs", "tree/disk"), ("bind", "tree/disk/tree", "tree/view")],
             ["tree/view/through-view.txt", "tree/disk/tree/through-disk.txt"]),
            # fanotify cannot mark a btrfs subvolume, and one nested in it
            # has an id of its own: checked by times all the same.
            ("btrfs subvolume holding another", "fanotify", "tree",
             [("btrfs subvolume", "tree/sv"), ("make", "tree/sv/nested/new-dir/first.txt")],
             ["tree/sv/nested/new-dir/later.txt", "tree/sv/nested/later.txt"]),
        ]
        for case, watcher, root, mounts, made in cases:
            with self.subTest(case), tempfile.TemporaryDirectory() as tmp:
                d = os.path.join(tmp, root)
                make_files(d, ["disk/under-disk.txt", "plain.txt"])
                image = make_ext4_image(tmp)
                if image is None:
                    self.skipTest("cannot make a file system here")
                content = os.path.join(tmp, "image-content")
                btrfs_image = os.path.join(tmp, "btrfs.img")
                if any(step[0].startswith("btrfs") for step in mounts):
                    with open(btrfs_image, "wb") as f:
                        f.truncate(128 << 20)
                    if shutil.which("mkfs.btrfs") is None:
                        self.skipTest("mkfs.btrfs is not installed")
                    if subprocess.run(["mkfs.btrfs", "-q", "-r", content, btrfs_image],
                                      capture_output=True).returncode:
                        self.skipTest("cannot make a btrfs file system here")
                self.svc = Service(tmp, ["--root", d, "--test-watcher", watcher])
                mounted = []
                try:
                    if not self.watcher_in_use(watcher) and watcher != "none":
                        continue  # fanotify refused here
                    self.assert_index_matches(d, "at start")
                    for step in mounts:
                        if step[0] == "umount":
                            point = os.path.join(tmp, step[1])
                            subprocess.run(["umount", point], check=True)
                            mounted.remove(point)
                            self.assert_index_matches(d, "after unmounting " + point)
                            continue
                        if step[0] == "make":
                            make_files(tmp, step[1:])
                            self.assert_index_matches(d, "after making " + ", ".join(step[1:]))
                            continue
                        subvolume_of = []
                        if step[0] == "btrfs subvolume":
                            # The whole file system stays mounted outside the root.
                            whole = os.path.join(tmp, "btrfs-whole")
                            os.makedirs(whole)
                            if subprocess.run(["mount", "-o", "loop", btrfs_image, whole],
                                              capture_output=True).returncode != 0:
                                self.skipTest("cannot mount btrfs here")
                            mounted.append(whole)
                            for sub in ("sv", "sv/nested"):
                                subprocess.run(["btrfs", "-q", "subvolume", "create", os.path.join(whole, sub)],
                                               check=True, capture_output=True)
                            make_files(whole, ["sv/nested/old.txt"])
                            device = subprocess.run(["findmnt", "-no", "SOURCE", whole], check=True,
                                                    capture_output=True, text=True).stdout.strip()
                            subvolume_of = ["-o", "subvol=sv", device]
                        fs, point = step[0], os.path.join(tmp, step[-1])
                        layers = {n: os.path.join(tmp, "overlay-" + n) for n in ("upper", "work")}
                        for layer in layers.values():
                            os.makedirs(layer, exist_ok=True)
                        args = {"ext4": ["-o", "loop", image], "btrfs": ["-o", "loop", btrfs_image],
                                "overlay": ["-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s,workdir=%s"
                                            % (content, layers["upper"], layers["work"])],
                                "move": ["--move", os.path.join(tmp, step[1])],
                                "bind": ["--bind", os.path.join(tmp, step[1])],
                                "btrfs subvolume": subvolume_of}.get(fs, ["-t", fs, "scratch"])
                        os.makedirs(point, exist_ok=True)
                        if subprocess.run(["mount"] + args + [point], capture_output=True).returncode != 0:
                            self.skipTest("cannot mount %s here" % fs)
                        if fs == "move":
                            mounted.remove(args[1])
                        mounted.append(point)
                        self.assert_index_matches(d, "after mounting %s on %s" % (fs, point))
                    make_files(tmp, made)
                    self.assert_index_matches(d, "after changes in the mount " + case)
                finally:
                    code = self.svc.stop()
                    for point in reversed(mounted):
                        if subprocess.run(["umount", point], capture_output=True).returncode != 0:
                            subprocess.run(["umount", "-l", point], capture_output=True)
                self.assertEqual(code, 0, self.svc.log_text()[-3000:])


@unittest.skipUnless(TROVEX and os.path.exists(TROVEX), "TROVEX_BINARY not set")
class InotifyLiveUpdatesTest(LiveUpdatesBase, unittest.TestCase):
    WATCHER = "inotify"

    def test_watches_follow_the_directories(self):
        d, _ = self.workdir("watches")
        make_files(d, ["w1/w2/f", "w3/f"])
        self.assert_index_matches(d)
        count = lambda: int(self.wait_status("live updates", lambda v: True).split(", ")[1].split()[0])
        before = count()
        shutil.rmtree(os.path.join(d, "w1"))
        self.assert_index_matches(d)
        end = time.monotonic() + DEADLINE
        while count() != before - 2:  # w1 and w2 no longer watched
            self.assertLess(time.monotonic(), end, "watches of removed directories stay")
            time.sleep(0.02)


@unittest.skipUnless(TROVEX and os.path.exists(TROVEX), "TROVEX_BINARY not set")
class FanotifyLiveUpdatesTest(LiveUpdatesBase, unittest.TestCase):
    WATCHER = "fanotify"

    def test_changes_elsewhere_on_the_file_system_stay_out(self):
        # The mark covers the whole file system: changes beside the root
        # must not reach the index.
        make_files(self.outside, ["beside/root.txt"])
        d, _ = self.workdir("elsewhere")
        make_files(d, ["inside.txt"])
        self.assert_index_matches(d)
        c = self.svc.connect()
        self.assertEqual(c.find(search=b"beside", flags=BOTH)["paths"], [])
        c.close()


class OwnServiceTest(Polling):
    """Tests that start their own services in a private directory."""

    def setUp(self):
        self.tmpdir = tempfile.TemporaryDirectory()
        self.tmp = self.tmpdir.name
        self.tree = os.path.join(self.tmp, "tree")
        make_files(self.tree, ["a/one.txt", "a/two.txt", "b/c/three.txt", "b/four.txt", "keep/k.txt"])
        self.svc = None

    def tearDown(self):
        try:
            if self.svc is not None:
                self.svc.stop_checked(self)
        finally:
            self.tmpdir.cleanup()

    def start(self, *extra):
        self.svc = Service(self.tmp, ["--root", self.tree] + list(extra))
        self.svc.wait_listening()
        return self.svc

    def index_files(self):
        return glob.glob(os.path.join(self.tmp, "cache", "trovex", "index-*"))


@unittest.skipUnless(TROVEX and os.path.exists(TROVEX), "TROVEX_BINARY not set")
@unittest.skipUnless(XTROV and os.geteuid() == 0, "needs xtrov, and root to run the service as a second uid")
class AccessRightsTest(unittest.TestCase):
    """Access rights bind only a user without root's, so the service runs as `nobody`."""

    def setUp(self):
        self.user = pwd.getpwnam("nobody")
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        os.chmod(self.tmp, 0o755)
        self.tree = os.path.join(self.tmp, "tree")
        make_files(self.tree, ["open/a.txt", "shut/c.txt", "shut/inner/b.txt"])
        for d, dirs, files in os.walk(self.tmp):
            for n in [d] + [os.path.join(d, x) for x in dirs + files]:
                os.chown(n, self.user.pw_uid, self.user.pw_gid)
        # The build may lie in a folder only its owner can enter: the second
        # uid runs copies kept beside the tree, the library where the tool's
        # run path looks for it.
        self.trovex, self.xtrov = copy_programs(self.tmp, [TROVEX, XTROV])
        try:
            probe = subprocess.run([self.trovex, "--version"], user=self.user.pw_uid, capture_output=True)
        except PermissionError:
            probe = None
        if probe is None or probe.returncode != 0:
            self.skipTest("the service cannot be run by %s from %s" % (self.user.pw_name, self.tmp))
        self.svc = None

    def tearDown(self):
        if self.svc is not None:
            self.svc.stop_checked(self)

    def listed(self):
        run = subprocess.run([self.xtrov, "-all", "-df", "-d=" + self.tree], env=self.svc.env, user=self.user.pw_uid,
                             group=self.user.pw_gid, extra_groups=[], stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=30)
        return sorted(os.path.relpath(p, self.tree) for p in os.fsdecode(run.stdout).splitlines())

    def wait_listed(self, expected):
        end = time.monotonic() + DEADLINE
        while self.listed() != expected and time.monotonic() < end:
            time.sleep(0.1)
        self.assertEqual(self.listed(), expected)

    def test_a_directory_that_could_not_be_read_is_entered_once_it_can(self):
        shut = os.path.join(self.tree, "shut")
        closed = ["open", "open/a.txt", "shut"]
        opened = sorted(closed + ["shut/c.txt", "shut/inner", "shut/inner/b.txt"])
        for when in ("while it runs", "while it was stopped"):
            with self.subTest(when=when):
                try:
                    os.chmod(shut, 0)
                    self.svc = Service(self.tmp, ["--root", self.tree], run_as=self.user, program=self.trovex)
                    self.wait_listed(closed)
                    if when == "while it was stopped":
                        self.svc.stop_checked(self)
                        os.chmod(shut, 0o755)
                        self.svc = Service(self.tmp, ["--root", self.tree], run_as=self.user, program=self.trovex)
                        self.assertTrue(glob.glob(os.path.join(self.tmp, "cache", "trovex", "index-*")))
                    else:
                        os.chmod(shut, 0o755)
                    self.wait_listed(opened)
                finally:
                    if self.svc is not None:
                        self.svc.stop_checked(self)
                        self.svc = None
                    shutil.rmtree(os.path.join(self.tmp, "cache", "trovex"), ignore_errors=True)

    def test_what_changed_in_a_directory_while_it_was_shut_shows_once_it_opens(self):
        shut = os.path.join(self.tree, "shut")
        everything = ["open", "open/a.txt", "shut", "shut/c.txt", "shut/inner", "shut/inner/b.txt"]
        self.svc = Service(self.tmp, ["--root", self.tree, "--test-watcher", "inotify"], run_as=self.user,
                           program=self.trovex)
        self.wait_listed(everything)
        os.chmod(shut, 0)
        # Made by root, whom the shut directory does not stop; notified to
        # the service, which cannot read the directories then.
        make_files(self.tree, ["shut/made-while-shut.txt", "shut/inner/also-while-shut.txt"])
        time.sleep(0.5)
        os.chmod(shut, 0o755)
        self.wait_listed(sorted(everything + ["shut/made-while-shut.txt", "shut/inner/also-while-shut.txt"]))


@unittest.skipUnless(TROVEX and os.path.exists(TROVEX), "TROVEX_BINARY not set")
class LostNotificationsTest(OwnServiceTest, unittest.TestCase):

    def test_dropped_batches_end_in_a_correct_index(self):
        for watcher in ("inotify", "fanotify"):
            with self.subTest(watcher):
                self.start("--test-watcher", watcher, "--test-drop-events", "2")
                self.wait_status("state", lambda v: v == "ready")
                kind = self.wait_status("live updates", lambda v: True)
                if not kind.startswith(watcher):
                    self.svc.stop_checked(self)
                    self.svc = None
                    self.skipTest(watcher + " not available here")
                for step in range(6):
                    make_files(self.tree, ["drop%d/%s/f%d.txt" % (step, watcher, i) for i in range(50)])
                    os.rename(os.path.join(self.tree, "a"), os.path.join(self.tree, "a%d" % step))
                    os.rename(os.path.join(self.tree, "a%d" % step), os.path.join(self.tree, "a"))
                    time.sleep(0.05)  # separate batches
                shutil.rmtree(os.path.join(self.tree, "drop0"))
                self.assert_index_matches(self.tree, "after lost notifications")
                events = self.wait_status("events", lambda v: " 0 lost" not in v)
                self.assertNotIn(" 0 overflows", events)
                # The directories are checked by their change times; the
                # roots are read at the start at most.
                log = self.svc.log_text()
                self.assertIn("checking every directory's change time", log)
                self.assertRegex(log, r"checked \d+ directories by their change times")
                self.assertLessEqual(log.count("scanning " + self.tree), 1, log)
                self.svc.stop_checked(self)
                self.svc = None

    def test_lost_notifications_read_again_only_the_directories_that_changed(self):
        make_files(self.tree, ["many/d%d/f.txt" % i for i in range(20)])
        time.sleep(2.2)  # older than a clock tick: an unchanged time can be trusted
        for watcher in ("inotify", "fanotify"):
            with self.subTest(watcher):
                self.start("--test-watcher", watcher, "--test-drop-events", "1")
                self.wait_status("state", lambda v: v == "ready")
                if not self.wait_status("live updates", lambda v: v != "starting").startswith(watcher):
                    self.svc.stop_checked(self)
                    self.svc = None
                    continue
                self.assert_index_matches(self.tree)
                make_files(self.tree, ["many/d7/lost-%s.txt" % watcher])
                self.assert_index_matches(self.tree, "after a lost notification")
                self.wait_log("by their change times")
                checks = re.findall(r"checked (\d+) directories by their change times in [^:]*: (\d+) changed",
                                    self.svc.log_text())
                total, changed = map(int, checks[-1])
                self.assertGreaterEqual(total, 20, checks)
                self.assertEqual(changed, 1, checks)
                self.svc.stop_checked(self)
                self.svc = None

    def test_without_notifications_every_directory_is_checked(self):
        self.start("--test-watcher", "none")
        self.assertEqual(self.wait_status("live updates", lambda v: v != "starting"), "off (no notifications)")
        self.assertIn("no notifications", self.wait_status("unwatched directories", lambda v: v != "0"))
        make_files(self.tree, ["b/c/polled.txt", "fresh/dir/f.txt"])
        os.rename(os.path.join(self.tree, "a"), os.path.join(self.tree, "a-renamed"))
        self.assert_index_matches(self.tree, "by checking directories")

    def test_directories_beyond_the_watch_limit_are_checked(self):
        make_files(self.tree, ["many/d%d/f.txt" % i for i in range(12)])
        self.start("--test-watcher", "inotify", "--test-max-watches", "4")
        unwatched = self.wait_status("unwatched directories", lambda v: v != "0")
        self.assertIn("watch limit of 4 reached", unwatched)
        self.wait_status("live updates", lambda v: v == "inotify, 4 directories watched")
        # Changes where no watch could be placed still arrive, by polling.
        for i in range(0, 12, 3):
            make_files(self.tree, ["many/d%d/new%d.txt" % (i, i)])
        os.unlink(os.path.join(self.tree, "many/d5/f.txt"))
        make_files(self.tree, ["many/d7/sub/nested.txt"])
        self.assert_index_matches(self.tree, "without watches")

    def exchange_root(self):
        """Puts a copy of the tree in its place in one step: the root is
        read again in full."""
        copy = self.tree + ".copy"
        shutil.copytree(self.tree, copy, symlinks=True)
        libc = ctypes.CDLL(None, use_errno=True)
        at_fdcwd, rename_exchange = -100, 2
        if libc.renameat2(at_fdcwd, copy.encode(), at_fdcwd, self.tree.encode(), rename_exchange) != 0:
            self.skipTest("no renameat2 here: " + os.strerror(ctypes.get_errno()))
        shutil.rmtree(copy)

    def test_a_rescan_that_failed_is_made_again(self):
        # As one that runs out of memory: the index in use must take the
        # changes meanwhile, and the roots be read again later.
        self.start("--test-fail-rescans", "1")
        self.assert_index_matches(self.tree)
        self.exchange_root()
        make_files(self.tree, ["a/after-the-root-was-replaced.txt"])
        self.wait_log("scan failed: test hook")
        self.assert_index_matches(self.tree, "after the failed rescan")
        self.wait_status("pending rescans", lambda v: "full rescan running" not in v)

    def start_short_of_descriptors(self, *extra):
        if shutil.which("prlimit") is None:
            self.skipTest("no prlimit here")
        # The sanitizers need descriptors of their own to check a program
        # (the type checks read memory through a pipe): they fail it here.
        with open(TROVEX, "rb") as f:
            binary = f.read()
        if any(mark in binary for mark in (b"__asan_init", b"__tsan_init", b"__ubsan_handle")):
            self.skipTest("a sanitizer build cannot run short of descriptors")
        self.svc = Service(self.tmp, ["--root", self.tree] + list(extra), prefix=["prlimit", "--nofile=32:32", "--"])
        self.svc.wait_listening()
        return self.wait_status("live updates", lambda v: v != "starting")

    def while_out_of_descriptors(self, change, hold=1.0):
        held = []
        try:
            for _ in range(40):  # more than the service has descriptors left
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.svc.socket)
                held.append(s)
            time.sleep(0.5)
            change()
            time.sleep(hold)
        finally:
            for s in held:
                s.close()

    def test_changes_notified_while_out_of_descriptors_are_not_lost(self):
        # fanotify opens each notified directory by its handle; without a
        # descriptor to spare that fails, and the notification with it.
        if not self.start_short_of_descriptors("--test-watcher", "fanotify").startswith("fanotify"):
            self.skipTest("fanotify not available here")
        self.assert_index_matches(self.tree)
        self.while_out_of_descriptors(lambda: make_files(self.tree, ["made-while-out/of-descriptors.txt", "a/also.txt"]))
        self.assert_index_matches(self.tree, "once descriptors are free again")

    def test_a_rescan_out_of_descriptors_keeps_the_index(self):
        # Its roots cannot be opened then: read as empty, they would empty
        # the index until the next rescan.
        self.start_short_of_descriptors("--test-watcher", "inotify")
        self.assert_index_matches(self.tree)

        def replace_and_change():
            self.exchange_root()
            make_files(self.tree, ["a/made-in-the-new-root.txt"])
        # Long enough for the root to be found unread more than once.
        self.while_out_of_descriptors(replace_and_change, hold=3.5)
        self.assert_index_matches(self.tree, "once descriptors are free again")
        log = self.svc.log_text()
        self.assertIn("cannot read root", log)
        # The accepts failed all that time, retried every 100 ms: one line
        # says so, and one that it ended.
        self.assertEqual(log.count("accept failed"), 1, log)
        self.assertRegex(log, r"accepting again after \d+ failed attempts")

    def test_without_the_right_to_reopen_handles_inotify_is_used(self):
        # fanotify names directories by handles, and reopening one needs
        # CAP_DAC_READ_SEARCH, which a container may withhold while it grants
        # what fanotify itself needs: every change would go unseen.
        drop = ["setpriv", "--inh-caps=-dac_read_search", "--bounding-set=-dac_read_search", "--"]
        if shutil.which("setpriv") is None or subprocess.run(drop + ["true"], capture_output=True).returncode:
            self.skipTest("cannot drop a capability here")
        self.svc = Service(self.tmp, ["--root", self.tree], prefix=drop)
        self.svc.wait_listening()
        self.assertTrue(self.wait_status("live updates", lambda v: v != "starting").startswith("inotify"),
                        self.svc.log_text())
        self.assert_index_matches(self.tree)
        make_files(self.tree, ["a/new-dir/new.txt", "made.txt"])
        self.assert_index_matches(self.tree, "after changes")


@unittest.skipUnless(TROVEX and os.path.exists(TROVEX), "TROVEX_BINARY not set")
class NestedRootsTest(OwnServiceTest, unittest.TestCase):
    """A root inside another is followed, whichever is given first, also
    through a symbolic link (which makes a service run as root use inotify)."""

    def assert_same_paths(self, d, what):
        # The inner root's entries come after the outer root's, not in tree order.
        end = time.monotonic() + DEADLINE
        while sorted(self.query(d)) != sorted(tree_below(d)):
            if time.monotonic() > end:
                got, want = set(self.query(d)), set(tree_below(d))
                self.fail("%s: below %s, missing %r, extra %r\n%s" % (what, d, sorted(want - got)[:10],
                                                                    sorted(got - want)[:10], self.svc.log_text()[-3000:]))
            time.sleep(0.01)

    def test_changes_inside_the_inner_root_show(self):
        link = os.path.join(self.tmp, "link")
        os.symlink(self.tree, link)
        rows = [("inner after", [self.tree, self.tree + "/b"], ["--test-watcher", "inotify"]),
                ("inner first", [self.tree + "/b", self.tree], ["--test-watcher", "inotify"]),
                ("through a link", [link, link + "/b"], []),
                ("through a link, inner first", [link + "/b", link], [])]
        for n, (name, roots, extra) in enumerate(rows):
            with self.subTest(name):
                args = [arg for root in roots for arg in ("--root", root)]
                # The outer root changed just now: its directory is listed
                # again once it is watched, and shows the inner root's.
                make_files(self.tree, ["b/old-%d.txt" % n, "outer-%d.txt" % n])
                self.svc = Service(self.tmp, args + extra)
                try:
                    self.svc.wait_listening()
                    outer = min(roots, key=len)
                    self.assert_same_paths(outer, "before the changes")
                    inner = os.path.join(outer, "b")
                    make_files(inner, ["new-%d.txt" % n, "made-%d/deeper/f" % n, "c/in-c-%d" % n])
                    os.unlink(os.path.join(inner, "old-%d.txt" % n))
                    self.assert_same_paths(outer, "after changes in the inner root")
                finally:
                    self.svc.stop_checked(self)
                    self.svc = None


@unittest.skipUnless(TROVEX and os.path.exists(TROVEX), "TROVEX_BINARY not set")
class RestartTest(OwnServiceTest, unittest.TestCase):

    def stop(self):
        self.svc.stop_checked(self)
        self.svc_log = self.svc.log_text()
        self.svc = None

    def test_saved_on_stop_served_at_once_and_reconciled(self):
        self.start()
        self.assert_index_matches(self.tree)
        self.stop()
        files = self.index_files()
        self.assertEqual(len(files), 1, files)
        self.assertRegex(os.path.basename(files[0]), r"^index-[0-9a-f]{16}$")
        # While the service is down.
        make_files(self.tree, ["a/added-while-down.txt", "new-dir/x/y.txt"])
        os.unlink(os.path.join(self.tree, "a/two.txt"))
        os.rename(os.path.join(self.tree, "b/c"), os.path.join(self.tree, "b/c-renamed"))
        shutil.rmtree(os.path.join(self.tree, "keep"))
        unchanged = os.fsencode(os.path.join(self.tree, "a/one.txt"))
        # A scan would be held back a minute: an answer now comes from the file.
        self.start("--test-scan-delay-ms", "60000")
        c = self.svc.connect(timeout=30)
        self.assertIn(unchanged, c.find(search=b"one", flags=BOTH)["paths"])
        lines = status_lines(c)
        c.close()
        self.assertEqual(lines["state"], "ready")
        self.assertTrue(lines["index file"].startswith("loaded at start from " + files[0]), lines["index file"])
        self.assert_index_matches(self.tree, "after reconciliation")
        self.assertRegex(self.wait_status("reconciliation", lambda v: v.startswith("done")),
                         r"^done: \d+ directories checked, [1-9]\d* changed$")
        self.assertIn("loaded the index from", self.svc.log_text())
        self.assertNotIn("(first scan)", self.svc.log_text())

    def test_trovex_stop_saves_the_index(self):
        background = Service(self.tmp, [], foreground=False)
        self.assertEqual(background.run("--root", self.tree).returncode, 0)
        self.addCleanup(background.run, "stop")  # a no-op once stopped
        self.svc = background
        self.assert_index_matches(self.tree)
        make_files(self.tree, ["a/made-while-running.txt"])
        self.assert_index_matches(self.tree)
        self.svc = None
        stop = background.run("stop")
        self.assertEqual(stop.returncode, 0, stop.stderr)
        with open(os.path.join(self.tmp, "state", "trovex", "trovex.log")) as f:
            log = f.read()
        self.assertIn("saved %d entries" % len(walk(self.tree)), log)
        self.assertEqual(len(self.index_files()), 1)

    def test_an_index_changed_live_is_saved_loadable(self):
        # Tombstones, appended entries, names removed and added again: what
        # the stop saves must load as it is.
        out = os.path.join(self.tmp, "outside")
        os.makedirs(out)
        make_files(self.tree, ["bulk/f%04d" % i for i in range(2000)] + ["zz/last/child"])
        self.start()
        self.assert_index_matches(self.tree)
        # The last directory in tree order removed and made again, then a
        # few changes of every kind: too few to compact the index.
        shutil.rmtree(os.path.join(self.tree, "zz"))
        make_files(self.tree, ["zz/last/again"])
        self.assert_index_matches(self.tree)
        random_changes(os.path.join(self.tree, "a"), out, random.Random(7), 60)
        self.assert_index_matches(self.tree)
        self.stop()
        self.start("--test-scan-delay-ms", "60000")
        self.wait_log("loaded the index from")
        self.assert_index_matches(self.tree)
        self.assertNotIn("index file not used", self.svc.log_text())

    def test_damaged_index_file_is_discarded_for_a_full_scan(self):
        def truncate(p):
            with open(p, "r+b") as f:
                f.truncate(os.path.getsize(p) // 2)

        def flip(p):
            with open(p, "r+b") as f:
                f.seek(os.path.getsize(p) - 3)
                b = f.read(1)
                f.seek(-1, 1)
                f.write(bytes([b[0] ^ 0x40]))

        def foreign(p):
            with open(p, "wb") as f:
                f.write(b"#!/bin/sh\necho this is not an index\n")

        def empty(p):
            open(p, "wb").close()

        rows = [("truncated", truncate, "truncated"), ("a flipped byte", flip, "corrupt"),
                ("another kind of file", foreign, "not an index file"), ("empty", empty, "truncated")]
        for name, damage, reason in rows:
            with self.subTest(name):
                self.start()
                self.assert_index_matches(self.tree)
                self.stop()
                damage(self.index_files()[0])
                make_files(self.tree, ["after-%s.txt" % name.replace(" ", "-")])
                self.start()
                self.assert_index_matches(self.tree, "after a full scan")
                log = self.svc.log_text()
                self.assertIn("index file not used", log)
                self.assertIn(reason, log)
                self.assertIn("(first scan)", log)
                self.stop()

    def test_an_index_file_replaced_by_a_directory_is_set_aside(self):
        self.start()
        self.assert_index_matches(self.tree)
        self.stop()
        [path] = self.index_files()
        os.unlink(path)
        os.makedirs(os.path.join(path, "theirs"))
        self.start()
        self.assert_index_matches(self.tree, "after a full scan")
        self.assertIn("index file not used", self.svc.log_text())
        self.stop()
        self.assertIn("it is kept as %s.set-aside-1" % path, self.svc_log)
        self.assertTrue(os.path.isdir(os.path.join(path + ".set-aside-1", "theirs")))
        self.assertTrue(os.path.isfile(path))
        self.start("--test-scan-delay-ms", "60000")
        self.wait_log("loaded the index from")
        self.assert_index_matches(self.tree)

    def test_a_stop_during_the_first_scan_saves_what_it_read(self):
        # The scan has read the tree, and its index is held back as a long
        # scan's would be.
        self.start("--test-scan-delay-ms", "60000")
        stop = self.svc.run("stop")
        self.assertEqual((stop.returncode, stop.stderr), (0, b""))
        self.stop()
        self.assertIn("saved %d entries" % len(walk(self.tree)), self.svc_log)
        self.assertEqual(len(self.index_files()), 1)
        self.start("--test-scan-delay-ms", "60000")
        self.wait_log("loaded the index from")
        self.assert_index_matches(self.tree)

    def test_a_stop_that_cannot_wait_for_the_first_scan_says_nothing_was_saved(self):
        self.start("--test-scan-delay-ms", "60000", "--test-first-scan-wait-ms", "0")
        stop = self.svc.run("stop")
        self.assertEqual(stop.returncode, 0, stop.stderr)
        self.assertEqual(stop.stderr, b"trovex: nothing was saved: the first scan had not ended\n")
        self.stop()
        self.assertIn("stopping before the first scan ended: nothing is saved", self.svc_log)
        self.assertEqual(self.index_files(), [])
        # The next service clears what this one left to say.
        self.start()
        self.assert_index_matches(self.tree)
        stop = self.svc.run("stop")
        self.assertEqual((stop.returncode, stop.stderr), (0, b""))

    def test_other_roots_use_another_file(self):
        self.start()
        self.assert_index_matches(self.tree)
        self.stop()
        self.start("--exclude", os.path.join(self.tree, "b"))
        self.assertEqual(self.query(os.path.join(self.tree, "b")), [])
        self.assertIn("no index file at", self.svc.log_text())
        self.stop()
        self.assertEqual(len(self.index_files()), 2, self.svc_log)

    def test_killed_during_a_save_leaves_the_previous_file(self):
        self.start()
        self.assert_index_matches(self.tree)
        self.stop()
        (path,) = self.index_files()
        with open(path, "rb") as f:
            before = f.read()
        self.start("--test-save-pause-ms", "20000", "--test-save-quiet-ms", "100")
        self.wait_status("reconciliation", lambda v: v.startswith("done"))
        make_files(self.tree, ["a/during-save.txt"])
        self.wait_log("saving the index")
        end = time.monotonic() + DEADLINE
        while not os.path.exists(path + ".new"):  # written whole, about to replace the file
            self.assertLess(time.monotonic(), end, self.svc.log_text())
            time.sleep(0.01)
        self.svc.kill()
        self.svc = None
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before, "the previous file is intact")
        self.start()
        self.assert_index_matches(self.tree)
        log = self.svc.log_text()
        self.assertIn("loaded the index from " + path, log)
        self.assertIn("left by an interrupted save", log)
        self.assertFalse(os.path.exists(path + ".new"))

    def test_saved_after_changes_without_a_stop(self):
        self.start("--test-save-quiet-ms", "200")
        self.wait_log("saved ")
        make_files(self.tree, ["x/%d.txt" % i for i in range(5)])
        self.assert_index_matches(self.tree)
        self.wait_log("saved ", count=2)
        self.assertIn(" to " + self.index_files()[0], self.wait_status("last save", lambda v: v != "never"))
        self.svc.kill()  # no save on the way out
        self.svc = None
        # The file alone already knows the change.
        self.start("--test-scan-delay-ms", "60000", "--test-watcher", "inotify")
        self.wait_log("loaded the index from %s: %d entries" % (self.index_files()[0], len(walk(self.tree))))

    def test_a_directory_replaced_while_stopped_is_read_again_whatever_its_times(self):
        # As an archive unpacked anew leaves it: same names, same old
        # modification times, other content.
        old = 315532800
        dirs = [os.path.join(self.tree, "b", "c"), os.path.join(self.tree, "b")]

        def set_times_back():
            for d in dirs:
                os.utime(d, (old, old))

        set_times_back()
        self.start()
        self.assert_index_matches(self.tree)
        self.stop()
        shutil.rmtree(dirs[0])
        make_files(self.tree, ["b/c/in-the-new-one.txt"])
        set_times_back()
        self.start()
        self.wait_status("reconciliation", lambda v: v.startswith("done"))
        self.assert_index_matches(self.tree)

    def test_a_save_that_failed_is_made_once_there_is_room(self):
        cache = os.path.join(self.tmp, "cache")
        os.makedirs(cache, mode=0o700, exist_ok=True)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=700", "small", cache],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount here")
        try:
            self.start("--test-save-quiet-ms", "200")
            self.wait_log("saved ")
            filler = os.path.join(cache, "filler")
            fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
            try:
                while os.write(fd, b"\0" * 65536) > 0:
                    pass
            except OSError:
                pass  # the disk is full
            finally:
                os.close(fd)
            make_files(self.tree, ["a/while-full.txt"])
            self.assert_index_matches(self.tree)
            self.wait_log("cannot save the index")
            os.unlink(filler)
            self.wait_log("saved ", count=2)
            self.svc.kill()  # no save on the way out
            self.svc = None
            self.start("--test-scan-delay-ms", "60000", "--test-watcher", "inotify")
            self.wait_log("loaded the index from %s: %d entries" % (self.index_files()[0], len(walk(self.tree))))
            self.stop()
        finally:
            if self.svc is not None:
                self.svc.stop()
                self.svc = None
            subprocess.run(["umount", cache], capture_output=True)

    def test_root_removed_made_again_and_replaced(self):
        for watcher in ("inotify", "fanotify"):
            with self.subTest(watcher):
                self.start("--test-watcher", watcher)
                self.assert_index_matches(self.tree)
                shutil.rmtree(self.tree)
                end = time.monotonic() + DEADLINE
                while self.query(self.tmp, search=b"tree"):
                    self.assertLess(time.monotonic(), end, "entries of a removed root stay")
                    time.sleep(0.02)
                make_files(self.tree, ["back/again.txt"])
                self.assert_index_matches(self.tree, "after the root came back")
                # Another directory put in the root's place at once.
                other = os.path.join(self.tmp, "other")
                make_files(other, ["replacement/r.txt"])
                os.rename(self.tree, os.path.join(self.tmp, "tree-before"))
                os.rename(other, self.tree)
                self.assert_index_matches(self.tree, "after the root was replaced")
                make_files(self.tree, ["replacement/later.txt"])
                self.assert_index_matches(self.tree, "changes in the new root")
                self.stop()
                shutil.rmtree(os.path.join(self.tmp, "tree-before"))


@unittest.skipUnless(TROVEX and os.path.exists(TROVEX), "TROVEX_BINARY not set")
class ListStabilityTest(OwnServiceTest, unittest.TestCase):

    def test_paging_keeps_its_list_while_the_tree_changes(self):
        make_files(self.tree, ["list/item%02d.txt" % i for i in range(20)])
        self.start()
        self.assert_index_matches(self.tree)
        c = self.svc.connect()
        first = c.find(search=b"item", page=5, session=77)
        self.assertEqual(first["total"], 20)
        full_before = c.find(search=b"item", page=100, session=78)["paths"]
        # Rename some, remove some, add some: the list of session 77 is older.
        lst = os.path.join(self.tree, "list")
        for i in range(0, 20, 4):
            os.rename(os.path.join(lst, "item%02d.txt" % i), os.path.join(lst, "renamed%02d.txt" % i))
        for i in range(1, 20, 4):
            os.unlink(os.path.join(lst, "item%02d.txt" % i))
        make_files(lst, ["item%02d-new.txt" % i for i in range(3)])
        os.rename(lst, os.path.join(self.tree, "list-moved"))
        self.assert_index_matches(self.tree)
        rest = c.find(search=b"item", start=5, page=100, session=77)
        self.assertEqual(rest["total"], 20, "the same list")
        self.assertEqual(first["paths"] + rest["paths"], full_before)
        fresh = c.find(search=b"item", page=100, session=77)  # a first page searches afresh
        want = sorted(p for p in tree_below(self.tree) if b"item" in os.path.basename(p))
        self.assertEqual(sorted(fresh["paths"]), want)
        c.close()

    def test_a_list_outlives_the_compaction_of_its_index(self):
        make_files(self.tree, ["big/d%02d/item%03d.txt" % (i % 40, i) for i in range(1600)])
        self.start()
        self.assert_index_matches(self.tree)
        c = self.svc.connect()
        first = c.find(search=b"item", page=100, session=5)
        full_before = c.find(search=b"item", page=10000, session=6)["paths"]
        self.assertEqual(first["total"], 1600)
        # Most of the index removed: the service compacts it into a new one.
        for i in range(30):
            shutil.rmtree(os.path.join(self.tree, "big/d%02d" % i))
        self.assert_index_matches(self.tree)
        self.wait_log("compacted the index")
        rest = c.find(search=b"item", start=100, page=10000, session=5)
        self.assertEqual(rest["total"], 1600)
        self.assertEqual(first["paths"] + rest["paths"], full_before)
        self.assertEqual(c.find(search=b"item", page=0, session=5)["total"], 400)
        c.close()

    @unittest.skipUnless(XTROV and os.path.exists(XTROV), "XTROV_BINARY not set")
    def test_a_new_xtrov_sees_the_change(self):
        self.start()
        self.assert_index_matches(self.tree)

        def xtrov(word):
            r = subprocess.run([XTROV, word, "-all"], env=self.svc.env, capture_output=True, timeout=60)
            return r.stdout.splitlines()
        target = os.fsencode(os.path.join(self.tree, "b/fresh-name.txt"))
        self.assertNotIn(target, xtrov("fresh-name"))
        make_files(self.tree, ["b/fresh-name.txt"])
        end = time.monotonic() + DEADLINE
        while target not in xtrov("fresh-name"):
            self.assertLess(time.monotonic(), end, "xtrov never sees the new file")
            time.sleep(0.05)
        os.rename(os.path.join(self.tree, "b/fresh-name.txt"), os.path.join(self.tree, "b/other-name.txt"))
        while target in xtrov("fresh-name"):
            self.assertLess(time.monotonic(), end, "xtrov still sees the old name")
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
