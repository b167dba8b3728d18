#!/usr/bin/python3
"""Runs the built ostrelo binary as a user would, in the two situations that
touch nothing outside a temporary directory: without superuser rights, and as
the superuser on a machine whose client is already installed.

  binary_test.py BINARY HOST --lower ROOT

As root, every run of the binary happens inside a throw-away system of the
end-to-end suite (tests/e2e/harness.py) over ROOT, the suite's own Debian
system (tests/e2e/make_root.sh --suite): nothing the binary does reaches the
host, and whatever it writes outside the test's directory there (the
superuser's own settings, say) is a failure.  As another user only the run
without superuser rights happens, here, in a temporary directory.

Exit status: 0 passed, 1 failed, 77 skipped (root, but no ROOT given).
"""

import argparse
import os
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
# The end-to-end suite's modules (the throw-away systems).
import system  # noqa: E402
from constants import BANNER  # noqa: E402

INSIDE = system.E2E + "/ostrelo"   # the binary, inside the throw-away system
failures = []


def check(name, expected, got):
    if expected != got:
        failures.append(f"{name}:\n  expected {expected!r}\n  got      {got!r}")


def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def tree(root):
    return sorted(os.path.relpath(os.path.join(d, n), root)
                  for d, dirs, files in os.walk(root) for n in dirs + files)


def checks(binary, host):
    """The runs of the binary and what they must print and write."""
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)
        home = os.path.join(tmp, "home")
        bin_dir = os.path.join(tmp, "bin")
        os.mkdir(home)
        os.mkdir(bin_dir)
        executable(os.path.join(bin_dir, "rustdesk"), "#!/bin/sh\nexit 0\n")
        # The client's service is reported as not running.
        executable(os.path.join(bin_dir, "systemctl"), "#!/bin/sh\nexit 3\n")
        env = {"PATH": f"{bin_dir}:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": home}

        # Without superuser rights: the hint, status 1, nothing written.
        drop = [] if os.getuid() != 0 else [
            "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        os.chmod(home, 0o777)
        run = subprocess.run(drop + [binary], env=env, cwd=tmp,
                             stdin=subprocess.DEVNULL, capture_output=True)
        check("not root: stdout",
              BANNER + "\nERRO: Execute com sudo:\n  sudo ostrelo\n", run.stdout.decode())
        check("not root: stderr", b"", run.stderr)
        check("not root: exit status", 1, run.returncode)
        check("not root: files", [], tree(home))
        # Another argument is refused, before the check of the rights.
        run = subprocess.run(drop + [binary, "--ignored", "args"], env=env, cwd=tmp,
                             stdin=subprocess.DEVNULL, capture_output=True)
        check("unknown argument: stdout",
              "\nERRO: argumento desconhecido: --ignored\nUso:\n  sudo ostrelo\n"
              "  ostrelo status [--wait SEGUNDOS]\n  ostrelo server-view < PEDIDO.json\n",
              run.stdout.decode())
        check("unknown argument: exit status", 1, run.returncode)
        check("unknown argument: files", [], tree(home))
        os.chmod(home, 0o755)

        if os.getuid() != 0:
            print("as root, already installed: skipped (not root)")
            return
        config = os.path.join(home, ".config", "rustdesk")
        old_identity = "id = 'kept'\n"
        os.makedirs(config)
        with open(os.path.join(config, "RustDesk.toml"), "w") as f:
            f.write(old_identity)
        for attempt in (1, 2):  # the same run twice gives the same files
            run = subprocess.run([binary], env=env, cwd=tmp, stdin=subprocess.DEVNULL,
                                 capture_output=True)
            path = os.path.join(config, "RustDesk2.toml")
            check(f"installed run {attempt}: stdout",
                  BANNER +
                  "[1/2] RustDesk já instalado, pulando download e instalação.\n"
                  "[3/3] Aplicando configuração do servidor...\n"
                  "\nConfiguração aplicada com sucesso!\n"
                  f"  Servidor : {host}\n"
                  f"  Arquivo  : {path}\n\n"
                  # The client here serves no IPC socket.
                  f"Ainda não registrado no servidor {host}: o cliente não respondeu (não há o "
                  "socket /tmp/RustDesk/ipc; o serviço rustdesk está em execução?).\n",
                  run.stdout.decode())
            check(f"installed run {attempt}: exit status", 0, run.returncode)
            try:
                with open(path) as f:
                    content = f.read()
            except OSError as e:
                check(f"installed run {attempt}: {path}", "written", str(e))
                continue
            check(f"installed run {attempt}: first line",
                  f"rendezvous_server = '{host}'\n", content.splitlines(True)[0])
            check(f"installed run {attempt}: line count", 8, len(content.splitlines()))
            check(f"installed run {attempt}: mode", 0o644,
                  stat.S_IMODE(os.stat(path).st_mode))
            with open(os.path.join(config, "RustDesk.toml")) as f:
                check(f"installed run {attempt}: identity file", old_identity, f.read())
            check(f"installed run {attempt}: files",
                  [".config", ".config/rustdesk", ".config/rustdesk/RustDesk.toml",
                   ".config/rustdesk/RustDesk2.toml"], tree(home))


def finish():
    for failure in failures:
        print("FAIL", failure)
    print("binary checks:", "failed" if failures else "passed")
    return 1 if failures else 0


def inner(args):
    """PID 1 of the throw-away system's namespaces: the checks, run inside it."""
    world = system.throwaway(args.base, args.lower, tmp_size="64m",
                             fill=lambda m: shutil.copy(args.binary, m + INSIDE))
    before = world.upper_snapshot()
    checks(INSIDE, args.host)
    # The test's directory is on /tmp, a tmpfs of its own: the overlay's upper
    # layer holds whatever else the runs wrote, created or re-owned.
    check("paths changed in the system outside the test's directory", [],
          world.changed(before, world.upper_snapshot()))
    return finish()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", nargs="?", default="outer", choices=["outer", "inner"])
    ap.add_argument("binary")
    ap.add_argument("host")
    ap.add_argument("--lower", default="",
                    help="the system the throw-away system lies over (make_root.sh --suite)")
    ap.add_argument("--base", default="")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)  # the runs start in a directory of their own
    if args.mode == "inner":
        sys.stdout.reconfigure(line_buffering=True)
        return inner(args)
    if os.getuid() != 0:
        checks(args.binary, args.host)
        return finish()
    if not args.lower:
        print("skipped: as root the binary runs only in a throw-away system (--lower ROOT)")
        return system.SKIP
    why = system.can_run()
    if why:
        print("skipped: " + why)
        return system.SKIP
    problem = system.lower_problem(args.lower)
    if problem:
        print("FAILED: " + problem)
        return 1
    before = system.host_state()
    rc = system.namespaced(__file__, ["inner", args.binary, args.host,
                                      "--lower", os.path.abspath(args.lower)],
                           prefix="ostrelo-binary-", timeout=120)
    changed = system.compare_host(before, system.host_state())
    for msg in changed:
        print(msg)
    return 1 if changed else rc


if __name__ == "__main__":
    os.umask(0o022)
    sys.exit(main())
