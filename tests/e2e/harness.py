#!/usr/bin/python3
"""Throw-away systems for the end-to-end cases of ostrelo.

  harness.py list [--systemd]             names of the cases, one a line (--systemd:
                                          those that run under a real systemd)
  harness.py constants                    HOST=... and KEY=..., the built-in server
                                          values of the variant under test
  harness.py run CASE --binary B --packages DIR --layer DIR --lower ROOT
                                          runs one case in a fresh throw-away system
  harness.py prepare --packages DIR --layer DIR --lower ROOT
                                          builds the layer every case starts from
  harness.py host-snapshot FILE           records the host's packages and accounts
  harness.py host-compare FILE            fails if they changed since the snapshot

A case runs in new mount, network, PID and UTS namespaces.  An overlay over a Debian
system made for the tests (ROOT: make_root.sh --suite makes the suite's own, or
another release's with make_root.sh SUITE; never the host's root), with its
upper layer on a tmpfs that starts as a copy of the layer prepared over that
system (--layer), becomes the root of a chroot; /proc, /dev, /run and /tmp are
fresh inside (/dev holds only the basic devices).  Only loopback exists, with
198.18.0.0/15 routed as local on it: the organisation's rendezvous server
(rendezvous_standin.py, a thread of the harness) answers on 198.18.0.1, to
which /etc/hosts maps the server's name (HOST).  The
harness starts inside with a fixed environment and host name, none of the
caller's.  Everything the case and the tool change
vanishes when the namespaces end.

A case marked systemd runs in a system whose PID 1 is a real systemd, booted in
PID, mount and cgroup namespaces of its own over the same overlay; the tool and
whatever must talk to the service manager run inside it through nsenter.


The parts live in modules beside this one: constants.py (the values the tool
is built with and prints), stdout_match.py (matching its stdout), system.py
(the throw-away system), tool_run.py (one run of the tool), checks.py (the
checks on a run, the report), systemd_boot.py (systemd as PID 1).  This one
holds the command line and the course of a case.
"""
import argparse
import json
import os
import shutil
import signal
import sys
import time
import traceback

from checks import report
from constants import HOST, KEY
from system import (E2E, RUN, SKIP, HERE, SetupError, World, can_run, compare_host, copy_payload,
                    copy_tool, enter_system, finish_mounts, host_state, lower_problem,
                    mount_system, namespaced, sh)
from systemd_boot import BOOT_SECONDS, SYSTEMD, Systemd, SystemdWorld, finish_systemd_mounts
import systemd_boot
from tool_run import run_tool


def run_case(world, case):
    """Inside the system: the account "ana", the rendezvous server, the case's
    setup, the site, the tool's run and the case's check.  The Result, or None when the setup failed
    or the tool could not be started (both reported here).  Whatever the case's
    code raises becomes a message, never a traceback: raised in the setup it
    fails the setup, raised in the check it is one of the case's failures and
    the usual report follows."""
    try:
        world.useradd("ana", "-u", "1500")
        world.start_rendezvous()
        case.setup(world)
        world.start_site()
    except Exception as e:  # noqa: BLE001 - any error of the setup is reported alike
        print("case %s: setup failed\n%s" % (
            case.name, e if isinstance(e, SetupError) else "the setup raised " + raised(e)))
        for note in world.notes():
            print(note)
        return None
    try:
        r = run_tool(world, case)
    except Exception as e:  # noqa: BLE001
        print("case %s: FAILED: the tool could not be run: %s" % (case.name, raised(e)))
        return None
    try:
        case.check(r)
    except Exception as e:  # noqa: BLE001 - a missing file or line is the case failing
        r.fail("the check raised " + raised(e))
    if r.failures or os.environ.get("E2E_VERBOSE"):
        r.notes = world.notes()
    return r


def raised(e):
    """One line for an exception: its kind, its message (for a file error, the
    path) and the line of cases.py (or else the innermost) that raised it."""
    if isinstance(e, OSError) and e.filename is not None:
        msg = "%s: %s" % (e.strerror, e.filename)
        if e.filename2 is not None:
            msg += " -> %s" % e.filename2
    else:
        msg = str(e)
    frames = traceback.extract_tb(e.__traceback__)
    ours = [f for f in frames if os.path.basename(f.filename) == "cases.py"] or frames
    where = ""
    if ours:
        f = ours[-1]
        where = " (%s line %d, in %s)" % (os.path.basename(f.filename), f.lineno, f.name)
    return "%s: %s%s" % (type(e).__name__, msg, where)


def inner_systemd(args, case):
    """Like inner, with systemd booted as PID 1 of the system before the case's setup."""
    world = SystemdWorld()
    case.configure(world)
    m = mount_case_system(args, world, finish_systemd_mounts)
    if m is None:
        return SKIP
    if not os.path.exists(m + SYSTEMD):
        print("case %s: FAILED: the system over %s has no %s to boot" % (case.name, args.lower,
                                                                          SYSTEMD))
        return 1
    world.open_layers(args.base, args.lower)
    sd = world.systemd = Systemd(m, args.base)
    r = None
    try:
        try:
            sd.start()
            os.chroot(m)
            os.chdir("/")
            t0 = time.monotonic()
            state = sd.wait_running(BOOT_SECONDS)
            print("systemd booted (%s) in %.1f s" % (state, time.monotonic() - t0))
        except SetupError as e:
            print("case %s: FAILED: systemd could not be booted as PID 1: %s\n%s" % (
                case.name, e, sd.output()[-3000:]))
            return 1
        os.makedirs(RUN, exist_ok=True)
        sys.path.insert(0, E2E)
        r = run_case(world, case)
    finally:
        problems = sd.end()
        for p in problems:
            print(p)
    if r is None:
        return 1
    report(case, r)
    return 0 if not r.failures and not problems else 1


def mount_case_system(args, world, finish):
    """The case's overlay with the payload and the tool in it, its other mounts
    made by `finish`; None when this machine cannot make the overlay."""
    try:
        m = mount_system(args.base, args.layer, world.tmp_size, args.lower)
    except SetupError as e:
        print("skipped: no overlay over %s here: %s" % (args.lower, e))
        return None
    copy_payload(args, m)
    copy_tool(args, m)
    finish(m, world.tmp_size)
    return m


def inner_prepare(args):
    """Builds the shared layer: apt sources and lists, test CA, trust store."""
    m = mount_system(args.base, None, "64m", args.lower)
    copy_payload(args, m)
    finish_mounts(m, "64m")
    for_systemd = os.path.exists(m + SYSTEMD)
    pid = os.fork()
    if pid == 0:
        try:
            os.chroot(m)
            os.chdir("/")
            World(-1, -1).prepare_layer()
            if for_systemd:
                systemd_boot.prepare_layer()
            os._exit(0)
        except BaseException as e:  # noqa: BLE001 - report and end the child
            print("preparing the layer failed: %s" % e)
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        return 1
    # The payload is copied fresh into each case; keep the layer to the preparation.
    shutil.rmtree(args.base + "/u" + E2E)
    tmp = args.layer + ".new"
    shutil.rmtree(tmp, ignore_errors=True)
    sh(["cp", "-a", args.base + "/u", tmp])
    shutil.rmtree(args.layer, ignore_errors=True)
    os.rename(tmp, args.layer)
    return 0


def inner(args):
    """PID 1 of the case's namespaces: builds the system, runs the case."""
    import cases
    case = cases.by_name(args.case)
    if getattr(case, "systemd", False):
        return inner_systemd(args, case)
    world = World(-1, -1)
    case.configure(world)  # decides the size of /tmp and the site's behaviour
    m = mount_case_system(args, world, finish_mounts)
    if m is None:
        return SKIP
    enter_system(args.base, args.lower, m, world)
    sys.path.insert(0, E2E)
    r = run_case(world, case)
    if r is None:
        return 1
    report(case, r)
    return 0 if not r.failures else 1


def in_namespaces(args, mode, extra):
    return namespaced(__file__, [mode, "--binary", os.path.abspath(args.binary),
                                 "--packages", os.path.abspath(args.packages),
                                 "--layer", os.path.abspath(args.layer),
                                 "--lower", os.path.abspath(args.lower)]
                      + ["--variant=%s=%s" % (v.split("=", 1)[0],
                                              os.path.abspath(v.split("=", 1)[1]))
                         for v in args.variant] + extra)


def outer(args):
    why = can_run()
    if why:
        print("skipped: " + why)
        return SKIP
    problem = lower_problem(args.lower)
    if problem:
        print("FAILED: " + problem)
        return 1
    if args.cmd == "prepare":
        return in_namespaces(args, "inner-prepare", [])
    if not os.path.isdir(args.layer):
        rc = in_namespaces(args, "inner-prepare", [])
        if rc:
            return rc
    before = host_state()
    rc = in_namespaces(args, "inner", ["--case", args.case])
    msgs = compare_host(before, host_state())
    for m in msgs:
        print(m)
    return 1 if msgs else rc


# The signals that end a run of the tool from a terminal or an SSH session.
ENDING_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGQUIT)


def default_signals():
    """The tool runs in the cases as from a terminal or an SSH session, with
    the signals that end it at their default, whatever this suite was
    started under: nohup ignores SIGHUP, and an ignored signal stays ignored
    across exec, so a case of a hang-up would see none."""
    for sig in ENDING_SIGNALS:
        if signal.getsignal(sig) == signal.SIG_IGN:
            signal.signal(sig, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING_SIGNALS)


def main():
    default_signals()
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    sub.add_parser("list").add_argument("--systemd", action="store_true")
    sub.add_parser("constants")
    for name in ("run", "prepare", "inner", "inner-prepare"):
        p = sub.add_parser(name)
        if name == "run":
            p.add_argument("case")
        if name == "inner":
            p.add_argument("--case", required=True)
        p.add_argument("--binary", required=name != "prepare" and name != "inner-prepare",
                       default="")
        p.add_argument("--variant", action="append", default=[], metavar="NAME=PATH",
                       help="a further build of the tool, put beside it as %s/NAME" % E2E)
        p.add_argument("--packages", required=True)
        p.add_argument("--layer", required=True)
        p.add_argument("--lower", required=True,
                       help="the system the throw-away systems lie over (make_root.sh)")
        if name.startswith("inner"):
            p.add_argument("--base", required=True)
    for name in ("host-snapshot", "host-compare"):
        sub.add_parser(name).add_argument("file")
    args = ap.parse_args()
    sys.path.insert(0, HERE)
    if args.cmd == "constants":
        print("HOST=%s\nKEY=%s" % (HOST, KEY))
        return 0
    if args.cmd == "list":
        import cases
        for c in cases.SYSTEMD if args.systemd else cases.ALL:
            print(c.name)
        return 0
    if args.cmd in ("run", "prepare"):
        return outer(args)
    sys.stdout.reconfigure(line_buffering=True)
    if args.cmd == "inner":
        return inner(args)
    if args.cmd == "inner-prepare":
        return inner_prepare(args)
    if args.cmd == "host-snapshot":
        if os.geteuid() != 0:
            return SKIP
        with open(args.file, "w") as f:
            json.dump(host_state(), f)
        return 0
    if args.cmd == "host-compare":
        if not os.path.exists(args.file):
            print("skipped: no snapshot")
            return SKIP
        with open(args.file) as f:
            msgs = compare_host(json.load(f), host_state())
        for m in msgs:
            print(m)
        if not msgs:
            print("host packages, users and groups unchanged")
        return 1 if msgs else 0


if __name__ == "__main__":
    sys.exit(main())
