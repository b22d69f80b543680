"""The trust store of other distributions, as the deployer's token exchange finds it."""
import os
import secrets

from ..case import in_order
from ..settings import CLIENT_ID, DEPLOYER, GATEWAY, GATEWAY_PORT, OU
from ..support import Failed


# The deployer's token exchange carries its own OpenSSL and looks for the
# host's trusted authorities itself. These cases rearrange the container's
# trust store; the container's own curl (the collector download) is pointed
# at a copy with CURL_CA_BUNDLE, a variable only curl reads, so the deployer
# sees nothing but the rearranged store.

TRUST_PLACES = ["/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem",
                "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem", "/etc/ssl/certs"]
DOWNLOAD_BUNDLE = "/root/download-ca.pem"


def rearrange_trust_store(host, shell):
    """Keeps a copy of the bundle for the download, then runs `shell` in the container."""
    done = host.exec("sh", "-ec", f"cp /etc/ssl/certs/ca-certificates.crt {DOWNLOAD_BUNDLE}; {shell}")
    if done.returncode != 0:
        raise Failed("rearranging the trust store failed: " + done.stderr.decode(errors="replace")[-300:])


def exchange_with_rearranged_store(host, secret, token):
    gateway = host.start_double("gateway", GATEWAY_PORT, "gateway",
                                {"client_id": CLIENT_ID, "client_secret": secret, "token": token})
    result = host.exec("env", f"CURL_CA_BUNDLE={DOWNLOAD_BUNDLE}", DEPLOYER, "--gateway", GATEWAY, "--ou", OU,
                       "--api-key-id", CLIENT_ID, "--api-key-secret", secret, timeout=300)
    with open(os.path.join(host.log_dir, "deployer-1.txt"), "wb") as handle:
        handle.write(b"--- stdout\n" + result.stdout + b"--- stderr\n" + result.stderr)
    return result, gateway


def case_trust_store_rhel(case):
    """The bundle only where the RHEL family keeps it: the exchange verifies the gateway there."""
    host = case.host()
    try:
        host.create()
        host.start_double("release", 8443, "release")
        rearrange_trust_store(host, "mkdir -p /etc/pki/tls/certs; "
                                    "mv /etc/ssl/certs/ca-certificates.crt /etc/pki/tls/certs/ca-bundle.crt; "
                                    "rm -rf /etc/ssl/certs")
        secret, token = "e2e-secret-" + secrets.token_hex(8), "e2e-token-" + secrets.token_hex(8)
        result, gateway = exchange_with_rearranged_store(host, secret, token)
        stdout = result.stdout.decode(errors="replace")
        missing = in_order(stdout, ["Exchanging API key for gateway token...", "Gateway token obtained successfully"])
        case.check(missing is None, f"console line missing: {missing!r}; stderr: "
                   f"{result.stderr.decode(errors='replace').strip()[-300:]}")
        posts = gateway.matching("POST", "/api/quillmesh/v1/api-keys/token")
        case.check(len(posts) == 1, f"{len(posts)} token requests reached the gateway, expected 1")
        environment = host.out("cat", "/etc/otel-collector/otel-collector.env")
        case.check(f"GATEWAY_TOKEN={token}" in environment.splitlines(), "the token is not in the environment file")
        case.check(host.exec("test", "-e", "/etc/ssl/certs").returncode != 0, "/etc/ssl/certs is still there")
    finally:
        host.destroy()


def case_trust_store_none(case):
    """No trusted authorities anywhere: the exchange stops, naming every place it looked."""
    host = case.host()
    try:
        host.create()
        host.start_double("release", 8443, "release")
        rearrange_trust_store(host, "rm -rf /etc/ssl/certs " + " ".join(TRUST_PLACES[1:-1]))
        result, gateway = exchange_with_rearranged_store(host, "e2e-secret-none", "e2e-token-none")
        case.check(result.returncode == 1, f"exit status {result.returncode}, expected 1")
        expected = ("[ERROR] Deployment failed: failed to exchange API key for token: token exchange request failed: "
                    f"Post \"https://{GATEWAY}/api/quillmesh/v1/api-keys/token\": no trusted certificate "
                    "authorities found: SSL_CERT_FILE and SSL_CERT_DIR are unset, and none of "
                    + ", ".join(TRUST_PLACES) + " exists")
        last = result.stderr.decode(errors="replace").splitlines()[-1:]
        case.check(last == [expected], f"last error line {last}, expected {[expected]}")
        case.check(not gateway.all(), f"{len(gateway.all())} requests reached the gateway")
    finally:
        host.destroy()


TRUST_STORE_CASES = [
    ("trustrhel", "the trust bundle at the RHEL path only: the token exchange verifies the gateway",
     case_trust_store_rhel),
    ("trustnone", "no trust store anywhere: the exchange fails naming the places looked", case_trust_store_none),
]
