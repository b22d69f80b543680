#!/usr/bin/python3
"""process-fixture.py DIR

Writes a fixed host for one sweep of the process metrics logger: DIR/listing,
what its `ps` prints, and DIR/proc, the /proc it reads (a cgroup and a status
file per process, or fewer). The listing holds the lines real hosts give
(older processes, day-long CPU times, user names with blanks, hostile command
names, non-ASCII and invalid UTF-8 bytes) and lines no process gives; the
/proc side holds every container form the logger accepts and forms it
refuses, files that are missing, and status files whose Threads line is missing, late or malformed.
The container IDs are answered by the fake docker of process_logger.bats.
"""
import os
import sys

out = sys.argv[1]
# Container IDs as the engine makes them (64 hexadecimal digits), and short
# ones, which only a made-up cgroup holds.
V1, V2, POD = ("0123abcdef" * 7)[:64], "b" * 64, "0123456789abcdef" * 4
QUOTE, LINES, CONTROL, FAIL, EMPTY = (name.ljust(64, "0") for name in
                                      ("c0ffee01", "c0ffee02", "c0ffee03", "c0ffee04", "c0ffee05"))
SLOW, LATER = "c0ffee06", "c0ffee07"

# ps -o pid=,ppid=,user:32=,pcpu=,pmem=,vsz=,rss=,tty=,stat=,start=,time=,comm=
def row(pid, ppid, user, cpu="0.0", mem="0.0", vsz="0", rss="0", tty="?", stat="S", start="09:08:07",
        time="00:00:00", comm=b"sleep"):
    user = user if isinstance(user, bytes) else user.encode()
    comm = comm if isinstance(comm, bytes) else comm.encode()
    head = b"%7d %7d %-32s %4s %4s %6s %5s %-8s %-4s %8s %8s " % (
        pid, ppid, user, cpu.encode(), mem.encode(), vsz.encode(), rss.encode(), tty.encode(),
        stat.encode(), start.encode(), time.encode())
    return head + comm

STATUS = "Name:\t{name}\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t{pid}\nPid:\t{pid}\nPPid:\t1\n" \
         "VmRSS:\t   11988 kB\n{threads}SigQ:\t0/63474\nvoluntary_ctxt_switches:\t42\n"

# (pid, listing line, cgroup text or None, status text or None)
hosts = []
def process(pid, line, cgroup="0::/user.slice/user-0.slice/session-1.scope\n", threads="Threads:\t1\n",
            status=None):
    if status is None and threads is not None:
        status = STATUS.format(name="x", pid=pid, threads=threads)
    hosts.append((pid, line, cgroup, status))

process(1, row(1, 0, "root", "0.3", "0.1", "167744", "11988", "?", "Ss", "Oct 05", "00:00:07", "systemd"),
        "0::/init.scope\n", threads="Threads:\t1\n")
process(2, row(2, 0, "root", stat="S", comm="kthreadd"), "0::/\n")
process(310, row(310, 1, "www-data", "12.5", "34.0", "2099000", "123456", "pts/0", "Sl+", "09:08:07",
                 "2-03:04:05", b" my worker 2"), threads="Threads:\t12\n")
process(311, row(311, 2, "root", stat="I<", comm=b'a"b\\c\td'), None, None)
process(312, row(312, 1, "john doe", comm="sleep"), threads="Threads:  \t7\n")
process(313, row(313, 1, "root", "1.0", "2", "3", "4", "?", "S", comm=b"a 1.0 2 3 ? S x"))
process(314, row(314, 1, "root", comm=b"trailing "), threads="Threads:\t3\nThreads:\t9\n")
process(315, row(315, 1, "root", comm=b"ctl\x01\x1b[2J\x7f"), threads=None,
        status="Name:\tx\nVmRSS:\t 4 kB\n")
process(316, row(316, 1, "root", comm="sü中 😀".encode()), threads="Threads: x\nThreads:\t5\n")
process(317, row(317, 1, "root", comm=b"bad\xff\xfe\xc3("), threads=None,
        status="Threads:\t8\nName:\tx\n")
process(318, row(318, 1, b'we"ird\\us\x7fer', tty="pts/12", stat="R+", comm="%s%n%%"))
process(319, row(319, 1, "4242", start="Jan  5", comm="numeric-uid"))
process(320, row(320, 1, "abcdefghijklmnopqrstuvwxyz012345", comm="long-user"))
process(321, row(321, 1, "root", comm=b"a  b"), threads="Threads:\t100000\n")
process(322, row(322, 1, "root", "1.2.3", comm="odd-cpu"))
process(323, row(323, 1, "root", comm=b"\\u0000 and \"q\""))
process(324, row(324, 1, "root", comm=b"back\\slash"))
process(325, row(325, 1, "root", comm=b"tab\tonly"))
# Containers: every form, each image a hostile text or a failure.
process(330, row(330, 1, "root", comm="v1"), f"12:pids:/docker/{V1}\n11:memory:/docker/{V1}\n0::/\n")
process(331, row(331, 1, "root", comm="v1-again"), f"12:pids:/docker/{V1}\n")
process(332, row(332, 1, "root", comm="later"), "0::/system.slice/docker/notahex/docker/bbbb2222\n")
process(333, row(333, 1, "root", comm="v2"), f"0::/system.slice/docker-{V2}.scope\n")
process(334, row(334, 1, "root", comm="pod"),
        "0::/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod0f1e_4b5a.slice/"
        f"docker-{POD}.scope\n")
process(335, row(335, 1, "root", comm="engine"), "0::/system.slice/docker.service\n")
process(336, row(336, 1, "root", comm="no-hex"),
        "0::/a/docker-ABC.scope\n0::/b/docker-12g.scope\n0::/c/docker/\nabc\n")
process(337, row(337, 1, "root", comm="quote"), f"0::/x/docker-{QUOTE}.scopex\n")
process(338, row(338, 1, "root", comm="lines"), f"1:cpu:/docker/{LINES}/sub\n")
process(339, row(339, 1, "root", comm="control"), f"0::/system.slice/docker-{CONTROL}.scope\n")
process(340, row(340, 1, "root", comm="failing"), f"0::/docker/{FAIL}\n")
process(341, row(341, 1, "root", comm="empty"), f"0::/docker/{EMPTY}\n")
process(342, row(342, 1, "root", comm="slow"), f"0::/docker/{SLOW}\n")
process(343, row(343, 1, "root", comm="after-slow"), f"0::/docker/{LATER}\n")
process(344, row(344, 1, "root", comm="quote-again"), f"0::/system.slice/docker-{QUOTE}.scope/init.scope\n")
# Cgroups the engine did not make: a real container's ID in a scope of a
# user's own, a short ID (the engine would resolve it as a prefix), one digit
# too many, a kubepods slice that is not at the top.
process(345, row(345, 1, "root", comm="forged"),
        f"0::/user.slice/user-1000.slice/user@1000.service/app.slice/docker-{V2}.scope\n")
process(346, row(346, 1, "root", comm="prefix"), "0::/system.slice/docker-0123abcdef.scope\n")
process(347, row(347, 1, "root", comm="too-long"), f"0::/docker/{V1}0\n")
process(348, row(348, 1, "root", comm="user-kubepods"), f"0::/user.slice/kubepods.slice/docker-{POD}.scope\n")
# Listed, gone before the lookups.
process(350, row(350, 1, "root", comm="gone"), None, None)
process(351, row(351, 1, "root", comm="cgroup-only"), f"0::/docker/{V1}\n", None)

listing = [line for _, line, _, _ in hosts]
# Lines no process gives, among them: they are skipped with a journal line.
listing[3:3] = [b"not a process line", b"   ", b""]
listing[10:10] = [row(360, 1, "root", time="00:00:00x", comm="odd-time"),
                  b"      1\t2 root 0.0 0.0 0 0 ? S 09:08:07 00:00:00 tabbed",
                  row(361, 1, "root", comm=b"").rstrip(b" "),
                  row(362, 1, "root", comm=b"")]

os.makedirs(out, exist_ok=True)
with open(os.path.join(out, "listing"), "wb") as handle:
    handle.write(b"\n".join(listing) + b"\n")
for pid, _, cgroup, status in hosts:
    directory = os.path.join(out, "proc", str(pid))
    os.makedirs(directory, exist_ok=True)
    for name, text in (("cgroup", cgroup), ("status", status)):
        if text is not None:
            with open(os.path.join(directory, name), "w", encoding="utf-8") as handle:
                handle.write(text)
