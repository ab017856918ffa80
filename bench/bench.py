#!/usr/bin/env python3
"""Measures every speed and memory target of kolvi in one command.

    bench/run.sh BUILD_DIR [REFERENCE_BUILD_DIR]

BUILD_DIR holds kolvi and kolvi-0.0.1 (a Release or RelWithDebInfo build),
kolvi_floor and kolvi_peak_rss (built from bench/ into WORK/tools when the
build has none). With
REFERENCE_BUILD_DIR, a build of an earlier commit, both builds run
interleaved on the same inputs, their outputs (rewritten sources, save
copies, trace point file, standard output and error, exit status) must be
byte-identical, and both builds' figures are printed side by side.

Parts (all by default; ONLY=a,b or SKIP=a,b chooses):
  tmpfs     generated tree on tmpfs: first run and second run (over its own
            output) against the I/O floor, kolvi against the perl script a
            user would write instead, user CPU per 100 MB; where kolvi takes
            -j N (worker threads), also -j 1 against the floor and against
            cat of the same files, -j 2 against -j 1, and the output of -j 1,
            -j 2 and -j 8 (with -v) compared byte for byte; where kolvi takes
            -stable, a stable run over a tree a stable run numbered (nothing
            changes) against a default run over the same tree, and whether
            it wrote anything
  ext4      the same tree on ext4: first and second run against the floor
  old       kolvi-0.0.1: one large source against kolvi, time per MB over
            several sizes, the cost of its save copy per source
  syscalls  system calls per source on a first run and on a second run
            (over its own output, where nothing changes) with strace, call
            by call; the reads of a source after its first 64 KiB are
            counted once
  memory    peak resident memory: a small and a large source, and sources
            that are one huge token; where kolvi takes -j N, the main tree
            with the default workers against -j 1; where it takes -stable,
            the same sources under -stable
  scale     time per source over trees of many small files, and whether
            the largest argument list fits
  buildloop a generated firmware project of BUILDLOOP_FILES sources built
            with CMake (Ninja, Unix Makefiles) with and without
            kolvi_number_sources(), kolvi installed from each build: no-op
            builds, builds after touching one source, kolvi alone

Environment:
  RUNS         rounds of every timed part (default 7); medians are reported
  FILES, SIZE_MB   the main tree (default 1000 files, 50 MB)
  WORK         generated inputs (kept between calls) and the ext4 scratch
               folder (default /tmp/kolvi-bench)
  SHM          the tmpfs scratch folder (default /dev/shm/kolvi-bench); a
               second benchmark in the same WORK or SHM is refused
  PEER         the perl script (default ../shared/bench/peer.pl beside the
               repository); it is run from where it is, never copied, and
               the comparison with it is skipped when it (or perl) is missing
  OLD_SIZES    kolvi-0.0.1 source sizes in MB (default "5 10 20 40")
  OLD_COMPARE  the one compared with kolvi (default 20)
  COPY_FILES   small sources for the save copy cost (default 500)
  STRACE_FILES sources of the traced runs (default 200, from the main tree)
  SCALE        tree sizes for the scale part (default "5000 20000 50000"),
               sources of about 2 KB each
  BIG_MB, TOKEN_MB  the large source (default 200) and the huge tokens
               (default 100) of the memory part
  BUILDLOOP_FILES  numbered sources of the build loop (default 2000); its
               projects are built in WORK/buildloop

Every timed run gets a fresh copy of its input (the copy and a sync are not
timed); the page cache is warm, as it is for a build script. Within every
round each program runs once, in an order that rotates from round to round,
so that a busy machine slows all of them alike. Ratios are taken of the
medians; the range of the same ratio taken round by round shows the noise.
"""
import fcntl
import hashlib
import os
import re
import shutil
import stat
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
ARGS = ["-lvl", "0..5", "-cat", "knl,ata,uart,net,usb,nil"]
PARTS = ["tmpfs", "ext4", "old", "syscalls", "memory", "scale", "buildloop"]
SMALL_SOURCE_MB = 0.002  # the average size of a source in the trees of small files
CHECKSUMS = os.path.join(HERE, "checksums.txt")
# The targets, as ratios of medians (times) or counts per source.
FIRST_RUN_TARGET = 1.0       # first run / I/O floor, on tmpfs and on ext4
SECOND_RUN_TARGET = 0.3      # second run (over its own output) / I/O floor
PEER_TARGET = 0.33           # kolvi / the perl script, first run on tmpfs
USER_CPU_TARGET = 0.05       # user seconds per 100 MB, first run on tmpfs
OLD_TARGET = 2.0             # kolvi-0.0.1 / kolvi on one large source
SYSCALLS_FIRST_TARGET = 16   # system calls per source, first run
SYSCALLS_SECOND_TARGET = 8   # the same, second run (nothing changes)
# Worker threads (-j N), where a build's kolvi takes them; on tmpfs, over the main tree.
JOBS_FIRST_RUN_TARGET = 0.7  # first run with the default workers / I/O floor
J1_FIRST_RUN_TARGET = 1.0    # first run with -j 1 / I/O floor
J1_SECOND_RUN_TARGET = 1.2   # second run with -j 1 / cat of the same files
J2_OVER_J1_TARGET = 0.65     # first run, -j 2 / -j 1 (on 2 processors or more)
JOBS_MEMORY_TARGET = 2.0     # peak memory over the main tree, default workers / -j 1
SAME_OUTPUT_JOBS = (1, 2, 8)  # worker counts whose output (with -v) must be byte-identical
# Stable numbers (-stable), where a build's kolvi takes it; on tmpfs, over the main tree.
STABLE_NOOP_TARGET = 1.3     # stable run, nothing changes / default run over the same tree
BUILDLOOP_TARGETS = {"Ninja": 2.5, "Unix Makefiles": 1.5}  # no-op build / without kolvi

START = time.monotonic()


def progress(text):
    print("[%4.0f s] %s" % (time.monotonic() - START, text), file=sys.stderr, flush=True)


def fail(text, status=2):
    print("run.sh: " + text, file=sys.stderr)
    sys.exit(status)


def env_int(name, default):
    try:
        return int(os.environ.get(name, default))
    except ValueError:
        fail("%s must be a whole number" % name)


def env_numbers(name, default):
    try:
        return [float(x) if "." in x else int(x) for x in os.environ.get(name, default).split()]
    except ValueError:
        fail("%s must be a list of numbers" % name)


# ---- small helpers for figures and tables ----

def spread(xs):
    return max(xs) / min(xs) if xs and min(xs) > 0 else float("inf")


def secs(x):
    return "%.3f" % x


def table(header, rows, markdown=False):
    rows = [[str(c) for c in r] for r in rows]
    if markdown:
        lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
        lines += ["| " + " | ".join(r) + " |" for r in rows]
        return "\n".join(lines)
    widths = [max(len(str(h)), *(len(r[i]) for r in rows)) if rows else len(h) for i, h in enumerate(header)]
    fmt = lambda r: "  ".join(c.ljust(widths[i]) if i == 0 else c.rjust(widths[i]) for i, c in enumerate(r))
    return "\n".join([fmt(header)] + [fmt(r) for r in rows])


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def fs_type(path):
    """The type of the filesystem that holds path, from the mount table."""
    path = os.path.realpath(path)
    best, kind = "", "unknown"
    with open("/proc/self/mounts") as f:
        for line in f:
            fields = line.split()
            if len(fields) < 3:
                continue
            point = fields[1].replace("\\040", " ")
            inside = path == point or path.startswith(point.rstrip("/") + "/")
            if inside and len(point) >= len(best):
                best, kind = point, fields[2]
    return kind


# ---- programs, inputs and runs ----

class Build:
    def __init__(self, label, folder):
        self.label = label
        self.dir = os.path.realpath(folder)
        if not os.path.isdir(self.dir):
            fail("%s is not a build folder (one that holds kolvi and kolvi-0.0.1)" % folder)
        self.kolvi = os.path.join(self.dir, "kolvi")
        self.old = os.path.join(self.dir, "kolvi-0.0.1")
        for p in (self.kolvi, self.old):
            if not os.access(p, os.X_OK):
                fail("%s is missing; build the project first" % p)
        # Whether its kolvi takes -j N (worker threads): Bench.probe_option.
        self.jobs = False
        # Whether its kolvi takes -stable: Bench.probe_option.
        self.stable = False
        self.build_type = "unknown"
        try:
            with open(os.path.join(self.dir, "CMakeCache.txt")) as f:
                for line in f:
                    if line.startswith("CMAKE_BUILD_TYPE:"):
                        self.build_type = line.split("=", 1)[1].strip() or "none"
        except OSError:
            pass


class Inputs:
    """Generated inputs, made once into WORK/inputs and kept."""

    def __init__(self, work):
        self.dir = os.path.join(work, "inputs")
        os.makedirs(self.dir, exist_ok=True)

    def get(self, name, *gen_args, generator="gen_tree.py"):
        path = os.path.join(self.dir, name)
        if not os.path.exists(os.path.join(path, ".done")):
            shutil.rmtree(path, ignore_errors=True)
            progress("generating %s (%s)" % (path, " ".join(gen_args)))
            subprocess.run([sys.executable, os.path.join(HERE, generator), path, *gen_args], check=True)
            open(os.path.join(path, ".done"), "w").close()
        return path

    def tree(self, files, size_mb):
        return self.get("tree-%d-%g" % (files, size_mb), "--files", str(files), "--size-mb", str(size_mb))

    def small_tree(self, files):
        return self.get("small-%d" % files, "--files", str(files), "--size-mb", str(files * SMALL_SOURCE_MB))

    def single(self, mb):
        return self.get("single-%g" % mb, "--single", str(mb))

    def token(self, kind, mb):
        return self.get("token-%s-%g" % (kind, mb), "--single", str(mb), "--token", kind)

    def firmware(self, files, numbered):
        return self.get("firmware-%d-%s" % (files, "numbered" if numbered else "plain"), "--files", str(files),
                        *(["--numbered"] if numbered else []), generator="gen_firmware.py")


def sources_of(folder):
    with open(os.path.join(folder, "files.txt")) as f:
        return [line.rstrip("\n") for line in f if line.strip()]


def source_bytes(folder, sources):
    return sum(os.path.getsize(os.path.join(folder, s)) for s in sources)


def fresh_copy(src, dst):
    subprocess.run(["rm", "-rf", dst], check=True)
    subprocess.run(["cp", "-a", src, dst], check=True)
    try:
        os.remove(os.path.join(dst, ".done"))
    except FileNotFoundError:
        pass
    os.sync()


class Result:
    def __init__(self, wall, user, system, status):
        self.wall, self.user, self.system, self.status = wall, user, system, status
        # Only through kolvi_peak_rss: a child spawned from this process
        # shares its pages until exec, and its maxrss counts them.
        self.rss_kb = None
        self.files_sum = self.console_sum = None
        self.untouched = None


def spawn(argv, cwd, out_path, err_path):
    """Runs argv in cwd; the time from start to end, and the child's rusage."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
               (os.POSIX_SPAWN_OPEN, 2, err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
    back = os.getcwd()
    os.chdir(cwd)
    try:
        t0 = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
        _, status, ru = os.wait4(pid, 0)
        t1 = time.perf_counter()
    finally:
        os.chdir(back)
    return Result(t1 - t0, ru.ru_utime, ru.ru_stime, os.waitstatus_to_exitcode(status))


def hash_file(h, tag, path):
    h.update(tag)
    try:
        f = open(path, "rb")
    except FileNotFoundError:
        h.update(b"-")
        return
    with f:
        h.update(os.fstat(f.fileno()).st_size.to_bytes(8, "little"))
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            h.update(block)


def output_sums(folder, sources, out_path, err_path, status):
    """One checksum over the files a run leaves (sources and trace point
    file) and one over its console (standard output and error, exit status).
    Save copies are left out: which ones a run makes is the tests' to prove,
    and a reference build of a version that made one for every source would
    never agree."""
    files = hashlib.sha256()
    for s in sources:
        hash_file(files, b"S" + s.encode(), os.path.join(folder, s))
    hash_file(files, b"T", os.path.join(folder, "trace.tp"))
    console = hashlib.sha256()
    hash_file(console, b"O", out_path)
    hash_file(console, b"E", err_path)
    console.update(str(status).encode())
    return files.hexdigest(), console.hexdigest()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def folder_digest(folder):
    """Every entry under folder by its path: its kind, permission bits and
    the checksum of its bytes (of a link: its target). Links are not followed."""
    out = {}
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                what = "link to " + os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                h = hashlib.sha256()
                hash_file(h, b"", path)
                what = "file " + h.hexdigest()
            else:
                what = "folder" if stat.S_ISDIR(st.st_mode) else "other"
            out[os.path.relpath(path, folder)] = (what, stat.S_IMODE(st.st_mode))
    return out


def stamps(folder, sources):
    out = []
    for s in sources:
        st = os.stat(os.path.join(folder, s))
        out.append((st.st_ino, st.st_mtime_ns))
    return out


def folder_stamps(folder):
    """Every entry under folder, folders included, by its path: its inode
    and modification time. A file made or removed, even one made and
    renamed away again, moves its folder's time."""
    out = {".": (os.lstat(folder).st_ino, os.lstat(folder).st_mtime_ns)}
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            st = os.lstat(os.path.join(top, name))
            out[os.path.relpath(os.path.join(top, name), folder)] = (st.st_ino, st.st_mtime_ns)
    return out


class Job:
    """One program over one input: run once in every round.

    key names what the output must be the same for: every build, every round
    and every filesystem that runs the same program over the same input must
    leave the same bytes. untouched: the run must leave every source as it
    was (inode, modification time); "all": every file and folder of its
    scratch copy, none made or removed (a run that must write nothing)."""

    def __init__(self, name, argv, input_dir, scratch, key=None, sources=None, untouched=False, peak=False,
                 check_once=False, stdout=None):
        self.name, self.argv, self.input, self.scratch = name, argv, input_dir, scratch
        # Where standard output goes (cat to /dev/null); by default a file
        # beside the scratch folder, which the output check reads.
        self.stdout = stdout
        self.key = key
        # Check the output of the first run only (reading a tree of many
        # files after every run would take longer than the runs).
        self.check_once = check_once
        self.sources = sources if sources is not None else sources_of(input_dir)
        self.untouched = untouched
        # argv[0] is kolvi_peak_rss, which reports the peak resident memory
        # on the last line of standard error; that line is taken off.
        self.peak = peak
        self.results = []

    def run(self, checker):
        fresh_copy(self.input, self.scratch)
        look = (lambda: folder_stamps(self.scratch)) if self.untouched == "all" else (
            lambda: stamps(self.scratch, self.sources))
        before = look() if self.untouched else None
        out_path, err_path = self.stdout or self.scratch + ".stdout", self.scratch + ".stderr"
        try:
            r = spawn(self.argv + self.sources, self.scratch, out_path, err_path)
        except OSError as e:
            fail("cannot start %s: %s" % (self.name, e), 1)
        if self.peak:
            with open(err_path, "rb") as f:
                err = f.read()
            head, _, last = err.rstrip(b"\n").rpartition(b"\n")
            if not last.startswith(b"peak_rss_kb "):
                fail("%s: no peak_rss_kb line from %s" % (self.name, self.argv[0]), 1)
            r.rss_kb = int(last.split()[1])
            with open(err_path, "wb") as f:
                f.write(head + b"\n" if head else b"")
        if r.status != 0:
            with open(err_path, errors="replace") as f:
                fail("%s failed with status %d: %s" % (self.name, r.status, f.read()[:500]), 1)
        if before is not None:
            r.untouched = before == look()
        if self.key is not None and not (self.check_once and self.results):
            r.files_sum, r.console_sum = output_sums(self.scratch, self.sources, out_path, err_path, r.status)
            checker.check(self, r)
        self.results.append(r)
        return r

    def med(self, what="wall"):
        return statistics.median(getattr(r, what) for r in self.results)


class OutputChecker:
    """Every run of the same program over the same input leaves the same bytes:
    across rounds, filesystems and builds, and as recorded in checksums.txt."""

    def __init__(self):
        self.seen = {}
        self.recorded = {}
        self.unrecorded = {}
        self.matched = set()
        try:
            with open(CHECKSUMS) as f:
                for line in f:
                    if line.strip() and not line.startswith("#"):
                        sums, key = line.split(None, 1)
                        self.recorded[key.strip()] = sums
        except FileNotFoundError:
            pass

    def check(self, job, r):
        sums = "%s/%s" % (r.files_sum[:16], r.console_sum[:16])
        if job.key in self.seen:
            first_sums, first_name = self.seen[job.key]
            if sums != first_sums:
                fail("OUTPUT DIFFERS: %s left %s, %s left %s (%s); its output is kept in %s"
                     % (job.name, sums, first_name, first_sums, job.key, job.scratch), 1)
            return
        self.seen[job.key] = (sums, job.name)
        if job.key.startswith("peer "):
            return  # the perl script is not ours to check
        want = self.recorded.get(job.key)
        if want is None:
            self.unrecorded[job.key] = sums
        elif want != sums:
            fail("OUTPUT DIFFERS from the recorded checksum: %s left %s, bench/checksums.txt has %s (%s); "
                 "its output is kept in %s" % (job.name, sums, want, job.key, job.scratch), 1)
        else:
            self.matched.add(job.key)


class BuildJob:
    """One build command in a configured build folder, run once in every
    round; the timing columns of a Job. noop: the build must compile and link
    nothing, and runs again within the round while its runs took less than a
    second (at most 9 times): the round's figure is the median of those runs,
    since a build of some 50 ms is easily disturbed on a busy machine. touch:
    a file whose time is moved forward before each run."""

    def __init__(self, name, argv, cwd, noop=False, touch=None):
        self.name, self.argv, self.cwd, self.noop, self.touch = name, argv, cwd, noop, touch
        self.log = os.path.join(cwd, "bench-build.log")
        self.results = []

    def run(self):
        runs = [self.run_once()]
        while self.noop and len(runs) < 9 and sum(r.wall for r in runs) < 1.0:
            runs.append(self.run_once())
        r = sorted(runs, key=lambda r: r.wall)[len(runs) // 2]
        self.results.append(r)
        return r

    def run_once(self):
        if self.touch:
            os.utime(self.touch)
        r = spawn(self.argv, self.cwd, self.log, self.log + ".err")
        with open(self.log, errors="replace") as f:
            out = f.read()
        with open(self.log + ".err", errors="replace") as f:
            out += f.read()
        if r.status != 0:
            fail("%s failed with status %d: %s" % (self.name, r.status, out[-2000:]), 1)
        if self.noop and re.search(r"Building C object|Linking C executable", out):
            fail("%s: a build with nothing changed compiled: %s" % (self.name, out[-2000:]), 1)
        return r

    def check_numbers(self, files):
        """What firmware prints, one line per active trace point it passes, is
        the records of trace.tp (the overflow record aside): number and format."""
        with open(os.path.join(self.cwd, "trace.tp")) as f:
            recorded = sorted(" ".join(line.rstrip("\n").split(" ", 3)[0::3]) for line in f
                              if not line.startswith("0 "))
        printed = subprocess.run([os.path.join(self.cwd, "firmware")], check=True, capture_output=True,
                                 text=True).stdout.splitlines()
        if sorted(printed) != recorded or len(recorded) != 3 * files:
            fail("%s: the numbers firmware prints disagree with trace.tp (%d printed, %d recorded)"
                 % (self.name, len(printed), len(recorded)), 1)

    def med(self, what="wall"):
        return statistics.median(getattr(r, what) for r in self.results)


def run_rounds(jobs, runs, title, checker):
    n = len(jobs)
    for r in range(runs):
        order = jobs[r % n:] + jobs[:r % n]
        for job in order:
            job.run(checker)
        progress("%s: round %d of %d done (load %s)" % (title, r + 1, runs, load_average()))


def ratio(num, den, target, cpu=False):
    """The ratio of the median times against its target, as a summary figure:
    (text, met, noisy). The text gives the range of the same ratio taken round
    by round; noisy says that this range reaches both sides of the target.
    With cpu, it also gives the ratio of the median processor times (user and
    system, children included), which a busy machine hardly moves: on tmpfs,
    where no run waits for a disk, it is what the time ratio would be on an
    idle machine."""
    m = num.med() / den.med()
    per_round = [a.wall / b.wall for a, b in zip(num.results, den.results)]
    lo, hi = min(per_round), max(per_round)
    text = "%.2f (rounds %.2f-%.2f" % (m, lo, hi)
    if cpu:
        cpu_time = lambda j: statistics.median(r.user + r.system for r in j.results)
        text += "; CPU time %.2f" % (cpu_time(num) / cpu_time(den))
    return text + ")", m <= target, lo <= target < hi


def timing_rows(jobs, extra=None):
    rows = []
    for j in jobs:
        walls = [r.wall for r in j.results]
        row = [j.name, secs(j.med()), secs(j.med("user")), secs(j.med("system")),
               "%s-%s" % (secs(min(walls)), secs(max(walls)))]
        if extra:
            row.append(extra(j))
        rows.append(row)
    return rows


TIMING_HEADER = ["program", "median s", "user s", "sys s", "range s"]


# ---- the summary ----

class Summary:
    def __init__(self, builds):
        self.builds = builds
        self.rows = []

    def add(self, what, target, figures):
        """figures: build label -> (text, met[, noisy]); met is True, False or
        None (a figure without a target)."""
        self.rows.append((what, target, figures))

    def print(self):
        header = ["figure", "target"]
        for b in self.builds:
            header += [b.label, "met"]
        rows = []
        for what, target, figures in self.rows:
            row = [what, target]
            for b in self.builds:
                text, met, *noisy = figures.get(b.label, ("-", None))
                verdict = {True: "met", False: "MISSED", None: ""}[met]
                row += [text, verdict + (" (noisy)" if noisy and noisy[0] else "")]
            rows.append(row)
        print(table(header, rows, markdown=True))


# ---- the parts ----

class Bench:
    def __init__(self, argv):
        if len(argv) not in (2, 3):
            fail("usage: bench/run.sh BUILD_DIR [REFERENCE_BUILD_DIR]")
        self.builds = [Build("build", argv[1])]
        if len(argv) == 3:
            self.builds.append(Build("reference", argv[2]))
        self.runs = env_int("RUNS", 7)
        if self.runs < 1:
            fail("RUNS must be at least 1")
        self.files = env_int("FILES", 1000)
        self.size_mb = env_numbers("SIZE_MB", "50")[0]
        self.work = os.path.realpath(os.environ.get("WORK", "/tmp/kolvi-bench"))
        self.shm = os.path.realpath(os.environ.get("SHM", "/dev/shm/kolvi-bench"))
        self.peer = os.path.realpath(os.environ.get("PEER", os.path.join(REPO, "..", "shared", "bench", "peer.pl")))
        self.old_sizes = env_numbers("OLD_SIZES", "5 10 20 40")
        self.old_compare = env_numbers("OLD_COMPARE", "20")[0]
        if self.old_compare not in self.old_sizes:
            self.old_sizes.append(self.old_compare)
        self.copy_files = env_int("COPY_FILES", 500)
        self.strace_files = env_int("STRACE_FILES", 200)
        self.scale = env_numbers("SCALE", "5000 20000 50000")
        self.big_mb = env_numbers("BIG_MB", "200")[0]
        self.token_mb = env_numbers("TOKEN_MB", "100")[0]
        self.buildloop_files = env_int("BUILDLOOP_FILES", 2000)
        only = [p for p in os.environ.get("ONLY", "").replace(",", " ").split()]
        skip = [p for p in os.environ.get("SKIP", "").replace(",", " ").split()]
        for p in only + skip:
            if p not in PARTS:
                fail("unknown part %s; the parts are %s" % (p, ", ".join(PARTS)))
        self.parts = [p for p in PARTS if (not only or p in only) and p not in skip]

        self.this = self.builds[0]
        os.makedirs(self.work, exist_ok=True)
        os.makedirs(self.shm, exist_ok=True)
        # Two benchmarks in the same folders would overwrite each other's
        # scratch copies (and a shared machine times neither well).
        self.locks = []
        for folder in (self.work, self.shm):
            lock = open(os.path.join(folder, ".lock"), "w")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                fail("another bench/run.sh is using %s; wait for it, or give this one other WORK and SHM" % folder)
            self.locks.append(lock)
        self.inputs = Inputs(self.work)
        self.floor = self.find_tool("kolvi_floor", "floor.cpp")
        self.peak_rss = self.find_tool("kolvi_peak_rss", "peak_rss.cpp")
        self.perl = shutil.which("perl")
        self.strace = shutil.which("strace")
        # The perl script is not part of kolvi: without it (or perl) the
        # comparison with it is skipped, and everything else runs.
        self.peer_found = bool(self.perl) and os.path.isfile(self.peer)
        self.cmake, self.ninja, self.make = shutil.which("cmake"), shutil.which("ninja"), shutil.which("make")
        if "buildloop" in self.parts and not (self.cmake and self.ninja and self.make and shutil.which("cc")):
            fail("cmake, ninja, make or cc is missing (Debian: apt-get install cmake ninja-build make gcc), "
                 "or leave out that part: SKIP=buildloop")
        if "syscalls" in self.parts and not self.strace:
            fail("strace is missing (Debian: apt-get install strace), or leave out that part: SKIP=syscalls")
        self.checker = OutputChecker()
        self.summary = Summary(self.builds)
        self.shm_scratch = os.path.join(self.shm, "scratch")
        self.disk_scratch = os.path.join(self.work, "scratch")
        self.pass1_made = False
        self.stable1_made = False

    def find_tool(self, name, source):
        """A helper from BUILD_DIR, or else built from bench/ into WORK/tools."""
        tool = os.path.join(self.this.dir, name)
        if os.access(tool, os.X_OK):
            return tool
        tools = os.path.join(self.work, "tools")
        os.makedirs(tools, exist_ok=True)
        tool = os.path.join(tools, name)
        src = os.path.join(HERE, source)
        if not os.access(tool, os.X_OK) or os.path.getmtime(tool) < os.path.getmtime(src):
            cxx = os.environ.get("CXX", "c++")
            progress("building %s with %s" % (tool, cxx))
            subprocess.run([cxx, "-std=c++20", "-O2", "-o", tool, src], check=True)
        return tool

    def kolvi_argv(self, b, jobs=None, stable=False):
        return [b.kolvi] + (["-j", str(jobs)] if jobs else []) + (["-stable"] if stable else []) + ARGS + ["-f"]

    def probe_option(self, b, option):
        """Whether b's kolvi takes option (-j 1, -stable): a run with it over
        no sources must leave what the same run without it leaves (status,
        standard output and error, files). An option kolvi does not know is
        named on standard error, one it refuses stops the run; each run has
        an empty folder of its own under SHM, removed afterwards."""
        seen = []
        folder = os.path.join(self.shm, "probe")
        for extra in ([], option):
            subprocess.run(["rm", "-rf", folder], check=True)
            os.makedirs(folder)
            try:
                r = spawn([b.kolvi] + extra + ["-f"], folder, folder + ".stdout", folder + ".stderr")
            except OSError as e:
                fail("cannot start %s: %s" % (b.kolvi, e), 1)
            seen.append((r.status, read_bytes(folder + ".stdout"), read_bytes(folder + ".stderr"),
                         folder_digest(folder)))
        subprocess.run(["rm", "-rf", folder, folder + ".stdout", folder + ".stderr"], check=True)
        return seen[0] == seen[1]

    def jobs_builds(self):
        return [b for b in self.builds if b.jobs]

    def stable_builds(self):
        return [b for b in self.builds if b.stable]

    def old_argv(self, b):
        return [b.old] + ARGS + ["-f"]

    def floor_argv(self):
        return [self.floor, "-f"]

    def main(self):
        print("kolvi benchmark: %s" % time.strftime("%Y-%m-%d %H:%M:%S"))
        for b in self.builds:
            print("%-9s %s (CMAKE_BUILD_TYPE %s)" % (b.label, b.dir, b.build_type))
            if b.build_type not in ("Release", "RelWithDebInfo"):
                print("          warning: not an optimised build")
        print("helpers   %s, %s" % (self.floor, self.peak_rss))
        print("machine   %d processors (nproc), %s; %s" % (len(os.sched_getaffinity(0)), cpu_model(), os.uname().release))
        load_before = load_average()
        print("load      %s (1, 5, 15 min) at the start" % load_before)
        print("scratch   %s (%s), %s (%s); inputs kept in %s"
              % (self.shm, fs_type(self.shm), self.work, fs_type(self.work), self.inputs.dir))
        print("rounds    %d of every timed part; parts: %s" % (self.runs, ", ".join(self.parts)))
        for b in self.builds:
            b.jobs = self.probe_option(b, ["-j", "1"])
            print("workers   %s: kolvi %s -j N%s" % (b.label, "takes" if b.jobs else "does not take",
                                                      "" if b.jobs else "; its runs are timed without it"))
        for b in self.builds:
            b.stable = self.probe_option(b, ["-stable"])
            print("stable    %s: kolvi %s -stable%s" % (b.label, "takes" if b.stable else "does not take",
                                                        "" if b.stable else "; its stable rows are skipped"))
        print("arguments %s -f <sources>" % " ".join(ARGS))
        sys.stdout.flush()
        for part in self.parts:
            t0 = time.monotonic()
            print()
            getattr(self, "part_" + part)()
            print("(%s: %.0f s, load %s at its end)" % (part, time.monotonic() - t0, load_average()))
            sys.stdout.flush()
        for d in (self.shm_scratch, self.disk_scratch):
            subprocess.run(["rm", "-rf", d, d + ".stdout", d + ".stderr"], check=True)
        try:
            os.remove(os.path.join(self.shm, ".lock"))
            os.rmdir(self.shm)
        except OSError:
            pass
        load_after = load_average()
        print()
        print("== summary: medians of %d interleaved rounds; load %s before, %s after; "
              "%d processors, %s ==" % (self.runs, load_before, load_after,
                                        len(os.sched_getaffinity(0)), cpu_model()))
        self.summary.print()
        print("(rounds: the lowest and highest ratio of one round; noisy: those reach both sides of the target; "
              "CPU time: the ratio of the median user + system times, which a busy machine hardly moves)")
        print()
        checked = len(self.checker.seen)
        if len(self.builds) > 1:
            print("output: each of %d program-input pairs left the same bytes in every round, on every "
                  "filesystem and in both builds" % checked)
        else:
            print("output: each of %d program-input pairs left the same bytes in every round and on "
                  "every filesystem" % checked)
        print("recorded checksums (bench/checksums.txt): %d matched, %d not recorded"
              % (len(self.checker.matched), len(self.checker.unrecorded)))
        for key, sums in sorted(self.checker.unrecorded.items()):
            print("  not recorded: %s %s" % (sums, key))
        print("total time %.0f s" % (time.monotonic() - START))

    # -- the main tree, on tmpfs and on ext4 --

    def main_tree(self):
        tree = self.inputs.tree(self.files, self.size_mb)
        pass1 = os.path.join(self.inputs.dir, "pass1-" + os.path.basename(tree))
        if not self.pass1_made:
            # The input of every second run: this build's first run over the tree.
            job = Job("kolvi [build], first run", self.kolvi_argv(self.this), tree, self.shm_scratch,
                      key="kolvi first " + os.path.basename(tree))
            job.run(self.checker)
            subprocess.run(["rm", "-rf", pass1], check=True)
            subprocess.run(["cp", "-a", self.shm_scratch, pass1], check=True)
            self.pass1_made = True
        return tree, pass1

    def stable_tree(self):
        """The input of the stable runs that change nothing: the main tree
        numbered by a stable run of the first build that takes -stable
        (without a history: trace.tp is made from the sources)."""
        tree, _ = self.main_tree()
        stable1 = os.path.join(self.inputs.dir, "stable1-" + os.path.basename(tree))
        if not self.stable1_made:
            b = self.stable_builds()[0]
            job = Job("kolvi [%s] -stable, first run" % b.label, self.kolvi_argv(b, stable=True), tree,
                      self.shm_scratch, key="kolvi stable first " + os.path.basename(tree))
            job.run(self.checker)
            subprocess.run(["rm", "-rf", stable1], check=True)
            subprocess.run(["cp", "-a", self.shm_scratch, stable1], check=True)
            self.stable1_made = True
        return stable1

    def tree_part(self, scratch, tmpfs):
        tree, pass1 = self.main_tree()
        name = os.path.basename(tree)
        sources = sources_of(tree)
        nbytes = source_bytes(tree, sources)
        part = "tmpfs" if tmpfs else "ext4"
        fs = fs_type(os.path.dirname(scratch))
        print("== %s: %s (%s), tree of %d files, %d bytes; %d rounds, medians ==" % (
            part, os.path.dirname(scratch), fs, len(sources), nbytes, self.runs))
        if fs != part:
            print("warning: the targets of this part are for %s, and %s is on %s" % (part, os.path.dirname(scratch), fs))
            fs = "%s part (on %s)" % (part, fs)
        # Worker threads are timed on tmpfs, where no run waits for a disk.
        workers = self.jobs_builds() if tmpfs else []
        for b in workers:
            self.same_output_across_workers(b, tree, scratch)
        two = len(os.sched_getaffinity(0)) >= 2
        floor1 = Job("floor, first run", self.floor_argv(), tree, scratch)
        floor2 = Job("floor, second run", self.floor_argv(), pass1, scratch)
        jobs = [floor1]
        first, second, first_j1, first_j2, second_j1 = {}, {}, {}, {}, {}
        for b in self.builds:
            first[b.label] = Job("kolvi [%s], first run" % b.label, self.kolvi_argv(b), tree, scratch,
                                 key="kolvi first " + name)
            jobs.append(first[b.label])
        for b in workers:
            first_j1[b.label] = Job("kolvi [%s] -j 1, first run" % b.label, self.kolvi_argv(b, 1), tree, scratch,
                                    key="kolvi first " + name)
            jobs.append(first_j1[b.label])
            if two:
                first_j2[b.label] = Job("kolvi [%s] -j 2, first run" % b.label, self.kolvi_argv(b, 2), tree,
                                        scratch, key="kolvi first " + name)
                jobs.append(first_j2[b.label])
        jobs.append(floor2)
        for b in self.builds:
            second[b.label] = Job("kolvi [%s], second run" % b.label, self.kolvi_argv(b), pass1, scratch,
                                  key="kolvi second " + name, untouched=True)
            jobs.append(second[b.label])
        for b in workers:
            second_j1[b.label] = Job("kolvi [%s] -j 1, second run" % b.label, self.kolvi_argv(b, 1), pass1,
                                     scratch, key="kolvi second " + name, untouched=True)
            jobs.append(second_j1[b.label])
        # Stable numbers, timed on tmpfs: a stable run over the tree a stable
        # run numbered, where nothing changes, against the second run above
        # (a default run over the tree a default run numbered). The two
        # numberings differ (the tree carries numbers of its own, which a
        # stable run keeps), so a default run over the stable tree would
        # renumber it.
        stablers = self.stable_builds() if tmpfs else []
        stable_noop = {}
        if stablers:
            stable1 = self.stable_tree()
            for b in stablers:
                stable_noop[b.label] = Job("kolvi [%s] -stable, second run" % b.label,
                                           self.kolvi_argv(b, stable=True), stable1, scratch,
                                           key="kolvi stable second " + name, untouched="all")
                jobs.append(stable_noop[b.label])
        cat = None
        if workers:
            # What a second run cannot go below: reading the same files once.
            cat = Job("cat, second run's sources", [shutil.which("cat") or "/bin/cat"], pass1, scratch,
                      stdout=os.devnull)
            jobs.append(cat)
        peer = None
        if tmpfs and not self.peer_found:
            print("kolvi against the perl script: skipped, no perl script at %s (PEER)" % self.peer)
        elif tmpfs:
            peer = Job("perl peer.pl, first run", [self.perl, self.peer] + ARGS + ["-f"], tree, scratch,
                       key="peer " + name)
            jobs.append(peer)
        run_rounds(jobs, self.runs, part, self.checker)
        print(table(TIMING_HEADER, timing_rows(jobs)))
        f1, f2, fp, fu = {}, {}, {}, {}
        cpu = part == "tmpfs"
        for b in self.builds:
            f1[b.label] = ratio(first[b.label], floor1,
                                JOBS_FIRST_RUN_TARGET if b in workers else FIRST_RUN_TARGET, cpu)
            print("kolvi [%s] first run / floor: %s" % (b.label, f1[b.label][0]))
            f2[b.label] = ratio(second[b.label], floor2, SECOND_RUN_TARGET, cpu)
            print("kolvi [%s] second run / floor: %s" % (b.label, f2[b.label][0]))
            untouched = all(r.untouched for r in second[b.label].results)
            print("kolvi [%s] second run left every source untouched (inode, mtime): %s"
                  % (b.label, "yes" if untouched else "NO"))
            if peer:
                fp[b.label] = ratio(first[b.label], peer, PEER_TARGET, cpu)
                print("kolvi [%s] / perl script: %s" % (b.label, fp[b.label][0]))
            elif tmpfs:
                fp[b.label] = ("skipped: no perl script", None)
            if tmpfs:
                user = first[b.label].med("user") * 1e8 / nbytes
                fu[b.label] = ("%.3f s" % user, user <= USER_CPU_TARGET)
                print("kolvi [%s] user CPU per 100 MB, first run: %.3f s (second run: %.3f s)"
                      % (b.label, user, second[b.label].med("user") * 1e8 / nbytes))
        if peer:
            same = peer.results[0].files_sum == first[self.this.label].results[0].files_sum
            print("perl script's rewritten sources, save copies and trace point file: %s"
                  % ("the same as kolvi's" if same else "NOT the same as kolvi's (it does not model every case)"))
        if not workers:
            first_target = "<= %g" % FIRST_RUN_TARGET
        elif len(workers) == len(self.builds):
            first_target = "<= %g" % JOBS_FIRST_RUN_TARGET
        else:
            first_target = "<= %g (without -j: <= %g)" % (JOBS_FIRST_RUN_TARGET, FIRST_RUN_TARGET)
        default = " (default workers)" if workers else ""
        self.summary.add("%s: first run%s / floor" % (fs, default), first_target, f1)
        self.summary.add("%s: second run%s / floor" % (fs, default), "<= %g" % SECOND_RUN_TARGET, f2)
        if tmpfs:
            self.summary.add("%s: kolvi / perl script (first run)" % fs, "<= %g" % PEER_TARGET, fp)
            self.summary.add("user CPU per 100 MB (first run)", "<= %g s" % USER_CPU_TARGET, fu)
        if workers:
            self.worker_figures(fs, workers, two, floor1, cat, first_j1, first_j2, second_j1)
        if tmpfs:
            self.stable_figures(fs, second, stable_noop)

    def stable_figures(self, fs, second, stable_noop):
        """The stable run that changes nothing against the default run that
        changes nothing, and whether it wrote anything."""
        fs_, fw = {}, {}
        for b in self.builds:
            if b.label not in stable_noop:
                fs_[b.label] = fw[b.label] = ("no -stable", None)
                continue
            fs_[b.label] = ratio(stable_noop[b.label], second[b.label], STABLE_NOOP_TARGET, True)
            print("kolvi [%s] -stable / default, second run (nothing changes), each over the tree its own first "
                  "run numbered: %s" % (b.label, fs_[b.label][0]))
            untouched = all(r.untouched for r in stable_noop[b.label].results)
            print("kolvi [%s] -stable, second run left every file and folder untouched (inode, mtime; none made "
                  "or removed): %s" % (b.label, "yes" if untouched else "NO"))
            fw[b.label] = ("yes" if untouched else "NO", untouched)
        self.summary.add("%s: stable second run (nothing changes) / default second run" % fs,
                         "<= %g" % STABLE_NOOP_TARGET, fs_)
        self.summary.add("%s: stable run that changes nothing writes nothing" % fs, "yes", fw)

    def worker_figures(self, fs, workers, two, floor1, cat, first_j1, first_j2, second_j1):
        """The figures of -j 1 and -j 2 on tmpfs, beside the load they were taken at."""
        print("worker threads, load %s at the end of the rounds (the default workers: the rows above):"
              % load_average())
        fj1, fj1c, fj2 = {}, {}, {}
        for b in self.builds:
            if b not in workers:
                fj1[b.label] = fj1c[b.label] = fj2[b.label] = ("no -j", None)
                continue
            fj1[b.label] = ratio(first_j1[b.label], floor1, J1_FIRST_RUN_TARGET, True)
            print("kolvi [%s] -j 1, first run / floor: %s" % (b.label, fj1[b.label][0]))
            fj1c[b.label] = ratio(second_j1[b.label], cat, J1_SECOND_RUN_TARGET, True)
            print("kolvi [%s] -j 1, second run / cat of the same files: %s" % (b.label, fj1c[b.label][0]))
            untouched = all(r.untouched for r in second_j1[b.label].results)
            print("kolvi [%s] -j 1, second run left every source untouched (inode, mtime): %s"
                  % (b.label, "yes" if untouched else "NO"))
            if two:
                fj2[b.label] = ratio(first_j2[b.label], first_j1[b.label], J2_OVER_J1_TARGET, True)
                print("kolvi [%s] -j 2 / -j 1, first run: %s" % (b.label, fj2[b.label][0]))
            else:
                fj2[b.label] = ("skipped: 1 processor", None)
                print("kolvi [%s] -j 2 / -j 1, first run: skipped, this process may use 1 processor" % b.label)
        self.summary.add("%s: first run -j 1 / floor" % fs, "<= %g" % J1_FIRST_RUN_TARGET, fj1)
        self.summary.add("%s: second run -j 1 / cat of the same files" % fs, "<= %g" % J1_SECOND_RUN_TARGET, fj1c)
        self.summary.add("%s: first run -j 2 / -j 1" % fs, "<= %g" % J2_OVER_J1_TARGET, fj2)

    def same_output_across_workers(self, b, tree, scratch):
        """kolvi -v with each of SAME_OUTPUT_JOBS worker counts over a fresh
        copy of tree, always in the same scratch folder (-v names sources by
        their full path): the exit status, standard output and error and
        every file left (sources, save copies, trace point file) must be the
        same, byte for byte. Each run's output is kept beside the scratch
        folder until they are compared, and where they differ."""
        sources = sources_of(tree)
        left, kept = {}, {}
        out, err = scratch + ".stdout", scratch + ".stderr"
        for n in SAME_OUTPUT_JOBS:
            progress("workers: kolvi [%s] -j %d -v over %s" % (b.label, n, os.path.basename(tree)))
            fresh_copy(tree, scratch)
            try:
                r = spawn([b.kolvi, "-j", str(n)] + ARGS + ["-v", "-f"] + sources, scratch, out, err)
            except OSError as e:
                fail("cannot start %s: %s" % (b.kolvi, e), 1)
            sums = {"the exit status": r.status}
            for what, path in (("standard output", out), ("standard error", err)):
                sums[what] = hashlib.sha256(read_bytes(path)).hexdigest()
            for path, entry in folder_digest(scratch).items():
                sums[path] = entry
            left[n] = sums
            kept[n] = os.path.join(os.path.dirname(scratch), "workers-j%d" % n)
            subprocess.run(["rm", "-rf", kept[n], kept[n] + ".stdout", kept[n] + ".stderr"], check=True)
            os.rename(scratch, kept[n])
            os.rename(out, kept[n] + ".stdout")
            os.rename(err, kept[n] + ".stderr")
        one = SAME_OUTPUT_JOBS[0]
        for n in SAME_OUTPUT_JOBS[1:]:
            differ = sorted(k for k in set(left[one]) | set(left[n]) if left[one].get(k) != left[n].get(k))
            if differ:
                fail("OUTPUT DIFFERS across worker counts: kolvi [%s] -j %d and -j %d (-v) differ in %d: %s%s; "
                     "their outputs are kept in %s and %s (with .stdout and .stderr beside them); each ran in %s"
                     % (b.label, one, n, len(differ), ", ".join(differ[:10]), ", ..." if len(differ) > 10 else "",
                        kept[one], kept[n], scratch), 1)
        for n in SAME_OUTPUT_JOBS:
            subprocess.run(["rm", "-rf", kept[n], kept[n] + ".stdout", kept[n] + ".stderr"], check=True)
        print("kolvi [%s] -j %s with -v: the same exit status (%d), standard output, standard error and %d files "
              "and folders (sources, save copies, trace point file), byte for byte"
              % (b.label, ", -j ".join(str(n) for n in SAME_OUTPUT_JOBS), left[one]["the exit status"],
                 len(left[one]) - 3))

    def part_tmpfs(self):
        self.tree_part(self.shm_scratch, True)

    def part_ext4(self):
        self.tree_part(self.disk_scratch, False)

    # -- kolvi-0.0.1 --

    def part_old(self):
        scratch = self.shm_scratch
        singles = {mb: self.inputs.single(mb) for mb in self.old_sizes}
        small = self.inputs.small_tree(self.copy_files)
        small_bytes = source_bytes(small, sources_of(small))
        print("== kolvi-0.0.1: one source of %s MB; %d small sources (%s, %d bytes); %d rounds, medians ==" % (
            ", ".join("%g" % mb for mb in self.old_sizes), self.copy_files, fs_type(self.shm),
            small_bytes, self.runs))
        jobs, old, new = [], {}, {}
        for b in self.builds:
            for mb in self.old_sizes:
                old[b.label, mb] = Job("kolvi-0.0.1 [%s], %g MB" % (b.label, mb), self.old_argv(b),
                                       singles[mb], scratch, key="kolvi-0.0.1 first single-%g" % mb)
                new[b.label, mb] = Job("kolvi [%s], %g MB" % (b.label, mb), self.kolvi_argv(b),
                                       singles[mb], scratch, key="kolvi first single-%g" % mb)
                jobs += [old[b.label, mb], new[b.label, mb]]
            old[b.label, "small"] = Job("kolvi-0.0.1 [%s], %d small sources" % (b.label, self.copy_files),
                                        self.old_argv(b), small, scratch,
                                        key="kolvi-0.0.1 first " + os.path.basename(small))
            new[b.label, "small"] = Job("kolvi [%s], %d small sources" % (b.label, self.copy_files),
                                        self.kolvi_argv(b), small, scratch,
                                        key="kolvi first " + os.path.basename(small))
            jobs += [old[b.label, "small"], new[b.label, "small"]]
        run_rounds(jobs, self.runs, "old", self.checker)
        per_mb = lambda j: "%.4f s/MB" % (j.med() / float(j.name.split()[-2])) if j.name.endswith("MB") else ""
        print(table(TIMING_HEADER + ["per MB"], timing_rows(jobs, per_mb)))
        cmp_, lin, copy = {}, {}, {}
        for b in self.builds:
            mb = self.old_compare
            cmp_[b.label] = ratio(old[b.label, mb], new[b.label, mb], OLD_TARGET, cpu=True)
            print("kolvi-0.0.1 [%s] / kolvi on one %g MB source: %s" % (b.label, mb, cmp_[b.label][0]))
            for prog, js in (("kolvi-0.0.1", old), ("kolvi", new)):
                figures = [js[b.label, s].med() / s for s in self.old_sizes]
                # The cost of each further MB, from one size to the next: the
                # start of the process and of its copy command cost the same
                # at every size, and would make small sources look dear. A
                # cost that grows with the size (a quadratic one) makes the
                # later steps dearer: at sizes that double, 4 times from the
                # first step to the third.
                sizes = sorted(self.old_sizes)
                steps = [(js[b.label, hi].med() - js[b.label, lo].med()) / (hi - lo)
                         for lo, hi in zip(sizes, sizes[1:])]
                s = spread(steps) if steps and min(steps) > 0 else float("inf")
                print("%s [%s] seconds per MB at %s MB: %s; each further MB between them: %s; spread (max / min) "
                      "%.2f" % (prog, b.label, ", ".join("%g" % x for x in self.old_sizes),
                               ", ".join("%.4f" % f for f in figures), ", ".join("%.4f" % f for f in steps), s))
                if prog == "kolvi-0.0.1":
                    lin[b.label] = ("spread %.2f" % s, s <= 2.0)
            o, k = old[b.label, "small"].med(), new[b.label, "small"].med()
            cost = (o - k) / self.copy_files * 1e3
            # What of that is scanning: the per-MB difference of the largest
            # source, applied to the average small source.
            top = max(self.old_sizes)
            scan_per_mb = (old[b.label, top].med() - new[b.label, top].med()) / top
            scan = scan_per_mb * small_bytes / self.copy_files / 1e6 * 1e3
            copy[b.label] = ("%.2f ms" % cost, None)
            print("kolvi-0.0.1 [%s] over %d small sources: %.3f s, kolvi %.3f s; kolvi-0.0.1 minus kolvi per "
                  "source: %.2f ms, of which about %.2f ms is its slower scanning (at the %g MB source's "
                  "rate) and the rest its save copy" % (b.label, self.copy_files, o, k, cost, scan, top))
        self.summary.add("kolvi-0.0.1 / kolvi, one %g MB source" % self.old_compare, "<= %g" % OLD_TARGET, cmp_)
        self.summary.add("kolvi-0.0.1 linear in source size (s per further MB between %s MB)" % ", ".join(
            "%g" % x for x in self.old_sizes), "spread <= 2", lin)
        self.summary.add("kolvi-0.0.1 minus kolvi per small source (mostly its save copy)", "stated", copy)

    # -- system calls --

    def trace(self, argv, sources, scratch, tree, out):
        """Runs argv under strace -f, one trace file per thread; returns the
        main process's traces (its first thread's first, then those of the
        threads it started: worker threads count to the process) and the
        other processes' traces, each with its threads' lines."""
        fresh_copy(tree, scratch)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        cmd = [self.strace, "-f", "-ff", "-y", "-s", "24", "-o", os.path.join(out, "t")] + argv + sources
        r = spawn(cmd, scratch, scratch + ".stdout", scratch + ".stderr")
        if r.status != 0:
            with open(scratch + ".stderr", errors="replace") as f:
                fail("strace %s failed with status %d: %s" % (argv[0], r.status, f.read()[:500]), 1)
        traces, creator = {}, {}
        for name in sorted(os.listdir(out)):
            tid = int(name.rsplit(".", 1)[1])
            with open(os.path.join(out, name), errors="replace") as f:
                traces[tid] = f.read().splitlines()
            for line in traces[tid]:
                m = re.match(r"clone3?\(.*CLONE_THREAD.*\)\s+=\s+(\d+)$", line)
                if m:
                    creator[int(m.group(1))] = tid
        processes = {}
        for tid in sorted(traces):
            leader = tid
            while leader in creator:
                leader = creator[leader]
            processes.setdefault(leader, []).append(traces[tid])
        main, children = None, []
        for leader in sorted(processes):
            threads = sorted(processes[leader], key=lambda t: t is not traces[leader])
            if threads[0] and threads[0][0].startswith('execve("%s"' % argv[0]):
                main = threads
            else:
                children.append([line for t in threads for line in t])
        if main is None:
            fail("no trace of %s's own process in %s" % (argv[0], out), 1)
        return main, children

    @staticmethod
    def count(lines):
        calls, errors = {}, {}
        for line in lines:
            m = re.match(r"([a-z_0-9]+)\(", line)
            if not m:
                continue
            calls[m.group(1)] = calls.get(m.group(1), 0) + 1
            if re.search(r"\) += -1 E[A-Z]+", line):
                errors[m.group(1)] = errors.get(m.group(1), 0) + 1
        return calls, errors

    @staticmethod
    def more_reads(lines, sources, scratch):
        """The reads of a source after its first (one per 64 KiB of a larger
        source): a source's reads count once, whatever its size."""
        paths = {os.path.join(scratch, s) for s in sources}
        reads = {}
        for line in lines:
            m = re.match(r"(?:read|pread64|readv|preadv|preadv2)\(\d+<([^>]*)>", line)
            if m and m.group(1) in paths:
                reads[m.group(1)] = reads.get(m.group(1), 0) + 1
        return sum(c - 1 for c in reads.values())

    def part_syscalls(self):
        tree, pass1 = self.main_tree()
        sources = sources_of(tree)[:self.strace_files]
        n = len(sources)
        scratch = self.shm_scratch
        out = os.path.join(self.shm, "strace")
        programs = [("floor", self.floor_argv())]
        for b in self.builds:
            programs.append(("kolvi [%s]" % b.label, self.kolvi_argv(b)))
        for b in self.builds:
            programs.append(("kolvi-0.0.1 [%s]" % b.label, self.old_argv(b)))
        names = [p[0] for p in programs]
        fig, procs = {}, {}
        targets = {"first": SYSCALLS_FIRST_TARGET, "second": SYSCALLS_SECOND_TARGET}
        for run, folder in (("first", tree), ("second", pass1)):
            print("== system calls per source on a %s run%s: strace -f, (run over %d sources - run over none) / %d;"
                  " sources from %s, %d bytes ==" % (
                      run, " (over its own output: nothing changes)" if run == "second" else "", n, n,
                      os.path.basename(folder), source_bytes(folder, sources)))
            per, per_err, child_info, samples, more_reads = {}, {}, {}, {}, {}
            for name, argv in programs:
                progress("strace %s, %s run" % (name, run))
                main_n, kids_n = self.trace(argv, sources, scratch, folder, out)
                main_0, kids_0 = self.trace(argv, [], scratch, folder, out)
                c_n, e_n = self.count([line for t in main_n for line in t])
                c_0, e_0 = self.count([line for t in main_0 for line in t])
                per[name] = {k: (c_n.get(k, 0) - c_0.get(k, 0)) / n for k in set(c_n) | set(c_0)}
                per_err[name] = {k: (e_n.get(k, 0) - e_0.get(k, 0)) / n for k in set(e_n) | set(e_0)}
                kc_n = self.count([l for k in kids_n for l in k])[0]
                kc_0 = self.count([l for k in kids_0 for l in k])[0]
                child_info[name] = ((len(kids_n) - len(kids_0)) / n,
                                    (sum(kc_n.values()) - sum(kc_0.values())) / n,
                                    (kc_n.get("execve", 0) - kc_0.get("execve", 0)) / n,
                                    sorted(set(re.match(r'execve\("([^"]*)"', l).group(1) for k in kids_n for l in k
                                               if l.startswith("execve("))))
                samples[name] = self.one_source(main_n, sources, scratch)
                more_reads[name] = self.more_reads([line for t in main_n for line in t], sources, scratch) / n
            shutil.rmtree(out, ignore_errors=True)
            total = {nm: sum(per[nm].values()) for nm in names}
            counted = {nm: total[nm] - more_reads[nm] for nm in names}
            calls = sorted({k for nm in names for k, v in per[nm].items() if abs(v) >= 0.005},
                           key=lambda k: (-max(per[nm].get(k, 0) for nm in names), k))
            cell = lambda nm, k: ("%.2f" % per[nm].get(k, 0)) + (
                " (%.2f fail)" % per_err[nm][k] if abs(per_err[nm].get(k, 0)) >= 0.005 else "")
            rows = [[k] + [cell(nm, k) for nm in names] for k in calls]
            rows.append(["all, own process"] + ["%.2f" % total[nm] for nm in names])
            rows.append(["the same, a source's reads counted once"] + ["%.2f" % counted[nm] for nm in names])
            rows.append(["child processes"] + ["%.2f" % child_info[nm][0] for nm in names])
            rows.append(["their execve"] + ["%.2f" % child_info[nm][2] for nm in names])
            rows.append(["their system calls"] + ["%.2f" % child_info[nm][1] for nm in names])
            print(table(["per source, %s run" % run] + names, rows))
            for nm in names:
                if child_info[nm][3]:
                    print("%s starts per source: %s" % (nm, ", ".join(child_info[nm][3])))
            for nm in names:
                if nm.startswith("kolvi-0.0.1"):
                    continue
                src, lines = samples[nm]
                print("%s, %s run, the calls for one source (%s):" % (nm, run, src))
                for line in lines:
                    print("    " + (line if len(line) <= 116 else line[:113] + "..."))
            if run == "second":
                print()
            fig[run] = {}
            for b in self.builds:
                c = counted["kolvi [%s]" % b.label]
                fig[run][b.label] = ("%.2f (all: %.2f)" % (c, total["kolvi [%s]" % b.label]), c <= targets[run])
                if run == "first":
                    p = child_info["kolvi-0.0.1 [%s]" % b.label]
                    procs[b.label] = ("%.2f (%.0f system calls)" % (p[0], p[1]), None)
            self.summary.add("system calls per source, kolvi %s run%s, a source's reads counted once (floor %.2f)"
                             % (run, " (nothing changes)" if run == "second" else "", counted["floor"]),
                             "<= %d" % targets[run], fig[run])
        self.summary.add("kolvi-0.0.1 processes started per save copy", "no more than the command needs", procs)

    @staticmethod
    def one_source(threads, sources, scratch):
        """The main process's calls for a source in the middle of the list:
        every call after one that names the source, its save copy or its
        temporary file, up to one that names another source; thread by
        thread, where worker threads share the work."""
        if len(sources) < 3:
            return "", []
        stem = lambda p: os.path.splitext(p[:-4] if p.endswith(".sav") else p)[0]
        index = {stem(src): i for i, src in enumerate(sources)}
        k = len(sources) // 2
        strip = lambda l: l.replace(scratch + "/", "").replace(scratch + ">", ".>")
        picked = []
        for lines in threads:
            current, last = None, None
            for i, line in enumerate(lines[1:], 1):
                for m in re.finditer(r'"([^"]*)"|<([^>]*)>', strip(line)):
                    named = index.get(stem(m.group(1) or m.group(2) or ""))
                    if named is not None:
                        current = named
                if current == k:
                    if picked and (last is None or i != last + 1):
                        picked.append("...")
                    picked.append(strip(line))
                    last = i
        return sources[k], picked

    # -- memory --

    def part_memory(self):
        scratch = self.shm_scratch
        inputs = [("one 1 MB source", self.inputs.single(1)),
                  ("one %g MB source" % self.big_mb, self.inputs.single(self.big_mb))]
        for kind in ("literal", "identifier", "keyword"):
            inputs.append(("%g MB token: %s" % (self.token_mb, {
                "literal": "a string literal", "identifier": "an identifier",
                "keyword": "an identifier that begins TRACE5"}[kind]), self.inputs.token(kind, self.token_mb)))
        # kolvi-0.0.1 refuses tokens of more than 253 characters, and takes
        # long over a large source: one small and one middle-sized source.
        old_inputs = [inputs[0], ("one %g MB source" % self.old_compare, self.inputs.single(self.old_compare))]
        print("== peak resident memory of one run (bench/peak_rss.cpp: wait4 ru_maxrss, "
              "kolvi-0.0.1 with its children), KiB ==")
        columns = []
        for b in self.builds:
            columns.append(("kolvi [%s]" % b.label, b, self.kolvi_argv(b), "kolvi", inputs))
        for b in self.stable_builds():
            columns.append(("kolvi -stable [%s]" % b.label, b, self.kolvi_argv(b, stable=True), "kolvi stable",
                            inputs))
        for b in self.builds:
            columns.append(("kolvi-0.0.1 [%s]" % b.label, b, self.old_argv(b), "kolvi-0.0.1", old_inputs))
        peaks = {}
        for column, b, argv, prog, runs_on in columns:
            for what, folder in runs_on:
                job = Job("%s, %s" % (column, what), [self.peak_rss] + argv, folder, scratch,
                          key="%s first %s" % (prog, os.path.basename(folder)), peak=True)
                progress("memory: %s" % job.name)
                peaks[column, what] = job.run(self.checker).rss_kb
        whats = [w for w, _ in inputs] + [w for w, _ in old_inputs if w not in [x for x, _ in inputs]]
        rows = [[w] + [str(peaks.get((c[0], w), "-")) for c in columns] for w in whats]
        print(table(["source"] + [c[0] for c in columns], rows))
        print("flat: at most 1024 KiB above the peak of the 1 MB source")
        base = inputs[0][0]
        for what, _ in inputs[1:]:
            fig = {}
            for b in self.builds:
                p, p0 = peaks["kolvi [%s]" % b.label, what], peaks["kolvi [%s]" % b.label, base]
                fig[b.label] = ("%d KiB (1 MB: %d KiB)" % (p, p0), p <= p0 + 1024)
            self.summary.add("peak memory, %s" % what, "flat: <= 1 MB's + 1024", fig)
        fig = {}
        for b in self.builds:
            if not b.stable:
                fig[b.label] = ("no -stable", None)
                continue
            p, p0 = (peaks["kolvi -stable [%s]" % b.label, w] for w in (inputs[1][0], base))
            fig[b.label] = ("%d KiB (1 MB: %d KiB)" % (p, p0), p <= p0 + 1024)
        self.summary.add("peak memory under -stable, %s" % inputs[1][0], "flat: <= 1 MB's + 1024", fig)
        if self.jobs_builds():
            self.memory_of_workers(scratch)

    def memory_of_workers(self, scratch):
        """Peak memory over the main tree with the default workers, -j 1 and
        -j 8, where a build's kolvi takes -j N."""
        tree = self.inputs.tree(self.files, self.size_mb)
        name = os.path.basename(tree)
        counts = [("default workers", None), ("-j 1", 1), ("-j 8", 8)]
        print("peak resident memory over the tree of %d files (%s), KiB:" % (len(sources_of(tree)), name))
        rows, fig = [], {}
        for b in self.builds:
            if not b.jobs:
                fig[b.label] = ("no -j", None)
                continue
            peak = {}
            for what, n in counts:
                job = Job("kolvi [%s] %s, %s" % (b.label, what, name), [self.peak_rss] + self.kolvi_argv(b, n),
                          tree, scratch, key="kolvi first " + name, peak=True)
                progress("memory: %s" % job.name)
                peak[what] = job.run(self.checker).rss_kb
            rows.append(["kolvi [%s]" % b.label] + [str(peak[what]) for what, _ in counts])
            r = peak["default workers"] / peak["-j 1"]
            fig[b.label] = ("%.2f (%d KiB / %d KiB)" % (r, peak["default workers"], peak["-j 1"]),
                            r <= JOBS_MEMORY_TARGET)
        print(table(["program"] + [what for what, _ in counts], rows))
        self.summary.add("peak memory, tree of %d files: default workers / -j 1" % self.files,
                         "<= %g" % JOBS_MEMORY_TARGET, fig)

    # -- scale --

    def part_scale(self):
        scratch = self.shm_scratch
        trees = {n: self.inputs.small_tree(n) for n in self.scale}
        print("== scale: trees of %s small sources (about %d bytes each) on %s; %d rounds, medians ==" % (
            ", ".join(str(n) for n in self.scale), SMALL_SOURCE_MB * 1e6, fs_type(self.shm), self.runs))
        jobs, kolvi, floor = [], {}, {}
        for n in self.scale:
            floor[n] = Job("floor, %d sources" % n, self.floor_argv(), trees[n], scratch)
            jobs.append(floor[n])
            for b in self.builds:
                kolvi[b.label, n] = Job("kolvi [%s], %d sources" % (b.label, n), self.kolvi_argv(b), trees[n],
                                        scratch, key="kolvi first " + os.path.basename(trees[n]), check_once=True)
                jobs.append(kolvi[b.label, n])
        run_rounds(jobs, self.runs, "scale", self.checker)
        per_source = lambda j: "%.1f us/source" % (j.med() / len(j.sources) * 1e6)
        print(table(TIMING_HEADER + ["per source"], timing_rows(jobs, per_source)))
        lin, fits = {}, {}
        largest = max(self.scale)
        # The strings with their terminating 0 and their pointers.
        argv_bytes = sum(len(a) + 1 + 8 for a in self.kolvi_argv(self.this) + sources_of(trees[largest]))
        env_bytes = sum(len(k) + len(v) + 2 + 8 for k, v in os.environ.items())
        arg_max = os.sysconf("SC_ARG_MAX")
        for b in self.builds:
            figures = [kolvi[b.label, n].med() / n * 1e6 for n in self.scale]
            s = spread(figures)
            floors = [floor[n].med() / n * 1e6 for n in self.scale]
            cpu = [(kolvi[b.label, n].med("user") + kolvi[b.label, n].med("system")) / n * 1e6 for n in self.scale]
            print("kolvi [%s] microseconds per source at %s sources: %s; spread (max / min) %.2f "
                  "(floor: %s, spread %.2f; kolvi's CPU time: %s, spread %.2f)" % (
                      b.label, ", ".join(str(n) for n in self.scale), ", ".join("%.1f" % f for f in figures), s,
                      ", ".join("%.1f" % f for f in floors), spread(floors),
                      ", ".join("%.1f" % f for f in cpu), spread(cpu)))
            lin[b.label] = ("spread %.2f" % s, s <= 1.5)
            fits[b.label] = ("yes", True)
        print("%d sources: the argument list (%d bytes) and environment (%d bytes) fit ARG_MAX (%d bytes); "
              "every run over them succeeded" % (largest, argv_bytes, env_bytes, arg_max))
        self.summary.add("linear up to %d sources (us/source at %s)" % (largest, ", ".join(str(n) for n in self.scale)),
                         "spread <= 1.5", lin)
        self.summary.add("%d sources fit the argument list" % largest, "yes", fits)

    # -- the build loop --

    def part_buildloop(self):
        """No-op builds of a generated firmware whose sources kolvi numbers in
        every build (kolvi_number_sources() of the installed CMake package),
        against the same project without it, under Ninja and Unix Makefiles."""
        n = self.buildloop_files
        numbered = self.inputs.firmware(n, True)
        plain = self.inputs.firmware(n, False)
        base = os.path.join(self.work, "buildloop")
        subprocess.run(["rm", "-rf", base], check=True)
        os.makedirs(base)
        prefixes = {}
        for b in self.builds:
            prefixes[b.label] = os.path.join(base, "prefix-" + b.label)
            subprocess.run([self.cmake, "--install", b.dir, "--prefix", prefixes[b.label]], check=True,
                           stdout=subprocess.DEVNULL)
        tools = {"Ninja": [self.ninja], "Unix Makefiles": [self.make, "-j2"]}
        touched = "src/f%04d.c" % (n // 2)
        print("== build loop: a firmware of %d numbered sources (bench/gen_firmware.py), built with and without "
              "kolvi_number_sources() on %s; %d rounds, medians ==" % (n, fs_type(base), self.runs))
        print("no-op: the build tool run again with nothing changed (%s; %s), in each round as often as fits in "
              "a second (at most 9 times), its median; touched: the same, once, after `touch %s`"
              % (" ".join(os.path.basename(a) for a in tools["Ninja"]),
                 " ".join(os.path.basename(a) for a in tools["Unix Makefiles"]), touched))
        noop, edit, alone, jobs = {}, {}, {}, []
        for gen, tool in tools.items():
            kinds = [("without", plain, None)] + [(b.label, numbered, prefixes[b.label]) for b in self.builds]
            for label, project, prefix in kinds:
                name = "%s, %s" % (gen, "without kolvi" if label == "without" else "kolvi [%s]" % label)
                folder = os.path.join(base, "%s-%s" % (label, gen.split()[-1].lower()))
                src, bin_ = os.path.join(folder, "src"), os.path.join(folder, "build")
                os.makedirs(folder)
                subprocess.run(["cp", "-a", project, src], check=True)
                configure = [self.cmake, "-S", src, "-B", bin_, "-G", gen]
                if prefix:
                    configure.append("-DCMAKE_PREFIX_PATH=" + prefix)
                subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
                progress("build loop: first build, %s" % name)
                first = BuildJob(name + ", first build", tool, bin_)
                first.run_once()
                if prefix:
                    first.check_numbers(n)
                noop[gen, label] = BuildJob(name + ", no-op", tool, bin_, noop=True)
                edit[gen, label] = BuildJob(name + ", touched", tool, bin_, touch=os.path.join(src, touched))
                jobs += [noop[gen, label], edit[gen, label]]
                if prefix and gen == "Ninja":
                    # kolvi itself over the numbered sources, which it leaves as they are.
                    tp = os.path.join(base, "alone-%s.tp" % label)
                    argv = [os.path.join(prefix, "bin", "kolvi"), "-lvl", "0..3", "-cat", "app,drv,net,io",
                            "-o", tp, "-f"] + [os.path.join(src, "src", "f%04d.c" % i) for i in range(n)]
                    alone[label] = BuildJob("kolvi [%s] alone, nothing to change" % label, argv, base)
                    jobs.append(alone[label])
        for i in range(self.runs):
            order = jobs[i % len(jobs):] + jobs[:i % len(jobs)]
            for job in order:
                job.run()
            progress("build loop: round %d of %d done (load %s)" % (i + 1, self.runs, load_average()))
        for (gen, label), job in edit.items():
            if label != "without":
                job.check_numbers(n)
        print(table(TIMING_HEADER, timing_rows(jobs)))
        targets = BUILDLOOP_TARGETS
        for gen in tools:
            fn, fe = {}, {}
            for b in self.builds:
                fn[b.label] = ratio(noop[gen, b.label], noop[gen, "without"], targets[gen], cpu=True)
                fe[b.label] = ratio(edit[gen, b.label], edit[gen, "without"], float("inf"))[:1] + (None,)
                print("%s, kolvi [%s]: no-op build / without kolvi: %s; after touching one source: %s"
                      % (gen, b.label, fn[b.label][0], fe[b.label][0]))
            self.summary.add("build loop, %s: no-op build of %d numbered sources / without kolvi" % (gen, n),
                             "<= %g" % targets[gen], fn)
            self.summary.add("build loop, %s: build after touching one source / without kolvi" % gen, "stated", fe)
        fa = {b.label: ("%.3f s" % alone[b.label].med(), None) for b in self.builds}
        self.summary.add("kolvi alone over the %d numbered sources, nothing to change" % n, "stated", fa)
        subprocess.run(["rm", "-rf", base], check=True)


if __name__ == "__main__":
    Bench(sys.argv).main()
