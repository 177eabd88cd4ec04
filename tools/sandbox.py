"""The sandbox the local worker runs a function's code in: the code is untrusted, so it runs as an account of its own
(never the server's), in namespaces of its own (bubblewrap), where it sees the system's programs and libraries
read-only, its attempt's folder (read and write), and read-only the bundle, the input files and the stage folder it
reads; nothing else of the machine's files, no process outside it, and an environment of its own. The network is
shared: a publisher may fetch its data.

Limits, each a setting of the supervisor (`Limits.from_environment` reads them, `Limits.DEFAULTS` holds the
defaults the README names):
- memory: the address space of each process (RLIMIT_AS), and the memory of all the sandbox's processes together:
  a memory cgroup of the run's own where the machine offers one (`MemoryGroup`: it counts what the kernel charges,
  memory files and socket buffers among it), and otherwise a watch of their resident memory, the memory files they
  hold and their sockets' buffers (`held_memory`); past it the worker ends the sandbox;
- processes: the tasks (processes and threads) of one sandbox (RLIMIT_NPROC, set inside its own user namespace, so
  that each sandbox has a budget of its own);
- open files (RLIMIT_NOFILE), the size of each file written (RLIMIT_FSIZE), no core files;
- disk: what the run has in its folder in all (`written_bytes`, watched by the worker, which ends the sandbox past
  it; the folder is removed after every run);
- time: the worker ends the sandbox once the function ran longer than its limit;
- output: what the function prints, at most so many bytes in the worker's log.

When the worker runs as root, the code runs as the sandbox account (`SANDBOX_USER`, made by scripts/install-deps);
otherwise as the worker's own account; in both cases mapped to "nobody" in a user namespace of its own, and the files
outside the sandbox stay out of its sight. Without bubblewrap or user namespaces the supervisor refuses to start (see
`probe`), unless told to run the code unsandboxed.
"""
import os
import pwd
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

SANDBOX_USER = "qx-sandbox"
# Inside its user namespace the code runs as "nobody".
INSIDE_UID = INSIDE_GID = 65534
# Read-only from the host: the system's programs, libraries and the few settings programs read (names, certificates,
# time zone); none of them holds a secret.
SYSTEM_FOLDERS = ("/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32")
SYSTEM_FILES = ("/etc/alternatives", "/etc/ca-certificates", "/etc/ssl", "/etc/resolv.conf", "/etc/hosts",
                "/etc/host.conf", "/etc/nsswitch.conf", "/etc/gai.conf", "/etc/localtime", "/etc/timezone",
                "/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d", "/etc/mime.types", "/etc/protocols",
                "/etc/services")
# The size of the sandbox's shared memory folder (/dev/shm) and of its /tmp: each a tmpfs, so it holds memory.
SHM_BYTES = 64 << 20
# The setting that runs the code without a sandbox, named by the refusal.
UNSANDBOXED_SETTING = "QX_WORKER_UNSANDBOXED=1 (supervisor.py --unsandboxed)"


class SandboxError(Exception):
    """The sandbox cannot run here; the text says why and what to do."""


class Limits:
    """The limits of one run's sandbox."""

    # name: (environment variable, default, unit shown in the README)
    DEFAULTS = {
        "memory_bytes": ("QX_WORKER_MEMORY_BYTES", 4 << 30),
        "processes": ("QX_WORKER_PROCESSES", 256),
        "open_files": ("QX_WORKER_OPEN_FILES", 1024),
        "file_bytes": ("QX_WORKER_FILE_BYTES", 4 << 30),
        "disk_bytes": ("QX_WORKER_DISK_BYTES", 8 << 30),
        "seconds": ("QX_WORKER_MAX_RUNNING_TIME", 3600),
        "output_bytes": ("QX_WORKER_OUTPUT_BYTES", 64 << 20),
    }

    def __init__(self, **values):
        for name, (_, default) in self.DEFAULTS.items():
            setattr(self, name, values.get(name, default))

    @classmethod
    def from_environment(cls, environ=None):
        environ = os.environ if environ is None else environ
        values = {}
        for name, (variable, default) in cls.DEFAULTS.items():
            text = environ.get(variable, "")
            if not text:
                continue
            try:
                value = float(text) if name == "seconds" else int(text)
            except ValueError:
                raise SandboxError(f"{variable} is {text!r}, not a number") from None
            if value <= 0:
                raise SandboxError(f"{variable} is {text}; it must be above 0")
            values[name] = value
        return cls(**values)


def mebibytes(count):
    return f"{count / (1 << 20):g} MiB"


class Sandbox:
    """How this machine runs a function's code: in a sandbox (as `account` when run as root), or, when told so,
    in a plain process of the worker's own account."""

    def __init__(self, unsandboxed=False, user=SANDBOX_USER):
        self.unsandboxed = unsandboxed
        self.user = user
        self.account = None  # (uid, gid) of the sandbox account, when the worker is root
        self.bwrap = shutil.which("bwrap")

    @classmethod
    def from_environment(cls, environ=None):
        environ = os.environ if environ is None else environ
        return cls(unsandboxed=environ.get("QX_WORKER_UNSANDBOXED", "") not in ("", "0"),
                   user=environ.get("QX_WORKER_SANDBOX_USER") or SANDBOX_USER)

    def resolve_account(self):
        if self.unsandboxed or os.geteuid() != 0:
            return
        try:
            entry = pwd.getpwnam(self.user)
        except KeyError:
            raise SandboxError(
                f"the sandbox account {self.user!r} does not exist: create it with `useradd --system --no-create-home "
                f"--shell /usr/sbin/nologin {self.user}` (scripts/install-deps does), or set {UNSANDBOXED_SETTING} to "
                "run the functions' code unsandboxed") from None
        if entry.pw_uid == 0:
            raise SandboxError(f"the sandbox account {self.user!r} is root: give the sandbox an account of its own")
        self.account = (entry.pw_uid, entry.pw_gid)

    def probe(self):
        """Checks that a sandbox starts here, with the Python the worker runs; a SandboxError with the reason and
        the way out when it does not."""
        if self.unsandboxed:
            return
        if not self.bwrap:
            raise SandboxError("bubblewrap (bwrap) is not installed: install it (apt-get install bubblewrap), or set "
                               f"{UNSANDBOXED_SETTING} to run the functions' code unsandboxed")
        self.resolve_account()
        folder = tempfile.mkdtemp(prefix="qx-sandbox-probe-")
        try:
            self.prepare(folder)
            command = self.command([os.path.realpath(sys.executable), "-I", "-c", "import os; os.listdir('.')"],
                                   folder, interpreter_paths(), {"PATH": "/usr/bin:/bin"})
            try:
                done = subprocess.run(command, capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL,
                                      env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
            except (OSError, subprocess.TimeoutExpired) as e:
                raise SandboxError(f"a sandbox does not start here ({e}): set {UNSANDBOXED_SETTING} to run the "
                                   "functions' code unsandboxed") from None
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        if done.returncode != 0:
            said = (done.stderr or "").strip().splitlines()
            raise SandboxError(f"a sandbox does not start here (bwrap: {said[-1] if said else done.returncode}); "
                               "this machine may not allow user namespaces (sysctl user.max_user_namespaces, "
                               f"kernel.unprivileged_userns_clone): allow them, or set {UNSANDBOXED_SETTING} to run "
                               "the functions' code unsandboxed")

    def command(self, argv, folder, read_only, environment):
        """The command that runs `argv` in a sandbox whose one writable folder is `folder` (also its working folder),
        seeing the paths of `read_only` read-only where they are on the host.

        As root, bwrap makes the sandbox's namespaces and mounts with root's sight of the files (so the folders may
        lie below folders only root may enter), then the code drops to the sandbox account and into a user
        namespace of its own, mapped to "nobody": the process limit set in there counts that sandbox's tasks alone.
        As another account, bwrap does both itself, in a user namespace mapped to that account."""
        if self.unsandboxed:
            return list(argv)
        command = [self.bwrap, "--die-with-parent", "--new-session", "--hostname", "sandbox", "--clearenv"]
        if self.account is not None:
            command += ["--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-cgroup-try",
                        "--cap-add", "CAP_SETUID", "--cap-add", "CAP_SETGID"]
        else:
            command += ["--unshare-all", "--share-net", "--uid", str(INSIDE_UID), "--gid", str(INSIDE_GID)]
        for name, value in environment.items():
            command += ["--setenv", name, value]
        for path in SYSTEM_FOLDERS:
            if os.path.islink(path):
                command += ["--symlink", os.readlink(path), path]
            elif os.path.isdir(path):
                command += ["--ro-bind", path, path]
        command += ["--perms", "0755", "--dir", "/etc"]
        for path in SYSTEM_FILES:
            command += ["--ro-bind-try", path, path]
        # A small /tmp for programs that insist on it, writable by all as a /tmp is; TMPDIR names the sandbox's
        # folder, on disk.
        command += ["--perms", "1777", "--size", str(SHM_BYTES), "--tmpfs", "/tmp"]
        made = {"/tmp"}

        def parents(path):
            # Folders bwrap makes on the way to a mount take the host folder's mode, which may shut the sandbox out.
            out = []
            parent = os.path.dirname(path)
            while parent not in ("/", "") and parent not in made and not under_system_folder(parent):
                out.append(parent)
                parent = os.path.dirname(parent)
            for folder_ in reversed(out):
                made.add(folder_)
                command.extend(["--perms", "0755", "--dir", folder_])

        seen = set()
        for path in read_only:
            real = os.path.realpath(path)
            if real in seen or not os.path.exists(real) or under_system_folder(real):
                continue
            seen.add(real)
            parents(real)
            command += ["--ro-bind", real, real]
        parents(folder)
        command += ["--proc", "/proc", "--dev", "/dev", "--perms", "1777", "--size", str(SHM_BYTES), "--tmpfs", "/dev/shm",
                    "--bind", folder, folder, "--chdir", folder,
                    "--remount-ro", "/dev", "--remount-ro", "/", "--"]
        if self.account is not None:
            uid, gid = self.account
            command += ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--inh-caps=-all",
                        "--bounding-set=-all", "--no-new-privs", "--",
                        "unshare", "--user", f"--map-user={INSIDE_UID}", f"--map-group={INSIDE_GID}", "--"]
        return command + list(argv)

    def prepare(self, folder):
        """Makes the sandbox's folder its own: writable by the sandbox account, by nobody else but the worker."""
        os.makedirs(folder, exist_ok=True)
        if self.account is not None:
            os.chown(folder, *self.account)
        os.chmod(folder, 0o700)


def under_system_folder(path):
    return any(path == folder or path.startswith(folder + "/") for folder in SYSTEM_FOLDERS if os.path.isdir(folder)
               and not os.path.islink(folder))


def interpreter_paths():
    """What the sandbox needs to see of this Python: its executable and its installation, when they live outside the
    system folders (a Python of its own in a home folder, say)."""
    paths = [os.path.realpath(sys.executable)]
    for prefix in {sys.prefix, sys.base_prefix, sys.exec_prefix, sys.base_exec_prefix}:
        paths.append(os.path.realpath(prefix))
    return paths


def limit_resources(limits, group=None):
    """Applied in the sandbox's first process before it runs anything else; its children inherit them, and its
    memory cgroup. The process count is set inside the sandbox's user namespace (by the runner), where it counts
    that sandbox's tasks alone."""
    if group is not None:
        group.join()
    resource.setrlimit(resource.RLIMIT_AS, (limits.memory_bytes, limits.memory_bytes))
    # No one file may pass what the whole run may write.
    file_bytes = min(limits.file_bytes, limits.disk_bytes)
    resource.setrlimit(resource.RLIMIT_FSIZE, (file_bytes, file_bytes))
    resource.setrlimit(resource.RLIMIT_NOFILE, (limits.open_files, limits.open_files))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    # The sandbox's first process is the leader of its own group, so that the whole sandbox can be ended at once.
    os.setpgrp()


def descendants(root):
    """The pids of `root` and of every process below it (by parent pid), read from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                parent = int(f.read().rsplit(b")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, ()))
    return found


def resident_bytes(pids):
    """The memory these processes hold together: each one's proportional share of its resident pages, so that pages
    they share (after a fork) count once."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup", "rb") as f:
                for line in f:
                    if line.startswith(b"Pss:"):
                        total += int(line.split()[1]) * 1024
                        break
        except (OSError, IndexError, ValueError):
            continue
    return total


def memory_files_and_sockets(pids):
    """The memory files (memfd) these processes hold open, by (device, inode): their allocated bytes; and the inodes
    of the sockets they hold."""
    files, sockets = {}, set()
    for pid in pids:
        try:
            names = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for name in names:
            link = f"/proc/{pid}/fd/{name}"
            try:
                target = os.readlink(link)
                if target.startswith("socket:["):
                    sockets.add(int(target[8:-1]))
                elif target.startswith("/memfd:"):
                    info = os.stat(link)
                    files[(info.st_dev, info.st_ino)] = info.st_blocks * 512
            except (OSError, ValueError):
                continue
    return files, sockets


# The kernel's socket diagnostics (netlink sock_diag) for local sockets: a dump of every one with its queues.
NETLINK_SOCK_DIAG, SOCK_DIAG_BY_FAMILY, NLMSG_ERROR, NLMSG_DONE = 4, 20, 2, 3
NLM_F_REQUEST, NLM_F_DUMP = 0x1, 0x300
UDIAG_SHOW_PEER, UDIAG_SHOW_RQLEN = 0x4, 0x10
UNIX_DIAG_PEER, UNIX_DIAG_RQLEN = 2, 4
LISTENING = 10
NETLINK_HEADER = struct.Struct("=IHHII")
UNIX_DIAG_REQUEST = struct.Struct("=BBHIIIII")
UNIX_DIAG_MESSAGE = struct.Struct("=BBBBIII")


def unix_socket_buffers():
    """inode -> (bytes its sent data takes, bytes waiting in its receive queue, its peer's inode) of every local
    socket of this network namespace (the sandbox shares it); {} where the kernel offers no such dump."""
    found = {}
    try:
        with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_SOCK_DIAG) as link:
            request = UNIX_DIAG_REQUEST.pack(socket.AF_UNIX, 0, 0, 0xFFFFFFFF, 0, UDIAG_SHOW_PEER | UDIAG_SHOW_RQLEN,
                                             0xFFFFFFFF, 0xFFFFFFFF)
            link.send(NETLINK_HEADER.pack(NETLINK_HEADER.size + len(request), SOCK_DIAG_BY_FAMILY,
                                          NLM_F_REQUEST | NLM_F_DUMP, 1, 0) + request)
            while True:
                data = link.recv(1 << 16)
                at = 0
                while at + NETLINK_HEADER.size <= len(data):
                    length, kind, _, _, _ = NETLINK_HEADER.unpack_from(data, at)
                    if kind in (NLMSG_DONE, NLMSG_ERROR) or length < NETLINK_HEADER.size:
                        return found
                    body = data[at + NETLINK_HEADER.size:at + length]
                    _, _, state, _, inode, _, _ = UNIX_DIAG_MESSAGE.unpack_from(body)
                    sent = queued = peer = 0
                    place = UNIX_DIAG_MESSAGE.size
                    while place + 4 <= len(body):
                        size, attribute = struct.unpack_from("=HH", body, place)
                        if size < 4:
                            break
                        value = body[place + 4:place + size]
                        if attribute == UNIX_DIAG_PEER and len(value) >= 4:
                            peer = struct.unpack_from("=I", value)[0]
                        elif attribute == UNIX_DIAG_RQLEN and len(value) >= 8 and state != LISTENING:
                            # The bytes waiting in its receive queue; the memory its sent data takes.
                            queued, sent = struct.unpack_from("=II", value)
                        place += (size + 3) & ~3
                    found[inode] = (sent, queued, peer)
                    at += (length + 3) & ~3
    except OSError:
        return found


def held_memory(pids):
    """The memory these processes hold, for a machine without a memory cgroup: their resident memory (PSS), the
    memory files they hold open (which need not be mapped) and the buffers of their local sockets: what each socket
    sent that waits in a queue, and what waits in its own queue unless its peer is theirs too (then it counted as
    the peer's). A memory file that is also mapped counts twice: the count errs on the side of the limit."""
    files, sockets = memory_files_and_sockets(pids)
    total = resident_bytes(pids) + sum(files.values())
    if sockets:
        buffers = unix_socket_buffers()
        for inode in sockets:
            sent, queued, peer = buffers.get(inode, (0, 0, 0))
            total += sent + (0 if peer in sockets else queued)
    return total


def cgroup_mounts():
    """(cgroup2 mount point or None, cgroup v1 memory mount point or None) of this machine."""
    unified = memory = None
    try:
        with open("/proc/self/mounts", encoding="utf-8") as f:
            for line in f:
                fields = line.split()
                if len(fields) < 4:
                    continue
                if fields[2] == "cgroup2" and unified is None:
                    unified = fields[1]
                elif fields[2] == "cgroup" and "memory" in fields[3].split(",") and memory is None:
                    memory = fields[1]
    except OSError:
        pass
    return unified, memory


def own_cgroups():
    """This process's cgroup paths: ("unified" or a v1 controller) -> path."""
    found = {}
    try:
        with open("/proc/self/cgroup", encoding="utf-8") as f:
            for line in f:
                _, controllers, path = line.rstrip("\n").split(":", 2)
                for controller in (controllers.split(",") if controllers else ["unified"]):
                    found[controller] = path
    except (OSError, ValueError):
        pass
    return found


class MemoryGroup:
    """A memory cgroup of one sandbox, below the worker's own: the kernel counts every page its processes hold or
    make it hold (memory files, shared memory, socket buffers, its tmpfs files, page cache it can reclaim) and ends
    one of them when the sandbox would pass the limit. `make` gives None where the machine offers none to this
    account (no cgroup v2 memory controller delegated here, no writable cgroup v1 memory hierarchy)."""

    def __init__(self, path, v2):
        self.path, self.v2 = path, v2

    @classmethod
    def make(cls, name, limit):
        unified, memory = cgroup_mounts()
        own = own_cgroups()
        places = []
        if unified and "unified" in own:
            parent = os.path.join(unified, own["unified"].lstrip("/"))
            try:
                with open(os.path.join(parent, "cgroup.subtree_control"), encoding="utf-8") as f:
                    if "memory" in f.read().split():
                        places.append((parent, True))
            except OSError:
                pass
        if memory and "memory" in own:
            places.append((os.path.join(memory, own["memory"].lstrip("/")), False))
        for parent, v2 in places:
            sweep(parent, name.rpartition("-")[0] + "-")
            path = os.path.join(parent, name)
            try:
                os.mkdir(path, 0o700)
            except OSError:
                continue
            group = cls(path, v2)
            try:
                group.write("memory.max" if v2 else "memory.limit_in_bytes", limit)
                # No swap to hide in, where the machine counts it.
                group.write("memory.swap.max" if v2 else "memory.memsw.limit_in_bytes", 0 if v2 else limit,
                            missing_ok=True)
                return group
            except OSError:
                group.remove()
        return None

    def write(self, name, value, missing_ok=False):
        try:
            with open(os.path.join(self.path, name), "w", encoding="utf-8") as f:
                f.write(str(value))
        except OSError:
            if not missing_ok:
                raise

    def join(self):
        """Moves the calling process into the group (its children follow it)."""
        self.write("cgroup.procs", 0)

    def oom_kills(self):
        """How many of its processes the kernel ended for the group's memory."""
        try:
            with open(os.path.join(self.path, "memory.events" if self.v2 else "memory.oom_control"),
                      encoding="utf-8") as f:
                for line in f:
                    key, _, value = line.partition(" ")
                    if key == "oom_kill":
                        return int(value)
        except (OSError, ValueError):
            pass
        return 0

    def pids(self):
        try:
            with open(os.path.join(self.path, "cgroup.procs"), encoding="utf-8") as f:
                return [int(line) for line in f if line.strip()]
        except (OSError, ValueError):
            return []

    def remove(self):
        """Ends what is left in the group and removes it; a process being reaped may hold it a moment."""
        deadline = time.monotonic() + 5
        while True:
            for pid in self.pids():
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
            try:
                os.rmdir(self.path)
                return
            except FileNotFoundError:
                return
            except OSError:
                if time.monotonic() > deadline:
                    return
                time.sleep(0.05)


def sweep(parent, prefix):
    """Removes the empty groups "<prefix><pid>" that workers no longer running left (a worker killed mid-run)."""
    try:
        names = os.listdir(parent)
    except OSError:
        return
    for name in names:
        pid = name[len(prefix):]
        if name.startswith(prefix) and pid.isdigit() and not os.path.exists(f"/proc/{pid}"):
            try:
                os.rmdir(os.path.join(parent, name))
            except OSError:
                pass


# What a file or folder counts at least on disk: one block, whatever it holds, so that files without data are
# bounded too.
ENTRY_BYTES = 4096


def written_bytes(folder):
    """What the run has on disk in its folder: the allocated bytes of every file and folder below it (a file with
    several links once), each at least ENTRY_BYTES. Read by find(1), which follows no link and stays on the folder's
    file system."""
    try:
        found = subprocess.run(["find", folder, "-xdev", "-printf", "%n %i %b\n"], capture_output=True,
                               stdin=subprocess.DEVNULL, timeout=600)
    except (OSError, subprocess.TimeoutExpired):
        return 0
    total, linked = 0, set()
    for line in found.stdout.splitlines():
        try:
            links, inode, blocks = line.split()
        except ValueError:
            continue
        if links != b"1":
            if inode in linked:
                continue
            linked.add(inode)
        total += max(int(blocks) * 512, ENTRY_BYTES)
    return total
