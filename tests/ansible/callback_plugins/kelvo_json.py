# SPDX-License-Identifier: GPL-3.0-or-later
"""The collection tests' stdout callback: the whole play as one JSON document.

ansible-core alone has no JSON stdout callback (ansible.posix has one), so the
tests carry this one: plays, their tasks, and each task's result per host,
printed once at the end of the run."""

import json

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = """
    name: kelvo_json
    type: stdout
    short_description: the play's task results as one JSON document
    description:
      - Prints the plays, their tasks and each task's result per host, and the stats, as one JSON document.
"""


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "stdout"
    CALLBACK_NAME = "kelvo_json"

    def __init__(self):
        super().__init__()
        self.plays = []

    def v2_playbook_on_play_start(self, play):
        self.plays.append({"play": {"name": play.get_name()}, "tasks": []})

    def v2_playbook_on_task_start(self, task, is_conditional):
        self.plays[-1]["tasks"].append({"task": {"name": task.get_name()}, "hosts": {}})

    def v2_playbook_on_handler_task_start(self, task):
        self.v2_playbook_on_task_start(task, False)

    def record(self, result, **more):
        outcome = dict(self._convert_protocol_data(result._result) if hasattr(self, "_convert_protocol_data")
                       else result._result)
        outcome.update(more)
        self.plays[-1]["tasks"][-1]["hosts"][result._host.get_name()] = outcome

    def v2_runner_on_ok(self, result, **kwargs):
        self.record(result)

    def v2_runner_on_failed(self, result, ignore_errors=False, **kwargs):
        self.record(result, failed=True)

    def v2_runner_on_skipped(self, result, **kwargs):
        self.record(result, skipped=True)

    def v2_runner_on_unreachable(self, result, **kwargs):
        self.record(result, unreachable=True)

    def v2_playbook_on_stats(self, stats):
        summary = {host: stats.summarize(host) for host in sorted(stats.processed.keys())}
        self._display.display(json.dumps({"plays": self.plays, "stats": summary}, indent=2, sort_keys=True,
                                          default=str))
