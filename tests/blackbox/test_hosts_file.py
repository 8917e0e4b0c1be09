"""The hosts file is shared with the admin and other programs: their edits are
never lost, renewals that change nothing cost no write, a link stays a link,
the file's extended attributes stay, and answers do not wait for a write."""
import errno
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import harness
from harness import ServiceTest
from test_dns import dig, raw_query
from test_persistence import block, copies_in, namespaces_usable


# Rewrites the file at argv[1] without a pause, as an editor saves it (read,
# write a copy, rename it over), until terminated; prints how often.
REWRITE_BACK_TO_BACK = r"""
import os, signal, sys
path = sys.argv[1]
count = 0
def stop(*_):
    print(count, flush=True)
    os._exit(0)
signal.signal(signal.SIGTERM, stop)
while True:
    with open(path, "rb") as f:
        data = f.read()
    with open(path + ".editor~", "wb") as f:
        f.write(data)
    os.replace(path + ".editor~", path)
    count += 1
    if count == 1:
        print("rewriting", flush=True)
"""


def linux_only(test):
    return unittest.skipIf(harness.WINE, "Linux file-system behaviour, the native binary")(test)


def soa_serial(svc):
    return int(dig(svc.dns_port, "tarvik", "SOA")[2]["ANSWER"][0][6])


def identity(path):
    st = os.stat(path)
    return st.st_ino, st.st_mtime_ns, st.st_size


def user_lines(count, prefix=b"user"):
    """`count` hosts lines of the admin's own, outside any block."""
    return b"".join(b"10.%d.%d.%d %s%d\n" % (i >> 16 & 255, i >> 8 & 255, i & 255, prefix, i) for i in range(count))


def replace_like_an_editor(path, change):
    """Reads the file, applies `change` to its bytes, writes a temporary file
    beside it and renames it over the file, as editors and package tools do."""
    with open(path, "rb") as f:
        data = f.read()
    temporary = path + ".editor~"
    with open(temporary, "wb") as f:
        f.write(change(data))
    os.rename(temporary, path)


class Renewals(ServiceTest):
    def test_identical_renewals_write_nothing_and_keep_the_serial(self):
        svc = self.service(hosts=b"127.0.0.1 localhost\n", dns_port=harness.free_udp_port())
        nl = self.hosts_nl()
        expected = b"127.0.0.1 localhost" + nl + nl + block([(b"10.0.0.5", b"meter1"), (b"10.0.0.6", b"meter2")], nl)
        self.assertIsNotNone(svc.register("meter1", "10.0.0.5"))
        self.assertIsNotNone(svc.register("meter2", "10.0.0.6"))
        self.assertTrue(harness.wait_for(lambda: svc.hosts() == expected, 5.0), svc.hosts())
        before = identity(svc.hosts_path)
        serial = soa_serial(svc)

        for _ in range(10):
            self.assertIsNotNone(svc.register("meter1", "10.0.0.5"))
            time.sleep(0.15)  # each renewal followed by a quiet wait, when a write would be due
        time.sleep(1.2)
        self.assertEqual(identity(svc.hosts_path), before)
        self.assertEqual(soa_serial(svc), serial)
        self.assertEqual(svc.hosts(), expected)

        # A real change writes once; the renewals' new order rides along.
        self.assertIsNotNone(svc.register("meter3", "10.0.0.7"))
        expected = b"127.0.0.1 localhost" + nl + nl + block(
            [(b"10.0.0.6", b"meter2"), (b"10.0.0.5", b"meter1"), (b"10.0.0.7", b"meter3")], nl)
        self.assertTrue(harness.wait_for(lambda: svc.hosts() == expected, 5.0), svc.hosts())
        written = identity(svc.hosts_path)
        self.assertNotEqual(written, before)
        self.assertEqual(soa_serial(svc), serial + 1)
        time.sleep(1.5)
        self.assertEqual(identity(svc.hosts_path), written)
        self.assertEqual(svc.stop(), 0)

    def test_a_start_whose_block_reads_as_written_writes_nothing(self):
        nl = self.hosts_nl()
        hosts = b"127.0.0.1 localhost" + nl + block([(b"10.0.0.5", b"meter1")], nl)
        svc = self.service(hosts=hosts, start=False)
        before = identity(svc.hosts_path)
        time.sleep(0.02)  # a write now would show in the time
        svc.start()
        time.sleep(1.0)
        self.assertEqual(svc.stop(), 0)
        self.assertEqual(identity(svc.hosts_path), before)


class OtherWriters(ServiceTest):
    def test_editor_replacements_during_registrations_are_all_kept(self):
        # Lines enough that a rewrite takes a while: the window between its
        # read and its rename is then wide open.
        nl = self.hosts_nl()
        svc = self.service(hosts=(b"127.0.0.1 localhost\n" + user_lines(40000)).replace(b"\n", nl))
        acknowledged = []
        stop = threading.Event()

        def register():
            n = 0
            while not stop.is_set():
                name = "dev%d" % n
                if svc.register(name, "10.1.%d.%d" % (n // 250, n % 250 + 1)) is not None:
                    acknowledged.append(name.encode())
                n += 1
                # Bursts and pauses: writes come both at once and under traffic.
                stop.wait(random.choice((0, 0, 0.01, 0.05, 0.15)))

        sender = threading.Thread(target=register, daemon=True)
        sender.start()
        edits = []
        try:
            for i in range(200):
                line = b"192.168.77.%d edit%d" % (i % 250, i) + nl
                replace_like_an_editor(svc.hosts_path, lambda data, line=line: line + data)
                edits.append(line)
                time.sleep(random.uniform(0, 0.03))
        finally:
            stop.set()
            sender.join(10)
        # The editor's own rename may take a block write away (its copy was
        # read before it); one more change has the table written once more.
        self.assertIsNotNone(svc.register("last", "10.2.0.1"))
        acknowledged.append(b"last")
        self.assertEqual(svc.stop(), 0)
        final = svc.hosts()
        missing_edits = [e for e in edits if e not in final]
        # Windows has no exchange: an edit saved in the moment between the
        # last check and the rename is overwritten, and under Wine that moment
        # is wide enough to meet one edit in a few runs. Without the check
        # before the rename, runs lost 4 and 6.
        allowed = 2 if harness.WINE else 0
        self.assertLessEqual(len(missing_edits), allowed,
                             "%d of %d edits lost: %r" % (len(missing_edits), len(edits), missing_edits))
        names = set(re.findall(rb"^10\.[12]\.\d+\.\d+\t(\S+)\r?$", final, re.M))
        self.assertEqual([n for n in acknowledged if n not in names], [])
        self.assertGreater(len(acknowledged), 20)
        self.assertEqual(copies_in(svc.folder), [])

    def test_a_file_that_keeps_changing_is_tried_again_later(self):
        nl = self.hosts_nl()
        svc = self.service(hosts=(b"127.0.0.1 localhost\n" + user_lines(40000)).replace(b"\n", nl))
        with open(svc.hosts_path, "rb") as f:
            original = f.read()
        stop = threading.Event()
        replaced = [0]

        def hammer():
            # Replaced again and again, each time with the same text, so
            # every rewrite finds the file changed since it read it.
            while not stop.is_set():
                replace_like_an_editor(svc.hosts_path, lambda data: original)
                replaced[0] += 1

        thread = threading.Thread(target=hammer, daemon=True)
        thread.start()
        try:
            self.assertIsNotNone(svc.register("meter1", "10.0.0.5"))
            self.assertTrue(svc.wait_log("Changed by another program during every write, tried again later",
                                         10.0), svc.log())
        finally:
            stop.set()
            thread.join(10)
        self.assertGreater(replaced[0], 3)
        # Left alone, the file gets the block at the next retry, the
        # other program's text kept.
        expected = original + nl + block([(b"10.0.0.5", b"meter1")], nl)
        self.assertTrue(harness.wait_for(lambda: svc.hosts() == expected, 5.0))
        self.assertEqual(svc.stop(), 0)
        self.assertEqual(copies_in(svc.folder), [])

    def test_stop_while_another_program_rewrites_the_file_back_to_back(self):
        # An editor or a tool in a loop: it reads the file and saves it again
        # through a copy renamed over it, without a pause. It changes nothing
        # outside the block, so it cannot hold the block back: every name
        # acknowledged is in the block after a stop of a few seconds at most.
        # (Were one missing, the log would have to say how many.)
        nl = self.hosts_nl()
        svc = self.service(hosts=b"127.0.0.1 localhost" + nl)
        rewriter = subprocess.Popen([sys.executable, "-c", REWRITE_BACK_TO_BACK, svc.hosts_path],
                                    stdout=subprocess.PIPE)
        self.addCleanup(lambda: rewriter.poll() is None and (rewriter.kill(), rewriter.wait()))
        self.assertEqual(rewriter.stdout.readline(), b"rewriting\n")
        acknowledged = [b"dev%d" % i for i in range(200)
                        if svc.register("dev%d" % i, "10.1.0.%d" % (i + 1)) is not None]
        self.assertGreater(len(acknowledged), 190)
        started = time.monotonic()
        self.assertEqual(svc.stop(), 0)
        stopping = time.monotonic() - started
        rewriter.terminate()
        rewrites = int(rewriter.communicate(timeout=10)[0] or 0)
        self.assertGreater(rewrites, 10)
        names = set(re.findall(rb"^10\.1\.0\.\d+\t(\S+)\r?$", svc.hosts(), re.M))
        missing = [n for n in acknowledged if n not in names]
        lines = [m for m in svc.log_messages() if not m.startswith("127.0.0.1: dev")]
        if missing:
            self.assertIn("%d acknowledged changes not saved at stop" % len(missing), lines)
        self.assertEqual(missing, [], lines)
        self.assertLess(stopping, 8.0)
        print("\n  back-to-back rewriter: %d rewrites; %d of %d names saved; stop took %.2f s"
              % (rewrites, len(acknowledged) - len(missing), len(acknowledged), stopping), end=" ")

    def test_begin_marker_without_end_keeps_the_lines_after_the_entries(self):
        nl = self.hosts_nl()
        # No end marker anywhere: the block ends at "# my own".
        after = b"# my own" + nl + b"10.9.9.9\tmine" + nl + nl + b"# last line" + nl
        svc = self.service(hosts=b"a" + nl + b"#tarvik-begin" + nl + b"10.0.0.1\told" + nl + after)
        self.assertIsNotNone(svc.register("meter1", "10.0.0.5"))
        expected = b"a" + nl + block([(b"10.0.0.1", b"old"), (b"10.0.0.5", b"meter1")], nl) + after
        self.assertTrue(harness.wait_for(lambda: svc.hosts() == expected, 5.0), svc.hosts())
        self.assertEqual(svc.stop(), 0)
        self.assertEqual(svc.hosts(), expected)


class Links(ServiceTest):
    def setUp(self):
        if harness.WINE:
            self.skipTest("symbolic links of the Linux file system")

    def test_link_stays_and_its_target_gets_the_block(self):
        svc = self.service(start=False)
        real = os.path.join(svc.folder, "real")
        os.makedirs(real)
        target = os.path.join(real, "hosts")
        with open(target, "wb") as f:
            f.write(b"127.0.0.1 localhost\n")
        # Two links deep, the first one relative.
        os.symlink(target, os.path.join(real, "hosts.link"))
        os.symlink("real/hosts.link", svc.hosts_path)
        svc.start()
        self.assertIsNotNone(svc.register("meter1", "10.0.0.5"))
        expected = b"127.0.0.1 localhost\n\n" + block([(b"10.0.0.5", b"meter1")], b"\n")
        self.assertTrue(harness.wait_for(lambda: svc.hosts() == expected, 5.0), svc.hosts())
        self.assertEqual(svc.stop(), 0)
        self.assertEqual(os.readlink(svc.hosts_path), "real/hosts.link")
        self.assertEqual(os.readlink(os.path.join(real, "hosts.link")), target)
        self.assertFalse(os.path.islink(target))
        self.assertEqual(copies_in(svc.folder) + copies_in(real), [])

    def test_dangling_link_is_followed_to_its_target(self):
        # At boot the link may be there before what it leads to: first the
        # target's folder is missing, then only the file.
        svc = self.service(start=False)
        os.symlink("data/hosts", svc.hosts_path)
        data = os.path.join(svc.folder, "data")
        target = os.path.join(data, "hosts")
        svc.start()
        self.assertIsNotNone(svc.register("meter1", "10.0.0.5"))
        self.assertTrue(svc.wait_log("Can not modify/create: No such file or directory"), svc.log())
        self.assertEqual(os.readlink(svc.hosts_path), "data/hosts")
        self.assertFalse(os.path.lexists(target))
        os.makedirs(data)
        expected = block([(b"10.0.0.5", b"meter1")], b"\n")
        self.assertTrue(harness.wait_for(lambda: os.path.exists(target) and open(target, "rb").read() == expected,
                                         5.0), svc.log())
        self.assertEqual(os.readlink(svc.hosts_path), "data/hosts")
        # From then on the target is written like any hosts file.
        with open(target, "ab") as f:
            f.write(b"127.0.0.1 localhost\n")
        self.assertIsNotNone(svc.register("meter2", "10.0.0.6"))
        expected = block([(b"10.0.0.5", b"meter1"), (b"10.0.0.6", b"meter2")], b"\n") + b"127.0.0.1 localhost\n"
        self.assertTrue(harness.wait_for(lambda: open(target, "rb").read() == expected, 5.0), svc.log())
        self.assertEqual(svc.stop(), 0)
        self.assertEqual(os.readlink(svc.hosts_path), "data/hosts")
        self.assertEqual(copies_in(svc.folder) + copies_in(data), [])

    def test_link_from_a_read_only_folder(self):
        reason = namespaces_usable()
        if reason:
            self.skipTest(reason)
        svc = self.service(start=False)
        etc = os.path.join(svc.folder, "etc")
        data = os.path.join(svc.folder, "data")
        os.makedirs(etc)
        os.makedirs(data)
        with open(os.path.join(data, "hosts"), "wb") as f:
            f.write(b"127.0.0.1 localhost\n")
        os.symlink(os.path.join(data, "hosts"), os.path.join(etc, "hosts"))
        with open(os.path.join(svc.folder, "main.conf"), "a") as f:
            f.write("hosts-file %s/hosts\n" % etc)
        # The folder of the link is read-only inside the service's namespace.
        script = 'mount --bind "$1" "$1" && mount -o remount,ro,bind "$1" && shift && exec "$@"'
        svc.start(wrapper=["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", etc])
        self.assertIsNotNone(svc.register("meter1", "10.0.0.5"))
        expected = b"127.0.0.1 localhost\n\n" + block([(b"10.0.0.5", b"meter1")], b"\n")
        read = lambda: open(os.path.join(data, "hosts"), "rb").read()
        self.assertTrue(harness.wait_for(lambda: read() == expected, 5.0), read())
        self.assertEqual(svc.stop(), 0)
        self.assertTrue(os.path.islink(os.path.join(etc, "hosts")))
        self.assertNotIn("error", svc.log().lower())


class Metadata(ServiceTest):
    @linux_only
    def test_extended_attributes_and_acl_survive_a_rewrite(self):
        svc = self.service(hosts=b"127.0.0.1 localhost\n", start=False)
        try:
            os.setxattr(svc.hosts_path, "user.tarvik-test", b"kept")
        except OSError as e:
            if e.errno not in (errno.ENOTSUP, errno.EPERM):
                raise
            self.skipTest("no user extended attributes on this file system")
        acl = shutil.which("setfacl") is not None and subprocess.run(
            ["setfacl", "-m", "u:nobody:r", svc.hosts_path], stderr=subprocess.DEVNULL).returncode == 0
        svc.start()
        self.assertIsNotNone(svc.register("meter1", "10.0.0.5"))
        self.assertTrue(harness.wait_for(lambda: b"meter1" in svc.hosts(), 5.0))
        self.assertEqual(svc.stop(), 0)
        self.assertEqual(os.getxattr(svc.hosts_path, "user.tarvik-test"), b"kept")
        if acl:
            out = subprocess.run(["getfacl", "-c", svc.hosts_path], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL).stdout.decode()
            self.assertIn("user:nobody:r--", out)
        else:
            self.skipTest("setfacl missing or ACLs not supported here (the attribute was checked)")

    @linux_only
    def test_fifo_as_hosts_file_does_not_hang_the_start(self):
        svc = self.service(start=False)
        os.mkfifo(svc.hosts_path)
        svc.start()
        self.assertIsNotNone(svc.register("meter1", "10.0.0.5"))
        self.assertTrue(svc.wait_log("%s: Can not read: Invalid argument" % svc.hosts_path), svc.log())
        self.assertEqual(svc.stop(), 0)
        self.assertTrue(os.path.exists(svc.hosts_path) and not os.path.isfile(svc.hosts_path))


class WriteOrder(ServiceTest):
    @linux_only
    def test_copy_synced_before_the_rename_and_the_folder_after(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        svc = self.service(hosts=b"127.0.0.1 localhost\n", start=False)
        trace = os.path.join(svc.folder, "trace")
        svc.start(wrapper=["strace", "-f", "-qq", "-o", trace, "-e",
                           "trace=openat,fsync,fdatasync,rename,renameat,renameat2,close"])
        self.assertIsNotNone(svc.register("meter1", "10.0.0.5"))
        self.assertTrue(harness.wait_for(lambda: b"meter1" in svc.hosts(), 10.0))
        # The stop goes to the service itself, not to strace.
        with open("/proc/%d/task/%d/children" % (svc.process.pid, svc.process.pid)) as f:
            os.kill(int(f.read().split()[0]), signal.SIGINT)
        self.assertEqual(svc.wait(10), 0)
        with open(trace) as f:
            calls = [re.sub(r"^\d+\s+", "", line) for line in f]
        folder = re.escape(svc.folder)
        renames = [i for i, c in enumerate(calls)
                   if re.match(r'rename(at2?)?\(.*"%s/hosts\.tarvik-[0-9a-f]{8}\.tmp".*"%s/hosts"' % (folder, folder), c)]
        self.assertEqual(len(renames), 1, calls)
        rename = renames[0]
        opened = [re.search(r"= (\d+)$", c).group(1) for c in calls[:rename]
                  if re.match(r'openat\(.*"%s/hosts\.tarvik-[0-9a-f]{8}\.tmp".*O_CREAT' % folder, c)]
        self.assertEqual(len(opened), 1, calls)
        copy_fd = opened[0]
        synced = [i for i, c in enumerate(calls[:rename]) if re.match(r"f(data)?sync\(%s\)" % copy_fd, c)]
        self.assertTrue(synced, "the copy was not synced before the rename")
        after = calls[rename + 1:]
        folder_fds = [re.search(r"= (\d+)$", c).group(1) for c in after
                      if re.match(r'openat\(.*"%s".*O_DIRECTORY' % folder, c) and re.search(r"= \d+$", c)]
        self.assertTrue(folder_fds, after)
        self.assertTrue(any(re.match(r"fsync\(%s\)" % fd, c) for fd in folder_fds for c in after), after)


class Latency(ServiceTest):
    def test_answers_are_not_held_up_by_a_large_rewrite(self):
        # 5 MB outside the block, a change every second, queries at about
        # 1,000 a second: no answer may wait for a write.
        svc = self.service(hosts=b"127.0.0.1 localhost\n" + user_lines(240000), dns_port=harness.free_udp_port())
        self.assertGreater(os.path.getsize(svc.hosts_path), 5000000)
        self.assertIsNotNone(svc.register("meter0", "10.0.0.1"))
        self.assertTrue(harness.wait_for(lambda: b"meter0" in svc.hosts(), 10.0))
        first = identity(svc.hosts_path)
        stop = threading.Event()

        def change():
            n = 1
            while not stop.wait(1.0):
                svc.register("meter%d" % n, "10.0.%d.%d" % (n // 250, n % 250 + 1))
                n += 1

        changer = threading.Thread(target=change, daemon=True)
        changer.start()
        latencies = []
        lost = 0
        query = raw_query("meter0.tarvik")
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(1.0)
                start = time.monotonic()
                next_send = start
                # At least 4 s, and until a rewrite has happened while the
                # queries ran (on a loaded machine the first may take long).
                rewritten = False
                next_look = start
                while time.monotonic() - start < (4.0 if rewritten else 15.0):
                    if time.monotonic() >= next_look:
                        rewritten = rewritten or identity(svc.hosts_path) != first
                        next_look += 0.25
                    sent = time.monotonic()
                    s.sendto(query, ("127.0.0.1", svc.dns_port))
                    try:
                        s.recv(512)
                        latencies.append(time.monotonic() - sent)
                    except socket.timeout:
                        lost += 1
                    next_send += 0.001
                    time.sleep(max(0.0, next_send - time.monotonic()))
        finally:
            stop.set()
            changer.join(5)
        self.assertEqual(svc.stop(), 0)
        self.assertTrue(rewritten, "no rewrite while the queries ran")
        self.assertEqual(lost, 0)
        self.assertGreater(len(latencies), 1000)
        # A write on the loop's thread would hold up the answers of every
        # rewrite (tens of ms each second): a high percentile shows that; a
        # single slow answer on a busy machine is the scheduler's.
        latencies.sort()
        p99 = latencies[int(len(latencies) * 0.99)]
        self.assertLess(p99, 0.1, "99th percentile %.1f ms" % (p99 * 1000))
        self.assertLess(latencies[-1], 1.0, "slowest answer %.1f ms" % (latencies[-1] * 1000))

    @linux_only
    def test_the_loop_wakes_promptly_and_the_writer_runs_below_it(self):
        # The loop asks for a short slice and keeps the nice value the admin
        # started it with; the writer, started by the loop (and so born with
        # the loop's schedule), goes back to the default slice at nice 10.
        # Neither shows in any answer, so only the scheduler's own view can
        # tell a writer that kept the loop's schedule.
        release = os.uname().release.split(".")
        if (int(release[0]), int(re.match(r"\d+", release[1]).group())) < (6, 12):
            self.skipTest("kernel %s has no slice of a thread's own" % os.uname().release)
        svc = self.service(start=False)
        svc.start(preexec_fn=lambda: os.nice(2))
        self.assertIsNotNone(svc.register("meter1", "10.0.0.1"))
        self.assertTrue(harness.wait_for(lambda: b"meter1" in (svc.hosts() or b""), 10.0), svc.log())
        pid = svc.process.pid

        def schedule(tid):
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                nice = int(f.read().rsplit(")", 1)[1].split()[16])
            slice_ns = None
            with open("/proc/%d/task/%s/sched" % (pid, tid)) as f:
                for line in f:
                    if line.split(":")[0].strip() == "se.slice":
                        slice_ns = int(line.split(":")[1])
            return nice, slice_ns

        threads = {int(tid): schedule(tid) for tid in os.listdir("/proc/%d/task" % pid)}
        loop = threads.pop(pid)
        if loop[1] is None:
            self.skipTest("the kernel does not show se.slice")
        self.assertEqual(loop, (2, 100000))
        self.assertEqual(len(threads), 1, threads)  # the writer, and nothing else
        writer_nice, writer_slice = next(iter(threads.values()))
        self.assertEqual(writer_nice, 10)
        self.assertGreater(writer_slice, 100000)
        self.assertEqual(svc.stop(), 0)

    @linux_only
    def test_writes_go_on_while_other_programs_keep_every_core_busy(self):
        # The writer runs below the loop, but never so far below that work of
        # ordinary priority keeps it off the cores for good: the block has to
        # reach the file, and the stop (which waits for the write in flight)
        # has to end.
        svc = self.service(hosts=b"127.0.0.1 localhost\n" + user_lines(100000))
        spinners = [subprocess.Popen([sys.executable, "-c", "import time\nend = time.monotonic() + 30\n"
                                      "while time.monotonic() < end: pass"])
                    for _ in range(2 * (os.cpu_count() or 2))]
        try:
            for n in range(5):
                self.assertIsNotNone(svc.register("busy%d" % n, "10.0.7.%d" % (n + 1)))
            self.assertTrue(harness.wait_for(lambda: b"busy4" in (svc.hosts() or b""), 10.0), svc.log())
            self.assertIsNotNone(svc.register("busy5", "10.0.7.6"))
            started = time.monotonic()
            self.assertEqual(svc.stop(), 0)
            self.assertLess(time.monotonic() - started, 10.0)
            self.assertIn(b"busy5", svc.hosts())
        finally:
            for p in spinners:
                p.kill()
                p.wait()
