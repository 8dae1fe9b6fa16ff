# SPDX-License-Identifier: MIT
"""用 Vardelin 加密 / 用 Vardelin 解密 in the right-click menu of Files
(Nautilus), through nautilus-python (package python3-nautilus)."""

import os
import subprocess

from gi.repository import GObject, Nautilus

ENCRYPTED_TYPE = "application/x-vardelin"
LABELS = {
    "encrypt": ("用 Vardelin 加密", "Encrypt with Vardelin"),
    "decrypt": ("用 Vardelin 解密", "Decrypt with Vardelin"),
}


def _english():
    """As a desktop entry's Name[en]: English only where the messages' locale is."""
    locale = next((os.environ[name] for name in ("LC_ALL", "LC_MESSAGES", "LANG") if os.environ.get(name)), "")
    if locale in ("", "C", "POSIX") or locale.startswith("C."):
        return False
    language = os.environ.get("LANGUAGE", "").split(":")[0] or locale
    return language == "en" or language.startswith(("en_", "en.", "en@"))


class VardelinMenu(GObject.GObject, Nautilus.MenuProvider):
    def __init__(self):
        super().__init__()
        self._children = []

    def get_file_items(self, *args):
        # API 4.0 (Nautilus 43) passes the files alone; 3.0 passed the window first.
        files = args[-1]
        paths = []
        for file in files:
            location = file.get_location()
            path = location.get_path() if location is not None else None
            if not path:  # not on a local disk: the program could not open it
                return []
            paths.append(path)
        if not paths:
            return []
        items = [self._item("encrypt", paths)]
        if all(file.is_mime_type(ENCRYPTED_TYPE) for file in files):
            items.append(self._item("decrypt", paths))
        return items

    def _item(self, command, paths):
        item = Nautilus.MenuItem(
            name="Vardelin::" + command,
            label=LABELS[command][1 if _english() else 0],
            icon="io.vardelin.Vardelin",
        )
        item.connect("activate", self._run, command, paths)
        return item

    def _run(self, _item, command, paths):
        # The paths as arguments of their own, after "--": no shell reads them,
        # and a name starting with "-" stays a name. Windows already closed
        # are reaped here, so Files keeps no zombies.
        self._children = [child for child in self._children if child.poll() is None]
        self._children.append(
            subprocess.Popen(
                ["vardelin", "--" + command, "--", *paths],
                stdin=subprocess.DEVNULL,
                start_new_session=True,
            )
        )
