"""The examples of README.md, docs/*.md and the man pages' EXAMPLES, as marked
blocks: extracted here and run by examples_test.py. docs/testing.md says how
a block is marked.

Markdown: every fenced block carries an info string. Its first word is the
language: `sh` and `cmake` blocks are examples, `text` and `json` blocks are
shown as they are. The words after it:
  in=clone           run in the copy of this project's source tree
  clone=TEXT         TEXT stands for that copy (a path in the example)
  root=PATH[:PATH]   each absolute PATH stands for a directory on the user's
                     machine and is re-rooted below the scratch directory
  file=NAME          the block is the content of the file NAME, written and
                     not run (cmake blocks always name their file)
  not-run: REASON    shown but not run; REASON to the end of the line
A `text output` block shows what the example before it prints: each of its
lines must come out of that example, in order, "..." standing for any text.
A fence without a language and an indented code block are unmarked: the
marking check names them with their file and line.

Man pages: inside EXAMPLES each .nf/.fi block is an example, marked by the
line right before its .nf: `.\\" example` followed by the same words.
"""

import re
from dataclasses import dataclass, field

RUNNABLE = ("sh", "cmake")
SHOWN = ("text", "json")
KEYS = ("in", "clone", "root", "file")


@dataclass
class Block:
    path: str  # the document, relative to the source tree
    line: int  # of the opening fence or the .nf
    language: str
    text: str
    attributes: dict = field(default_factory=dict)
    not_run: str = ""  # the reason, for a block shown but not run

    @property
    def where(self):
        return f"{self.path}:{self.line}"


class Unmarked(Exception):
    """A block without a marking, or with one this harness does not know."""


def parse_marking(words, path, line):
    """(language, attributes, not-run reason) from a marking's words."""
    if not words.strip():
        raise Unmarked(f"{path}:{line}: a block without a language: mark it (see docs/testing.md)")
    language, _, rest = words.strip().partition(" ")
    if language not in RUNNABLE + SHOWN:
        raise Unmarked(
            f"{path}:{line}: unknown language {language!r}: use one of {', '.join(RUNNABLE + SHOWN)}"
        )
    attributes = {}
    not_run = ""
    rest = rest.strip()
    if language == "text" and rest == "output":
        return language, {"output": True}, ""
    if "not-run:" in rest:
        rest, _, not_run = rest.partition("not-run:")
        not_run = not_run.strip()
        if not not_run:
            raise Unmarked(f"{path}:{line}: not-run needs a reason")
    for word in rest.split():
        key, equals, value = word.partition("=")
        if not equals or key not in KEYS or not value:
            raise Unmarked(f"{path}:{line}: unknown marking {word!r}")
        attributes[key] = value
    if language in SHOWN and (attributes or not_run):
        raise Unmarked(
            f"{path}:{line}: a {language} block is shown as it is: its one marking is output, for text"
        )
    if language == "cmake" and "file" not in attributes and not not_run:
        raise Unmarked(f"{path}:{line}: a cmake block names its file (file=NAME)")
    if attributes.get("in", "clone") != "clone":
        raise Unmarked(f"{path}:{line}: in= takes only clone")
    return language, attributes, not_run


def markdown_blocks(path, text):
    """Every code block of a Markdown document, in order; raises Unmarked."""
    blocks = []
    lines = text.split("\n")
    fence = None  # (marker, opening line number, marking words, body lines)
    previous_blank = True
    fence_indent = 0
    for number, line in enumerate(lines, 1):
        stripped = line.lstrip()
        if fence is not None:
            marker, opened, words, body = fence
            if stripped.startswith(marker) and not stripped[len(marker) :].strip():
                language, attributes, not_run = parse_marking(words, path, opened)
                blocks.append(Block(path, opened, language, "\n".join(body) + "\n", attributes, not_run))
                fence = None
            else:
                indent = len(line) - len(stripped)
                body.append(line[min(indent, fence_indent) :] if stripped else "")
            continue
        match = re.match(r"^( {0,3})(`{3,}|~{3,})(.*)$", line)
        if match:
            fence_indent = len(match.group(1))
            fence = (match.group(2), number, match.group(3), [])
        elif previous_blank and re.match(r"^( {4,}|\t)\S", line):
            raise Unmarked(
                f"{path}:{number}: an indented code block: fence it and mark it (see docs/testing.md)"
            )
        previous_blank = not line.strip()
    if fence is not None:
        raise Unmarked(f"{path}:{fence[1]}: a fence that is never closed")
    return blocks


ROFF_ESCAPES = [("\\-", "-"), ("\\e", "\\"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\&", "")]


def unroff(line):
    for escape, plain in ROFF_ESCAPES:
        line = line.replace(escape, plain)
    return line


def man_blocks(path, text):
    """The .nf/.fi blocks of a man page's EXAMPLES section; raises Unmarked."""
    blocks = []
    lines = text.split("\n")
    in_examples = False
    number = 0
    while number < len(lines):
        line = lines[number]
        if line.startswith(".SH"):
            in_examples = line.split(None, 1)[1:] == ["EXAMPLES"]
        elif in_examples and line.strip() == ".nf":
            before = lines[number - 1] if number else ""
            marking = re.match(r'^\.\\"\s*example\b(.*)$', before)
            if not marking:
                raise Unmarked(f"{path}:{number + 1}: an example without its '.\\\" example' line before .nf")
            end = number + 1
            while end < len(lines) and lines[end].strip() != ".fi":
                end += 1
            if end == len(lines):
                raise Unmarked(f"{path}:{number + 1}: .nf without .fi")
            language, attributes, not_run = parse_marking("sh " + marking.group(1), path, number + 1)
            body = "\n".join(unroff(body_line) for body_line in lines[number + 1 : end]) + "\n"
            blocks.append(Block(path, number + 1, language, body, attributes, not_run))
            number = end
        number += 1
    return blocks


def blocks_of(path, text):
    return man_blocks(path, text) if re.search(r"\.\d$", path) else markdown_blocks(path, text)


ANY_TEXT = "..."


def shown_lines_missing(shown, output):
    """The first line of `shown` that `output` does not print, in order, with
    the lines before it found; "" when every line is found. Other lines of
    the output may come between; "..." in a shown line stands for any text
    (an address, a path of the reader's machine)."""
    lines = [line.rstrip() for line in output.split("\n")]
    at = 0
    for wanted in (line.rstrip() for line in shown.split("\n")):
        if not wanted:
            continue
        pattern = re.compile("^" + ".*".join(re.escape(part) for part in wanted.split(ANY_TEXT)) + "$")
        while at < len(lines) and not pattern.match(lines[at]):
            at += 1
        if at == len(lines):
            return wanted
        at += 1
    return ""


def substitute(block, scratch, clone):
    """The block's text with its placeholders replaced: re-rooted paths below
    scratch/root, the clone's stand-in by the clone."""
    text = block.text
    if "clone" in block.attributes:
        text = text.replace(block.attributes["clone"], clone)
    for root in re_rooted(block):
        text = re.sub(
            r"(?<![\w./-])" + re.escape(root) + r"(?=[/\s\"':;)]|$)",
            lambda _m, r=root: scratch + "/root" + r,
            text,
        )
    return text


def re_rooted(block):
    value = block.attributes.get("root", "")
    roots = [r for r in value.split(":") if r]
    for root in roots:
        if not root.startswith("/") or root == "/":
            raise Unmarked(f"{block.where}: root= takes absolute paths other than /: {root!r}")
    return roots
