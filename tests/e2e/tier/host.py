"""The container host: one booted container whose PID 1 is systemd, the doubles in its network
namespace, and a run of the deployer inside with what it printed and which processes held a
secret in their arguments meanwhile."""
import json
import os
import subprocess
import threading
import time

from .records import Requests
from .settings import (COLLECTOR_MAX_INTERVAL, DEPLOYER, DOUBLES, GATEWAY, HOST_ARCHITECTURE, OU, PACKAGE, SANDBOX,
                       STATE)
from .support import Failed, poll, run


class Host:
    """One booted container plus the doubles that live in its network namespace."""

    def __init__(self, env, name, log_dir):
        self.env, self.name, self.log_dir = env, name, log_dir
        os.makedirs(log_dir, exist_ok=True)
        self.sandbox_env = dict(os.environ, SANDBOX_NAME=name, SANDBOX_RELEASE=env.release,
                                SANDBOX_ARCH=getattr(env, "architecture", HOST_ARCHITECTURE),
                                SANDBOX_DIR=os.path.join(STATE, name),
                                SANDBOX_HOSTS="gateway.test releases.test",
                                SANDBOX_BINDS=f"{env.bin}:/opt/e2e-bin")
        self.root = os.path.join(STATE, name, "rootfs")
        self.doubles = {}
        self.container_cpu = 0.0       # of the boots that ended; see used_cpu

    def used_cpu(self):
        """CPU time the container has used: systemd, the services and the container's manager,
        which the container's cgroup counts (usage_usec of cgroup v2, the whole subtree)."""
        for hierarchy in ("/sys/fs/cgroup/unified", "/sys/fs/cgroup"):
            try:
                with open(f"{hierarchy}/sandbox-{self.name}/cpu.stat") as handle:
                    return self.container_cpu + int(handle.readline().split()[1]) / 1e6
            except (OSError, ValueError, IndexError):
                continue
        return self.container_cpu

    def sandbox(self, *arguments, extra_env=None, check=True, **options):
        environment = dict(self.sandbox_env, **(extra_env or {}))
        with open(os.path.join(self.log_dir, "sandbox.log"), "ab") as log:
            result = subprocess.run(["bash", SANDBOX, *arguments], env=environment, stdout=subprocess.PIPE,
                                    stderr=log, **options)
        if check and result.returncode != 0:
            raise Failed(f"sandbox.sh {arguments[0]} failed (see {self.log_dir}/sandbox.log)")
        return result

    def create(self, install=True, prepare=None):
        """A fresh rootfs, prepared before its first boot, then booted; with the test build's
        package installed unless `install` is false (the fleet test installs its own).
        `prepare(root)`, when given, changes the rootfs further before the boot."""
        self.sandbox("extract")
        self.trust_test_ca()
        # Shorter intervals for the substitute collector only; the deployer's unit and
        # document stay as written. Placed before the unit exists, as an admin could.
        drop_in = os.path.join(self.root, "etc/systemd/system/otel-collector.service.d")
        os.makedirs(drop_in)
        with open(os.path.join(drop_in, "e2e-intervals.conf"), "w") as handle:
            handle.write(f"[Service]\nEnvironment=SUBSTITUTE_COLLECTOR_MAX_INTERVAL={COLLECTOR_MAX_INTERVAL}\n")
        if prepare:
            prepare(self.root)
        self.boot()
        if install:
            self.install_package()

    def install_package(self):
        """The deployer's package, installed by this release's own apt-get from the local file."""
        installed = self.exec("env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "-q",
                              "--no-install-recommends", PACKAGE)
        if installed.returncode != 0:
            raise Failed(f"apt-get install {PACKAGE} failed: "
                         + (installed.stdout + installed.stderr).decode(errors="replace").strip()[-600:])

    def trust_test_ca(self):
        """What update-ca-certificates would do, done from outside to save its 3 s per container."""
        certificate = open(os.path.join(self.env.pki, "ca.crt")).read()
        local = os.path.join(self.root, "usr/local/share/ca-certificates/orvane-e2e-ca.crt")
        with open(local, "w") as handle:
            handle.write(certificate)
        with open(os.path.join(self.root, "etc/ssl/certs/ca-certificates.crt"), "a") as handle:
            handle.write(certificate)
        link = os.path.join(self.root, "etc/ssl/certs/orvane-e2e-ca.pem")
        os.symlink("/usr/local/share/ca-certificates/orvane-e2e-ca.crt", link)
        subject_hash = run(["openssl", "x509", "-noout", "-hash", "-in", local]).stdout.decode().strip()
        os.symlink("orvane-e2e-ca.pem", os.path.join(self.root, f"etc/ssl/certs/{subject_hash}.0"))

    def boot(self):
        self.sandbox("up", extra_env={"SANDBOX_KEEP_ROOTFS": "1"})

    def leader(self):
        return self.sandbox("leader").stdout.decode().strip()

    def reboot(self):
        self.stop_doubles()
        self.container_cpu = self.used_cpu()
        self.sandbox("down")
        self.boot()

    def exec(self, *command, input=None, timeout=120, capture=True):
        streams = subprocess.PIPE if capture else None
        try:
            return subprocess.run(["bash", SANDBOX, "exec", *command], env=self.sandbox_env, input=input,
                                  stdout=streams, stderr=streams, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failed(f"{' '.join(command)} did not end within {timeout} s")

    def out(self, *command):
        return self.exec(*command).stdout.decode(errors="replace")

    def start_double(self, role, port, cert, behaviour=None):
        record = os.path.join(self.log_dir, f"{role}-requests.jsonl")
        open(record, "a").close()
        command = ["bash", SANDBOX, "netexec", "/usr/bin/python3", DOUBLES, role, "--listen", f"127.0.0.1:{port}",
                   "--cert", os.path.join(self.env.pki, f"{cert}-chain.crt"),
                   "--key", os.path.join(self.env.pki, f"{cert}.key"), "--record", record]
        if role == "release":
            command += ["--root", self.env.www]
        if behaviour is not None:
            path = os.path.join(self.log_dir, f"{role}-behaviour.json")
            with open(path, "w") as handle:
                json.dump(behaviour, handle)
            command += ["--behaviour", path]
        log = open(os.path.join(self.log_dir, f"{role}.log"), "ab")
        # netexec ends in exec: the process started here is the double itself.
        self.doubles[role] = subprocess.Popen(command, env=self.sandbox_env, stdout=log, stderr=log,
                                              start_new_session=True)
        if not poll(lambda: self.exec("nc", "-z", "127.0.0.1", str(port)).returncode == 0, 15, 0.1):
            raise Failed(f"{role} double did not listen on port {port}")
        return Requests(record)

    def stop_doubles(self):
        for process in self.doubles.values():
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
        self.doubles.clear()

    def destroy(self):
        self.stop_doubles()
        try:
            journal = self.exec("journalctl", "--no-pager", "-o", "short-precise", timeout=60).stdout
            with open(os.path.join(self.log_dir, "journal.txt"), "wb") as handle:
                handle.write(journal)
        except Exception:     # the container may be gone already; the journal is a courtesy
            pass
        self.container_cpu = self.used_cpu()
        self.sandbox("clean", check=False)

    def deploy(self, *options, watch=(), live=False, ou=OU):
        """Runs the deployer inside; `watch` texts are looked for in every process's arguments meanwhile.

        live: the console goes straight to ours, as an administrator sees it, and is not kept.
        """
        watcher = ArgumentWatcher(self.leader(), watch) if watch else None
        started = time.monotonic()
        result = self.exec(DEPLOYER, "--gateway", GATEWAY, "--ou", ou, *options, timeout=300,
                           capture=not live)
        seconds = time.monotonic() - started
        if watcher:
            watcher.stop()
        deployment = Deployment(result.returncode, (result.stdout or b"").decode(errors="replace"),
                                (result.stderr or b"").decode(errors="replace"), seconds, watcher)
        index = len([n for n in os.listdir(self.log_dir) if n.startswith("deployer-")])
        with open(os.path.join(self.log_dir, f"deployer-{index + 1}.txt"), "w") as handle:
            handle.write(f"status {deployment.status}, {seconds:.2f} s\n--- stdout\n{deployment.stdout}"
                         f"--- stderr\n{deployment.stderr}")
        return deployment


class Deployment:
    def __init__(self, status, stdout, stderr, seconds, watcher):
        self.status, self.stdout, self.stderr, self.seconds, self.watcher = status, stdout, stderr, seconds, watcher

    def entity_id(self):
        for line in self.stdout.splitlines():
            for prefix in ("✓ New entity ID generated: ", "✓ Existing entity ID found: "):
                if line.startswith(prefix):
                    return line[len(prefix):].removesuffix(" (reinstallation)")
        return None


class ArgumentWatcher:
    """Samples the arguments of every process in the container while the deployer runs.

    The deployer's own command line holds the client secret (it is how the
    administrator hands it over); any other process that carries a watched text
    is a leak. Sampling every 10 ms can miss a process that lives shorter.
    """

    def __init__(self, leader, texts):
        self.namespace = os.readlink(f"/proc/{leader}/ns/pid")
        self.texts = [text.encode() for text in texts]
        self.leaks = set()
        self.running = True
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def scan(self):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{entry}/ns/pid") != self.namespace:
                    continue
                with open(f"/proc/{entry}/cmdline", "rb") as handle:
                    arguments = handle.read().split(b"\0")
            except OSError:
                continue
            # The deployer and the launcher processes on their way to exec it hold its command line.
            if DEPLOYER.encode() in arguments:
                continue
            for text in self.texts:
                if any(text in argument for argument in arguments):
                    self.leaks.add(b" ".join(arguments[:3]).decode(errors="replace"))

    def _loop(self):
        while self.running:
            self.scan()
            time.sleep(0.01)

    def stop(self):
        self.running = False
        self.thread.join()
