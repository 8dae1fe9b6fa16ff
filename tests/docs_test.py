# SPDX-License-Identifier: MIT
"""The guides say what the program does: every link in them resolves (files
and headings), the English README points to the Chinese guide at once, the
page's SHA-256 they print is the built page's, the Chinese guide explains
every message the window, the command line and the page can show and quotes
none that the program lacks, sizes are counted in one unit convention
everywhere, vardelin(1) describes folders, and the example commands both
guides share run as written.

Environment: VARDELIN_SOURCE (the source tree), VARDELIN_PAGE (the built
vardelin.html), VARDELIN_CLI."""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(os.environ["VARDELIN_SOURCE"])
PAGE = Path(os.environ["VARDELIN_PAGE"])
CLI = os.environ["VARDELIN_CLI"]
GUIDES = ["README.md", "README.zh-CN.md", "bench/README.md", "web/README.md", "tests/README.md",
          "docs/saving.md", "docs/offline-page.md"]
ENGLISH, CHINESE = SOURCE / "README.md", SOURCE / "README.zh-CN.md"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def prose(path):
    """The text outside fenced and indented code blocks, where links live."""
    lines, fenced = [], False
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and not line.startswith("    "):
            lines.append(line)
    return "\n".join(lines)


def anchor(heading):
    """The fragment a heading gets on GitHub: lower case, punctuation dropped
    (CJK letters kept), spaces as hyphens."""
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    return {anchor(m.group(1)) for m in re.finditer(r"^#{1,6} +(.+)$", prose(path), re.M)}


def check_links():
    for name in GUIDES:
        doc = SOURCE / name
        if not doc.is_file():
            check(False, f"{name} is missing")
            continue
        for target in re.findall(r"\]\(([^)\s]+)\)", prose(doc)):
            if re.match(r"[a-z]+:", target):
                continue  # web addresses are not checked offline
            file_part, _, fragment = target.partition("#")
            linked = (doc.parent / file_part).resolve() if file_part else doc
            check(linked.exists() and SOURCE.resolve() in linked.parents,
                  f"{name}: link to {target} does not resolve in the tree")
            if fragment and linked.suffix == ".md" and linked.is_file():
                check(fragment in anchors(linked), f"{name}: {target} names no heading of {file_part or name}")


def check_chinese_guide_is_linked_first():
    head = "\n".join(ENGLISH.read_text(encoding="utf-8").splitlines()[:5])
    check("](README.zh-CN.md)" in head, "README.md does not link README.zh-CN.md in its first lines")


def check_page_digest():
    digest = hashlib.sha256(PAGE.read_bytes()).hexdigest()
    for doc in (ENGLISH, CHINESE):
        printed = re.findall(r"^ +([0-9a-f]{64})$", doc.read_text(encoding="utf-8"), re.M)
        check(printed == [digest],
              f"{doc.name} prints the page's SHA-256 as {printed}, the built page's is {digest}: "
              "after a change to web/, put `sha256sum build/web/vardelin.html` in both guides")


def check_messages():
    guide = CHINESE.read_text(encoding="utf-8")
    messages = SOURCE / "src/encfile/messages.cpp"
    body = messages.read_text(encoding="utf-8").split("QString errorText", 1)[1].split("\n}\n", 1)[0]
    texts = re.findall(r'QStringLiteral\("([^"]+)"\)', body)
    check(len(texts) >= 10, f"found only {len(texts)} messages in {messages}")
    for text in texts:
        check(f"`{text}`" in guide, f"README.zh-CN.md does not explain the message {text}")

    # What the guide quotes as a message must be a text the window or the page shows.
    sources = "".join(p.read_text(encoding="utf-8") for d in ("src", "web/src")
                      for p in sorted((SOURCE / d).rglob("*")) if p.suffix in (".cpp", ".h", ".js", ".html"))
    # A text the page writes in pieces ('…' + '…') is one text.
    sources = re.sub(r"['`]\s*\+\s*['`]", "", sources)
    # …… stands for what the program fills in (a name); each part around it must be there.
    for quoted in re.findall(r"`([^`\n]+)`", prose(CHINESE)):
        for part in quoted.split("……"):
            part = part.strip('“”"')
            if re.search(r"[\u4e00-\u9fff]", part):
                check(part in sources, f"README.zh-CN.md quotes {quoted}, which no source shows ({part})")


CJK = re.compile(r"[\u4e00-\u9fff]")


def shown_texts():
    """The texts the window, the command line and the page show: every
    message of messages.cpp (the command line prints the same), the window's
    questions and notes, its progress steps, and the page's own texts."""
    def literals(text):
        return re.findall(r'QStringLiteral\("([^"]*)"\)', text)

    read = lambda name: (SOURCE / name).read_text(encoding="utf-8")
    texts = literals(read("src/encfile/messages.cpp"))
    for header in ("src/ui/window_host.h", "src/ui/main_window.h"):
        texts += re.findall(r'static inline const QString k\w+ =\s*QStringLiteral\("([^"]*)"\)', read(header))
    texts += literals(read("src/ui/command_runner.cpp").split("QString CommandRunner::phaseText", 1)[1].split("\n}\n", 1)[0])
    page = read("web/src/main.js").split("const TEXT = {", 1)[1].split("\n};\n", 1)[0]
    page += read("web/src/worker.js").split("const MSG = {", 1)[1].split("\n};\n", 1)[0]
    texts += [a or b for a, b in re.findall(r"'([^'\n]*)'|`([^`]*)`", page)]
    return texts


def fragments(text):
    """The parts of a text between what is filled in (%1, ${name}, a joined
    name), each with at least two Chinese characters."""
    parts = re.split(r"%\d|\$\{[^}]*\}", text)
    return [p.strip(' “”"') for p in parts if len(CJK.findall(p)) >= 2]


def check_every_message_explained():
    guide = CHINESE.read_text(encoding="utf-8")
    texts = shown_texts()
    check(len(texts) > 60, f"found only {len(texts)} texts the program shows")
    for text in texts:
        for fragment in fragments(text):
            check(fragment in guide, f"README.zh-CN.md does not explain the text {fragment!r} (from {text!r})")
    # The command line's own refusal of an empty password, and its status.
    check("--allow-empty-password" in guide and "退出码 16" in guide,
          "README.zh-CN.md does not say that encrypt refuses an empty password (exit 16) without --allow-empty-password")


def check_one_unit_convention():
    """Sizes in binary units (KiB, MiB, GiB) in every guide, page and window text."""
    places = [ENGLISH, CHINESE, SOURCE / "web/README.md", *sorted((SOURCE / "docs").glob("*.md")),
              *sorted((SOURCE / "docs/man").glob("*.in")), *sorted((SOURCE / "web/src").glob("*")),
              *sorted((SOURCE / "src/ui").glob("*.cpp")), *sorted((SOURCE / "src/cli").glob("*.cpp"))]
    decimal = re.compile(r"\d\s*(?:[kKMGT]B)\b|[\" ](?:[kKMGT]B)(?:/s)?\"|\b[kKMGT]B/s")
    for place in places:
        for number, line in enumerate(place.read_text(encoding="utf-8").splitlines(), 1):
            check(not decimal.search(line), f"{place.relative_to(SOURCE)}:{number} counts in decimal units: {line.strip()}")


def check_manual_pages_describe_folders():
    gui = (SOURCE / "docs/man/vardelin.1.in").read_text(encoding="utf-8")
    check(".tar.vdl" in gui.replace("\\&", ""), "vardelin(1) does not mention a folder's .tar.vdl")
    for page in ("vardelin.1.in", "vardelin-cli.1.in"):
        text = (SOURCE / "docs/man" / page).read_text(encoding="utf-8")
        check("A directory, FIFO, socket or device is refused" not in text,
              f"{page} still says a folder to encrypt is refused")


def example_block(doc):
    """The indented block that runs vardelin-cli on an example file."""
    for block in re.findall(r"(?:^    .*\n)+", doc.read_text(encoding="utf-8"), re.M):
        if "vardelin-cli encrypt --password-file" in block:
            return [line[4:] for line in block.splitlines()]
    return []


def check_example_commands():
    commands = example_block(ENGLISH)
    check(commands and commands == example_block(CHINESE),
          "README.md and README.zh-CN.md do not share one example of vardelin-cli")
    reader = [line[4:] for line in ENGLISH.read_text(encoding="utf-8").splitlines()
              if line.startswith("    tools/vardelin-decrypt ")]
    check(len(reader) == 1 and f"    {reader[0]}\n" in CHINESE.read_text(encoding="utf-8"),
          "README.md and README.zh-CN.md do not share one command of tools/vardelin-decrypt")
    with tempfile.TemporaryDirectory() as work:
        shutil.copy(SOURCE / "LICENSE", work)
        for command in commands + reader:
            line = command.replace("build/vardelin-cli", CLI).replace(
                "tools/vardelin-decrypt", str(SOURCE / "tools/vardelin-decrypt"))
            result = subprocess.run(["bash", "-c", line], cwd=work, stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, timeout=300)
            check(result.returncode == 0, f"`{command}` ended with {result.returncode}: {result.stderr.strip()}")
        original = (SOURCE / "LICENSE").read_bytes()
        for out in ("licence.txt", "licence-again.txt"):
            path = Path(work, out)
            check(path.is_file() and path.read_bytes() == original, f"the example's {out} is not LICENSE")


check_links()
check_chinese_guide_is_linked_first()
check_page_digest()
check_messages()
check_every_message_explained()
check_one_unit_convention()
check_manual_pages_describe_folders()
check_example_commands()
if failures:
    print(f"{len(failures)} failure(s)")
    sys.exit(1)
print("ok: links, the page's SHA-256, the messages and the example commands")
