#!/usr/bin/python3
"""Writes zmcli's bash completion and manual page from its help contract.

Usage: zmcli_docgen.py ZMCLI COMPLETION_OUT MAN_OUT

`zmcli help --format=json` and `zmcli help <path> --format=json` are the only
inputs: categories, actions, sub-actions and each command's options with their
enum values all come from there. Every word the completion offers is written
into the script itself, so completing a word starts no process; only the
values of --channel= ask the installed zmcli for the current channels.
"""
import json
import os
import re
import subprocess
import sys
import time

# Placeholders that appear inside <a|b> but name a kind of value, not a word
# to type; such a list is not offered as enum values.
PLACEHOLDERS = {
    "name", "file", "id", "path", "spec", "value", "dir", "directory",
    "url", "n", "number", "index", "key", "host", "port",
}
WORD = re.compile(r"^[a-z0-9][a-z0-9.+_-]*$")


def help_json(zmcli, *path):
    out = subprocess.run([zmcli, "help", *path, "--format=json"], check=True,
                         stdout=subprocess.PIPE, stdin=subprocess.DEVNULL).stdout
    return json.loads(out)


def option_words(option):
    """('--format=', ['text', 'json']) pairs for each spelling in a syntax."""
    words = []
    for part in option["syntax"].split(","):
        part = part.strip()
        if not part.startswith("-"):
            continue  # a positional spelling such as <name>
        m = re.match(r"^(-[-A-Za-z0-9]+)(=<([^>]*)>|=\S*)?", part)
        if not m:
            continue
        flag = m.group(1)
        values = []
        if m.group(2):
            flag += "="
            inner = m.group(3)
            if option.get("value_type") == "enum" and inner:
                choices = inner.split("|")
                if len(choices) > 1 and all(WORD.match(c) and c not in PLACEHOLDERS for c in choices):
                    values = choices
        words.append((flag, values))
    return words


def collect(zmcli):
    root = help_json(zmcli)
    children = {"": [c["name"] for c in root["categories"]]}
    commands = {}
    for cmd in root["commands"]:
        path = cmd["path"]
        words = path.split()
        for depth in range(1, len(words)):
            parent = " ".join(words[:depth])
            children.setdefault(parent, [])
            if words[depth] not in children[parent]:
                children[parent].append(words[depth])
        commands[path] = help_json(zmcli, *words)
    # A category without actions (help, version) still gets its options.
    for name in children[""]:
        if name not in commands:
            doc = help_json(zmcli, name)
            if doc.get("level") == "command":
                commands[name] = doc
    return root, children, commands


def sh_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def completion(root, children, commands):
    opts, enums = {}, {}
    glob_opts = []
    for o in root["global_options"]:
        for flag, values in option_words(o):
            glob_opts.append(flag)
            if values:
                enums["|" + flag] = values
    for path, doc in commands.items():
        flags = []
        for o in doc.get("options") or []:
            for flag, values in option_words(o):
                if flag not in flags:
                    flags.append(flag)
                if values:
                    enums[path + "|" + flag] = values
        opts[path] = flags
    lines = [
        "# bash completion for zmcli; generated from `zmcli help --format=json`.",
        "# Do not edit: the build writes it again from the command registry.",
        "",
        "declare -gA _zmcli_children=(",
    ]
    # Bash has no empty array subscript: the top level is "@".
    for key in sorted(children):
        lines.append("  [%s]=%s" % (sh_quote(key or "@"), sh_quote(" ".join(children[key]))))
    lines.append(")")
    lines.append("declare -gA _zmcli_options=(")
    for key in sorted(opts):
        lines.append("  [%s]=%s" % (sh_quote(key), sh_quote(" ".join(opts[key]))))
    lines.append(")")
    lines.append("declare -gA _zmcli_enums=(")
    for key in sorted(enums):
        lines.append("  [%s]=%s" % (sh_quote(key), sh_quote(" ".join(enums[key]))))
    lines.append(")")
    lines.append("_zmcli_global_options=%s" % sh_quote(" ".join(glob_opts)))
    lines.append(BASH_BODY)
    return "\n".join(lines) + "\n"


BASH_BODY = r'''
# Channel selectors of the analyzers present now: serial/port, or the
# enumeration index for channels without a serial (virtual ones).
_zmcli_channels() {
    local line index=0 port name vid pid sn rest
    while IFS=, read -r port name vid pid sn rest; do
        if [[ $port == port ]]; then continue; fi
        if [[ -n $sn ]]; then printf '%s\n' "$sn/$port"; else printf '%s\n' "$index"; fi
        index=$((index + 1))
    done < <("${1:-zmcli}" channel enumerate --format=csv 2>/dev/null)
}

_zmcli() {
    # Rejoin "--opt" "=" "value": '=' is a word break for readline.
    local -a words=()
    local i w cword=0 joined=0
    for ((i = 0; i <= COMP_CWORD && i < ${#COMP_WORDS[@]}; i++)); do
        w=${COMP_WORDS[i]}
        if [[ $w == = && ${#words[@]} -gt 0 ]] || ((joined)); then
            words[${#words[@]} - 1]+=$w
            [[ $w == = ]] && joined=1 || joined=0
        else
            words+=("$w")
            joined=0
        fi
    done
    if ((COMP_CWORD >= ${#COMP_WORDS[@]})); then words+=(""); fi
    cword=$((${#words[@]} - 1))
    local cur=${words[cword]}

    # The command path: leading words that name a category, action or
    # sub-action; options may sit anywhere.
    local path="" next
    for ((i = 1; i < cword; i++)); do
        w=${words[i]}
        [[ $w == -* ]] && continue
        next=" ${_zmcli_children[${path:-@}]-} "
        if [[ $next == *" $w "* ]]; then
            path=${path:+$path }$w
        else
            break
        fi
    done

    COMPREPLY=()
    if [[ $cur == -*=* ]]; then
        local flag=${cur%%=*}= value=${cur#*=} values
        if [[ $flag == --channel= ]]; then
            values=$(_zmcli_channels "${words[0]}")
        else
            values=${_zmcli_enums[$path|$flag]-${_zmcli_enums[|$flag]-}}
        fi
        [[ -n $values ]] || return 0
        if [[ ${COMP_WORDS[COMP_CWORD]-} == -*=* ]]; then
            COMPREPLY=($(compgen -P "$flag" -W "$values" -- "$value"))
        else
            COMPREPLY=($(compgen -W "$values" -- "$value"))
        fi
        return 0
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "${_zmcli_options[${path:-@}]-} $_zmcli_global_options" -- "$cur"))
        if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then
            compopt -o nospace 2>/dev/null
        fi
        return 0
    fi
    COMPREPLY=($(compgen -W "${_zmcli_children[${path:-@}]-}" -- "$cur"))
    return 0
}
complete -F _zmcli zmcli
'''


def roff(text):
    text = (text or "").replace("\\", "\\e").replace("-", "\\-")
    # Break points inside long <a|b|c> value lists.
    text = text.replace("|", "|\\:")
    if text[:1] in (".", "'"):
        text = "\\&" + text
    return text


def manpage(root, children, commands):
    date = time.strftime("%Y-%m-%d", time.gmtime(int(os.environ.get("SOURCE_DATE_EPOCH", time.time()))))
    out = [
        '.TH ZMCLI 1 "%s" "zmcli %s" "User Commands"' % (date, root.get("version", "")),
        # Ragged right and no hyphenation: option syntaxes are long words.
        ".ad l",
        ".nh",
        ".SH NAME",
        "zmcli \\- CAN, CAN FD and LIN bus analyzer command\\-line tool",
        ".SH SYNOPSIS",
        ".B zmcli",
        ".I category",
        "[\\fIaction\\fR [\\fIsub\\-action\\fR]] [\\fIoptions\\fR]",
        ".SH DESCRIPTION",
        "zmcli drives the analyzers through libzmapi, standalone or through its",
        "background daemon.",
        ".B zmcli help \\-\\-format=json",
        "prints the machine\\-readable contract of every command; this page is",
        "generated from it.",
        ".SH GLOBAL OPTIONS",
    ]

    def options(opts):
        for o in opts or []:
            out.append(".TP")
            out.append(".B %s" % roff(o["syntax"]))
            desc = o.get("description") or ""
            extra = []
            if o.get("required") not in (None, "no"):
                extra.append("required: %s" % o["required"])
            if o.get("default") is not None:
                extra.append("default: %s" % o["default"])
            if o.get("unit"):
                extra.append("unit: %s" % o["unit"])
            if extra:
                desc += " (" + "; ".join(extra) + ")"
            out.append(roff(desc))

    options(root["global_options"])
    out.append(".SH COMMANDS")
    summaries = {c["name"]: c["summary"] for c in root["categories"]}
    for cat in children[""]:
        out.append(".SS %s" % roff(cat))
        out.append(roff(summaries.get(cat, "")))
        paths = [p for p in commands if p == cat or p.startswith(cat + " ")]
        for path in paths:
            doc = commands[path]
            out.append(".TP")
            out.append(".B %s" % roff(doc.get("usage") or "zmcli " + path))
            out.append(roff(doc.get("summary", "")))
            if doc.get("options"):
                out.append(".RS")
                options(doc["options"])
                out.append(".RE")
    out += [
        ".SH EXIT STATUS",
        "0 on success, 1 on failure.",
        ".SH ENVIRONMENT",
        ".TP",
        ".B ZMAPI_TRACE",
        "Library traces: \\fBstderr\\fR or a file path; off when unset.",
        ".TP",
        ".B ZMCLI_HOME",
        "Directory searched first for installed resources (\\fIshare/zmcli\\fR).",
        ".SH FILES",
        ".TP",
        ".I /usr/share/zmcli/",
        "Installed resources (UDS database, packaging helpers, web root).",
        ".TP",
        ".I /lib/udev/rules.d/60\\-zm\\-analyzers.rules",
        "Access to the analyzers for the logged\\-in user and the plugdev group.",
        "",
    ]
    return "\n".join(out)


def main():
    zmcli, comp_out, man_out = sys.argv[1:4]
    zmcli = os.path.abspath(zmcli)
    root, children, commands = collect(zmcli)
    for path, text in ((comp_out, completion(root, children, commands)),
                       (man_out, manpage(root, children, commands))):
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, path)


if __name__ == "__main__":
    main()
