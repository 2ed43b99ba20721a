#!/usr/bin/python3
# The checks of kill-two-computers.sh over the local service's request log and the state files.
#
#   kill-check.py log WORK FIRST
#       Every upload the service accepted (PUT /v1/state answered 200), per account:
#       - it carries every contact and message id of the account's upload before it (since the
#         account was last deleted, WORK/account-deletions), except the contacts deleted on
#         purpose (WORK/deleted) and their messages;
#       - a contact of FIRST deleted on purpose never comes back (nor any message of it) once an
#         upload without it was accepted after the deletion;
#       - an edit that reached A's disk (WORK/edits) is carried by every upload from the first
#         one that carries it until the next edit of the same thing (or the contact's deletion);
#       - it carries no contact or message id, and no profile name, of another account: an id or
#         a name belongs to the account whose upload carried it first, or that A held it for
#         when it signed out of it or deleted it (WORK/owned).
#   kill-check.py leak WORK ACCOUNT STATE
#       The state file STATE, signed in to ACCOUNT, holds no id and no profile name of another
#       account (as above).
#   kill-check.py final WORK FIRST SERVICE A B
#       The states at the end (SERVICE: the account's state as the service answers it; A, B: the
#       state files): each holds every id an accepted upload of FIRST carried (but the deleted
#       contacts and their messages), no deleted contact nor message of it, and the newest
#       edits.
# Prints one line per fault ("request N, after kill K: ..."), exit status 1 when there is one.
#
# WORK/deleted: "<contact id> <request line at the deletion> <kill>" lines.
# WORK/edits:   "contact <id> <request line> <kill> <name>" and "profile <account> <line> <kill> <name>".
# WORK/owned:   "<account> contact <id>", "<account> message <id>", "<account> name <profile name>".
# WORK/account-deletions: "<account> <request line after the deletion>".
# WORK/kills:   "<kill> <request lines after it>" lines, to name the kill before a request.
import json
import os
import sys


def read_lines(path):
    try:
        with open(path, encoding='utf-8') as f:
            return [line.rstrip('\n') for line in f if line.strip()]
    except OSError:
        return []


def uploads(work):
    out = []
    with open(os.path.join(work, 'requests.jsonl'), encoding='utf-8') as f:
        for number, raw in enumerate(f, 1):
            try:
                request = json.loads(raw)
            except ValueError:
                continue
            if request.get('method') != 'PUT' or request.get('path') != '/v1/state' or request.get('status') != 200:
                continue
            body = request.get('body')
            state = body.get('state') if isinstance(body, dict) else None
            out.append((number, request.get('account'), state if isinstance(state, dict) else {}))
    return out


def contacts(state):
    return {b.get('id'): b for b in state.get('bots') or [] if isinstance(b, dict)}


def messages(state):
    return {m.get('id'): m for m in state.get('messages') or [] if isinstance(m, dict)}


def profile_name(state):
    profile = state.get('profile')
    return profile.get('displayName') if isinstance(profile, dict) else None


def describe_message(m):
    return f'message {m.get("id")} ({m.get("role")} "{m.get("text", "")[:60]}")'


class Work:
    def __init__(self, work):
        self.work = work
        self.deleted = {}
        for line in read_lines(os.path.join(work, 'deleted')):
            contact, at, kill = line.split()[:3]
            self.deleted[contact] = (int(at), kill)
        self.edits = []
        for line in read_lines(os.path.join(work, 'edits')):
            kind, target, at, kill, name = line.split(' ', 4)
            self.edits.append({'kind': kind, 'target': target, 'line': int(at), 'kill': kill, 'name': name})
        self.kills = []
        for line in read_lines(os.path.join(work, 'kills')):
            kill, at = line.split()[:2]
            self.kills.append((int(at), kill))

    def kill_before(self, number):
        found = '0'
        for at, kill in self.kills:
            if at < number:
                found = kill
        return found

    def where(self, number):
        return f'request {number}, after kill {self.kill_before(number)}'


def owners(work, all_uploads):
    """Which account each contact id, message id and profile name belongs to: (ids, names)."""
    ids, names = {}, {}
    for line in read_lines(os.path.join(work, 'owned')):
        account, kind, value = line.split(' ', 2)
        if kind == 'name':
            if value:
                names.setdefault(value, account)
        else:
            ids.setdefault(value, account)
    for number, account, state in all_uploads:
        for xid in list(contacts(state)) + list(messages(state)):
            ids.setdefault(xid, account)
        if profile_name(state):
            names.setdefault(profile_name(state), account)
    return ids, names


def foreign(state, account, ids, names):
    """What a state of `account` holds of other accounts: descriptions."""
    out = []
    bots, msgs = contacts(state), messages(state)
    for cid in sorted(bots):
        if ids.get(cid, account) != account:
            out.append(f'contact {cid} "{bots[cid].get("displayName")}" of {ids[cid]}')
    theirs = [mid for mid in sorted(msgs) if ids.get(mid, account) != account]
    if theirs:
        out.append(f'{len(theirs)} message(s) of {ids[theirs[0]]}, e.g. {describe_message(msgs[theirs[0]])}')
    name = profile_name(state)
    if name and names.get(name, account) != account:
        out.append(f'the profile name "{name}" of {names[name]}')
    return out


def check_log(work, first):
    w = Work(work)
    faults = []
    all_uploads = uploads(work)
    ids, names = owners(work, all_uploads)
    account_deletions = []
    for line in read_lines(os.path.join(work, 'account-deletions')):
        account, at = line.split()[:2]
        account_deletions.append((int(at), account))
    # Ids held, per account, and the contact each message belongs to.
    held = {}
    bot_of = {}
    gone = {}  # deleted contact -> line of the first accepted upload without it after its deletion
    back_told = set()
    for number, account, state in all_uploads:
        for mid, m in messages(state).items():
            bot_of.setdefault(mid, m.get('botId'))

    for number, account, state in all_uploads:
        bots, msgs = contacts(state), messages(state)
        before = held.get(account)
        # An account deleted since its upload before starts again from nothing.
        if before is not None and any(acc == account and before[2] < at < number for at, acc in account_deletions):
            before = None
        deleted_now = {c for c, (at, _) in w.deleted.items() if at < number}
        if before is not None:
            old_bots, old_msgs, _ = before
            for cid in sorted(set(old_bots) - set(bots)):
                if cid not in deleted_now:
                    faults.append(f'{w.where(number)} ({account}): left out contact {cid} '
                                  f'"{old_bots[cid].get("displayName")}" that the upload before it held')
            for mid in sorted(set(old_msgs) - set(msgs)):
                if bot_of.get(mid) not in deleted_now:
                    faults.append(f'{w.where(number)} ({account}): left out {describe_message(old_msgs[mid])} '
                                  f'that the upload before it held')
        held[account] = (bots, msgs, number)
        # Deleted contacts: gone once an upload of the first account lacks them after the deletion.
        if account == first:
            for cid in deleted_now:
                if cid in back_told:
                    continue
                if cid in gone:
                    if cid in bots or any(m.get('botId') == cid for m in msgs.values()):
                        back_told.add(cid)  # once per contact: every later upload would say it again
                    if cid in bots:
                        faults.append(f'{w.where(number)}: brought back contact {cid} "{bots[cid].get("displayName")}", '
                                      f'deleted before kill {w.deleted[cid][1]} and gone from request {gone[cid]}')
                    back = [m for m in msgs.values() if m.get('botId') == cid]
                    if back:
                        faults.append(f'{w.where(number)}: brought back {len(back)} message(s) of contact {cid}, '
                                      f'deleted before kill {w.deleted[cid][1]}, e.g. {describe_message(back[0])}')
                elif cid not in bots:
                    gone[cid] = number
        for what in foreign(state, account, ids, names):
            faults.append(f'{w.where(number)} ({account}): carries {what}')

    # Edits: from the first upload that carries one, every upload until the next edit of the same
    # thing carries it.
    for i, edit in enumerate(w.edits):
        later = [e['line'] for e in w.edits[i + 1:] if (e['kind'], e['target']) == (edit['kind'], edit['target'])]
        until = min(later) if later else None
        account = first if edit['kind'] == 'contact' else edit['target']
        carried = None
        for number, acc, state in all_uploads:
            if acc != account or number <= edit['line'] or (until is not None and number > until):
                continue
            if edit['kind'] == 'contact':
                if edit['target'] in w.deleted and w.deleted[edit['target']][0] < number:
                    break
                bot = contacts(state).get(edit['target'])
                value = bot.get('displayName') if bot else None
            else:
                value = profile_name(state)
            if value == edit['name']:
                carried = carried or number
            elif carried is not None:
                what = (f'the rename of contact {edit["target"]} to "{edit["name"]}"' if edit['kind'] == 'contact'
                        else f'the profile name "{edit["name"]}"')
                faults.append(f'{w.where(number)}: undid {what} (written before kill {edit["kill"]}, uploaded in '
                              f'request {carried}): it says "{value}"')
                break
    return faults


def check_final(work, first, places):
    w = Work(work)
    faults = []
    ever = {}
    for number, account, state in uploads(work):
        if account != first:
            continue
        for cid, bot in contacts(state).items():
            ever[('contact', cid)] = f'"{bot.get("displayName")}"'
        for mid, m in messages(state).items():
            ever[('message', mid)] = (m.get('botId'), describe_message(m))
    newest = {}
    for edit in w.edits:
        if edit['kind'] == 'contact' or edit['target'] == first:
            newest[(edit['kind'], edit['target'])] = edit
    for where, path in places:
        try:
            with open(path, encoding='utf-8') as f:
                state = json.load(f)
        except (OSError, ValueError) as error:
            faults.append(f'{where}: the state cannot be read: {error}')
            continue
        bots, msgs = contacts(state), messages(state)
        missing = []
        for (kind, xid), what in sorted(ever.items()):
            if kind == 'contact' and xid not in w.deleted and xid not in bots:
                missing.append(f'contact {xid} {what}')
            if kind == 'message' and what[0] not in w.deleted and xid not in msgs:
                missing.append(what[1])
        if missing:
            faults.append(f'missing at the end on {where} ({len(missing)} of {len(ever)} ids the service held):')
            faults.extend(f'  {m}' for m in missing)
        for cid, (_, kill) in sorted(w.deleted.items()):
            if cid in bots:
                faults.append(f'{where} holds contact {cid} "{bots[cid].get("displayName")}" at the end, deleted '
                              f'before kill {kill}')
            back = [m for m in msgs.values() if m.get('botId') == cid]
            if back:
                faults.append(f'{where} holds {len(back)} message(s) at the end of contact {cid}, deleted before kill '
                              f'{kill}, e.g. {describe_message(back[0])}')
        for (kind, target), edit in sorted(newest.items()):
            if kind == 'contact':
                if target in w.deleted:
                    continue
                value = bots.get(target, {}).get('displayName')
                what = f'contact {target} is named "{value}", not "{edit["name"]}"'
            else:
                value = profile_name(state)
                what = f'the profile name is "{value}", not "{edit["name"]}"'
            if value != edit['name']:
                faults.append(f'{where} at the end: {what} (the edit written before kill {edit["kill"]})')
    return faults


def check_leak(work, account, path):
    ids, names = owners(work, uploads(work))
    try:
        with open(path, encoding='utf-8') as f:
            state = json.load(f)
    except (OSError, ValueError) as error:
        return [f'{path} cannot be read: {error}']
    return [f'A\'s state file, signed in to {account}, holds {what}' for what in foreign(state, account, ids, names)]


def main(argv):
    if len(argv) >= 4 and argv[1] == 'log':
        faults = check_log(argv[2], argv[3])
    elif len(argv) >= 5 and argv[1] == 'leak':
        faults = check_leak(argv[2], argv[3], argv[4])
    elif len(argv) >= 7 and argv[1] == 'final':
        faults = check_final(argv[2], argv[3], [('the service', argv[4]), ('A', argv[5]), ('B', argv[6])])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
