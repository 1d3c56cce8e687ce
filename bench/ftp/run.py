#!/usr/bin/python3
"""FTP upload benchmark: our folder upload against curl and lftp, on one vsftpd on loopback.

  (a) one release of 8 large files: ours against `curl -T` of the same files on one
      connection with --ftp-create-dirs (throughput; goal: ours >= 0.95 x curl);
  (b) 1,000 files of 100 KiB in 20 folders: ours against curl (one connection, a config
      file with every file) and `lftp -e "mirror -R -p"` (files per second; goal: ours
      >= curl);
  (c) the peak memory of a single-file release of 4 GiB, above the runner's idle peak
      (goal: under 64 MiB).

Needs root (vsftpd), vsftpd, curl and lftp (scripts/packages/ftp.txt); it builds an
optimised kestrum-command in out/bench. BENCH_SCALE (default 1) divides the
sizes of (a) and (c) for a quick run. Prints one line per measurement and the ratios.
"""

import os
import pwd
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import quote

ROOT = Path(__file__).resolve().parents[2]
COMMAND = ROOT / "out/bench/kestrum-command"
SCALE = max(1, int(os.environ.get("BENCH_SCALE", "1")))
MiB = 1 << 20


def build():
    # An optimised build of its own, without the window, the tests or warnings as errors.
    subprocess.run(["cmake", "-S", ".", "-B", "out/bench", "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DKESTRUM_WERROR=OFF", "-DKESTRUM_TESTS=OFF", "-DKESTRUM_SHELL=OFF"],
                   cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "out/bench", "-j3", "--target", "kestrum-command"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Vsftpd:
    def __init__(self, work):
        self.root = work / "server"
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
        for _ in range(10):
            self.port = random.randint(20000, 29999)
            pasv = random.randint(30000, 39980)
            conf = work / "vsftpd.conf"
            conf.write_text(
                f"listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port={self.port}\n"
                "background=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
                f"chroot_local_user=YES\nallow_writeable_chroot=YES\nlocal_root={self.root}\n"
                f"secure_chroot_dir={empty}\npam_service_name=kestrum-test-ftp\nuserlist_enable=NO\n"
                f"pasv_enable=YES\npasv_address=127.0.0.1\npasv_min_port={pasv}\npasv_max_port={pasv + 9}\n"
                "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\nxferlog_enable=NO\n"
                "dirmessage_enable=NO\nconnect_from_port_20=NO\n")
            self.proc = subprocess.Popen(["/usr/sbin/vsftpd", str(conf)])
            for _ in range(100):
                if self.proc.poll() is not None:
                    break
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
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
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.monotonic() - start


def ours(server, folder, tmp):
    args = ('{"host":"127.0.0.1","port":%d,"username":"ftp","password":"1234","ssl":false,'
            '"localDir":"%s","remoteBase":"x"}' % (server.port, folder))
    env = dict(os.environ, TMPDIR=str(tmp), KESTRUM_LOG="warn")
    start = time.monotonic()
    out = subprocess.run([str(COMMAND), "upload_directory_ftp", args], env=env, check=True,
                         capture_output=True, text=True).stdout
    elapsed = time.monotonic() - start
    if not out.rstrip().endswith('ok "Upload successful"'):
        raise SystemExit("our upload failed: " + out[-300:])
    return elapsed


def curl_files(server, pairs, work):
    """One curl process, one connection: every (local, remote) pair from a config file."""
    config = work / "curl.conf"
    with open(config, "w") as f:
        f.write("ftp-create-dirs\nsilent\nshow-error\n")
        for local, remote in pairs:
            f.write(f'upload-file = "{local}"\nurl = "ftp://127.0.0.1:{server.port}/{quote(remote)}"\n')
    return timed(["curl", "--user", "ftp:1234", "-K", str(config)])


def peak_rss_kib(args, env):
    """The peak resident size of one run, in KiB, as GNU time reports it. (The rusage of a
    child forked from this script would start from the script's own size.)"""
    err = subprocess.run(["/usr/bin/time", "-f", "%M", *args], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=True).stderr
    return int(err.strip().splitlines()[-1])


def main():
    if os.geteuid() != 0:
        raise SystemExit("bench/ftp needs root for vsftpd")
    build()
    work = Path(tempfile.mkdtemp(prefix="kestrum-bench-ftp-"))
    os.chmod(work, 0o755)
    tmp = work / "tmp"
    tmp.mkdir()
    server = Vsftpd(work)
    try:
        # (a) 8 large files in one release.
        size = 256 * MiB // SCALE
        album = work / "local/Artist/Album"
        files = [album / f"{i:02d} Track.flac" for i in range(1, 9)]
        for f in files:
            write_random(f, size)
        total = size * len(files)
        ours(server, album, tmp)  # warms the page cache for both
        server.clear()
        t_ours = ours(server, album, tmp)
        server.clear()
        t_curl = curl_files(server, [(f, f"Artist/Album/{f.name}") for f in files], work)
        server.clear()
        print(f"(a) {len(files)} files, {total / MiB:.0f} MiB: ours {total / MiB / t_ours:.0f} MiB/s, "
              f"curl {total / MiB / t_curl:.0f} MiB/s, ratio ours/curl {t_curl / t_ours:.2f} (goal >= 0.95)")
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
        t_ours = ours(server, many, tmp)
        server.clear()
        t_curl = curl_files(server, [(p, f"Band/Collection/{p.parent.name}/{p.name}") for p in small], work)
        server.clear()
        t_lftp = timed(["lftp", "-u", "ftp,1234", "-p", str(server.port), "-e",
                        f"set cmd:fail-exit yes; mirror -R -p {many} Band/Collection; quit", "127.0.0.1"])
        server.clear()
        n = len(small)
        print(f"(b) {n} files of 100 KiB: ours {n / t_ours:.0f} files/s, curl {n / t_curl:.0f} files/s, "
              f"lftp {n / t_lftp:.0f} files/s, ratio ours/curl {t_curl / t_ours:.2f} (goal >= 1.00), "
              f"ours/lftp {t_lftp / t_ours:.2f}")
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
        print(f"(c) {4096 // SCALE} MiB file: peak {peak / 1024:.1f} MiB, idle {idle / 1024:.1f} MiB, "
              f"above idle {(peak - idle) / 1024:.1f} MiB (goal < 64), stored whole: {ok}")
    finally:
        server.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
