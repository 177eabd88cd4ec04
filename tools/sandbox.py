"""The sandbox the local worker runs a function's code in: the code is untrusted, so it runs as an account of its own
(never the server's), in namespaces of its own (bubblewrap), where it sees the system's programs and libraries
read-only, its attempt's folder (read and write), and read-only the bundle, the input files and the stage folder it
reads; nothing else of the machine's files, no process outside it, and an environment of its own. The network is
shared: a publisher may fetch its data.

Limits, each a setting of the supervisor (`Limits.from_environment` reads them, `Limits.DEFAULTS` holds the
defaults the README names):
- memory: the address space of each process (RLIMIT_AS), and the resident memory of all the sandbox's processes
  together (watched by the worker, which ends the sandbox past it);
- processes: the tasks (processes and threads) of one sandbox (RLIMIT_NPROC, set inside its own user namespace, so
  that each sandbox has a budget of its own);
- open files (RLIMIT_NOFILE), the size of each file written (RLIMIT_FSIZE), no core files;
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
import subprocess
import sys
import tempfile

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
        # A small /tmp for programs that insist on it; TMPDIR names the sandbox's folder, on disk.
        command += ["--size", str(SHM_BYTES), "--tmpfs", "/tmp"]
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
        command += ["--proc", "/proc", "--dev", "/dev", "--size", str(SHM_BYTES), "--tmpfs", "/dev/shm",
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


def limit_resources(limits):
    """Applied in the sandbox's first process before it runs anything else; its children inherit them. The process
    count is set inside the sandbox's user namespace (by the runner), where it counts that sandbox's tasks alone."""
    resource.setrlimit(resource.RLIMIT_AS, (limits.memory_bytes, limits.memory_bytes))
    resource.setrlimit(resource.RLIMIT_FSIZE, (limits.file_bytes, limits.file_bytes))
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
