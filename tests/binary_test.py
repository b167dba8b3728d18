#!/usr/bin/python3
"""Runs the built ostrelo binary as a user would, in the two situations that
touch nothing outside a temporary directory: without superuser rights, and as
the superuser on a machine whose client is already installed."""

import os
import stat
import subprocess
import sys
import tempfile

BANNER = "=== Ostrelo - Quorvel Tecnologia ===\n\n"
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


def main():
    binary, host = sys.argv[1], sys.argv[2]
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
        run = subprocess.run(drop + [binary, "--ignored", "args"], env=env, cwd=tmp,
                             stdin=subprocess.DEVNULL, capture_output=True)
        check("not root: stdout",
              BANNER + "\nERRO: Execute com sudo:\n  sudo ostrelo\n", run.stdout.decode())
        check("not root: stderr", b"", run.stderr)
        check("not root: exit status", 1, run.returncode)
        check("not root: files", [], tree(home))
        os.chmod(home, 0o755)

        if os.getuid() != 0:
            print("as root, already installed: skipped (not root)")
        else:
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
                      f"  Arquivo  : {path}\n\n",
                      run.stdout.decode())
                check(f"installed run {attempt}: exit status", 0, run.returncode)
                with open(path) as f:
                    content = f.read()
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

    for failure in failures:
        print("FAIL", failure)
    print("binary checks:", "failed" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    os.umask(0o022)
    sys.exit(main())
