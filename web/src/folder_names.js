// SPDX-License-Identifier: MIT
// Names in a folder the user picked: which the browser will not create, which
// results of a run would land on one another, and which of a folder's
// entries a restore can make. Everything here is found before anything is
// written, so nothing is left half-done by a name.

// Chromium refuses, for any folder on any system, names that Windows or its
// shell treat specially (as measured in Chromium 156): reserved device
// names, whitespace, a dot or a tilde at either end (one leading dot is
// allowed), characters no Windows name may hold, control, format and
// noncharacter code points, shell extensions that act when opened,
// desktop.ini and thumbs.db. A NUL would even cut the name short. Names over
// 248 bytes are left out too, as Windows paths cannot hold them. They are
// found here first, so a run says so before writing.
const RESERVED = /^(con|prn|aux|nul|com[1-9]|lpt[1-9]|clock\$)(\..*)?$|^(conin\$|conout\$)$/i;
const NOT_IN_NAMES = /["*/:<>?\\|\p{Cc}\p{Cf}\p{Noncharacter_Code_Point}]/u;
const AT_THE_ENDS = /[\s.~]$|^[\s~]|^\.[\s.~]/u;
const SHELL_EXTENSIONS = /\.(lnk|url|scf)$|\.\{.*\}$/i;
const MAX_NAME_BYTES = 248;

export function refusedName(name) {
    if (name === '' || name === '.' || name === '..') return true;
    if (typeof name.isWellFormed === 'function' ? !name.isWellFormed() : /[\uD800-\uDFFF]/.test(name)) return true;
    if (AT_THE_ENDS.test(name) || NOT_IN_NAMES.test(name)) return true;
    if (RESERVED.test(name) || SHELL_EXTENSIONS.test(name)) return true;
    if (/^(desktop\.ini|thumbs\.db)$/i.test(name)) return true;
    return new TextEncoder().encode(name).length > MAX_NAME_BYTES;
}

// Folders on Windows and macOS take two names that differ in case as one.
const folded = (name) => name.normalize('NFC').toLowerCase();

// Each input's result in a run: { name } to write, or { name, text } where
// it cannot be (a name the browser refuses, or one an earlier result of the
// run already takes: the later is not written, the earlier is kept).
// A result's name: NAME.vdl when encrypting; decrypting, NAME.vdl gives NAME
// and any other name gets .out, as in the program.
export function outputName(mode, name) {
    if (mode === 'encrypt') return `${name}.vdl`;
    if (name.length > 4 && name.slice(-4).toLowerCase() === '.vdl') return name.slice(0, -4);
    return `${name}.out`;
}

export function outputNames(mode, inputNames, { nameRefused, sameOutput }) {
    const seen = new Map();
    return inputNames.map((input) => {
        const name = outputName(mode, input);
        if (refusedName(name)) return { name, text: nameRefused };
        const key = folded(name);
        if (seen.has(key)) return { name, text: sameOutput(seen.get(key)) };
        seen.set(key, name);
        return { name };
    });
}

// What a restore makes of a folder's entries (from the first pass): the
// folders and files it can make, and what it leaves out: links (a page
// cannot make one), names the browser refuses, and everything under such a
// folder. Two names one letter-case apart are left to the restore, which
// finds whether the folder takes them as one.
export function folderPlan(entries) {
    const left = [];
    const leftFolders = new Set();
    const make = new Set();
    for (const entry of entries.slice(1)) {
        const parts = entry.path.split('/').slice(1);
        const parent = parts.slice(0, -1).join('/');
        if (leftFolders.has(parent)) {
            if (entry.kind === 'folder') leftFolders.add(parts.join('/'));
            continue;
        }
        if (entry.kind === 'link' || refusedName(parts[parts.length - 1])) {
            left.push(entry);
            if (entry.kind === 'folder') leftFolders.add(parts.join('/'));
            continue;
        }
        make.add(parts.join('/'));
    }
    return { make, left };
}
