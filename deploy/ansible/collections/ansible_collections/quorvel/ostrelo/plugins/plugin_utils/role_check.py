# The role's variables checked against the role's own description of them
# (argument_specs in roles/rollout/meta/main.yml, which ansible-doc shows),
# by the module's action on the controller, before the module runs on the
# host. Ansible's own check of a role's arguments is a task of its own, one
# worker process and one templating of the task per host; this one costs
# neither, and gives the same verdict and the same messages. A play that
# applies the role with "roles:" gets Ansible's check as well; the shipped
# playbook imports the role with rolespec_validate: false and relies on this
# one.
from __future__ import annotations

from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
from ansible.utils.vars import combine_vars

ROLE = "quorvel.ostrelo.rollout"
ROLE_PATH_END = "/quorvel/ostrelo/roles/rollout"


def is_rollout_role(role):
    """Whether the role is this collection's rollout role."""
    path = str(getattr(role, "_role_path", "") or "").rstrip("/")
    return role.get_name() in (ROLE, "rollout") or path.endswith(ROLE_PATH_END)


def role_options(task):
    """(the role, the options of the role's entry point that the task belongs
    to), or (None, None) where the task is not one of this role's."""
    role = getattr(task, "_role", None)
    if role is None or not is_rollout_role(role):
        return None, None
    entry = (getattr(role, "_from_files", None) or {}).get("tasks") or "main"
    # Ansible's own name for the role's described variables, by entry point.
    described = getattr(getattr(role, "_metadata", None), "argument_specs", None) or {}
    return role, (described.get(entry) or {}).get("options")


def role_variable_problems(task, templar, task_vars):
    """One line naming every variable of the role whose value its
    description refuses, in the words of Ansible's own check; None where all
    hold or where the task is not the role's."""
    role, options = role_options(task)
    if not options:
        return None
    given = templar.template({k: task_vars[k] for k in options if k in task_vars})
    # Values given with the role itself ("- role: ..., ostrelo_state: absent")
    # take precedence, as they do in Ansible's check.
    given = combine_vars(given, getattr(role, "_role_params", None) or {})
    errors = ArgumentSpecValidator(options).validate(given).error_messages
    if not errors:
        return None
    return ("Validation of arguments failed (the role %s's variables; nothing was done on the "
            "host): %s" % (ROLE, "; ".join(" ".join(e.split()) for e in errors)))
