#!/usr/bin/python3
"""FTP upload benchmark: our folder upload against curl and lftp, on one vsftpd on loopback.

  (a) one release of 8 large files: ours against `curl -T` of the same files on one
      connection with --ftp-create-dirs (goal: ratio curl time / our time >= 1.0);
  (b) 1,000 files of 100 KiB in 20 folders: ours against curl (one connection, a config
      file with every file) and `lftp -e "mirror -R -p"` (goal: ratio against curl >= 1.0);
  (c) the peak memory of a single-file release of 4 GiB, above the runner's idle peak
      (goal: under 64 MiB).

Each timing is the median of BENCH_RUNS (default 3, at least 3) runs, ours and the peers
taking turns, each run checked on the server afterwards. A run that fails is reported as
a failure, with its cause, instead of a ratio, and the benchmark then exits with 1.

Needs root (vsftpd), vsftpd, curl and lftp (scripts/packages/ftp.txt); it builds an
optimised kestrum-command in out/bench. BENCH_SCALE (default 1) divides the sizes of (a)
and (c) for a quick run.
"""

import os
import pwd
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import quote

ROOT = Path(__file__).resolve().parents[2]
# BENCH_COMMAND runs another build of kestrum-command (an earlier one, to compare).
COMMAND = Path(os.environ.get("BENCH_COMMAND", ROOT / "out/bench/kestrum-command"))
SCALE = max(1, int(os.environ.get("BENCH_SCALE", "1")))
RUNS = max(3, int(os.environ.get("BENCH_RUNS", "3")))
MiB = 1 << 20
# Passive ports for vsftpd. Each stored file takes one, and a port stays in TIME_WAIT for a
# minute after its transfer, so a small range runs out ("500 OOPS: vsf_sysutil_bind").
PASV_PORTS = 500


class RunFailed(Exception):
    pass


def build():
    # An optimised build of its own, without the window, the tests or warnings as errors.
    subprocess.run(["cmake", "-S", ".", "-B", "out/bench", "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DKESTRUM_WERROR=OFF", "-DKESTRUM_TESTS=OFF", "-DKESTRUM_SHELL=OFF"],
                   cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "out/bench", "-j3", "--target", "kestrum-command"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)


def port_windows():
    """A control port and a passive range, both outside the kernel's ephemeral range, so
    that no client connection of this machine can hold a port the server wants."""
    low, high = map(int, Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
    spans = [(1024, low - 1), (high + 1, 65535)]
    spans = [(a, b) for a, b in spans if b - a + 1 >= PASV_PORTS + 1]
    if not spans:
        raise SystemExit(f"no room for {PASV_PORTS} passive ports outside the ephemeral range {low}-{high}")
    a, b = random.choice(spans)
    pasv = random.randint(a, b - PASV_PORTS)
    control = random.choice([p for p in (random.randint(a, b) for _ in range(50))
                             if not pasv <= p < pasv + PASV_PORTS])
    return control, pasv


class Vsftpd:
    def __init__(self, work, store):
        self.root = store / "server"
        empty = work / "empty"
        empty.mkdir(parents=True)
        self.root.mkdir()
        ftp = pwd.getpwnam("ftp")
        os.chown(self.root, ftp.pw_uid, ftp.pw_gid)
        # A service that lets anyone in, so it exists only while this server runs.
        self.pam = Path("/etc/pam.d/kestrum-test-ftp")
        self.wrote_pam = not self.pam.exists()
        if self.wrote_pam:
            self.pam.write_text("auth required pam_permit.so\naccount required pam_permit.so\n"
                                "session required pam_permit.so\n")
        # A busy control port makes vsftpd exit at once; each try takes fresh ports.
        for _ in range(10):
            self.port, pasv = port_windows()
            conf = work / "vsftpd.conf"
            conf.write_text(
                f"listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port={self.port}\n"
                "background=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
                f"chroot_local_user=YES\nallow_writeable_chroot=YES\nlocal_root={self.root}\n"
                f"secure_chroot_dir={empty}\npam_service_name=kestrum-test-ftp\nuserlist_enable=NO\n"
                f"pasv_enable=YES\npasv_address=127.0.0.1\npasv_min_port={pasv}\n"
                f"pasv_max_port={pasv + PASV_PORTS - 1}\n"
                "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\nxferlog_enable=NO\n"
                "dirmessage_enable=NO\nconnect_from_port_20=NO\n")
            self.proc = subprocess.Popen(["/usr/sbin/vsftpd", str(conf)])
            for _ in range(100):
                if self.proc.poll() is not None:
                    break
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    self.pasv = pasv
                    return
                except OSError:
                    time.sleep(0.05)
            self.stop()
        if self.wrote_pam:
            self.pam.unlink(missing_ok=True)
        raise SystemExit("vsftpd did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.proc.wait()

    def close(self):
        self.stop()
        if self.wrote_pam:
            self.pam.unlink(missing_ok=True)

    def clear(self):
        for child in self.root.iterdir():
            shutil.rmtree(child) if child.is_dir() else child.unlink()

    def check(self, pairs):
        """Every (local, remote) pair arrived whole; the server is cleared afterwards."""
        try:
            for local, remote in pairs:
                landed = self.root / remote
                if not landed.is_file():
                    raise RunFailed(f"{remote} is missing on the server")
                if landed.stat().st_size != local.stat().st_size:
                    raise RunFailed(f"{remote} has {landed.stat().st_size} of {local.stat().st_size} bytes")
        finally:
            self.clear()


def write_random(path, size):
    path.parent.mkdir(parents=True, exist_ok=True)
    block = os.urandom(MiB)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def timed(args, **kw):
    start = time.monotonic()
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    elapsed = time.monotonic() - start
    if done.returncode != 0:
        raise RunFailed(f"{Path(args[0]).name} exited with {done.returncode}: {(done.stderr or done.stdout)[-300:]}")
    return elapsed, done.stdout


def ours(server, folder, tmp):
    args = ('{"host":"127.0.0.1","port":%d,"username":"ftp","password":"1234","ssl":false,'
            '"localDir":"%s","remoteBase":"x"}' % (server.port, folder))
    env = dict(os.environ, TMPDIR=str(tmp), KESTRUM_LOG="warn")
    elapsed, out = timed([str(COMMAND), "upload_directory_ftp", args], env=env)
    last = out.rstrip().rsplit("\n", 1)[-1]
    if last != 'ok "Upload successful"':
        raise RunFailed("our upload answered " + last[:300])
    return elapsed


def curl_files(server, pairs, work):
    """One curl process, one connection: every (local, remote) pair from a config file.
    Returns its time, and that time without curl's own stalls: curl 7.88 sometimes waits a
    whole second after a passive reply before it opens the data connection ("ftp_perform
    ends with SECONDARY", then nothing until its 1 s poll runs out), in more transfers the
    busier the machine is, whatever the passive ports. Such a transfer shows the second in
    its pretransfer time, which is otherwise a few milliseconds."""
    config = work / "curl.conf"
    with open(config, "w") as f:
        f.write("ftp-create-dirs\nsilent\nshow-error\ndisable-epsv\n")
        f.write('write-out = "%{time_pretransfer}\\n"\n')
        for local, remote in pairs:
            f.write(f'upload-file = "{local}"\nurl = "ftp://127.0.0.1:{server.port}/{quote(remote)}"\n')
    elapsed, out = timed(["curl", "--user", "ftp:1234", "-K", str(config)])
    stalled = sum(1 for line in out.split() if float(line) >= 0.9)
    return {"curl": elapsed, "curl without its stalls": elapsed - stalled * 1.0, "curl stalls": stalled}


def lftp_mirror(server, folder, remote):
    return timed(["lftp", "-u", "ftp,1234", "-p", str(server.port), "-e",
                  f"set cmd:fail-exit yes; mirror -R -p {folder} {remote}; quit", "127.0.0.1"])[0]


def measure(server, contenders):
    """Runs every contender, a name with (run, the (local, remote) pairs it stores), RUNS
    times, taking turns (the order flips each round so that none always follows the same
    one), checks the server after each run and returns the median of each figure (a run
    gives its time, or several figures by name), or the first failure as a text."""
    figures = {}
    for round_index in range(RUNS):
        order = list(contenders.items())
        if round_index % 2:
            order.reverse()
        for name, (run, pairs) in order:
            try:
                result = run()
                server.check(pairs)
            except RunFailed as failure:
                server.clear()
                return f"{name}, run {round_index + 1}: {failure}"
            if not isinstance(result, dict):
                result = {name: result}
            for key, value in result.items():
                figures.setdefault(key, []).append(value)
    return {key: statistics.median(values) for key, values in figures.items()}


def curl_text(result):
    return (f"curl {result['curl']:.2f} s (with a median of {result['curl stalls']:.0f} stalls of its own, "
            f"{result['curl without its stalls']:.2f} s without them)")


def peak_rss_kib(args, env):
    """The peak resident size of one run, in KiB, as GNU time reports it. (The rusage of a
    child forked from this script would start from the script's own size.)"""
    err = subprocess.run(["/usr/bin/time", "-f", "%M", *args], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=True).stderr
    return int(err.strip().splitlines()[-1])


def main():
    if os.geteuid() != 0:
        raise SystemExit("bench/ftp needs root for vsftpd")
    if "BENCH_COMMAND" not in os.environ:
        build()
    work = Path(tempfile.mkdtemp(prefix="kestrum-bench-ftp-"))
    os.chmod(work, 0o755)
    tmp = work / "tmp"
    tmp.mkdir()
    # The server stores into memory when there is room, so that the disk's writeback does
    # not blur what is measured: the clients.
    shm = Path("/dev/shm")
    roomy = shm.is_dir() and shutil.disk_usage(shm).free > (4096 * MiB // SCALE) * 2
    store = Path(tempfile.mkdtemp(prefix="kestrum-bench-ftp-", dir=shm)) if roomy else work
    os.chmod(store, 0o755)
    server = Vsftpd(work, store)
    failed = False
    print(f"vsftpd on 127.0.0.1:{server.port}, passive ports {server.pasv}-{server.pasv + PASV_PORTS - 1}, "
          f"storing in {store}; medians of {RUNS} runs")
    try:
        # (a) 8 large files in one release.
        size = 256 * MiB // SCALE
        album = work / "local/Artist/Album"
        files = [album / f"{i:02d} Track.flac" for i in range(1, 9)]
        for f in files:
            write_random(f, size)
        total = size * len(files)
        pairs = [(f, f"Artist/Album/{f.name}") for f in files]
        # One run first warms the page cache for both.
        try:
            ours(server, album, tmp)
            server.check(pairs)
            result = None
        except RunFailed as failure:
            server.clear()
            result = f"warm-up: {failure}"
        if result is None:
            result = measure(server, {
                "ours": (lambda: ours(server, album, tmp), pairs),
                "curl": (lambda: curl_files(server, pairs, work), pairs),
            })
        if isinstance(result, str):
            failed = True
            print(f"(a) {len(files)} files, {total / MiB:.0f} MiB: FAILED ({result})")
        else:
            print(f"(a) {len(files)} files, {total / MiB:.0f} MiB: ours {result['ours']:.2f} s "
                  f"({total / MiB / result['ours']:.0f} MiB/s), {curl_text(result)}, ratio curl/ours "
                  f"{result['curl without its stalls'] / result['ours']:.2f} (goal >= 1.00; "
                  f"{result['curl'] / result['ours']:.2f} with curl's stalls)")
        shutil.rmtree(work / "local")

        # (b) 1,000 small files in 20 folders. Pictures, since random bytes named as audio
        # would measure the tag reader's search through them rather than the transfer.
        many = work / "local/Band/Collection"
        small = []
        for d in range(20):
            for i in range(50):
                p = many / f"disc{d:02d}" / f"{i:02d}.jpg"
                write_random(p, 100 * 1024)
                small.append(p)
        pairs = [(p, f"Band/Collection/{p.parent.name}/{p.name}") for p in small]
        # Ours sees an artist folder whose sub-folders are releases: artist/release/file.
        our_pairs = [(p, f"Collection/{p.parent.name}/{p.name}") for p in small]
        result = measure(server, {
            "ours": (lambda: ours(server, many, tmp), our_pairs),
            "curl": (lambda: curl_files(server, pairs, work), pairs),
            "lftp": (lambda: lftp_mirror(server, many, "Band/Collection"), pairs),
        })
        n = len(small)
        if isinstance(result, str):
            failed = True
            print(f"(b) {n} files of 100 KiB: FAILED ({result})")
        else:
            print(f"(b) {n} files of 100 KiB: ours {result['ours']:.2f} s, {curl_text(result)}, "
                  f"lftp {result['lftp']:.2f} s, ratio curl/ours "
                  f"{result['curl without its stalls'] / result['ours']:.2f} (goal >= 1.00; "
                  f"{result['curl'] / result['ours']:.2f} with curl's stalls), "
                  f"lftp/ours {result['lftp'] / result['ours']:.2f}")
        shutil.rmtree(work / "local")

        # (c) peak memory of one 4 GiB file.
        big = work / "local/Solo/Big"
        write_random(big / "big.flac", 4096 * MiB // SCALE)
        env = dict(os.environ, TMPDIR=str(tmp), KESTRUM_LOG="warn")
        idle = peak_rss_kib([str(COMMAND), "get_directory_upload_size", '{"localPath":"%s"}' % (work / "tmp")], env)
        args = ('{"host":"127.0.0.1","port":%d,"username":"ftp","password":"1234","ssl":false,'
                '"localDir":"%s","remoteBase":"x"}' % (server.port, big))
        peak = peak_rss_kib([str(COMMAND), "upload_directory_ftp", args], env)
        landed = server.root / "Solo/Big/big.flac"
        ok = landed.exists() and landed.stat().st_size == (big / "big.flac").stat().st_size
        server.clear()
        if not ok:
            failed = True
        print(f"(c) {4096 // SCALE} MiB file: peak {peak / 1024:.1f} MiB, idle {idle / 1024:.1f} MiB, "
              f"above idle {(peak - idle) / 1024:.1f} MiB (goal < 64), stored whole: {ok}")
    finally:
        server.close()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(store, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
