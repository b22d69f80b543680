"""What the cases share, made once per run of the tier: the test PKI, the release archive of
the substitute collector, the test deployer and its package, the container image."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

from . import settings
from .settings import COLLECTOR, DEFAULT_RELEASE, PACKAGE, RELEASE_HOST, SANDBOX, SOURCE, STATE, TOOLCHAINS, emulated
from .support import Stopwatch, run


def openssl(*arguments):
    result = run(["openssl", *arguments])
    if result.returncode != 0:
        raise SystemExit(f"openssl {' '.join(arguments[:2])} failed: {result.stderr.decode()}")


def make_pki(directory):
    """Two CAs: the test CA the container trusts, and a rogue one nobody trusts."""
    os.makedirs(directory, exist_ok=True)
    for ca in ("ca", "rogue-ca"):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                "-subj", f"/CN=orvane e2e {ca}", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                "-keyout", f"{directory}/{ca}.key", "-out", f"{directory}/{ca}.crt")
    for leaf, name, ca in (("gateway", "gateway.test", "ca"), ("release", "releases.test", "ca"),
                           ("rogue-gateway", "gateway.test", "rogue-ca")):
        with open(f"{directory}/{leaf}.ext", "w") as handle:
            handle.write(f"subjectAltName=DNS:{name}\nextendedKeyUsage=serverAuth\n")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", f"/CN={name}",
                "-keyout", f"{directory}/{leaf}.key", "-out", f"{directory}/{leaf}.csr")
        openssl("x509", "-req", "-in", f"{directory}/{leaf}.csr", "-CA", f"{directory}/{ca}.crt",
                "-CAkey", f"{directory}/{ca}.key", "-CAcreateserial", "-days", "2",
                "-extfile", f"{directory}/{leaf}.ext", "-out", f"{directory}/{leaf}.crt")
        with open(f"{directory}/{leaf}-chain.crt", "w") as chain:
            for part in (f"{directory}/{leaf}.crt", f"{directory}/{ca}.crt"):
                with open(part) as handle:
                    chain.write(handle.read())


def make_archive(www):
    """The substitute collector as a release archive whose bytes depend only on its content."""
    target = os.path.join(www, settings.RELEASE_PATH.lstrip("/"))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    stage = tempfile.mkdtemp(dir=www)
    shutil.copyfile(COLLECTOR, os.path.join(stage, "otelcol-contrib"))
    os.chmod(os.path.join(stage, "otelcol-contrib"), 0o755)
    tar = subprocess.Popen(["tar", "--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner",
                            "--mode=u=rwx,go=rx", "--format=gnu", "-C", stage, "-cf", "-", "otelcol-contrib"],
                           stdout=subprocess.PIPE)
    with open(target, "wb") as archive:
        gzip = subprocess.run(["gzip", "-n", "-9"], stdin=tar.stdout, stdout=archive)
    if tar.wait() != 0 or gzip.returncode != 0:
        raise SystemExit("building the collector archive failed")
    shutil.rmtree(stage)
    with open(target, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


def build_deployer(digest):
    build = settings.BUILD
    os.makedirs(build, exist_ok=True)
    digests = os.path.join(build, "collector-digests.txt")
    text = f"# the substitute collector archive of the system tier\n{digest}  {settings.ARCHIVE}\n"
    if not os.path.exists(digests) or open(digests).read() != text:   # unchanged file: no rebuild
        with open(digests, "w") as handle:
            handle.write(text)
    jobs = str(min(2, os.cpu_count() or 1))
    # The package of the test build: the release build's packaging around the
    # test build's binary, so the containers install it as administrators do.
    for package in (f for f in os.listdir(build) if f.endswith(".deb")):
        os.remove(os.path.join(build, package))
    toolchain = [f"--toolchain={TOOLCHAINS[settings.ARCHITECTURE]}"] if emulated() else []
    for command in (["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", *toolchain,
                     "-DORVANE_BUILD_TESTS=OFF", "-DORVANE_TEST_HOOKS=ON", f"-DCOLLECTOR_RELEASE_HOST={RELEASE_HOST}",
                     f"-DCOLLECTOR_DIGESTS_FILE={digests}"],
                    ["cmake", "--build", build, "--target", "orvane-logging-agent", "orvane-logging-agent-remove",
                     "orvane-docs", "-j", jobs],
                    ["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", build]):
        result = run(command, stderr=subprocess.STDOUT)
        if result.returncode != 0:
            sys.stdout.write(result.stdout.decode(errors="replace"))
            raise SystemExit(f"building the test deployer failed: {' '.join(command)}")
    packages = sorted(f for f in os.listdir(build) if f.endswith(".deb"))
    if not packages:
        raise SystemExit(f"building the test deployer left no .deb in {build}")
    return os.path.join(build, packages[-1])


class Environment:
    """Everything the cases share: PKI, release archive, test build, a private work dir."""

    def __init__(self, release=DEFAULT_RELEASE):
        self.release = release
        self.architecture = settings.ARCHITECTURE
        os.makedirs(STATE, exist_ok=True)
        self.work = tempfile.mkdtemp(prefix="run.", dir=STATE)
        self.pki = os.path.join(self.work, "pki")
        self.www = os.path.join(self.work, "www")
        self.bin = os.path.join(self.work, "bin")
        make_pki(self.pki)
        # The substitute collector is a python3 script: the archive of every architecture
        # holds the same program, which the container's own python3 runs.
        digest = make_archive(self.www)
        os.makedirs(self.bin)
        watch = Stopwatch()
        shutil.copy2(build_deployer(digest), os.path.join(self.bin, os.path.basename(PACKAGE)))
        print(f"test deployer for {self.architecture} built and packaged: {watch.text()}", flush=True)
        watch = Stopwatch()
        result = run(["bash", SANDBOX, "build"], stderr=subprocess.STDOUT,
                     env=dict(os.environ, SANDBOX_RELEASE=release, SANDBOX_ARCH=self.architecture))
        if result.returncode != 0:
            sys.stdout.write(result.stdout.decode(errors="replace"))
            raise SystemExit("building the container image failed")
        cached = b"cache hit" in result.stdout
        print(f"container image {release} {self.architecture} ({'cached' if cached else 'built'}): {watch.text()}",
              flush=True)
