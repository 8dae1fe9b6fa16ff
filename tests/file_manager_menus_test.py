#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The file managers' right-click entries, as installed: each file has the
keys its file manager reads (checked here: desktop-file-validate knows only
applications), and each file manager's way of putting the selection into
Exec's %F gives the program exactly the paths selected, after "--", whatever
the names hold. The Nautilus extension runs under stand-ins of the Nautilus
and GObject modules.

Environment: VARDELIN_BUILD (an already built tree, installed here into a
scratch prefix), CMAKE."""

import contextlib
import importlib.util
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import types
import unittest
from unittest import mock

import gi

gi.require_version("GLib", "2.0")
from gi.repository import GLib  # noqa: E402

ICON = "io.vardelin.Vardelin"
LABELS = {
    "encrypt": ("用 Vardelin 加密", "Encrypt with Vardelin"),
    "decrypt": ("用 Vardelin 解密", "Decrypt with Vardelin"),
}
ENCRYPTED_TYPE = "application/x-vardelin"

# Names a selection may hold: spaces, both quotes, a leading dash, an option's
# name, Chinese, and a folder.
NAMES = ["plain.txt", "with  two spaces.txt", "it's.txt", 'say "hi".vdl', "-x.vdl", "--help", "加密 文件.vdl"]
FOLDER = "文件夹 folder"

# Every file the package installs for the file managers: which one reads it,
# and for which command.
ENTRIES = {
    "share/kio/servicemenus/vardelin-encrypt.desktop": ("dolphin", "encrypt"),
    "share/kio/servicemenus/vardelin-decrypt.desktop": ("dolphin", "decrypt"),
    "share/nemo/actions/vardelin-encrypt.nemo_action": ("nemo", "encrypt"),
    "share/nemo/actions/vardelin-decrypt.nemo_action": ("nemo", "decrypt"),
    "share/Thunar/sendto/vardelin-encrypt.desktop": ("thunar", "encrypt"),
    "share/Thunar/sendto/vardelin-decrypt.desktop": ("thunar", "decrypt"),
    "share/file-manager/actions/vardelin-encrypt.desktop": ("actions", "encrypt"),
    "share/file-manager/actions/vardelin-decrypt.desktop": ("actions", "decrypt"),
}
NAUTILUS_EXTENSION = "share/nautilus-python/extensions/vardelin.py"
APPLICATION = "share/applications/io.vardelin.Vardelin.desktop"

# The keys each file manager documents, per group kind (Name and the like
# also with [locale]). A key outside these is a typo the file manager ignores.
KNOWN_KEYS = {
    # KIO service menus (KDE's "Creating Dolphin service menus").
    ("dolphin", "entry"): {"Type", "MimeType", "Actions", "X-KDE-Priority", "X-KDE-Protocols", "X-KDE-Submenu",
                           "X-KDE-MinNumberOfUrls", "X-KDE-MaxNumberOfUrls", "X-KDE-RequiredNumberOfUrls",
                           "X-KDE-ShowIfRunning", "X-KDE-AuthorizeAction", "ExcludeServiceMenus", "Icon"},
    ("dolphin", "action"): {"Name", "Icon", "Exec"},
    # Nemo's action-info.md and sample.nemo_action.
    ("nemo", "action"): {"Active", "Name", "Comment", "Exec", "Icon-Name", "Stock-Id", "Selection", "Extensions",
                         "Mimetypes", "Separator", "Quote", "Dependencies", "UriScheme", "Conditions",
                         "EscapeSpaces", "Terminal", "Files", "Locations"},
    # The freedesktop.org desktop entry rules, as Thunar's Send To reads them.
    ("thunar", "entry"): {"Type", "Version", "Name", "GenericName", "Comment", "Icon", "Exec", "MimeType",
                          "NoDisplay", "Hidden", "TryExec", "Terminal"},
    # DES-API (file-manager actions), as libfm-qt and caja-actions read it.
    ("actions", "entry"): {"Type", "Name", "Tooltip", "Icon", "Description", "Enabled", "Hidden", "Profiles",
                           "TargetContext", "TargetLocation", "TargetToolbar", "ToolbarLabel", "SuggestedShortcut"},
    ("actions", "profile"): {"Name", "Exec", "Path", "ExecutionMode", "StartupNotify", "StartupWMClass",
                             "ExecuteAs", "MimeTypes", "Basenames", "Matchcase", "Schemes", "Folders",
                             "SelectionCount", "Capabilities", "OnlyShowIn", "NotShowIn", "TryExec"},
}
LOCALIZED = {"Name", "Comment", "Tooltip", "Description", "GenericName", "ToolbarLabel"}

# What each command is offered on, in each file manager's terms.
OFFERED_ON = {
    ("dolphin", "encrypt"): ("MimeType", "application/octet-stream;inode/directory;"),
    ("dolphin", "decrypt"): ("MimeType", ENCRYPTED_TYPE + ";"),
    ("nemo", "encrypt"): ("Extensions", "any;"),
    ("nemo", "decrypt"): ("Mimetypes", ENCRYPTED_TYPE + ";"),
    ("thunar", "encrypt"): ("MimeType", None),  # no type: Thunar compares types by equality
    ("thunar", "decrypt"): ("MimeType", ENCRYPTED_TYPE + ";"),
    ("actions", "encrypt"): ("MimeTypes", "all/all;"),
    ("actions", "decrypt"): ("MimeTypes", ENCRYPTED_TYPE + ";"),
}


def load(path):
    """The file as GLib's key-file parser reads it (Nemo, Thunar, libfm-qt, caja-actions use it)."""
    keyfile = GLib.KeyFile()
    keyfile.load_from_file(path, GLib.KeyFileFlags.KEEP_TRANSLATIONS)
    return {group: {key: keyfile.get_value(group, key) for key in keyfile.get_keys(group)[0]}
            for group in keyfile.get_groups()[0]}


def key_problems(keys, known):
    problems = []
    for key in keys:
        base = key.split("[", 1)[0]
        if base not in known or (base != key and base not in LOCALIZED):
            problems.append(f"unknown key {key}")
    return problems


def label_problems(group, where):
    zh, en = where
    problems = []
    if group.get("Name") != zh:
        problems.append(f"Name is {group.get('Name')!r}, expected {zh!r}")
    if group.get("Name[en]") != en:
        problems.append(f"Name[en] is {group.get('Name[en]')!r}, expected {en!r}")
    return problems


def exec_problems(exec_line, command):
    argv = GLib.shell_parse_argv(exec_line)[1]
    expected = ["vardelin", "--" + command, "--", "%F"]
    return [] if argv == expected else [f"Exec is {exec_line!r}, expected {' '.join(expected)!r}"]


def entry_problems(kind, command, groups):
    """Our own checker: the keys each file manager needs, and none it does not know."""
    problems = []
    labels = LABELS[command]
    offered_key, offered_value = OFFERED_ON[(kind, command)]
    if kind == "dolphin":
        entry = groups.get("Desktop Entry", {})
        problems += key_problems(entry, KNOWN_KEYS[("dolphin", "entry")])
        for key, value in {"Type": "Service", "X-KDE-Priority": "TopLevel", "X-KDE-Protocols": "file",
                           "Actions": command + ";", offered_key: offered_value}.items():
            if entry.get(key) != value:
                problems.append(f"{key} is {entry.get(key)!r}, expected {value!r}")
        action = groups.get("Desktop Action " + command, {})
        problems += key_problems(action, KNOWN_KEYS[("dolphin", "action")])
        problems += label_problems(action, labels) + exec_problems(action.get("Exec", ""), command)
        if action.get("Icon") != ICON:
            problems.append("no Icon")
        extra = set(groups) - {"Desktop Entry", "Desktop Action " + command}
    elif kind == "nemo":
        action = groups.get("Nemo Action", {})
        problems += key_problems(action, KNOWN_KEYS[("nemo", "action")])
        problems += label_problems(action, labels) + exec_problems(action.get("Exec", ""), command)
        for key, value in {"Selection": "notnone", offered_key: offered_value, "Icon-Name": ICON}.items():
            if action.get(key) != value:
                problems.append(f"{key} is {action.get(key)!r}, expected {value!r}")
        if "Extensions" in action and "Mimetypes" in action:
            problems.append("both Extensions and Mimetypes: either one matching shows the entry")
        extra = set(groups) - {"Nemo Action"}
    elif kind == "thunar":
        entry = groups.get("Desktop Entry", {})
        problems += key_problems(entry, KNOWN_KEYS[("thunar", "entry")])
        problems += label_problems(entry, labels) + exec_problems(entry.get("Exec", ""), command)
        for key, value in {"Type": "Application", "Icon": ICON, offered_key: offered_value}.items():
            if entry.get(key) != value:
                problems.append(f"{key} is {entry.get(key)!r}, expected {value!r}")
        extra = set(groups) - {"Desktop Entry"}
    else:
        entry = groups.get("Desktop Entry", {})
        problems += key_problems(entry, KNOWN_KEYS[("actions", "entry")])
        problems += label_problems(entry, labels)
        if entry.get("Type") != "Action" or entry.get("Icon") != ICON:
            problems.append("Type is not Action, or no Icon")
        profiles = [p for p in entry.get("Profiles", "").split(";") if p]
        if len(profiles) != 1:
            problems.append(f"Profiles is {entry.get('Profiles')!r}, expected one profile")
            return problems
        profile = groups.get("X-Action-Profile " + profiles[0], {})
        problems += key_problems(profile, KNOWN_KEYS[("actions", "profile")])
        problems += exec_problems(profile.get("Exec", ""), command)
        for key, value in {"Schemes": "file;", offered_key: offered_value}.items():
            if profile.get(key) != value:
                problems.append(f"{key} is {profile.get(key)!r}, expected {value!r}")
        extra = set(groups) - {"Desktop Entry", "X-Action-Profile " + profiles[0]}
    if extra:
        problems.append(f"groups no file manager reads: {sorted(extra)}")
    return problems


# How each file manager puts the selection into Exec, from its documentation
# (and source, where the documentation stops short). Each returns the argv run.

def expand_kio(exec_line, paths, _groups):
    # KIO (KDE's DesktopExecParser), as the freedesktop.org desktop entry rules say of
    # %F: Exec is split into arguments first, then %F becomes one argument per file.
    argv = []
    for arg in GLib.shell_parse_argv(exec_line)[1]:
        argv += paths if arg == "%F" else [arg]
    return argv


def expand_nemo(exec_line, paths, action):
    # Nemo writes each path into the line as text: quotes, tabs and
    # backslashes escaped with a backslash, a newline as '\n', spaces escaped
    # when EscapeSpaces=true, each path inside the Quote= character if any,
    # Separator= (a space by default) between them; then it runs the line
    # with g_spawn_command_line_async, which splits it as a shell would.
    quote = {"single": "'", "double": '"', "backtick": "`"}.get(action.get("Quote"), "")
    escape_spaces = action.get("EscapeSpaces") == "true"
    words = []
    for path in paths:
        escaped = ""
        for char in path:
            if char in "'\"\t\\":
                escaped += "\\" + char
            elif char == "\n":
                escaped += "'\n'"
            elif char == " " and escape_spaces:
                escaped += "\\ "
            else:
                escaped += char
        words.append(quote + escaped + quote)
    line = exec_line.replace("%F", action.get("Separator", " ").join(words))
    return GLib.shell_parse_argv(line)[1]


def expand_file_manager_actions(exec_line, paths, _profile):
    # DES-API: %F is the space-separated list of the selected paths; libfm-qt
    # and caja-actions shell-quote each (g_shell_quote) and split the line
    # with g_shell_parse_argv.
    return GLib.shell_parse_argv(exec_line.replace("%F", " ".join(GLib.shell_quote(p) for p in paths)))[1]


class Recorder:
    """A `vardelin` first in PATH that writes down the arguments it was given."""

    def __init__(self, folder):
        self.bin = os.path.join(folder, "recorder-bin")
        self.log = os.path.join(folder, "recorded")
        os.mkdir(self.bin)
        program = os.path.join(self.bin, "vardelin")
        with open(program, "w", encoding="utf-8") as out:
            out.write("#!/usr/bin/python3\nimport json, os, sys\n"
                      "with open(os.environ['VARDELIN_RECORD'], 'a', encoding='utf-8') as log:\n"
                      "    log.write(json.dumps(sys.argv[1:]) + '\\n')\n")
        os.chmod(program, 0o755)

    def env(self):
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ.get("PATH", ""), VARDELIN_RECORD=self.log)
        return env

    def calls(self, count, timeout=30):
        """The first `count` calls; the launchers return before their child has run."""
        deadline = time.monotonic() + timeout
        while True:
            with contextlib.suppress(FileNotFoundError):
                with open(self.log, encoding="utf-8") as log:
                    lines = log.read().splitlines()
                if len(lines) >= count:
                    return [json.loads(line) for line in lines]
            if time.monotonic() > deadline:
                raise AssertionError(f"vardelin was not started {count} time(s)")
            time.sleep(0.05)

    def clear(self):
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.log)


def standin_modules():
    """Just enough of gi.repository's Nautilus and GObject for the extension."""
    gobject = types.ModuleType("GObject")
    gobject.GObject = type("GObject", (), {"__init__": lambda self: None})

    class MenuItem:
        def __init__(self, name, label, tip=None, icon=None, sensitive=True):
            self.name, self.label, self.icon = name, label, icon
            self._handlers = []

        def connect(self, signal, callback, *data):
            self._handlers.append((signal, callback, data))

        def activate(self):
            for signal, callback, data in self._handlers:
                if signal == "activate":
                    callback(self, *data)

    nautilus = types.ModuleType("Nautilus")
    nautilus.MenuProvider = type("MenuProvider", (), {})
    nautilus.MenuItem = MenuItem
    repository = types.ModuleType("gi.repository")
    repository.GObject, repository.Nautilus = gobject, nautilus
    fake_gi = types.ModuleType("gi")
    fake_gi.repository = repository
    return {"gi": fake_gi, "gi.repository": repository}


class FakeFile:
    """A Nautilus.FileInfo: where it is and its type."""

    def __init__(self, path, mime, local=True):
        self._path, self._mime, self._local = path, mime, local

    def get_location(self):
        return types.SimpleNamespace(get_path=lambda: self._path if self._local else None)

    def is_mime_type(self, mime):
        return mime == self._mime


class FileManagerMenusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="vardelin-menus-")
        cls.prefix = os.path.join(cls.scratch, "prefix")
        subprocess.run([os.environ.get("CMAKE", "cmake"), "--install", os.environ["VARDELIN_BUILD"],
                        "--prefix", cls.prefix], check=True, stdout=subprocess.DEVNULL)
        cls.files = os.path.join(cls.scratch, "files")
        os.mkdir(cls.files)
        cls.paths = []
        for name in NAMES:
            path = os.path.join(cls.files, name)
            with open(path, "wb"):
                pass
            cls.paths.append(path)
        os.mkdir(os.path.join(cls.files, FOLDER))
        cls.paths.append(os.path.join(cls.files, FOLDER))
        cls.recorder = Recorder(cls.scratch)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def installed(self, relative):
        return os.path.join(self.prefix, relative)

    def test_every_entry_is_installed_readable_by_all(self):
        for relative in [*ENTRIES, NAUTILUS_EXTENSION]:
            with self.subTest(relative):
                mode = stat.S_IMODE(os.stat(self.installed(relative)).st_mode)
                self.assertEqual(mode, 0o644)

    def test_entries_have_the_keys_their_file_manager_reads(self):
        for relative, (kind, command) in ENTRIES.items():
            with self.subTest(relative):
                self.assertEqual(entry_problems(kind, command, load(self.installed(relative))), [])

    def test_the_checker_catches_a_wrong_key(self):
        # A typo, a missing English name, Exec without "--", a second profile.
        dolphin = load(self.installed("share/kio/servicemenus/vardelin-encrypt.desktop"))
        dolphin["Desktop Entry"]["Mimetype"] = dolphin["Desktop Entry"].pop("MimeType")
        nemo = load(self.installed("share/nemo/actions/vardelin-decrypt.nemo_action"))
        del nemo["Nemo Action"]["Name[en]"]
        thunar = load(self.installed("share/Thunar/sendto/vardelin-encrypt.desktop"))
        thunar["Desktop Entry"]["Exec"] = "vardelin --encrypt %F"
        actions = load(self.installed("share/file-manager/actions/vardelin-decrypt.desktop"))
        actions["Desktop Entry"]["Profiles"] = "local-files;other;"
        for kind, command, groups in [("dolphin", "encrypt", dolphin), ("nemo", "decrypt", nemo),
                                      ("thunar", "encrypt", thunar), ("actions", "decrypt", actions)]:
            with self.subTest(kind):
                self.assertNotEqual(entry_problems(kind, command, groups), [])

    def test_desktop_file_validate_accepts_the_application_and_send_to_entries(self):
        for relative in [APPLICATION, "share/Thunar/sendto/vardelin-encrypt.desktop",
                         "share/Thunar/sendto/vardelin-decrypt.desktop"]:
            with self.subTest(relative):
                result = subprocess.run(["desktop-file-validate", self.installed(relative)],
                                        capture_output=True, text=True)
                errors = [line for line in result.stdout.splitlines() if ": hint: " not in line]
                self.assertEqual((result.returncode, errors), (0, []))

    def test_expanded_exec_gives_exactly_the_paths_after_dashes(self):
        expanders = {"dolphin": expand_kio, "nemo": expand_nemo, "actions": expand_file_manager_actions}
        for relative, (kind, command) in ENTRIES.items():
            if kind not in expanders:
                continue
            groups = load(self.installed(relative))
            holder = next(g for g in groups.values() if "Exec" in g)
            with self.subTest(relative):
                argv = expanders[kind](holder["Exec"], self.paths, holder)
                self.assertEqual(argv, ["vardelin", "--" + command, "--", *self.paths])

    def test_glib_launch_gives_exactly_the_paths_after_dashes(self):
        # Thunar's Send To and the application entry are launched by GLib
        # (GDesktopAppInfo); `gio launch` is that code.
        cases = [("share/Thunar/sendto/vardelin-encrypt.desktop", ["--encrypt", "--"]),
                 ("share/Thunar/sendto/vardelin-decrypt.desktop", ["--decrypt", "--"]),
                 (APPLICATION, ["--"])]
        for relative, options in cases:
            with self.subTest(relative):
                self.recorder.clear()
                subprocess.run(["gio", "launch", self.installed(relative), *self.paths], check=True,
                               env=self.recorder.env())
                self.assertEqual(self.recorder.calls(1), [options + self.paths])

    def load_extension(self):
        with mock.patch.dict(sys.modules, standin_modules()):
            spec = importlib.util.spec_from_file_location("vardelin_nautilus", self.installed(NAUTILUS_EXTENSION))
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
        return module

    def test_nautilus_items_run_the_program_with_exactly_the_paths(self):
        menu = self.load_extension().VardelinMenu()
        encrypted = [FakeFile(p, ENCRYPTED_TYPE) for p in self.paths]
        plain = [FakeFile(p, "text/plain") for p in self.paths[:-1]] + [FakeFile(self.paths[-1], "inode/directory")]
        cases = [("API 4.0, encrypted files", (encrypted,), ["encrypt", "decrypt"]),
                 ("API 3.0 (window first)", (object(), encrypted), ["encrypt", "decrypt"]),
                 ("plain files and a folder", (plain,), ["encrypt"]),
                 ("one of them not encrypted", (encrypted[:-1] + plain[-1:],), ["encrypt"])]
        with mock.patch.dict(os.environ, {"LANG": "zh_CN.UTF-8", "LC_ALL": "", "LC_MESSAGES": "", "LANGUAGE": ""}):
            for what, args, commands in cases:
                with self.subTest(what):
                    items = menu.get_file_items(*args)
                    self.assertEqual([item.label for item in items], [LABELS[c][0] for c in commands])
                    for item, command in zip(items, commands):
                        self.recorder.clear()
                        with mock.patch.dict(os.environ, self.recorder.env()):
                            item.activate()
                        self.assertEqual(self.recorder.calls(1), [["--" + command, "--", *self.paths]])
        for child in menu._children:
            child.wait()

    def test_nautilus_offers_nothing_off_the_local_disk(self):
        menu = self.load_extension().VardelinMenu()
        files = [FakeFile(self.paths[0], ENCRYPTED_TYPE), FakeFile(None, ENCRYPTED_TYPE, local=False)]
        self.assertEqual(menu.get_file_items(files), [])
        self.assertEqual(menu.get_file_items([]), [])

    def test_nautilus_labels_follow_the_locale_as_name_en_does(self):
        menu = self.load_extension().VardelinMenu()
        files = [FakeFile(self.paths[0], "text/plain")]
        cases = [({"LANG": "en_GB.UTF-8"}, 1), ({"LANG": "zh_CN.UTF-8"}, 0), ({"LANG": "C.UTF-8"}, 0),
                 ({"LANG": "de_DE.UTF-8", "LANGUAGE": "en_US:de"}, 1), ({"LANG": "C", "LANGUAGE": "en"}, 0),
                 ({"LANG": "en_US.UTF-8", "LC_MESSAGES": "zh_TW.UTF-8"}, 0)]
        for env, which in cases:
            with self.subTest(env), mock.patch.dict(os.environ, {"LC_ALL": "", "LC_MESSAGES": "", "LANGUAGE": ""}):
                os.environ.update(env)
                self.assertEqual(menu.get_file_items(files)[0].label, LABELS["encrypt"][which])


if __name__ == "__main__":
    unittest.main(verbosity=2)
