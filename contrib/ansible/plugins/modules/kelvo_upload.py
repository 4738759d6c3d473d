#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: GPL-3.0-or-later
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: kelvo_upload
short_description: Upload a firmware package to Velquor Kelvo v3 devices with kelvo-upload
version_added: "1.1.0"
description:
  - Uploads one firmware package to many Velquor Kelvo v3 devices at once from the managed host, by running
    C(kelvo-upload --json) there. The devices are reached from the managed host, so point a play at each site's
    maintenance host and list that site's devices.
  - By default a device whose upload history says it already runs this very image is skipped
    (I(skip_current)), so running the same task again changes nothing.
  - The password is handed to C(kelvo-upload) through a pipe of its own, written whole before C(kelvo-upload)
    starts. The module never puts it on a command line, in a process environment or in a file, and it never appears in the module's results.
  - In check mode nothing is sent to any device. C(kelvo-upload --dry-run) checks the device list, the package, its
    signature, the password and the history, and the module reports which devices would be uploaded.
  - A package that is not on the managed host yet (in check mode a copy task before this one copies nothing, as
    before a first rollout) cannot be compared with the history; check mode then reports that every device would be
    uploaded, and says that the package is not on the host yet.
  - With I(trusted_keys), or keys in C(/etc/kelvo-loader/trusted-keys.d) on the managed host, only a package that one
    of those keys signed (its C(PACKAGE.minisig) beside it, from C(kelvo-pkg sign) or C(minisign -S)) is sent; a
    refused package (kelvo-upload's exit status 3) fails the task with kelvo-upload's reason, before anything is
    sent. A key folder that exists but cannot be read refuses the package too, in check mode also when the
    package is not on the host yet. For production set I(require_signature), so that an unsigned package is
    refused also where no key is configured.
author:
  - Kelvo Loader developers
requirements:
  - C(kelvo-upload) 1.0 or later, with its history and rollout options, on the managed host
    (it comes with the kelvo-tools package, which needs no desktop)
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
    details: Runs C(kelvo-upload --dry-run), which sends nothing. When the package is not on the managed host yet,
      every device would be uploaded and kelvo-upload is not run.
  diff_mode:
    support: none
  platform:
    platforms: posix
options:
  package:
    description:
      - Path of the firmware package (a C(.upg) file) on the managed host.
    type: path
    required: true
  devices:
    description:
      - The devices' IPv4 addresses, in dotted form (C(10.4.7.21)).
      - The devices are uploaded in this order; under I(canary) the first ones go first.
      - Exactly one of I(devices) and I(devices_file) is required.
    type: list
    elements: str
  devices_file:
    description:
      - Path of a file on the managed host listing the devices' addresses, one a line. C(#) starts a comment and
        blank lines are skipped.
      - Exactly one of I(devices) and I(devices_file) is required.
    type: path
  password:
    description:
      - The devices' password, at most 64 characters that Latin-1 can hold, on one line.
      - One line end at its end (C(\n) or C(\r\n)) is dropped, as C(kelvo-upload --password-file) takes a file's
        first line; a value typed into C(ansible-vault encrypt_string --stdin-name) with Enter before Ctrl+D holds
        one. Any other line break fails the task.
      - Keep it in Ansible Vault. It is given to C(kelvo-upload) through a pipe.
      - When left out, C(kelvo-upload) takes it from the variable C(KELVO_PASSWORD) of the module's environment
        (the C(environment) keyword); the module fails when neither is given.
    type: str
  wait:
    description:
      - Milliseconds between the password and the first block. The devices need 7000, the default of
        C(kelvo-upload); change it only for devices known to need another wait.
    type: int
  parallel:
    description:
      - Upload to at most this many devices at once. The default of C(kelvo-upload) is all of them, as many as
        its limit of open files allows.
    type: int
  retries:
    description:
      - Try a device that ended with a time-out or a socket error again from the start, up to this many times,
        after the others. A refused block (Invalid ACK) is final. C(kelvo-upload) defaults to 0.
    type: int
  retry_delay:
    description:
      - Milliseconds to pause before each retry, so that a device has let go of the upload that failed before the
        next one begins. C(kelvo-upload) defaults to 10000; a shorter pause may find the device still busy.
    type: int
  settle:
    description:
      - Milliseconds from each reply to the next block, during which whatever else arrives from the device is dropped
        as a stray reply. It keeps a copy of a reply that trails the reply by less than this from standing for the
        next block's reply. C(kelvo-upload) defaults to 1; 0 sends the next block at once.
      - A copy later than the settle time cannot be told from the next block's reply; with that block lost, the
        device may end up with a block missing while the run ends well (kelvo-upload(1), STRAY REPLIES AND LOST
        DATAGRAMS, has the figures). A longer settle time covers later copies and costs 256 times itself on a full
        image.
    type: int
  canary:
    description:
      - The first this many devices of the list go first, alone. The others start only when all of those ended
        well; otherwise they are not started and the task fails.
    type: int
  max_failures:
    description:
      - Once this many devices have failed (after their retries), no further device starts. Uploads in flight
        finish; the rest are not started and the task fails.
    type: int
  skip_current:
    description:
      - Skip a device whose latest run in the upload history ended well with this same image.
      - This is what makes a second run of the task change nothing, and what finishes an interrupted rollout
        without uploading the finished devices again.
    type: bool
    default: true
  history:
    description:
      - The upload history that C(kelvo-upload) reads and writes, a path on the managed host (absolute, or
        relative to the remote user's home folder; C(~) is not expanded).
      - C(false) (or the text C(off)) keeps no history for this run; I(skip_current) then has nothing to read
        and skips no device, whatever its value.
      - By default C(kelvo-upload) uses C(KELVO_HISTORY), else its per-user history file under
        C(XDG_STATE_HOME) (C(~/.local/state/kelvo-loader/history.sqlite3)).
    type: raw
  trusted_keys:
    description:
      - Paths of public key files on the managed host (minisign's format, from C(kelvo-pkg keygen) or
        C(minisign -G)) whose signatures are accepted, besides the keys in C(/etc/kelvo-loader/trusted-keys.d).
      - With any trusted key, the package must carry a valid signature by one of them, in C(PACKAGE.minisig).
    type: list
    elements: path
  require_signature:
    description:
      - Fail the task also when no trusted key is configured at all, rather than send an unverified package.
    type: bool
    default: false
  executable:
    description:
      - The C(kelvo-upload) program to run, a name looked up on the managed host's C(PATH) or a path.
    type: path
    default: kelvo-upload
notes:
  - Each device takes about 7 seconds for the password wait plus the time of its blocks; devices are uploaded in
    parallel. For long rollouts consider the C(async) keyword.
  - Ansible writes a module's arguments, the password included, into its temporary folder on the managed host
    for the time of the task, readable only by the remote user. With pipelining on (C(ANSIBLE_PIPELINING=true))
    they are not written at all.
'''

EXAMPLES = r'''
- name: Roll the new firmware out to the site's devices, two canaries first
  velquor.kelvo.kelvo_upload:
    package: /srv/firmware/kelvo-3.2.upg
    devices:
      - 10.4.7.21
      - 10.4.7.22
      - 10.4.7.23
    password: "{{ vault_kelvo_password }}"
    canary: 2
    max_failures: 1
  register: rollout

- name: Show the result of every device
  ansible.builtin.debug:
    msg: "{{ item.address }}: {{ item.result }} ({{ item.blocks }} blocks, {{ item.seconds }} s)"
  loop: "{{ rollout.devices }}"

- name: Upload to the devices listed in a file, eight at a time, with a history of its own
  velquor.kelvo.kelvo_upload:
    package: /srv/firmware/kelvo-3.2.upg
    devices_file: /etc/kelvo/devices.txt
    password: "{{ vault_kelvo_password }}"
    parallel: 8
    retries: 2
    history: /var/lib/kelvo/history.sqlite3

- name: See which devices would be uploaded, sending nothing
  velquor.kelvo.kelvo_upload:
    package: /srv/firmware/kelvo-3.2.upg
    devices_file: /etc/kelvo/devices.txt
    password: "{{ vault_kelvo_password }}"
  check_mode: true
  register: plan

- name: Send only what the site's key signed (the .minisig lies beside the package)
  velquor.kelvo.kelvo_upload:
    package: /srv/firmware/kelvo-3.2.upg
    devices: "{{ site_devices }}"
    password: "{{ vault_kelvo_password }}"
    trusted_keys:
      - /etc/kelvo/site.pub
    require_signature: true

- name: Upload to every device again, whatever the history says
  velquor.kelvo.kelvo_upload:
    package: /srv/firmware/kelvo-3.2.upg
    devices: "{{ site_devices }}"
    password: "{{ vault_kelvo_password }}"
    skip_current: false
'''

RETURN = r'''
msg:
  description: What happened, in one line; on failure it names the devices that failed or were not started.
  returned: always
  type: str
  sample: "1 of 3 devices failed: 10.4.7.22 (Invalid ACK: invalid-ack, 3 blocks). 1 not started: 10.4.7.23"
devices:
  description:
    - One entry for each device, in the order of the list.
    - In check mode each entry holds C(address), C(action) and C(stage) only.
  returned: when kelvo-upload ran
  type: list
  elements: dict
  contains:
    address:
      description: The device's IPv4 address.
      type: str
      sample: 10.4.7.21
    result:
      description:
        - How the device's upload ended. C(ok) the device took the whole image; C(skipped) its history says it
          already has this image; C(not-started) held back by I(canary) or I(max_failures), or never started
          before an interrupt; C(invalid-ack) the device refused a block; C(time-out) the device stopped
          answering; C(error) a socket error ended it; C(interrupted) kelvo-upload was stopped during it.
      type: str
      sample: ok
    errno:
      description: The host's error number of the first socket error of the upload, or null.
      type: int
      sample: null
    blocks:
      description: The blocks the device answered.
      type: int
      sample: 157
    seconds:
      description: The seconds the upload took.
      type: float
      sample: 7.412
    attempt:
      description: The attempt that ended this way (more than 1 after I(retries)); 0 when not started or skipped.
      type: int
      sample: 1
    message:
      description: The ending in words, as the loader shows it (C(Invalid ACK), C(Time Out), ...), or null.
      type: str
      sample: null
    ended_at:
      description: Where a run ended (C(before-password), C(password-wait), C(block N), C(end), C(done)), as kelvo-upload reports it; null when not started.
      type: str
      sample: block 40
    hint:
      description: What to try, one line, for a device that failed; null otherwise.
      type: str
      sample: "no reply to block 1: the device did not take the password or is not there; check the password and the address (kelvo-upload --check)"
    action:
      description: In check mode, C(upload) or C(skip).
      type: str
      sample: upload
    stage:
      description: In check mode, C(canary) for the first I(canary) devices, else C(rest).
      type: str
      sample: rest
uploaded:
  description: The addresses of the devices that took the image in this run.
  returned: when kelvo-upload ran, not in check mode
  type: list
  elements: str
  sample: [10.4.7.21, 10.4.7.22]
would_upload:
  description: In check mode, the addresses of the devices that would be uploaded.
  returned: in check mode, when kelvo-upload ran
  type: list
  elements: str
  sample: [10.4.7.23]
package_missing:
  description: In check mode, true when the package was not on the managed host yet, so that every device would be
    uploaded without a look at the history.
  returned: in check mode
  type: bool
  sample: false
summary:
  description:
    - kelvo-upload's count of the run. Without check mode it has the keys C(devices), C(ok), C(failed),
      C(interrupted), C(skipped), C(not_started) and C(exit); in check mode C(dry_run), C(devices), C(upload),
      C(skip) and C(exit), with C(retries) and C(retry_delay_ms) as the retries would be made.
    - Both also say whether the package's signature was verified (C(verified)), by which key (C(signed_by), its
      id as minisign prints it, or null) and, when not, why (C(not_verified)); C(verify_notice) says when a key
      folder holds no key or verification was turned off over configured keys.
  returned: when kelvo-upload ran
  type: dict
  sample: {"devices": 3, "ok": 2, "failed": 0, "interrupted": 0, "skipped": 1, "not_started": 0, "exit": 0,
           "verified": true, "signed_by": "D41BA4ECA1EDC672"}
rc:
  description: The exit status of kelvo-upload.
  returned: when kelvo-upload ran
  type: int
  sample: 0
stderr:
  description: What kelvo-upload wrote on its standard error.
  returned: when kelvo-upload ran
  type: str
  sample: ""
'''

import errno
import json
import os

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.common.text.converters import to_bytes

# kelvo-upload's exit statuses.
EXIT_DONE = 0
EXIT_USAGE = 2
EXIT_REFUSED = 3  # the package refused before anything was sent (its signature, the keys, unreadable, empty)
EXIT_SIGNALS = {130: 'SIGINT', 143: 'SIGTERM'}

# Options given to kelvo-upload as they are: module option, kelvo-upload option.
NUMBER_OPTIONS = (
    ('wait', '--wait'),
    ('parallel', '--parallel'),
    ('retries', '--retries'),
    ('retry_delay', '--retry-delay'),
    ('settle', '--settle'),
    ('canary', '--canary'),
    ('max_failures', '--max-failures'),
)

# Results that end a device well, and the one of a device held back.
GOOD_RESULTS = ('ok', 'skipped')
NOT_STARTED = 'not-started'

# kelvo-upload reads the password from a pipe the module filled before it started.
PASSWORD_FROM_PIPE = '/dev/fd/%d'
PASSWORD_VARIABLE = 'KELVO_PASSWORD'
PASSWORD_LIMIT = 64
# The line ends of which the password loses one at its end, the longer first.
LINE_ENDS = ('\r\n', '\n')

# Where kelvo-upload finds the trusted keys: the folder the variable names, else the system's.
TRUSTED_KEYS_VARIABLE = 'KELVO_TRUSTED_KEYS'
TRUSTED_KEYS_FOLDER = '/etc/kelvo-loader/trusted-keys.d'


def find_executable(module, name):
    """The path of kelvo-upload on the managed host; fails the task when there is none."""
    if '/' in name:
        if os.path.isfile(name) and os.access(name, os.X_OK):
            return name
        module.fail_json(msg='%s is not an executable file on the managed host; install kelvo-tools there '
                             '(it ships kelvo-upload) or correct the executable option' % name)
    path = module.get_bin_path(name)
    if path is None:
        module.fail_json(msg='%s was not found on the PATH of the managed host; install kelvo-tools there '
                             '(it ships kelvo-upload) or give its path in the executable option' % name)
    return path


def history_arguments(module, history):
    """kelvo-upload's options for the history option's value."""
    if history is None:
        return []
    if history is False or (isinstance(history, str) and history.strip().lower() == 'off'):
        return ['--no-history']
    if isinstance(history, str) and history.strip():
        return ['--history', history]
    module.fail_json(msg='history takes the path of a history file, or false to keep no history; not %r' % (history,))


def without_line_end(password):
    """The password without the one line end it may end with, as kelvo-upload reads the first line of its
    --password-file: a vaulted value typed with Enter before Ctrl+D holds one."""
    for end in LINE_ENDS:
        if password.endswith(end):
            return password[:-len(end)]
    return password


def check_password(module, password):
    """Refuses a password the devices cannot take, naming none of its characters."""
    if '\n' in password or '\r' in password:
        module.fail_json(msg='password holds a line break; a device password is one line')
    if len(password) > PASSWORD_LIMIT:
        module.fail_json(msg='password has %d characters; the devices take at most %d' % (len(password), PASSWORD_LIMIT))
    beyond = [str(i + 1) for i, c in enumerate(password) if ord(c) > 0xFF]
    if beyond:
        module.fail_json(msg='password character %s has no Latin-1 byte; the devices take Latin-1 characters only'
                             % ', '.join(beyond))


def check_arguments(module):
    """Refuses what kelvo-upload would read in another way than the module means."""
    params = module.params
    password = params['password']
    if password is not None:
        check_password(module, without_line_end(password))
    if password is None and PASSWORD_VARIABLE not in os.environ:
        module.fail_json(msg='no password: give the password option (kept in Ansible Vault), or set %s in the '
                             "task's environment" % PASSWORD_VARIABLE)
    # A device or device list "-" means kelvo-upload's standard input, which is no file of the managed host.
    if params['devices_file'] == '-':
        module.fail_json(msg='devices_file takes the path of a file on the managed host, not "-"')
    devices = params['devices']
    if devices is not None:
        if not devices:
            module.fail_json(msg='devices is empty: name at least one device address')
        bad = [device for device in devices if not device.strip() or device.startswith('-')]
        if bad:
            module.fail_json(msg='devices holds entries that are no device address: %s' % ', '.join(map(repr, bad)))


def listed_devices(module):
    """The devices of the task as kelvo-upload reads them: the list, or the
    file's lines without comments and blank lines."""
    if module.params['devices'] is not None:
        return [device.strip() for device in module.params['devices']]
    path = module.params['devices_file']
    try:
        with open(path, 'rb') as listing:
            lines = listing.read().decode('utf-8', errors='replace').splitlines()
    except (IOError, OSError) as error:
        module.fail_json(msg='cannot read the device list %s: %s' % (path, error.strerror or error))
    devices = [line.split('#', 1)[0].strip() for line in lines]
    return [device for device in devices if device]


def check_trusted_keys(module):
    """What kelvo-upload --dry-run checks of the trusted keys, for check mode
    when it cannot run (the package is not on the host yet): a key folder that
    exists but cannot be listed, or a key file that cannot be read, fails the
    task as kelvo-upload would refuse the package. An absent system folder
    means no key; a trusted_keys file that is not there may come with the
    package (a copy task copies nothing in check mode either)."""
    folder = os.environ.get(TRUSTED_KEYS_VARIABLE)
    if folder is None and os.path.lexists(TRUSTED_KEYS_FOLDER):
        folder = TRUSTED_KEYS_FOLDER
    files = list(module.params['trusted_keys'] or [])
    if folder is not None:
        try:
            names = os.listdir(folder)
        except OSError as error:
            if error.errno == errno.ENOENT and os.path.islink(folder):
                reason = 'it is a symbolic link to nothing'
            else:
                reason = error.strerror or str(error)
            module.fail_json(msg='kelvo-upload would refuse the package: cannot read the trusted keys folder '
                                 "'%s': %s" % (folder, reason), rc=EXIT_REFUSED)
        files += sorted(os.path.join(folder, name) for name in names
                        if name.endswith('.pub') and len(name) > 4 and not name.startswith('.'))
    for path in files:
        try:
            with open(path, 'rb'):
                pass
        except (IOError, OSError) as error:
            if error.errno == errno.ENOENT and path in (module.params['trusted_keys'] or []):
                continue
            module.fail_json(msg="kelvo-upload would refuse the package: cannot use the trusted key '%s': %s"
                                 % (path, error.strerror or error), rc=EXIT_REFUSED)


def plan_without_package(module):
    """Check mode before the package reached the managed host (a copy task
    copies nothing in check mode): there is no image to compare with the
    history, so every device would be uploaded, the first canary ones alone."""
    check_trusted_keys(module)
    devices = listed_devices(module)
    canary = module.params['canary'] or 0
    plan = [{'address': device, 'action': 'upload', 'stage': 'canary' if i < canary else 'rest'}
            for i, device in enumerate(devices)]
    module.exit_json(
        changed=bool(plan), package_missing=True, devices=plan, would_upload=list(devices),
        summary={'dry_run': True, 'devices': len(plan), 'upload': len(plan), 'skip': 0, 'exit': EXIT_DONE},
        msg='%d of %d devices would be uploaded: the package %s is not on the host yet'
            % (len(plan), len(plan), module.params['package']))


def password_pipe(password):
    """The read end of a pipe that holds the password's line, written whole and closed before kelvo-upload
    starts: kelvo-upload may end before it reads it (a refused package) without the module's write failing."""
    line = to_bytes(password + '\n', errors='surrogate_or_strict')
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, line)  # at most 65 bytes: far less than a pipe holds, so it never blocks
    finally:
        os.close(write_end)
    return read_end


def command_line(module, executable, password_fd):
    """kelvo-upload's arguments for the task; no secret is among them."""
    params = module.params
    args = [executable, '--json']
    if password_fd is not None:
        args += ['--password-file', PASSWORD_FROM_PIPE % password_fd]
    for option, flag in NUMBER_OPTIONS:
        if params[option] is not None:
            args += [flag, str(params[option])]
    history = history_arguments(module, params['history'])
    args += history
    # Without a history there is nothing to skip by (kelvo-upload refuses the two together).
    if params['skip_current'] and history != ['--no-history']:
        args.append('--skip-current')
    for key in params['trusted_keys'] or []:
        args += ['--trusted-key', key]
    if params['require_signature']:
        args.append('--require-signature')
    if module.check_mode:
        args.append('--dry-run')
    if params['devices_file'] is not None:
        args += ['--devices', params['devices_file']]
    args += ['--', params['package']]
    args += [device.strip() for device in params['devices'] or []]
    return args


def read_events(stdout):
    """kelvo-upload's JSON lines, by event name, in their order."""
    events = {}
    for line in stdout.splitlines():
        line = line.strip()
        if not line.startswith('{'):
            continue
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if isinstance(event, dict):
            events.setdefault(event.pop('event', None), []).append(event)
    return events


def device_result(event):
    return {
        'address': event.get('device'),
        'result': event.get('result'),
        'errno': event.get('errno'),
        'blocks': event.get('blocks'),
        'seconds': event.get('seconds'),
        'attempt': event.get('attempt'),
        'message': event.get('message'),
        'ended_at': event.get('stage'),
        'hint': event.get('hint'),
    }


def device_plan(event):
    return {'address': event.get('device'), 'action': event.get('action'), 'stage': event.get('stage')}


def stderr_text(stderr):
    """kelvo-upload's complaint, without its pointer to --help."""
    lines = [line for line in stderr.splitlines() if line.strip() and not line.startswith("Try '")]
    return ' '.join(lines) or '(it said nothing)'


def describe_failed(device):
    words = device['message'] or device['result']
    details = [device['result']] if device['message'] else []
    if device['errno'] is not None:
        details.append('errno %s' % device['errno'])
    details.append('%s blocks' % device['blocks'])
    if device.get('ended_at'):
        details.append('ended at %s' % device['ended_at'])
    text = '%s (%s: %s)' % (device['address'], words, ', '.join(details))
    if device.get('hint'):
        text += ' - %s' % device['hint']
    return text


def failure_message(devices):
    failed = [device for device in devices if device['result'] not in GOOD_RESULTS + (NOT_STARTED,)]
    held = [device['address'] for device in devices if device['result'] == NOT_STARTED]
    parts = []
    if failed:
        parts.append('%d of %d devices failed: %s' % (len(failed), len(devices),
                                                       '; '.join(describe_failed(device) for device in failed)))
    if held:
        parts.append('%d not started: %s' % (len(held), ', '.join(held)))
    return '. '.join(parts)


def success_message(check_mode, result):
    devices = len(result['devices'])
    if check_mode:
        return '%d of %d devices would be uploaded' % (len(result['would_upload']), devices)
    skipped = sum(1 for device in result['devices'] if device['result'] == 'skipped')
    return '%d of %d devices uploaded, %d skipped as current' % (len(result['uploaded']), devices, skipped)


def finish(module, rc, stdout, stderr):
    """Turns kelvo-upload's exit status and report into the task's result."""
    events = read_events(stdout)
    summaries = events.get('summary')
    result = {'rc': rc, 'stderr': stderr}
    if rc == EXIT_USAGE:
        module.fail_json(msg='kelvo-upload refused the task before sending anything: %s' % stderr_text(stderr),
                         **result)
    if rc == EXIT_REFUSED:
        module.fail_json(msg='kelvo-upload refused the package before sending anything: %s' % stderr_text(stderr),
                         **result)
    if rc in EXIT_SIGNALS:
        result['msg'] = 'kelvo-upload was stopped by %s; devices not done are not uploaded' % EXIT_SIGNALS[rc]
    elif not summaries:
        module.fail_json(msg='kelvo-upload ended with status %d and no report: %s' % (rc, stderr_text(stderr)),
                         **result)
    result['summary'] = summaries[-1] if summaries else {}
    if module.check_mode:
        result['package_missing'] = False
        result['devices'] = [device_plan(event) for event in events.get('plan', [])]
        result['would_upload'] = [device['address'] for device in result['devices'] if device['action'] == 'upload']
        result['changed'] = bool(result['would_upload'])
    else:
        result['devices'] = [device_result(event) for event in events.get('result', [])]
        result['uploaded'] = [device['address'] for device in result['devices'] if device['result'] == 'ok']
        result['changed'] = bool(result['uploaded'])
    if rc != EXIT_DONE:
        if 'msg' not in result:
            named = '' if module.check_mode else failure_message(result['devices'])
            result['msg'] = named or 'kelvo-upload ended with status %d: %s' % (rc, stderr_text(stderr))
        module.fail_json(**result)
    for line in stderr.splitlines():
        if line.strip():
            module.warn(line)  # kelvo-upload's warnings about its history
    result['msg'] = success_message(module.check_mode, result)
    module.exit_json(**result)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            package=dict(type='path', required=True),
            devices=dict(type='list', elements='str'),
            devices_file=dict(type='path'),
            password=dict(type='str', no_log=True),
            wait=dict(type='int'),
            parallel=dict(type='int'),
            retries=dict(type='int'),
            retry_delay=dict(type='int'),
            settle=dict(type='int'),
            canary=dict(type='int'),
            max_failures=dict(type='int'),
            skip_current=dict(type='bool', default=True),
            history=dict(type='raw'),
            trusted_keys=dict(type='list', elements='path', no_log=False),
            require_signature=dict(type='bool', default=False),
            executable=dict(type='path', default='kelvo-upload'),
        ),
        mutually_exclusive=[('devices', 'devices_file')],
        required_one_of=[('devices', 'devices_file')],
        supports_check_mode=True,
    )
    check_arguments(module)
    executable = find_executable(module, module.params['executable'])
    if module.check_mode and not os.path.lexists(module.params['package']):
        plan_without_package(module)
    password = module.params['password']
    if password is not None:
        # Not written back into the parameters: Ansible hides the value it was given, and the
        # task's invocation shows the parameters.
        password = without_line_end(password)
        module.no_log_values.add(password)
    password_fd = password_pipe(password) if password is not None else None
    try:
        args = command_line(module, executable, password_fd)
        rc, stdout, stderr = module.run_command(args, binary_data=True, expand_user_and_vars=False,
                                                pass_fds=[password_fd] if password_fd is not None else None)
    finally:
        if password_fd is not None:
            os.close(password_fd)
    finish(module, rc, stdout, stderr)


if __name__ == '__main__':
    main()
