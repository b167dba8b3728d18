#!/usr/bin/python
# quorvel.ostrelo.server_view is an action plugin only (plugins/action/): this
# file holds its documentation.

DOCUMENTATION = r"""
module: server_view
short_description: Asks the RustDesk server which of the desks' client IDs it lists as online
version_added: 1.0.0
description:
  - Once per run (C(run_once), once per batch with C(serial)), after the hosts' runs of
    quorvel.ostrelo.desk, gathers the client ID each host's run found (its registered result,
    C(result)) and asks the organisation's server - the one the package's settings name
    (C(custom-rendezvous-server)) - which of them it lists as online, that is registered with
    it within its last 30 seconds.
  - From the controller by default - one C(OnlineRequest) to the server's TCP port 21115 (the
    rendezvous port less one), answered by an C(OnlineResponse), one bit per ID; a
    C(key_exchange) message before it is skipped, and the question is bounded by C(timeout) in
    time and by 64 KiB in size. No protobuf library is needed on the controller.
  - With C(from_host) - the task delegated to that inventory host (C(delegate_to)) - it runs
    C(/usr/sbin/ostrelo server-view) there through the connection (with become), the request
    as JSON on its standard input; for a controller that cannot reach the server's port
    21115.
  - Where a host's run installed the client or stopped and started its service
    (C(register_wait) in its result above 0) and the server does not list that desk yet, it
    asks again about once a second, up to that many seconds.
  - The server cannot be asked where its name resolves to a loopback address (the server
    answers its text console there, not the protocol), its port is closed or does not answer,
    or its answer is not an C(online_response); each host's C(server_sees) is then null and
    C(server_view.why) says why, as does the summary of the report callback
    quorvel.ostrelo.report, which puts each host's C(server_sees) into its outcome and counts
    a desk the server does not list as not ready (C(not seen by the server)).
  - Nothing is asked in check mode, where the hosts' runs give no IDs.
author: Quorvel Tecnologia <suporte@quorvel.com.br> (!UNKNOWN)
options:
  enabled:
    description: Whether to ask the server at all (the role's C(ostrelo_server_view)).
    type: bool
    default: true
  from_host:
    description:
      - The inventory host to ask from (the role's C(ostrelo_server_view_from)), to which the
        task is delegated; empty - the controller asks.
    type: str
    default: ""
  timeout:
    description: Seconds one question may take in all - the connection and the answer.
    type: float
    default: 2
  desks:
    description: The hosts whose IDs are asked about; not given - the hosts of the play's batch.
    type: list
    elements: str
  result:
    description: The variable the hosts registered quorvel.ostrelo.desk's result in.
    type: str
    default: ostrelo_desk
attributes:
  check_mode:
    description: Asks nothing and says so.
    support: full
  diff_mode:
    description: Changes nothing, so shows nothing.
    support: none
notes:
  - Changes nothing anywhere, and sends the server only the IDs.
"""

EXAMPLES = r"""
- name: Ask the server which desks it lists
  quorvel.ostrelo.server_view:
    timeout: 2
  run_once: true
"""

RETURN = r"""
server_view:
  description: What was asked, of which server, and its answer.
  returned: always
  type: dict
  contains:
    from:
      description: Where it was asked from - C(controller) or the inventory host.
      type: str
      sample: controller
    server:
      description: The server's setting from the package's settings, or null.
      type: str
      sample: rustdesk.quorvel.com.br
    asked:
      description: The client IDs asked about, each once.
      type: list
      elements: str
      sample: ["123456789"]
    address:
      description: The address the server's name resolved to, or null.
      type: str
      sample: 203.0.113.7
    port:
      description: The server's port asked (the rendezvous port less one), or null.
      type: int
      sample: 21115
    seen:
      description: ID -> whether the server lists it as online; null where it could not be asked.
      type: dict
      sample: {"123456789": true}
    why:
      description: Why the server was not asked or could not be; null when it answered.
      type: str
      sample: "loopback address 127.0.0.1: the server answers its text console there"
    attempted:
      description: Whether a question was sent (false in check mode, when switched off, without IDs).
      type: bool
      sample: true
server_sees:
  description: Inventory host -> C(sees) (true, false or null) and C(why) (where null).
  returned: always
  type: dict
  sample: {"pc-01": {"sees": true, "why": null}}
"""
