"""The daemon's IPC serves only its own user (and root): a client running as
another real uid is refused with a clear error and a log line.

The sandbox's user namespace maps a single uid, so this test makes its own
network namespace without a user namespace; that needs real root, and the
test is skipped without it."""
import os
import shutil
import subprocess
import sys

import pytest

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or not all(shutil.which(t) for t in ("unshare", "nsenter", "setpriv")),
    reason="running a client as a second real uid needs root, unshare, nsenter and setpriv")

CLIENT = """
import socket, sys
s = socket.create_connection(("127.0.0.1", 4502), timeout=15)
s.sendall(b"daemon status\\n")
s.shutdown(socket.SHUT_WR)
out = b""
while True:
    b = s.recv(65536)
    if not b:
        break
    out += b
sys.stdout.write(out.decode())
"""
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def test_a_client_of_another_user_is_refused(tmp_path, zmcli):
    env = dict(os.environ)
    for var in ("ZMCLI_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "ZMAPI_TRACE"):
        env.pop(var, None)
    for name, var in (("tmp", "TMPDIR"), ("home", "HOME"), ("state", "ZMCLI_STATE_DIR"), ("config", "ZMCLI_CONFIG_HOME")):
        (tmp_path / name).mkdir(mode=0o700)
        env[var] = str(tmp_path / name)

    holder = subprocess.Popen(["unshare", "-n", "--", "sh", "-c", "ip link set lo up && echo ready && exec sleep infinity"],
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)

    def inside(argv):
        return subprocess.run(["nsenter", "-t", str(holder.pid), "-n", "--", *map(str, argv)], env=env,
                              capture_output=True, text=True, timeout=60)

    try:
        assert holder.stdout.readline().strip() == b"ready"
        started = inside([zmcli, "daemon", "start"])
        assert started.returncode == 0, started.stderr

        own = inside([sys.executable, "-c", CLIENT])
        assert own.stdout.startswith("OK: daemon running"), own

        other = inside([*NOBODY, sys.executable, "-c", CLIENT])
        assert other.returncode == 0, other.stderr
        assert other.stdout == "ERROR: IPC refused: the client does not run as the daemon's user\n"

        log = (tmp_path / "tmp" / "zmcli-0" / "zmcli_daemon_4502.log").read_text()
        assert "daemon: refused IPC client of uid 65534 (serving uid 0 only)" in log
        # The refusal did not disturb the daemon.
        assert inside([sys.executable, "-c", CLIENT]).stdout.startswith("OK: daemon running")
    finally:
        inside([zmcli, "daemon", "stop"])
        holder.kill()
        holder.wait()
