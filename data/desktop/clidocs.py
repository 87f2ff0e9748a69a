#!/usr/bin/env python3
"""Writes the man page and the bash completion of the quenbrill command line
from what the built program says about itself (--help of every command, the
looks, blend operations and formats it lists).

    clidocs.py man QUENBRILL OUT.1 VERSION
    clidocs.py bash QUENBRILL OUT
"""

import re
import subprocess
import sys


def run(exe, *args):
    return subprocess.run([exe, *args], capture_output=True, text=True, check=True).stdout


def sections(text):
    """The help text as {section title: [lines]}, with "" for what comes first."""
    out, title = {"": []}, ""
    for line in text.splitlines():
        m = re.match(r"^(\w[\w ]*):$", line)
        if m:
            title = m.group(1)
            out[title] = []
        else:
            out[title].append(line)
    return out


def entries(lines):
    """Entries of an option list: (name column, description lines)."""
    items = []
    for line in lines:
        if not line.strip():
            continue
        if re.match(r"^  \S", line):
            parts = re.split(r"\s{2,}", line.strip(), maxsplit=1)
            items.append((parts[0], parts[1:]))
        elif items and line.startswith("    "):
            # lines indented past the description column belong to a table
            nested = line.startswith(" " * 32)
            items[-1][1].append(line[30:].rstrip() if nested else line.strip())
    return items


def commands(exe):
    """[(name, summary)] of the subcommands, as --help lists them."""
    return [(n, " ".join(d)) for n, d in entries(sections(run(exe, "--help"))["Subcommands"])]


def option_names(name_column):
    """"-o,--output TEXT REQUIRED" -> ["-o", "--output"]."""
    first = name_column.split()[0]
    return [n for n in first.split(",") if n.startswith("-")]


def listing(exe, *command):
    return [line.split("\t") for line in run(exe, *command).splitlines() if line]


# ---- the man page ------------------------------------------------------------------


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return re.sub(r"^([.'])", r"\\&\1", text)


def man(exe, out, version):
    top = sections(run(exe, "--help"))
    summary = top[""][0].strip()
    lines = [
        f'.TH QUENBRILL 1 "" "quenbrill {version}" "User Commands"',
        ".SH NAME",
        "quenbrill \\- " + roff(summary.split(": ", 1)[-1].rstrip(".")),
        ".SH SYNOPSIS",
        ".B quenbrill",
        ".I COMMAND",
        "[\\fIOPTIONS\\fR] [\\fIARGUMENTS\\fR]",
        ".br",
        ".B quenbrill",
        "\\-\\-help | \\-\\-version",
        ".SH DESCRIPTION",
        roff(summary),
        "The conversion is the one of the window",
        ".BR quenbrill\\-gui (1):",
        "each photo is opened, converted into seven layers and drawn with one of",
        "the looks.",
        ".SH COMMANDS",
    ]
    for name, brief in commands(exe):
        help_sections = sections(run(exe, name, "--help"))
        usage = next(l for l in help_sections[""] if l.startswith("Usage:"))
        lines += [".SS " + roff(usage.split(":", 1)[1].strip()), roff(brief) + "."]
        for title in ("Positionals", "Options"):
            for entry, desc in entries(help_sections.get(title, [])):
                if entry.startswith("-h,--help"):
                    continue
                lines += [".TP", "\\fB" + roff(entry) + "\\fR"]
                if len(desc) > 1 and desc[1].startswith("  "):  # a table (apply's operations)
                    lines += [roff(desc[0]), ".nf"] + [roff(d[2:]) for d in desc[1:]] + [".fi"]
                else:
                    lines += [roff(d) + "\n.br" for d in desc[:-1]] + [roff(d) for d in desc[-1:]]
    lines += [".SH LOOKS",
              "The looks of \\fBconvert \\-\\-style\\fR, by index, name or the slug of the",
              "\\fB\\-\\-all\\-styles\\fR file names:"]
    for index, name in listing(exe, "styles"):
        slug = re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")
        lines += [".TP", f"\\fB{index}\\fR", roff(f"{name} ({slug})")]
    lines += [".SH WRITER PARAMETERS",
              "The parameters \\fB\\-\\-param\\fR \\fINAME\\fR=\\fIVALUE\\fR sets, as",
              "\\fBquenbrill formats \\-\\-params\\fR lists them (formats, values, default):"]
    for name, formats, _, values, default, meaning in listing(exe, "formats", "--params"):
        lines += [".TP", "\\fB" + roff(name) + "\\fR",
                  roff(f"{meaning} ({formats}): {values}; default {default or 'empty'}")]
    lines += [".SH FORMATS",
              "The file formats. A file is read in the format its first bytes show (the "
              "signatures of PNG, GIF, JPEG, TIFF and BMP), else in that of its extension; "
              "a file is written in the format of its extension:"]
    for _, name, exts, can_read, can_write in listing(exe, "formats"):
        modes = " and ".join(m for m in ("read" if can_read == "read" else "",
                                         "write" if can_write == "write" else "") if m)
        lines += [".TP", roff(name), roff(exts.lower().replace(";", ", ") + " (" + modes + ")")]
    lines += [".SH DAMAGED FILES",
              "A file that reads only in part (cut short, or with corrupt data) gives what "
              "could be read, with one line on standard error naming the file and what "
              "happened (\\fIcut.jpg: truncated: 480 of 800 rows\\fR); the result is "
              "written and the file counts as done. With \\fB\\-\\-strict\\fR (convert, apply, "
              "info) it counts as failed: nothing is written or listed for it."]
    lines += [".SH EXIT STATUS", ".TP", "0", "all done", ".TP", "1",
              "some inputs failed (the others were done)", ".TP", "2", "usage error"]
    env = " ".join(l.strip() for l in run(exe, "--help").splitlines()
                   if "QUENBRILL_" in l or l.strip().startswith("(default"))
    if env:
        lines += [".SH ENVIRONMENT", roff(env)]
    lines += [".SH EXAMPLES", ".nf",
              "quenbrill convert photo.jpg \\-o comic.png \\-\\-style \"Cartoon Colours\"",
              "quenbrill convert *.jpg \\-o looks/ \\-\\-all\\-styles",
              "quenbrill convert photos/ \\-r \\-o comics/ \\-\\-skip\\-existing",
              "find photos \\-name '*.jpg' \\-print0 | quenbrill convert \\-\\-files\\-from \\- \\-0 \\-o comics/",
              "quenbrill convert \\-\\-files\\-from list.txt \\-\\-shard 3/8 \\-o comics/",
              "quenbrill apply photo.png ink.png blur=2 threshold=\\-1",
              "cat photo.jpg | quenbrill convert \\- \\-o \\- \\-\\-format png > comic.png",
              "quenbrill apply photo.png small.jpg \\-\\-quality 92 \\-\\-subsampling 444",
              "quenbrill apply photo.png photo.tif \\-\\-param TIFF_Compression=ioTIFF_LZW",
              ".fi", ".SH SEE ALSO", ".BR quenbrill\\-gui (1)"]
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


# ---- bash completion -----------------------------------------------------------------

BASH = r"""# bash completion of quenbrill (made from the program's own listings)
_quenbrill() {
  local cur prev cmd i
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  cmd=
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in -*) ;; *) cmd=${COMP_WORDS[i]}; break ;; esac
  done
  if [[ -z $cmd ]]; then
    COMPREPLY=($(compgen -W "@COMMANDS@ --help --version" -- "$cur"))
    return
  fi
  case $prev in
    -s|--style)
      # names hold spaces: one look a line
      local IFS=$'\n' looks="@LOOKS@"
      COMPREPLY=($(compgen -W "$looks" -- "${cur//\\/}"))
      COMPREPLY=("${COMPREPLY[@]// /\\ }")
      return ;;
    -f|--format) COMPREPLY=($(compgen -W "@FORMATS@" -- "$cur")); return ;;
    --subsampling) COMPREPLY=($(compgen -W "444 422 420" -- "$cur")); return ;;
    --param) COMPREPLY=($(compgen -W "@PARAMS@" -- "$cur")); compopt -o nospace; return ;;
    --op) COMPREPLY=($(compgen -W "@BLENDS@" -- "$cur")); return ;;
    --export-layers) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    -o|--output|--sheet|--files-from) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --filter) COMPREPLY=($(compgen -W "@FILTERS@" -- "$cur")); return ;;
    --opacity|--outline-window|--resize|-j|--jobs|--shard|--quality|--png-level) return ;;
  esac
  case $cur in
    -*)
      case $cmd in
@OPTIONS@
      esac
      return ;;
  esac
  if [[ $cmd == apply ]]; then
    local positionals=0
    for ((i = i + 1; i < COMP_CWORD; i++)); do
      [[ ${COMP_WORDS[i]} == -* ]] || ((positionals++))
    done
    if ((positionals >= 2)); then
      COMPREPLY=($(compgen -W "@OPS@" -- "$cur"))
      [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace
      return
    fi
  fi
  case $cmd in
    styles|blends|formats) return ;;
  esac
  compopt -o filenames
  local IFS=$'\n'
  COMPREPLY=($(compgen -f -- "$cur"))
}
complete -F _quenbrill quenbrill
"""


def bash(exe, out):
    names = [n for n, _ in commands(exe)]
    options = []
    for name in names:
        opts = []
        for entry, _ in entries(sections(run(exe, name, "--help")).get("Options", [])):
            opts += option_names(entry)
        options.append(f"        {name}) COMPREPLY=($(compgen -W \"{' '.join(opts)}\" -- \"$cur\")) ;;")
    looks = [i for i, _ in listing(exe, "styles")] + [n for _, n in listing(exe, "styles")]
    # the slugs of the --all-styles file names are taken too
    looks += [re.sub(r"-+", "-", re.sub(r"[^a-z0-9]+", "-", n.lower())).strip("-")
              for _, n in listing(exe, "styles")]
    params = [row[0] + "=" for row in listing(exe, "formats", "--params")]
    formats = []
    for _, _, exts, _, can_write in listing(exe, "formats"):
        if can_write == "write":
            formats.append(exts.split(";")[0].lower())
    blends = [i for _, i, _ in listing(exe, "blends")]
    # apply's operations: the lines of its OP argument that hold a syntax and a help text
    op_help = next(d for e, d in entries(sections(run(exe, "apply", "--help"))["Positionals"])
                   if e.startswith("OP "))
    ops = []
    for line in op_help[1:]:
        parts = re.split(r"\s{2,}", line.strip(), maxsplit=1)
        if len(parts) == 2:
            ops.append(re.sub(r"=.*", "=", parts[0]))
    # --resize's filters, as apply's --help names them ("...: auto, box ... or lanczos3 (...")
    filter_help = next(" ".join(d) for e, d in entries(sections(run(exe, "apply", "--help"))["Options"])
                       if e.startswith("--filter"))
    filters = re.split(r", | or ", re.search(r": (.*?) \(", filter_help).group(1))
    text = (BASH.replace("@COMMANDS@", " ".join(names))
            .replace("@FILTERS@", " ".join(filters))
            .replace("@LOOKS@", "\n".join(looks))
            .replace("@FORMATS@", " ".join(formats))
            .replace("@BLENDS@", " ".join(blends))
            .replace("@PARAMS@", " ".join(params))
            .replace("@OPS@", " ".join(ops))
            .replace("@OPTIONS@", "\n".join(options)))
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    if sys.argv[1] == "man":
        man(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        bash(sys.argv[2], sys.argv[3])
