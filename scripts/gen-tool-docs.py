#!/usr/bin/env python3
"""Makes the smmvar man page and bash completion from the tool's own help texts.

usage: gen-tool-docs.py SMMVAR VERSION MAN_OUT COMPLETION_OUT

Runs `SMMVAR help` for the command list and `SMMVAR COMMAND [SUBCOMMAND] --help` for each command, so
the page and the completion follow the help texts and cannot drift from them.
"""
import os
import re
import subprocess
import sys

# Option values that name files (the shell completes file names for them).
FILE_VALUES = {"FILE", "IMAGE", "OUT", "F", "DIR", "PATH", "SCRIPT", "KEYS", "CERT", "ESL", "FOLDER"}


def run(binary, *args):
    return subprocess.run([binary, *args], check=True, capture_output=True, text=True).stdout


def commands(binary):
    """(words, summary) for each line of the command list of `smmvar help`."""
    out = []
    listing = run(binary, "help")
    section = listing.split("commands:\n", 1)[1].split("\n\n", 1)[0]
    for line in section.splitlines():
        m = re.match(r"^  (\S+(?: \S+)?)\s{2,}(.*)$", line)
        if m:
            out.append((m.group(1).split(" "), m.group(2)))
    return out


def usage_block(text):
    """The usage lines at the start of a help text (the first paragraph)."""
    return text.split("\n\n", 1)[0]


def options(text):
    """option -> value word (None for a flag), from the usage lines and the options list."""
    found = {}
    for m in re.finditer(r"(--[a-z][a-z0-9-]*)(?:[ =]([A-Za-z0-9_|.:=,/<>-]+))?", text):
        name, value = m.group(1), m.group(2)
        if value is not None and (value.startswith("-") or value.startswith("[") or value == "|"):
            value = None
        if value is not None and not (value.isupper() or "|" in value or re.fullmatch(r"[A-Z0-9_:=,.]+", value)):
            value = None
        if name not in found or (found[name] is None and value is not None):
            found[name] = value.rstrip(".,") if value else None
    return found


def positional_files(usage):
    """True when the usage lines take file names as positional arguments (FILE, FILE..., SCRIPT)."""
    words = re.sub(r"--[a-z][a-z0-9-]*(?:[ =][A-Z][A-Za-z0-9_|]*)?", " ", usage)
    return any(w.strip("[].") in FILE_VALUES for w in words.split())


# --- roff -------------------------------------------------------------------------------------------

def roff_escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text.startswith(".") or text.startswith("'"):
        text = "\\&" + text
    return text


def roff_help(text):
    """A help text as roff: the usage lines and indented blocks kept as they are, option lists as
    tagged paragraphs, the other paragraphs filled."""
    lines = []
    paragraphs = text.rstrip("\n").split("\n\n")
    for i, para in enumerate(paragraphs):
        rows = para.split("\n")
        if i == 0:
            lines.append(".nf")
            lines.extend("\\fB" + roff_escape(r) + "\\fR" if j == 0 else roff_escape(r) for j, r in enumerate(rows))
            lines.append(".fi")
            continue
        if rows[0].rstrip().endswith(":") and len(rows) > 1 and rows[1].startswith("  "):
            lines.append(".PP")
            lines.append(roff_escape(rows[0]))
            rows = rows[1:]
        if all(r.startswith("  ") for r in rows) and any(r.lstrip().startswith("-") for r in rows):
            for r in rows:
                m = re.match(r"^  (\S(?:\S| (?!\s))*)\s{2,}(.*)$", r)
                if m and r.lstrip().startswith("-"):
                    lines.append(".TP")
                    lines.append("\\fB" + roff_escape(m.group(1)) + "\\fR")
                    lines.append(roff_escape(m.group(2)))
                else:
                    lines.append(roff_escape(r.strip()))
        elif any(r.startswith("  ") for r in rows):
            lines.append(".PP")
            lines.append(".nf")
            lines.extend(roff_escape(r) for r in rows)
            lines.append(".fi")
        else:
            lines.append(".PP")
            lines.extend(roff_escape(r) for r in rows)
    return lines


def man_page(binary, version, cmds):
    out = [
        '.TH SMMVAR 1 "" "smmvar %s" "User Commands"' % version,
        ".SH NAME",
        "smmvar \\- run a UEFI variable service on a simulated PC and operate on NVRAM images",
        ".SH SYNOPSIS",
        "\\fBsmmvar\\fR \\fICOMMAND\\fR [\\fIoptions\\fR] [\\fIarguments\\fR]",
        ".br",
        "\\fBsmmvar \\-\\-version\\fR",
        ".SH DESCRIPTION",
        "Options may stand before or after positional arguments; \\fB\\-\\-\\fR ends the options. Numbers are",
        "decimal or 0x\\-prefixed hexadecimal. Exit status: 0 success, 1 an error status or refused input, 2 a",
        "usage error. Each section below is the text of \\fBsmmvar\\fR \\fICOMMAND\\fR \\fB\\-\\-help\\fR.",
        ".SH COMMANDS",
    ]
    for words, summary in cmds:
        out += [".TP", "\\fB" + roff_escape(" ".join(words)) + "\\fR", roff_escape(summary)]
    for words, _ in cmds:
        out.append('.SH "SMMVAR %s"' % roff_escape(" ".join(words).upper()))
        out += roff_help(run(binary, *words, "--help"))
    out += [".SH SEE ALSO", "\\fBefivar\\fR(1), \\fBefibootmgr\\fR(8), \\fBmokutil\\fR(1), \\fBqemu\\fR(1)"]
    return "\n".join(out) + "\n"


# --- bash completion --------------------------------------------------------------------------------

def completion(binary, cmds):
    groups = {}
    for words, _ in cmds:
        groups.setdefault(words[0], []).append(words[1] if len(words) > 1 else None)
    top = " ".join(sorted(groups)) + " --help --version"
    cases = []
    for words, _ in cmds:
        text = run(binary, *words, "--help")
        opts = options(usage_block(text) + "\n" + text)
        opts.setdefault("--help", None)
        value_cases = []
        for name, value in sorted(opts.items()):
            if value is None:
                continue
            if "|" in value and all(re.fullmatch(r"[a-z0-9-]+", v) for v in value.split("|")):
                value_cases.append('      %s) COMPREPLY=($(compgen -W "%s" -- "$cur")); return;;' % (name, value.replace("|", " ")))
            elif value.rstrip(".") in FILE_VALUES:
                value_cases.append('      %s) _smmvar_files; return;;' % name)
            else:
                value_cases.append("      %s) return;;" % name)
        files = "_smmvar_files" if positional_files(usage_block(text)) else "COMPREPLY=()"
        body = "\n".join(value_cases)
        cases.append(
            '    "%s")\n      case "$prev" in\n%s\n      esac\n      if [[ "$cur" == -* ]]; then\n'
            '        COMPREPLY=($(compgen -W "%s" -- "$cur"))\n      else\n        %s\n      fi;;'
            % (" ".join(words), body, " ".join(sorted(opts)), files))
    group_cases = []
    for name, subs in sorted(groups.items()):
        if subs[0] is not None:
            group_cases.append('    %s) if [[ $cword -eq 2 ]]; then COMPREPLY=($(compgen -W "%s" -- "$cur")); return; fi;'
                               ' command="%s ${words[2]}";;' % (name, " ".join(subs), name))
    return """# bash completion for smmvar (generated from its help texts); needs nothing but bash
_smmvar_files() {
  compopt -o filenames 2>/dev/null
  local IFS=$'\\n'
  COMPREPLY=($(compgen -f -- "$cur"))
}
_smmvar() {
  local cur="${COMP_WORDS[COMP_CWORD]}" prev="${COMP_WORDS[COMP_CWORD-1]}" cword=$COMP_CWORD
  local words=("${COMP_WORDS[@]}")
  if [[ $cword -eq 1 ]]; then
    COMPREPLY=($(compgen -W "%s" -- "$cur"))
    return
  fi
  local command="${words[1]}"
  case "$command" in
%s
  esac
  case "$command" in
%s
  esac
}
complete -F _smmvar smmvar
""" % (top, "\n".join(group_cases), "\n".join(cases))


def write(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    binary, version, man_out, completion_out = sys.argv[1:]
    cmds = commands(binary)
    if not cmds:
        sys.exit("gen-tool-docs.py: no commands in '%s help'" % binary)
    write(man_out, man_page(binary, version, cmds))
    write(completion_out, completion(binary, cmds))


if __name__ == "__main__":
    main()
