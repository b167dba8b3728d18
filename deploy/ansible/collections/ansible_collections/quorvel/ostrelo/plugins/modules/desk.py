#!/usr/bin/python
# The host's half of quorvel.ostrelo.desk: one module run does all of a
# host's part of the rollout, so that a host costs one Python start when
# nothing has to change.

DOCUMENTATION = r"""
module: desk
short_description: Installs ostrelo on a desk and runs it for the person who sits there
version_added: 1.0.0
description:
  - Chooses the account whose RustDesk client is configured on the host, installs the ostrelo
    package when the host lacks exactly that package, runs C(/usr/sbin/ostrelo) as root for that
    account (as when that person runs C(sudo ostrelo)), and asks the client for its ID.
  - Reports a change only when something changed on the host, judged by content - the ostrelo
    package, the client's package, the account's and the superuser's C(RustDesk2.toml), the
    client's password - not by ostrelo's exit status.
  - A settings file is already right when the client would load it and use the package's
    server - read as TOML, the whole record loads (a top-level C(socks) that is a string, a
    number, a boolean or an array of more than three values fails it, as does an integer beyond
    64 bits or a number too large for a double), its table C(options) has C(custom-rendezvous-server) and
    C(relay-server) equal to the host of the settings the package carries and C(key) equal to
    its key (strings, compared exactly; every value of that table a string, as the client
    needs), and C(stop-service) there is not C(Y). The client's own keys and the form it writes
    the file back in (its order, its quoting, C(local-ip-addr), C(av1-test),
    C(rendezvous_server)) do not count. A file larger than 64 KiB, unreadable, not UTF-8 or
    not valid TOML 1.0 is not right, nor one that the client's reader and a TOML 1.0 reader
    read apart (a byte order mark, a key given twice). Where the host's Python lacks
    C(tomllib) the module's own reader of TOML 1.0 gives the same verdicts.
  - When every file is already right and no password is to be set, nothing is written and the
    client's service is neither stopped nor started. Otherwise a running service is stopped
    once and started once - by ostrelo for the settings alone, by the module for the password,
    or for both together (and for either with an upgrade of the client), ostrelo then writing
    the settings while it is stopped. A stop that
    systemd refuses fails the host before anything is written, the service left running. From
    the stop until the start SIGHUP, SIGINT, SIGTERM and SIGQUIT are held; they act after the
    start.
  - In check mode nothing is changed, and the outcome says what a real run would do
    (C(would install), C(would configure), C(unchanged); C(would remove) with C(state=absent)).
    With C(--diff) each settings file that would change, or changed, is shown - none when every
    file is already right, each file ostrelo would write otherwise.
  - The package is read on the controller (no dpkg needed there) by the action plugin of the same
    name, which sends it to the host only when the host needs it and has no copy of it.
  - With C(state=absent) the client's package (and with it its service) and the ostrelo package
    are purged, and the package copy, the settings files ostrelo writes and the record of the
    password are removed; the client's identity files (its ID and keys) stay unless
    C(remove_identity) is set, but where the rollout set the password it is taken out of every
    identity file on the host that holds one (every account's C(RustDesk.toml)).
author: Quorvel Tecnologia <suporte@quorvel.com.br> (!UNKNOWN)
options:
  deb:
    description:
      - The ostrelo package on the controller; a relative path is taken from the directory
        ansible-playbook was started in. Required with C(state=present); with C(state=absent)
        only its file name is used, to tell which copy in C(remote_dir) to remove.
    type: path
  state:
    description: Whether ostrelo and the client should be on the host.
    type: str
    choices: [present, absent]
    default: present
  user:
    description:
      - The account whose client is configured. Empty - the user of the host's one active
        graphical session (systemd-logind), else the account Ansible connects with.
    type: str
    default: ""
  remote_dir:
    description: Where the package copy is kept on the host.
    type: path
    default: /var/cache/ostrelo
  id_timeout:
    description: Seconds C(rustdesk --get-id) may take.
    type: int
    default: 5
  register_wait:
    description:
      - After a real run that went through, the module asks the client itself whether it is
        registered with its server (C(/usr/sbin/ostrelo status), which asks the client's IPC
        as its window does) and takes the client's ID from that answer (from
        C(rustdesk --get-id) where it gives none). Where the run installed the client or
        stopped and started its service, it waits up to this many seconds for the client to
        register (a client that is registered answers at once); otherwise it asks once. C(0)
        never waits. From 0 to 600.
      - The outcome's C(registered), C(latency_ms), C(key_confirmed) and C(registration_why)
        hold the answer; a desk whose client is not registered is not ready. Not asked in check
        mode. An installed ostrelo too old to know C(status) leaves them null, with why.
    type: int
    default: 10
  env:
    description:
      - Extra environment for ostrelo, for example a proxy. Not shown in Ansible's output, as
        it may hold a proxy's credentials.
    type: dict
    default: {}
  remove_identity:
    description:
      - With C(state=absent), also remove the account's C(RustDesk.toml), the client's ID and
        keys.
    type: bool
    default: false
  client_password:
    description:
      - The client's permanent password, for unattended access. Written as the key
        C(password) into the client's identity file C(RustDesk.toml) of the account and of the
        superuser, with the client's service stopped (and started again after, if it ran); the
        client seals it there when it loads the file. Every other key of those files stays.
      - A root-only record of a salted hash (C(/var/lib/ostrelo/client-password)) tells a
        later run that it is set already; such a run changes and restarts nothing.
      - Needs pipelining, so that the password never lands in a file on the host. Never shown,
        logged or reported. Unset or empty - the password is left as it is. Not used, and not
        sent to the host, with C(state=absent).
    type: str
  client_deb:
    description:
      - The client's package on the controller, sent to a host that needs it so that no host
        downloads it - a path, or C(download) for the release the ostrelo package pins
        (C(/usr/share/ostrelo/client.json)), downloaded once into C(client_cache).
      - Checked against the pinned SHA-256 on the controller before the host is touched (a
        mismatch fails the host, naming both digests) and again on the host; installed with
        apt-get, dpkg's state checked, before ostrelo runs. A host that has the client and
        needs no upgrade is sent nothing.
    type: str
  client_upgrade:
    description:
      - With C(client_deb), put the pinned client over an older one. A newer one is never
        downgraded - it is left as it is, with a warning.
        The package's scripts stop the client's service once and start it once; where the
        settings or the password change too, the module stops it first, they are written into
        the old client's files, and the new release goes on last, its scripts starting the
        service (one stop, one start). Its ID, key pair and password stay.
    type: bool
    default: false
  client_cache:
    description: The controller's directory for the release that C(client_deb=download) fetches.
    type: path
    default: ~/.cache/ostrelo
  server_timeout:
    description:
      - After the configuration (also in check mode) the module checks from the host itself that
        the server named in the package's settings resolves, and makes a TCP handshake with each
        of its ports 21115, 21116 and 21117, all at once; nothing is sent beyond the handshake
        and UDP is not checked. This is the bound, in seconds, of the name's resolution and of
        the handshakes (each), so that a host with every port filtered costs about this long.
      - A port not C(open) is a warning naming it and what happened (C(refused), C(timed out),
        C(unresolved), C(no route) or the system's message).
    type: float
    default: 2
  require_server:
    description:
      - Fail the host when a port of the server is not C(open), instead of warning. The
        configuration is done by then and stays.
    type: bool
    default: false
  client_service:
    description:
      - C(running) - where the client is installed, the run ends with its service enabled and
        running and the client's own off switch (C(stop-service = 'Y') in C([options]), set by
        its "Stop service") cleared in the account's and the superuser's C(RustDesk2.toml) - the
        option set to an empty string, as the client's "Start service" does, every other value
        kept, before ostrelo runs. It shares the one stop and the one start of the service with
        the settings, the password and an upgrade; the outcome's C(changes) say what it did,
        for example that it enabled and started the client's service, which was disabled and
        stopped by its own switch.
      - C(as-found) - the service and the switch are left as they are, with a warning where the
        service is not enabled and running. Where the switch is set, ostrelo is not run (it
        would clear it), the password and an upgrade are left too, and the warning says that
        the desk cannot be reached.
    type: str
    choices: [running, as-found]
    default: running
  login_x11:
    description:
      - Where the display manager (C(display-manager.service)) is gdm3, set C(WaylandEnable=false)
        under C([daemon]) in gdm3's file of the release (C(/etc/gdm3/custom.conf) on Ubuntu,
        C(/etc/gdm3/daemon.conf) otherwise), so that its login screen runs on X11, where the
        client can serve it. Only that line is added; every other line stays, the file keeps
        its owner and mode (a missing one is made, root's, 0644), and a file that says so
        already is left alone. A link, a directory, a file that is not text, or one that holds
        the key with another value or in another case is left as it is, with a warning.
      - Never where no X11 session is installed (no C(.desktop) file in
        C(/usr/share/xsessions), or no X server) - gdm3 would have no login screen; the host
        gets a warning and is not ready.
      - gdm3 reads the setting when it starts; see C(login_x11_restart). A removal
        (C(state=absent)) takes the line out again where the rollout added it (a root-only
        record, C(/var/lib/ostrelo/login-screen)), the file put back byte for byte where nobody
        changed it since.
      - Where the display manager is SDDM, set C(DisplayServer=x11) under C([General]) in the
        organisation's own file, C(/etc/sddm.conf.d/zz-ostrelo-login.conf) (named to be read
        after the others there; root's, 0644), judged by value as SDDM reads its files - every
        C(*.conf) of C(/usr/lib/sddm/sddm.conf.d), then of C(/etc/sddm.conf.d), each directory
        in name order, then C(/etc/sddm.conf); the last file and the last key win, a line is
        cut at its first C(#), a key before any section is C([General]), and the value is taken
        in any case. Only C(wayland) puts SDDM's login screen on Wayland (C(x11), C(x11-user),
        the default and any other value are X11), and SDDM 0.19 (Debian 12, Ubuntu 22.04) has
        no such setting - its login screen is always X11.
      - Nothing is written where SDDM reads x11 already; nor where a file it reads later (such
        as C(/etc/sddm.conf)) would override the own file - a warning names it, and the login
        screen stays C(wayland); nor where no X server is installed. A removal
        (C(state=absent)) removes the file again, or puts back what it held before (a
        root-only record, C(/var/lib/ostrelo/login-screen-sddm)); where it was changed since,
        only the line is taken out.
    type: bool
    default: false
  login_x11_restart:
    description:
      - C(never) - the display manager (gdm3, SDDM) is not restarted; the outcome's
        C(reboot_needed) is true until it starts again (a restart of the display manager ends
        every graphical session on the desk).
      - C(idle) - it is restarted (C(systemctl restart display-manager.service)) where its
        running instance has not read the setting and no user's graphical session is open
        (loginctl), so that the desk is ready at once; never while one is open.
    type: str
    choices: [never, idle]
    default: never
  install_sudo:
    description:
      - The client's service starts its server in a user's session through C(sudo -u USER),
        and the client's package does not depend on sudo. Where no C(sudo) is on that
        service's PATH (C(/usr/sbin:/usr/bin:/sbin:/bin)), C(true) installs the package sudo
        with apt-get (check mode and C(--diff) say so); C(false) leaves the desk with the
        blocker C(sudo missing) and a warning.
    type: bool
    default: false
  client_options:
    description:
      - The client's own options (C(approve-mode), C(verification-method), C(whitelist),
        C(enable-*) and the like) - name -> string, or null (or an empty string) to take that
        option out. After ostrelo, within the same one stop and start of the client's service,
        the table C(options) of the account's and the superuser's C(RustDesk2.toml) is made to
        hold exactly these values; every other key, table, comment and line of the files stays,
        the options the client wrote itself too. Judged by value - options that already hold
        them change nothing.
      - Refused by the action plugin before the host is touched - the server's options
        (C(custom-rendezvous-server), C(relay-server), C(key)), C(stop-service) (see
        C(client_service)), a value that is not a string, a name the client reads only from a
        custom client's built-in settings (C(hide-*), C(display-name), C(preset-user-name),
        C(proxy-url), C(proxy-username), C(proxy-password), C(default-connect-password)), a name
        with other characters than letters, digits, C(-) and C(_). A name the client 1.4.6 does
        not read is a warning.
      - A value whose option's name holds C(password) is a secret - never shown, in a diff
        neither (only that it changes), nor reported; it needs pipelining. The outcome's
        C(changes) name the options set, never their values.
    type: dict
  client_proxy:
    description:
      - The client's own proxy - C(url) (C(http://), C(https://) or C(socks5://) with host and
        port; none - socks5), C(username), C(password) - written as the table C(socks) of both
        C(RustDesk2.toml) files, like the options; null takes the table out; not given - left
        as it is.
      - The password is a secret like the client password (never shown, reported or in a
        diff; needs pipelining). The client seals it when it loads the file; a sealed value
        counts as the password asked for where root's record
        (C(/var/lib/ostrelo/proxy-password), a salted hash) says the run before wrote that
        password into the file, and otherwise as another (it is written again).
      - With a proxy the client registers with its server over TCP, not UDP (so does it with
        the option C(disable-udp) or C(allow-websocket) set to C(Y)). The open-source RustDesk
        server answers a registration over TCP with "not supported" and never lists such a
        desk as online; only a server that takes it (a paid edition) can serve the desk. The
        outcome's C(tcp_registration) and a warning say so for each desk, and the summary
        counts them; such a desk's client is not registered (C(registered) false,
        C(never registered)) and the server does not list it (C(not seen by the server)), so
        it is not ready.
    type: dict
  client_secret_options:
    description: Internal, set by the action plugin - the secret values of C(client_options).
    type: dict
  client_proxy_state:
    description: Internal, set by the action plugin - what C(client_proxy) asks.
    type: str
    choices: [keep, remove, set]
    default: keep
  client_proxy_password:
    description: Internal, set by the action plugin - the proxy's password.
    type: str
  _package:
    description:
      - Internal, set by the action plugin, not to be given - what the controller read from the
        ostrelo package (name, version, file, digests, settings); with C(state=absent) only
        the file's name.
    type: dict
  _upload:
    description:
      - Internal, set by the action plugin - where on the host it put the ostrelo package it
        sent.
    type: path
  _client:
    description:
      - Internal, set by the action plugin - the client's pinned package (file, version, digest,
        upgrade).
    type: dict
  _client_upload:
    description:
      - Internal, set by the action plugin - where on the host it put the client's package it
        sent.
    type: path
attributes:
  check_mode:
    description: Changes nothing and says what a real run would do.
    support: full
  diff_mode:
    description: Shows each settings file's change.
    support: full
notes:
  - Runs as root (C(become)). The account's files are read and removed with that account's own
    rights, so that a link in its home cannot send root elsewhere.
"""

EXAMPLES = r"""
- name: Configure the desk's client
  quorvel.ostrelo.desk:
    deb: /srv/packages/ostrelo_1.0.0_amd64.deb
    user: ana
  register: desk

- name: Take the client off the desk again
  quorvel.ostrelo.desk:
    deb: /srv/packages/ostrelo_1.0.0_amd64.deb
    state: absent
"""

RETURN = r"""
outcome:
  description:
    - The host's outcome, as the report records it (one line per host). The action plugin adds
      C(host), C(time) and C(sent); the module fills the rest.
  returned: always
  type: dict
  contains:
    host:
      description: Inventory name.
      type: str
      returned: always
      sample: pc-01
    time:
      description: When the outcome was recorded (UTC).
      type: str
      returned: always
      sample: "2025-05-02T13:04:05Z"
    rc:
      description: ostrelo's exit status, null when it did not run.
      type: int
      returned: always
      sample: 0
    result:
      description:
        - A real run - C(installed) (ostrelo or the controller installed the client),
          C(already installed) (the client was there; what else changed is in C(changes)),
          C(upgraded) (the client sent from the controller put over an older one), C(removed)
          (C(state=absent) took something off), C(absent) (C(state=absent) found nothing to
          take off, no change), C(failed), C(unknown) (ostrelo ended with 0 and said neither).
        - Check mode - C(would install) (the client is missing), C(would upgrade), C(would
          configure) (a settings file not already right, or the password to set), C(would
          update) (only the ostrelo package to install or replace), C(unchanged) (nothing
          would change; never with C(changed=true)), C(would remove), C(absent).
      type: str
      returned: always
      sample: installed
    changed:
      description: >-
        Whether the host changed (or would): a package, a settings file's content, the
        password. Settings files already right are not written, so a re-run is no change.
      type: bool
      returned: always
      sample: true
    changes:
      description: What a real run changed on the host, in words; empty in check mode.
      type: list
      elements: str
      returned: always
      sample: ["installed ostrelo_1.0.0_amd64.deb", "set the password"]
    user:
      description: The account configured.
      type: str
      returned: always
      sample: ana
    user_source:
      description: How the account was chosen - named, session or connecting account.
      type: str
      returned: always
      sample: session
    id:
      description: The client's ID, or null (not asked in check mode).
      type: str
      returned: always
      sample: "123456789"
    client_version:
      description: dpkg's version of the package rustdesk, or null.
      type: str
      returned: always
      sample: 1.4.6
    session_type:
      description: x11 or wayland - the account's graphical session; or null.
      type: str
      returned: always
      sample: x11
    sudo:
      description: >-
        Whether C(sudo) is on the client service's PATH (C(/usr/sbin:/usr/bin:/sbin:/bin)), as
        the run leaves the desk (in check mode, would); null where not looked at (a removal, a
        failed host). False is the blocker C(sudo missing).
      type: bool
      returned: always
      sample: true
    seat_session:
      description: >-
        seat0's active logind session, the one the client's service serves - C(user), C(class)
        (user or greeter) and C(type); null without one. Only the accounts gdm and sddm count
        for the client as a login screen: Debian's gdm3 greeter (C(Debian-gdm)) it serves as
        that user's session, which needs an approval at the desk. Another user than the one
        configured gets a note: that user's server takes the service's settings (root's copy).
      type: dict
      returned: always
      sample: {"user": "Debian-gdm", "class": "greeter", "type": "wayland"}
    password:
      description: >-
        set, unchanged, or null when client_password was not given (or the host failed before);
        would set in check mode; removed (would remove) when a removal takes it out. Never the
        password.
      type: str
      returned: always
      sample: set
    warnings:
      description: >-
        What the admin should know - ostrelo's aviso lines (but dpkg's stop at the client's
        missing dependencies once apt-get installed them), then the rollout's own notes.
      type: list
      elements: str
      returned: always
      sample: ["gdm3's login screen runs on Wayland (...)"]
    errors:
      description: ostrelo's ERRO lines, or why the host failed.
      type: list
      elements: str
      returned: always
      sample: []
    file:
      description: The settings file ostrelo wrote, or an empty string.
      type: str
      returned: always
      sample: /home/ana/.config/rustdesk/RustDesk2.toml
    server:
      description: >-
        The server as the host reaches it, checked after the configuration; null where the host
        failed before, or with state=absent.
      type: dict
      returned: always
      sample: {"name": "rustdesk.quorvel.com.br", "addresses": ["203.0.113.7"],
               "ports": {"21115": "open", "21116": "open", "21117": "open"}, "seconds": 0.02}
      contains:
        name:
          description: The server's host name, from the package's settings.
          type: str
          sample: rustdesk.quorvel.com.br
        addresses:
          description: What the host's resolver gives for it; empty when it does not resolve.
          type: list
          elements: str
          sample: ["203.0.113.7"]
        ports:
          description: >-
            Port (21115, 21116, 21117) -> open, refused, timed out, unresolved, no route, or the
            system's message for another error.
          type: dict
          sample: {"21115": "open", "21116": "refused", "21117": "timed out"}
        seconds:
          description: How long the check took on the host.
          type: float
          sample: 0.02
    client_version_before:
      description: The client's version before an upgrade, or null.
      type: str
      returned: always
      sample: 1.2.3
    sent:
      description: The files the controller sent to the host in this run (the packages' names).
      type: list
      elements: str
      returned: always
      sample: ["ostrelo_1.0.0_amd64.deb"]
    service_active:
      description: >-
        Whether the client's service runs after the run (in check mode, would); null where
        systemd does not know its unit, or the host failed before it was looked at.
      type: bool
      returned: always
      sample: true
    service_enabled:
      description: >-
        Whether the client's service starts at boot after the run (in check mode, would); null
        likewise.
      type: bool
      returned: always
      sample: true
    off_switch:
      description: >-
        Whether the client's own off switch (C(stop-service = 'Y') in C([options]), its "Stop
        service") is set in the account's or the superuser's C(RustDesk2.toml) after the run
        (in check mode, would be); null where the files were not looked at.
      type: bool
      returned: always
      sample: false
    settings_hold:
      description: >-
        Whether every settings file holds our settings after the run (in check mode, would) -
        the client would load it and use the package's server, its off switch not set; null
        where not known.
      type: bool
      returned: always
      sample: true
    login_wayland:
      description: >-
        Whether gdm3's or SDDM's login screen runs on Wayland (gdm3 installed, no
        WaylandEnable=false under its [daemon]; SDDM reading DisplayServer=wayland), where the
        client cannot serve it; null with state=absent.
      type: bool
      returned: always
      sample: false
    display_manager:
      description: >-
        The display manager the system starts, from C(display-manager.service) - gdm3, sddm,
        lightdm or another unit's name; null where there is none, and with state=absent.
      type: str
      returned: always
      sample: gdm3
    x11_session:
      description: >-
        Where the display manager is gdm3, whether an X11 session is installed; else null.
      type: bool
      returned: always
      sample: true
    login_screen:
      description: >-
        What the login screen runs - x11, wayland, or "x11 after a restart" (gdm3's or SDDM's
        files say so, and the running display manager started before they did); x11 under
        lightdm; null where no display manager is known (or another one), and with
        state=absent.
      type: str
      returned: always
      sample: x11
    reboot_needed:
      description: >-
        Whether the login screen runs on X11 only after gdm3 or SDDM starts again (a restart
        or a reboot); null where it was not looked at.
      type: bool
      returned: always
      sample: false
    tcp_registration:
      description: >-
        Why the client, loading its settings as the run leaves them (in check mode, would),
        registers with its server over TCP instead of UDP - C(a proxy ([socks])),
        C(disable-udp = 'Y'), C(allow-websocket = 'Y' (WebSocket)); an empty list where it
        registers over UDP; null where it was not looked at (the client's off switch is set,
        state=absent, or the host failed before). The open-source server does not take a
        registration over TCP.
      type: list
      elements: str
      returned: always
      sample: ["a proxy ([socks])"]
    registered:
      description: >-
        Whether the client says it is registered with its server after the run (C(ostrelo
        status), the client's own IPC - a latency measured to the server, which its window shows
        as "Ready", and its key confirmed by the server); null where it was
        not asked (check mode, ostrelo failed, the client's off switch left set), the client
        did not answer, or the installed ostrelo cannot ask it - C(registration_why) says
        which.
      type: bool
      returned: always
      sample: true
    latency_ms:
      description: >-
        The client's latency to its server, in milliseconds, as the client gives it (above 0
        when registered; 0 while it connects or after missed replies, -1 after several); null
        likewise.
      type: int
      returned: always
      sample: 12
    key_confirmed:
      description: >-
        Whether the server took the client's key once (so that a client not registered now
        lost its registration, rather than never had one); null likewise.
      type: bool
      returned: always
      sample: true
    registration_why:
      description: >-
        Why the client is not registered (C(never registered), C(registration lost)), or why
        it is not known - C(client not answering: REASON), C(not asked in check mode), the
        installed ostrelo not knowing C(status); null when registered.
      type: str
      returned: always
      sample: null
    server_sees:
      description: >-
        Whether the server lists the client's ID as online (registered within its last 30 s),
        as the run-once step quorvel.ostrelo.server_view asked it after the hosts' runs; set by
        the report callback, null in the module's own outcome and where the server was not
        asked.
      type: bool
      returned: always
      sample: true
    server_sees_why:
      description: Why C(server_sees) is null, where the report callback knows; else null.
      type: str
      returned: always
      sample: "loopback address 127.0.0.1: the server answers its text console there"
    ready:
      description: >-
        Whether the desk can be served unattended from the server, as far as this run can tell
        (in check mode, whether it would be): nothing in C(blockers). Not a guarantee - what
        happens after the run is not checked.
      type: bool
      returned: always
      sample: true
    blockers:
      description:
        - >-
          Why the desk cannot be served unattended, in short words that stay the same from run
          to run; empty when C(ready). In this order, those that apply - C(host failed),
          C(no answer), C(not attempted), C(client removed), C(client not installed),
          C(service not running), C(service not enabled), C(off switch set),
          C(settings not loaded by the client), C(server name not resolved),
          C(server port closed: 21117/tcp) (one for each port not open), C(Wayland session),
          C(Wayland login screen), C(Wayland login screen until gdm3 restarts),
          C(Wayland login screen until sddm restarts),
          C(no X11 session), C(Debian-gdm login screen not recognised), C(sudo missing),
          C(no client ID), C(never registered), C(registration lost),
          C(client not answering), C(not seen by the server) and
          C(client ID shared with another host) (both added by the report callback).
        - A fact the run does not know (null) is no blocker.
      type: list
      elements: str
      returned: always
      sample: ["server port closed: 21117/tcp", "Wayland session"]
register_wait:
  description: >-
    The seconds the module let C(ostrelo status) wait for the client's registration (the
    run-once step quorvel.ostrelo.server_view waits as long for the server to list such a
    desk); 0 where it asked once, or not at all.
  returned: with state=present, when ostrelo ran
  type: int
  sample: 10
rendezvous_server:
  description: >-
    The server's setting (C(custom-rendezvous-server)) in the package's settings, as the client
    reads it - the name, with a port where it gives one; for the run-once step
    quorvel.ostrelo.server_view.
  returned: when the server was checked
  type: str
  sample: rustdesk.quorvel.com.br
server_cpu_seconds:
  description: CPU time the check of the server took on the host.
  returned: when the server was checked
  type: float
  sample: 0.004
rc:
  description: >-
    ostrelo's exit status; or, where a command the module ran failed, that command's.
  returned: when ostrelo ran, or a command failed
  type: int
  sample: 0
stdout:
  description: ostrelo's output; or the failed command's.
  returned: when ostrelo ran, or a command failed
  type: str
  sample: "[1/3] Baixando RustDesk..."
stderr:
  description: ostrelo's error output; or the failed command's.
  returned: when ostrelo ran, or a command failed
  type: str
  sample: ""
msg:
  description: Why the host failed, one line.
  returned: failure
  type: str
  sample: "apt-get purge -y -q rustdesk ostrelo: exit status 100: E: Could not get lock"
_needs_upload:
  description:
    - Internal, for the action plugin - the packages (C(ostrelo), C(client)) the host needs and
      has no copy of; the action sends them and runs the module again. Nothing else is returned
      then.
  returned: when a package is to be sent
  type: list
  elements: str
  sample: ["ostrelo"]
"""

import pwd

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.quorvel.ostrelo.plugins.module_utils import client_sudo
from ansible_collections.quorvel.ostrelo.plugins.module_utils import login_screen
from ansible_collections.quorvel.ostrelo.plugins.module_utils import outcome as schema
from ansible_collections.quorvel.ostrelo.plugins.module_utils import readiness
from ansible_collections.quorvel.ostrelo.plugins.module_utils.desk_options import (
    CLIENT_OPTIONS, OPTIONS)
from ansible_collections.quorvel.ostrelo.plugins.module_utils.desk_sessions import (
    choose_account, gdm_wayland_login, graphical_sessions, logind_sessions, seat0_session,
    seat_notes, session_type)
from ansible_collections.quorvel.ostrelo.plugins.module_utils.desk_state import (
    absent, change_notes, check_server, present)
from ansible_collections.quorvel.ostrelo.plugins.module_utils.host import Host, Stop


def main():
    module = AnsibleModule(
        argument_spec=dict(OPTIONS, **CLIENT_OPTIONS, _package={"type": "dict"},
                           _upload={"type": "path"},
                           _client={"type": "dict"}, _client_upload={"type": "path"}),
        required_if=[("state", "present", ("_package",))],
        supports_check_mode=True,
    )
    p = module.params
    host = Host(module)
    found = logind_sessions(host)
    sessions = graphical_sessions(host, found or [])
    name, source, account, notes = choose_account(host, p["user"], sessions)
    try:
        root_dir = pwd.getpwnam("root").pw_dir or "/root"
    except KeyError:
        root_dir = "/root"
    seat = seat0_session(found)
    out = schema.new(user=name, user_source=source, session_type=session_type(sessions, name),
                     seat_session=seat)
    if p["state"] == "present":
        notes += seat_notes(seat, name)
    login = []  # the diffs of gdm3's file
    try:
        if p["state"] == "absent":
            if account is None:
                notes.append("this host has no account %s: only the superuser's files removed"
                             % name)
            res = absent(module, host, p, account, out, root_dir)
            login = login_screen.absent(module, host, out)
            if login and out["result"] == schema.ABSENT:
                out["result"] = schema.WOULD_REMOVE if module.check_mode else schema.REMOVED
        elif account is None:
            raise Stop("this host has no account %s (%s); nothing was changed here"
                       % (name, "ostrelo_user" if source == "named" else source))
        else:
            res = present(module, host, p, account, out, root_dir)
            if not res.get("failed") and not res.get("_needs_upload"):
                login = login_screen.present(module, host, p, out)
                login += client_sudo.step(module, host, p, out)
    except Stop as e:
        out["result"] = schema.FAILED
        out["errors"].append(str(e))
        res = dict(e.result(), changed=out["changed"])
    out["changes"] = [] if module.check_mode else change_notes(host, res, out, name)
    if login:
        res["diff"] = (res.get("diff") or []) + login
        res["changed"] = out["changed"] = True
    check_server(p, out, res)
    out["warnings"] = notes + out["warnings"]
    if res.get("_needs_upload"):
        module.exit_json(changed=False, _needs_upload=res["_needs_upload"])
    if not module._diff:
        res.pop("diff", None)
    if p["state"] == "present" and out["reboot_needed"] is None:
        out["login_wayland"] = gdm_wayland_login() is not None
    readiness.judge(out)
    # The action plugin adds these.
    for key in ("host", "time", "sent"):
        out.pop(key)
    res["outcome"] = out
    if res.pop("failed", False):
        module.fail_json(**res)
    module.exit_json(**res)


if __name__ == "__main__":
    main()
