"""The organisation's RustDesk server as the fleet's tests know it by this
name: the stand-in of tests/e2e/rendezvous_standin.py (TCP 21115-21117 open,
closed or filtered per address, UDP 21116 registrations, the server's list),
run by a thread of the test's own process."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "e2e"))
from rendezvous_standin import (CLOSED, FILTERED, OPEN, PORTS,  # noqa: E402
                                RendezvousStandIn as StandInServer)

__all__ = ["CLOSED", "FILTERED", "OPEN", "PORTS", "StandInServer"]
