#!/usr/bin/env python3
"""Derives the command-authority data of the application context from the written description of
the command sets.

This ran once, by hand, when the data was written; the build never runs it and nothing at build
or test time reads the description. Two outputs come from two different passages of the description,
so that a test comparing them catches a slip in either:

  manifests   context/permissions/<set>.json and context/commands/<plugin>.txt, from the
              per-set content lists ("- "<set>". Default set: ... Commands: ...") and the list of
              commands that the desktop-services plugin leaves without a body.
  reference   context/tests/data/reference-tables.json, from the count tables of the manifests
              ("| "<set>" | ... | n | n | n |"), the granted-command lists of the capability set
              ("- "<key set>" (manifest "<set>"), n: ..."), its grant multiplicities, its scopes and
              the totals the prose states. The script checks every total it finds against what
              it derived and stops on a mismatch.

Usage: derive_tables.py DESCRIPTION.md {manifests|reference} REPO_ROOT

The shell-version command of "core:app" is named by the shell in use; ours is `toolkit_version`
(it must sort between `supports_multiple_windows` and `version`).
"""
import json
import re
import sys
from pathlib import Path

SHELL_VERSION_COMMAND = "toolkit_version"
# The own plugins are those with a command list in context/commands/, the one list the build and
# the C++ tests read too; main() fills it in from the repository given.
OWN_PLUGINS = []
NAME = r'[a-z0-9:-]+'


def slug(command):
    return command.replace("_", "-")


def backticked(text):
    return re.findall(r"`([a-z0-9_]+)`", text.replace("the shell-version command", f"`{SHELL_VERSION_COMMAND}`"))


def quoted(text):
    text = text.replace("the allow permission of the shell-version command", f'"allow-{slug(SHELL_VERSION_COMMAND)}"')
    return re.findall(r'"([a-z0-9:-]+)"', text)


def manifest_lists(doc):
    """The per-set content lists: default set members in stored order, commands."""
    out = {}
    pattern = re.compile(rf'^- "({NAME})"\. Default set(?: \(\d+ members\))?: (.*?)\. (?:Commands(?: \(\d+\))?: (.*)|No commands\.)$')
    for line in doc.splitlines():
        m = pattern.match(line)
        if not m:
            continue
        name, members, commands = m.group(1), m.group(2), m.group(3) or ""
        out[name] = {"default": quoted(members) if members != "empty" else [], "commands": backticked(commands)}
    # "core": its members are given in a sentence of their own.
    m = re.search(r'"core" has no permissions at all\. Its default set holds, in this order: (.*?)\.\n', doc)
    out["core"]["default"] = quoted(m.group(1))
    if len(out) != 30:
        sys.exit(f"expected 30 manifests, found {len(out)}")
    return out


def extra_permissions(name):
    """The permissions that do not follow the allow/deny naming rule, as the description lists them."""
    if name == "dialog":
        # "allow-ask" and "allow-confirm" each allow `message`; "deny-ask" and "deny-confirm" deny it.
        return {f"{kind}-{alias}": {kind: ["message"]} for kind in ("allow", "deny") for alias in ("ask", "confirm")}
    if name == "opener":
        return {"allow-default-urls": {"allow_scope": [{"url": u} for u in ("mailto:*", "tel:*", "http://*", "https://*")]}}
    return {}


def write_manifests(doc, root):
    lists = manifest_lists(doc)
    perm_dir = root / "context/permissions"
    for name, data in lists.items():
        record = {"name": name, "commands": data["commands"], "default": data["default"]}
        extras = extra_permissions(name)
        if extras:
            record["permissions"] = extras
        (perm_dir / (name.replace(":", "-") + ".json")).write_text(json.dumps(record, indent=2) + "\n")
    # Commands that the desktop-services plugin answers: all of its manifest but the sixteen that the
    # description lists as having a pair but no command body.
    m = re.search(r"The other 16 have their pair but no command body: (.*?) are not\.", doc)
    without_body = set(backticked(m.group(1)))
    assert len(without_body) == 16
    for plugin in OWN_PLUGINS:
        handled = [c for c in lists[plugin]["commands"] if plugin != "misc" or c not in without_body]
        (root / f"context/commands/{plugin}.txt").write_text("\n".join(handled) + "\n")


def count_tables(doc):
    counts = {}
    for line in doc.splitlines():
        m = re.match(rf'^\| "({NAME})" \|(?: [^|]* \|)? (\d+) \| (\d+) \| (\d+) \|$', line)
        if m:
            counts[m.group(1)] = {"commands": int(m.group(2)), "permissions": int(m.group(3)), "default_members": int(m.group(4))}
    if len(counts) != 30:
        sys.exit(f"expected 30 count rows, found {len(counts)}")
    return counts


def capability_reference(doc):
    keys = {}
    sets = {}
    for line in doc.splitlines():
        m = re.match(rf'^- "({NAME})" \(manifest "({NAME})"\), (\d+): (.*)\.$', line)
        if not m:
            continue
        key_set, manifest, n, commands = m.group(1), m.group(2), int(m.group(3)), backticked(m.group(4))
        if len(commands) != n:
            sys.exit(f"{key_set}: {n} stated, {len(commands)} listed")
        sets[key_set] = {"manifest": manifest, "commands": commands}
        for c in commands:
            keys[f"plugin:{key_set}|{c}"] = [None]
    # Grant multiplicities: the doubled default-set queries of "core:window", the third grant of
    # `is_maximized`, the second of `restart`, the second (scoped) grant of `open_url`.
    m = re.search(r'Each of the 28 commands of the default set of "core:window" \((.*?)\) carries two equal grants', doc)
    doubled = backticked(m.group(1))
    assert len(doubled) == 28
    for c in doubled:
        keys[f"plugin:window|{c}"].append(None)
    keys["plugin:window|is_maximized"].append(None)
    keys["plugin:process|restart"].append(None)
    # Scopes, by number, and the grants that bring them.
    scopes = {}
    m = re.search(r'- 1: url "(.*?)"\. Brought by the second grant of `open_url`', doc)
    scopes[1] = [{"url": m.group(1)}]
    keys["plugin:opener|open_url"].append(1)
    m = re.search(r'- 2: path "(.*?)"\. Brought by the grant of `open_path`', doc)
    scopes[2] = [{"path": m.group(1)}]
    keys["plugin:opener|open_path"] = [2]
    m = re.search(r'- 3 to 7: (url ".*?"), in this order, five scopes .*? one for the grant of each fetch command of "http": (.*?)\.', doc)
    entries = [{"url": u} for u in re.findall(r'url "(.*?)"', m.group(1))]
    for number, command in re.findall(r"(\d) `([a-z_]+)`", m.group(2)):
        scopes[int(number)] = entries
        keys[f"plugin:http|{command}"] = [int(number)]
    m = re.search(r'- "opener": allow entries (.*?), in this order; no deny entries', doc)
    global_scopes = {"opener": [{"url": u} for u in re.findall(r'url "(.*?)"', m.group(1))]}
    return sets, dict(sorted(keys.items())), {str(k): v for k, v in sorted(scopes.items())}, global_scopes


def stated(doc, pattern, groups=1):
    m = re.search(pattern, doc)
    if not m:
        sys.exit(f"statement not found: {pattern}")
    return [int(g.replace(",", "")) for g in m.groups()][:groups] if groups > 1 else int(m.group(1).replace(",", ""))


def write_reference(doc, root):
    counts = count_tables(doc)
    sets, keys, scopes, global_scopes = capability_reference(doc)
    grant_histogram = {}
    for grants in keys.values():
        grant_histogram[str(len(grants))] = grant_histogram.get(str(len(grants)), 0) + 1
    by_kind = {"own": 0, "core": 0, "stock": 0}
    for key_set, s in sets.items():
        kind = "own" if s["manifest"] in OWN_PLUGINS else "core" if s["manifest"].startswith("core:") else "stock"
        by_kind[kind] += len(s["commands"])
    totals = {
        "keys": stated(doc, r"\| (\d+) keys, (\d+) grants \|", 2),
        "sets_and_kinds": stated(doc, r"(\d+) commands of (\d+) command sets: (\d+) of the application's own plugins, (\d+) of the shell's nine core areas and (\d+) of the stock plugins", 5),
        "histogram": stated(doc, r"(\d+) keys carry one grant, (\d+) carry two and one carries three", 2),
        "own": stated(doc, r"Together (\d+) commands, (\d+) permissions and (\d+) default-set members", 3),
        "shell_permissions": stated(doc, r"The 23 manifests hold (\d+) permissions"),
    }
    derived = {
        "keys": [len(keys), sum(len(g) for g in keys.values())],
        "sets_and_kinds": [len(keys), len(sets), by_kind["own"], by_kind["core"], by_kind["stock"]],
        "histogram": [grant_histogram["1"], grant_histogram["2"]],
        "own": [sum(counts[p][f] for p in OWN_PLUGINS) for f in ("commands", "permissions", "default_members")],
        "shell_permissions": sum(c["permissions"] for n, c in counts.items() if n not in OWN_PLUGINS),
    }
    if totals != derived:
        sys.exit(f"stated totals {totals} differ from derived {derived}")
    m = re.search(r"The other 16 have their pair but no command body: (.*?) are not\.", doc)
    reference = {
        "manifests": counts,
        "manifest_totals": {"manifests": len(counts), "own_commands": derived["own"][0], "own_permissions": derived["own"][1],
                            "own_default_members": derived["own"][2], "shell_permissions": derived["shell_permissions"]},
        "capabilities": {
            "keys": len(keys), "grants": derived["keys"][1], "sets": len(sets),
            "commands_by_kind": by_kind,
            "keys_by_grant_count": grant_histogram,
            "granted": {k: [None if s is None else s for s in g] for k, g in keys.items()},
            "command_scopes": scopes,
            "global_scopes": global_scopes,
        },
        "misc_without_body": sorted(backticked(m.group(1))),
        "misc_handled_not_granted": sorted(set(c for c in ("get_cpu_arch", "get_long_os_version", "is_online")
                                               if f"plugin:misc|{c}" not in keys)),
    }
    out = root / "context/tests/data/reference-tables.json"
    out.write_text(json.dumps(reference, indent=1) + "\n")


def main():
    if len(sys.argv) != 4 or sys.argv[2] not in ("manifests", "reference"):
        sys.exit(__doc__)
    doc = Path(sys.argv[1]).read_text()
    root = Path(sys.argv[3])
    OWN_PLUGINS.extend(sorted(p.stem for p in (root / "context/commands").glob("*.txt")))
    if not OWN_PLUGINS:
        sys.exit(f"no own plugins: {root / 'context/commands'} holds no <plugin>.txt")
    (write_manifests if sys.argv[2] == "manifests" else write_reference)(doc, root)


if __name__ == "__main__":
    main()
