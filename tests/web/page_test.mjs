// SPDX-License-Identifier: MIT
// vardelin.html in Debian's headless Chromium, driven by puppeteer-core:
// every vector, files both ways with vardelin-cli, both output paths, the
// failures, and that the page touches no network. The tests of the real save
// dialog run Chromium headful on a private Xvfb display and answer the GTK
// dialog with xdotool.
// Environment: VARDELIN_PAGE, VARDELIN_CLI, VARDELIN_VECTORS, VARDELIN_WEB
// (web/, for its node_modules), VARDELIN_WORK (a scratch folder on disk),
// VARDELIN_BROWSER (default /usr/bin/chromium).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { createHash, randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import * as fs from 'node:fs';
import { basename, join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { startXvfb, onDisplay, sleep } from './x_display.mjs';

const env = (name) => {
    const value = process.env[name];
    if (!value) throw new Error(`${name} is not set`);
    return value;
};
const PAGE = env('VARDELIN_PAGE');
const CLI = env('VARDELIN_CLI');
const VECTORS = env('VARDELIN_VECTORS');
const WORK = env('VARDELIN_WORK');
// VARDELIN_FIREFOX=1 runs the suite in firefox-esr through WebDriver BiDi;
// what needs Chromium's own protocol or flags is skipped there.
const FIREFOX = process.env.VARDELIN_FIREFOX === '1';
const BROWSER = process.env.VARDELIN_BROWSER || (FIREFOX ? '/usr/bin/firefox-esr' : '/usr/bin/chromium');
const chromiumOnly = FIREFOX && 'needs Chromium (its DevTools protocol or flags)';
const puppeteer = createRequire(join(env('VARDELIN_WEB'), 'package.json'))('puppeteer-core');

const PAGE_URL = pathToFileURL(PAGE).href;
const MSG = {
    ok: null,
    'not-encrypted': '指定文件不是加密文件！',
    'wrong-password': '不正确的密码！',
    damaged: '文件已经被非法篡改！',
};
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

fs.rmSync(WORK, { recursive: true, force: true });
fs.mkdirSync(WORK, { recursive: true });

// ---- the browser -----------------------------------------------------------

async function launch(extraArgs = []) {
    const profile = fs.mkdtempSync(join(WORK, 'profile-'));
    if (FIREFOX) {
        const browser = await puppeteer.launch({
            browser: 'firefox', executablePath: BROWSER, headless: true, userDataDir: profile,
            protocolTimeout: 240000,
            // Firefox's own traffic goes to a closed local port too.
            extraPrefsFirefox: {
                'network.proxy.type': 1, 'network.proxy.http': '127.0.0.1', 'network.proxy.http_port': 9,
                'network.proxy.ssl': '127.0.0.1', 'network.proxy.ssl_port': 9,
                'network.proxy.allow_hijacking_localhost': true,
            },
        });
        return { browser, downloads: { started: [], done: new Map() } };
    }
    const browser = await puppeteer.launch({
        executablePath: BROWSER,
        headless: true,
        // puppeteer's own defaults are left out so the flags are exactly these.
        ignoreDefaultArgs: true,
        args: [
            '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
            `--user-data-dir=${profile}`,
            // Chromium's own traffic (updates, accounts) goes to a closed local port.
            '--proxy-server=127.0.0.1:9', '--proxy-bypass-list=<-loopback>',
            '--remote-debugging-pipe', 'about:blank',
            ...extraArgs,
        ],
        pipe: true,
        protocolTimeout: 240000,
    });
    const session = await browser.target().createCDPSession();
    const downloads = { dir: fs.mkdtempSync(join(WORK, 'downloads-')), started: [], done: new Map() };
    await session.send('Browser.setDownloadBehavior', {
        behavior: 'allow', downloadPath: downloads.dir, eventsEnabled: true,
    });
    session.on('Browser.downloadWillBegin', (e) => downloads.started.push(e.suggestedFilename));
    session.on('Browser.downloadProgress', (e) => {
        if (e.state === 'completed' || e.state === 'canceled') downloads.done.set(e.guid, e.state);
    });
    return { browser, downloads };
}

// A fake save picker whose writable records what it is given, and abort().
function installFakePicker() {
    const record = { calls: 0, suggested: null, chunks: [], closed: false, aborted: false, cancel: false };
    window.__picker = record;
    window.showSaveFilePicker = async (options) => {
        record.calls += 1;
        record.suggested = options && options.suggestedName;
        if (record.cancel) throw new DOMException('The user aborted a request.', 'AbortError');
        return {
            name: record.suggested,
            remove: async () => { record.removed = true; },
            createWritable: async () => ({
                write: async (data) => { record.chunks.push(new Uint8Array(data).slice()); },
                close: async () => { record.closed = true; },
                abort: async () => { record.aborted = true; record.chunks = []; },
            }),
        };
    };
}

// A stand-in for showDirectoryPicker({mode: 'readwrite'}) whose folder lives
// in memory and does what Chromium 156 does on a real folder (learnt there;
// the real dialog's test 'real folder dialog: the stand-in does as Chromium
// does' runs one sequence on both):
// - getFileHandle(name, {create: true}) makes the empty file at once.
// - createWritable() writes into NAME.crswap beside the file (NAME.1.crswap
//   where that name is taken, by a second writable or by a file), a file
//   entries() lists; close() renames it over NAME,
//   so an old file is replaced whole (were the rename to fail, Chromium
//   copies into NAME instead); abort() removes it and leaves NAME as it was.
// - A write that fails removes the .crswap at once and errors the stream:
//   QuotaExceededError for a full disk, InvalidStateError for an I/O error;
//   close() then throws TypeError, abort() resolves. A value write() cannot
//   take is a TypeError that leaves the stream usable.
// - A file with an open writable, its .crswap, or a folder holding one, can
//   be neither removed nor moved, nor be a move's destination:
//   NoModificationAllowedError. abort() or close() frees it.
// - move(folder[, name]) and move(name) cross folders and replace an
//   existing file silently; onto a folder, InvalidModificationError.
//   Folder handles have no move().
// - Names refused with TypeError, whatever the call: '', '.', '..', '/' or
//   '\' in it, "*:<>?| and control, format and noncharacters, whitespace, '.'
//   or '~' at either end (one leading '.' is allowed), the extensions lnk,
//   scf, url and {...}, Windows device names (CON, also CON.txt), desktop.ini,
//   thumbs.db. A name is cut at its first NUL (the handle keeps it whole).
//   Over 255 UTF-8 bytes: InvalidStateError to create, NotFoundError to look
//   up or remove.
// - Without a user's gesture the picker throws SecurityError.
// - Symbolic links are invisible: entries() skips them, a lookup or removal
//   is NotFoundError; removing a folder that holds one removes the rest, keeps
//   the link and its folders, and throws InvalidModificationError
//   (InvalidStateError for a dangling link).
// window.__folder: calls (each call with its path and outcome), fault
// ({op, after, name, error}: the call op, on that name if given, fails once
// after `after` good ones, with error, InvalidStateError unless told; op one
// of showDirectoryPicker, getFileHandle, getDirectoryHandle, removeEntry,
// getFile, createWritable, move, write, close), space
// (the disk's size in bytes, all files counted; null for no end), cancel
// (the picker throws AbortError).
function installFakeFolderPicker() {
    const state = { calls: [], fault: null, space: null, cancel: false, root: null, rootName: 'picked', locks: new Map(), swaps: new Set() };
    window.__folder = state;
    const fail = (name, message) => new DOMException(message, name);
    const MESSAGES = {
        NotFoundError: 'A requested file or directory could not be found at the time an operation was processed.',
        TypeMismatchError: 'The path supplied exists, but was not an entry of requested type.',
        InvalidModificationError: 'The object can not be modified in this way.',
        InvalidStateError: 'An operation that depends on state cached in an interface object was made but the state had changed since it was read from disk.',
        NoModificationAllowedError: 'An attempt was made to modify an object where modifications are not allowed.',
        QuotaExceededError: 'The operation failed because it would cause the application to exceed its storage quota.',
        AbortError: 'The user aborted a request.',
    };
    const error = (name, prefix = '') => fail(name, prefix + (MESSAGES[name] || name));

    // ---- the tree: {kind: 'directory', children: Map} | {kind: 'file', data} | {kind: 'symlink', dangling}
    const newDir = () => ({ kind: 'directory', children: new Map() });
    const used = (node) => (node.kind === 'file' ? node.data.length
        : node.kind === 'directory' ? [...node.children.values()].reduce((n, c) => n + used(c), 0) : 0);
    const free = () => (state.space === null ? Infinity : state.space - used(state.root));
    const at = (path) => {
        let node = state.root;
        for (const part of path) {
            node = node && node.kind === 'directory' ? node.children.get(part) : undefined;
        }
        return node;
    };
    const key = (path) => path.join('/');
    const busy = (path) => {
        const k = key(path);
        for (const locked of state.locks.keys()) {
            if (locked === k || locked.startsWith(`${k}/`)) return true;
        }
        return false;
    };
    const lock = (path) => state.locks.set(key(path), (state.locks.get(key(path)) || 0) + 1);
    const unlock = (path) => {
        const n = state.locks.get(key(path)) - 1;
        if (n > 0) state.locks.set(key(path), n); else state.locks.delete(key(path));
    };

    // ---- names
    // Also with an extension (CON.txt); CONIN$ and CONOUT$ only alone.
    const DEVICES = ['con', 'prn', 'aux', 'nul', 'clock$', ...[1, 2, 3, 4, 5, 6, 7, 8, 9].flatMap((n) => [`com${n}`, `lpt${n}`])];
    const illegalAnywhere = /["*/:<>?\\|\p{Cc}\p{Cf}\uFDD0-\uFDEF\uFFFE\uFFFF]/u;
    const illegalAtEnds = /^[\p{White_Space}.~]|[\p{White_Space}.~]$/u;
    const onDisk = (name) => {
        const whole = String(name).toWellFormed();
        const nul = whole.indexOf('\0');
        return nul < 0 ? whole : whole.slice(0, nul);
    };
    const allowed = (name) => {
        if (name === '' || name === '.' || name === '..' || name.includes('/') || name.includes('\\')) return false;
        const core = name.startsWith('.') ? name.slice(1) : name;
        if (core === '' || illegalAnywhere.test(core) || illegalAtEnds.test(core)) return false;
        const dot = name.lastIndexOf('.');
        const extension = dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
        if (['lnk', 'scf', 'url'].includes(extension) || (extension.startsWith('{') && extension.endsWith('}'))) return false;
        const lower = name.toLowerCase();
        if (DEVICES.some((d) => lower === d || lower.startsWith(`${d}.`))) return false;
        return !['conin$', 'conout$', 'desktop.ini', 'thumbs.db'].includes(lower);
    };
    const tooLong = (name) => new TextEncoder().encode(name).length > 255;
    // The name on disk, or a TypeError as Chromium gives it.
    const checkName = (name, method, owner) => {
        const disk = onDisk(name);
        if (!allowed(disk)) {
            throw new TypeError(method === 'move' ? "Failed to execute 'move' on 'FileSystemFileHandle'"
                : `Failed to execute '${method}' on '${owner}': Name is not allowed.`);
        }
        return disk;
    };

    // ---- calls: recorded with their outcome; a fault fails one of them
    const counts = new Map();
    async function call(op, path, details, body) {
        const record = { op, path: key(path), ...details };
        state.calls.push(record);
        try {
            const f = state.fault;
            if (f && f.op === op && (f.name === undefined || path[path.length - 1] === f.name)) {
                const n = (counts.get(f) || 0) + 1;
                counts.set(f, n);
                if (n > (f.after || 0)) {
                    state.fault = null;
                    throw error(f.error || 'InvalidStateError');
                }
            }
            const result = await body();
            record.outcome = 'ok';
            return result;
        } catch (e) {
            record.outcome = e === undefined ? 'undefined' : e.name;
            throw e;
        }
    }

    // ---- handles: by path, as Chromium's are
    const permission = { queryPermission: async () => 'granted', requestPermission: async () => 'granted' };

    function fileHandle(path, name) {
        const handle = {
            kind: 'file',
            get name() { return name; },
            ...permission,
            isSameEntry: async (other) => other && other.kind === 'file' && key(other.__path()) === key(path),
            __path: () => path,
            getFile: () => call('getFile', path, {}, async () => {
                const node = at(path);
                if (!node || node.kind !== 'file') throw error('NotFoundError');
                return new File([node.data], path[path.length - 1]);
            }),
            createWritable: (options = {}) => call('createWritable', path, {}, async () => {
                if (busySwap(path)) throw error('NoModificationAllowedError', "Failed to execute 'createWritable' on 'FileSystemFileHandle': ");
                return writable(path, options);
            }),
            move: (...args) => {
                let [dir, newName] = args;
                if (typeof dir === 'string') { newName = dir; dir = null; }
                const to = dir ? dir.__path() : path.slice(0, -1);
                const wanted = newName === undefined ? name : newName;
                return call('move', path, { to: key([...to, onDisk(wanted)]) }, async () => {
                    const disk = checkName(wanted, 'move');
                    const node = at(path);
                    if (!node || node.kind !== 'file') throw error('NotFoundError');
                    const target = [...to, disk];
                    if (key(target) === key(path)) { name = String(wanted).toWellFormed(); return; }
                    if (busy(path)) {
                        throw fail('NoModificationAllowedError', `Failed to execute 'move' on 'FileSystemFileHandle': Failed to move ${name}. A FileSystemHandle cannot be moved while it is locked.`);
                    }
                    if (busy(target)) {
                        throw fail('NoModificationAllowedError', `Failed to execute 'move' on 'FileSystemFileHandle': Failed to move ${name} to ${disk}. A FileSystemHandle cannot be moved to a destination which is locked.`);
                    }
                    const folder = at(to);
                    if (!folder || folder.kind !== 'directory') throw error('NotFoundError');
                    const there = folder.children.get(disk);
                    if (there && there.kind !== 'file') throw error('InvalidModificationError');
                    if (tooLong(disk)) throw error('InvalidStateError');
                    at(path.slice(0, -1)).children.delete(path[path.length - 1]);
                    folder.children.set(disk, node);
                    path = target;
                    name = String(wanted).toWellFormed();
                });
            },
        };
        return handle;
    }
    // A .crswap in use takes no second writable.
    const busySwap = (path) => state.swaps.has(key(path));

    function dirHandle(path, name) {
        const owner = 'FileSystemDirectoryHandle';
        const folder = () => {
            const node = at(path);
            if (!node || node.kind !== 'directory') throw error('NotFoundError');
            return node;
        };
        const lookup = (method, kind, child, { create = false } = {}) => call(method, [...path, onDisk(child)], create ? { create } : {}, async () => {
            const disk = checkName(child, method, owner);
            const node = folder();
            const found = node.children.get(disk);
            const make = kind === 'file' ? fileHandle : dirHandle;
            if (found && found.kind === 'symlink') throw error('NotFoundError');
            if (found) {
                if (found.kind !== kind) throw error('TypeMismatchError');
                return make([...path, disk], String(child).toWellFormed());
            }
            if (!create || tooLong(disk)) throw error(create ? 'InvalidStateError' : 'NotFoundError');
            node.children.set(disk, kind === 'file' ? { kind: 'file', data: new Uint8Array(0) } : newDir());
            return make([...path, disk], String(child).toWellFormed());
        });
        const list = async function* (what) {
            state.calls.push({ op: 'entries', path: key(path), outcome: 'ok' });
            const node = folder();
            for (const [child, entry] of [...node.children]) {
                if (!node.children.has(child) || entry.kind === 'symlink') continue;
                const h = entry.kind === 'file' ? fileHandle([...path, child], child) : dirHandle([...path, child], child);
                yield what === 'keys' ? child : what === 'values' ? h : [child, h];
            }
        };
        return {
            kind: 'directory',
            name,
            ...permission,
            __path: () => path,
            isSameEntry: async (other) => other && other.kind === 'directory' && key(other.__path()) === key(path),
            getFileHandle: (child, options) => lookup('getFileHandle', 'file', child, options),
            getDirectoryHandle: (child, options) => lookup('getDirectoryHandle', 'directory', child, options),
            removeEntry: (child, { recursive = false } = {}) => call('removeEntry', [...path, onDisk(child)], recursive ? { recursive } : {}, async () => {
                const disk = checkName(child, 'removeEntry', owner);
                const node = folder();
                const found = node.children.get(disk);
                if (!found || found.kind === 'symlink') throw error('NotFoundError');
                if (busy([...path, disk])) throw error('NoModificationAllowedError', `Failed to execute 'removeEntry' on '${owner}': `);
                if (found.kind === 'directory' && found.children.size > 0 && !recursive) throw error('InvalidModificationError');
                // Links are left, with the folders that hold them.
                let link = null;
                const prune = (dir) => {
                    for (const [n, c] of [...dir.children]) {
                        if (c.kind === 'symlink') {
                            if (link !== 'InvalidModificationError') link = c.dangling ? 'InvalidStateError' : 'InvalidModificationError';
                            continue;
                        }
                        if (c.kind === 'directory') prune(c);
                        if (c.kind === 'file' || c.children.size === 0) dir.children.delete(n);
                    }
                };
                if (found.kind === 'directory') prune(found);
                if (link) throw error(link);
                node.children.delete(disk);
            }),
            resolve: async (other) => {
                const p = other.__path();
                return key(p.slice(0, path.length)) === key(path) && p.length >= path.length ? p.slice(path.length) : null;
            },
            entries: () => list('entries'),
            keys: () => list('keys'),
            values: () => list('values'),
            [Symbol.asyncIterator]: () => list('entries'),
        };
    }

    // ---- the writable: a real WritableStream, so closed and errored streams
    // answer as Chromium's do.
    const bytesOf = async (data) => {
        if (data instanceof Blob) return new Uint8Array(await data.arrayBuffer());
        if (data instanceof ArrayBuffer) return new Uint8Array(data.slice(0));
        if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength));
        return new TextEncoder().encode(String(data));
    };
    function writable(path, { keepExistingData = false } = {}) {
        const parent = at(path.slice(0, -1));
        if (!parent || parent.kind !== 'directory') throw error('NotFoundError');
        const base = path[path.length - 1];
        let swapName = `${base}.crswap`;
        for (let i = 1; parent.children.has(swapName); ++i) swapName = `${base}.${i}.crswap`;
        const swapPath = [...path.slice(0, -1), swapName];
        const old = at(path);
        const swap = { kind: 'file', data: keepExistingData && old && old.kind === 'file' ? old.data.slice() : new Uint8Array(0) };
        if (swap.data.length > free()) throw error('QuotaExceededError');
        parent.children.set(swapName, swap);
        lock(path);
        lock(swapPath);
        state.swaps.add(key(swapPath));
        let position = 0;
        let open = true;
        const finish = () => {
            if (!open) return;
            open = false;
            if (parent.children.get(swapName) === swap) parent.children.delete(swapName);
            state.swaps.delete(key(swapPath));
            unlock(path);
            unlock(swapPath);
        };
        const put = (bytes, where) => {
            if (bytes.length > free()) throw error('QuotaExceededError');
            const end = where + bytes.length;
            if (end > swap.data.length) {
                const grown = new Uint8Array(end);
                grown.set(swap.data);
                swap.data = grown;
            }
            swap.data.set(bytes, where);
        };
        const stream = new WritableStream({
            write: (chunk) => call('write', path, chunk.bytes ? { size: chunk.bytes.length } : { [chunk.type]: chunk.position ?? chunk.size }, async () => {
                if (chunk.type === 'seek') { position = chunk.position; return; }
                if (chunk.type === 'truncate') {
                    if (chunk.size - swap.data.length > free()) throw error('QuotaExceededError');
                    const grown = new Uint8Array(chunk.size);
                    grown.set(swap.data.subarray(0, chunk.size));
                    swap.data = grown;
                    position = Math.min(position, chunk.size);
                    return;
                }
                const where = chunk.position ?? position;
                put(chunk.bytes, where);
                position = where + chunk.bytes.length;
            }).catch((e) => { finish(); throw e; }),
            close: () => call('close', path, {}, async () => {
                parent.children.delete(swapName);
                parent.children.set(base, swap);
            }).finally(finish),
            abort: () => { state.calls.push({ op: 'abort', path: key(path), outcome: 'ok' }); finish(); },
        });
        // write(), seek() and truncate() as Chromium's: the value is checked
        // before it reaches the stream, so a wrong one leaves it usable.
        const send = async (chunk) => {
            const writer = stream.getWriter();
            try {
                await writer.write(chunk);
            } finally {
                writer.releaseLock();
            }
        };
        stream.write = async (data) => {
            if (data === null || data === undefined) {
                throw new TypeError("Failed to execute 'write' on 'FileSystemWritableFileStream': The provided value is not of type 'WriteParams'.");
            }
            if (typeof data === 'object' && !(data instanceof Blob) && !(data instanceof ArrayBuffer) && !ArrayBuffer.isView(data)) {
                if (!['write', 'seek', 'truncate'].includes(data.type)) {
                    throw new TypeError("Failed to execute 'write' on 'FileSystemWritableFileStream': Failed to read the 'type' property from 'WriteParams': Required member is undefined.");
                }
                if (data.type === 'seek') return send({ type: 'seek', position: data.position });
                if (data.type === 'truncate') return send({ type: 'truncate', size: data.size });
                return send({ type: 'write', position: data.position, bytes: await bytesOf(data.data) });
            }
            return send({ type: 'write', bytes: await bytesOf(data) });
        };
        stream.seek = (where) => send({ type: 'seek', position: where });
        stream.truncate = (size) => send({ type: 'truncate', size });
        return stream;
    }

    // ---- the picker, and the tree in and out
    window.showDirectoryPicker = (options = {}) => call('showDirectoryPicker', [], { mode: options.mode }, async () => {
        if (navigator.userActivation && !navigator.userActivation.isActive) {
            throw fail('SecurityError', "Failed to execute 'showDirectoryPicker' on 'Window': Must be handling a user gesture to show a file picker.");
        }
        if (state.cancel) throw fail('AbortError', "Failed to execute 'showDirectoryPicker' on 'Window': The user aborted a request.");
        return dirHandle([], state.rootName);
    });
    const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    const build = (spec) => {
        if (typeof spec === 'string') return { kind: 'file', data: new TextEncoder().encode(spec) };
        if (spec.kind === 'file') return { kind: 'file', data: fromBase64(spec.base64 || '') };
        if (spec.kind === 'symlink') return { kind: 'symlink', dangling: Boolean(spec.dangling) };
        const dir = newDir();
        for (const [n, child] of Object.entries(spec.kind === 'directory' ? spec.entries || {} : spec)) dir.children.set(n, build(child));
        return dir;
    };
    // {tree, fault, space, cancel, name}: a new folder, the calls forgotten.
    window.__folderReset = ({ tree = {}, fault = null, space = null, cancel = false, name = 'picked' } = {}) => {
        Object.assign(state, { calls: [], fault, space, cancel, rootName: name, root: build(tree), locks: new Map(), swaps: new Set() });
    };
    // The tree as {kind, entries} for folders, {kind, size, sha256[, base64]}
    // for files, {kind: 'symlink'} for links; names sorted.
    window.__folderTree = async ({ base64 = false } = {}) => {
        const hex = async (data) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', data))].map((b) => b.toString(16).padStart(2, '0')).join('');
        const show = async (node) => {
            if (node.kind === 'symlink') return { kind: 'symlink' };
            if (node.kind === 'file') {
                const out = { kind: 'file', size: node.data.length, sha256: await hex(node.data) };
                if (base64) {
                    let text = '';
                    for (let i = 0; i < node.data.length; i += 32768) text += String.fromCharCode(...node.data.subarray(i, i + 32768));
                    out.base64 = btoa(text);
                }
                return out;
            }
            const entries = {};
            for (const n of [...node.children.keys()].sort()) entries[n] = await show(node.children.get(n));
            return { kind: 'directory', entries };
        };
        return show(state.root);
    };
    window.__folderReset();
}

// The page's network is watched: interception lets only the page itself
// through; WebSockets and WebRTC are counted too.
async function open(browser, { picker }) {
    const page = await browser.newPage();
    const net = { requests: [], sockets: 0 };
    await page.setRequestInterception(true);
    page.on('request', (request) => {
        const url = request.url();
        if (url === PAGE_URL || url.startsWith('data:') || url.startsWith('blob:')) {
            request.continue();
        } else {
            net.requests.push(url);
            request.abort();
        }
    });
    if (!FIREFOX) {
        const cdp = await page.createCDPSession();
        await cdp.send('Network.enable');
        cdp.on('Network.webSocketCreated', () => { net.sockets += 1; });
    }
    await page.exposeFunction('__connectionMade', () => { net.sockets += 1; });
    await page.evaluateOnNewDocument(`(() => {
        for (const name of ['WebSocket', 'RTCPeerConnection', 'webkitRTCPeerConnection']) {
            const Original = window[name];
            if (!Original) continue;
            window[name] = function (...args) { window.__connectionMade(); return new Original(...args); };
        }
        ${picker === 'real' ? '' : picker ? `(${installFakePicker})();` : 'delete window.showSaveFilePicker; delete Window.prototype.showSaveFilePicker; delete window.showDirectoryPicker; delete Window.prototype.showDirectoryPicker;'}
    })();`);
    await page.goto(PAGE_URL);
    return { page, net };
}

// The name a screen reader hears; Firefox's protocol has no accessibility
// snapshot, so there the labelling element's text stands in.
async function accessibleName(page, handle) {
    if (!FIREFOX) return (await page.accessibility.snapshot({ root: handle }))?.name;
    return handle.evaluate((el) => {
        const by = el.getAttribute('aria-labelledby');
        return by ? by.split(' ').map((id) => document.getElementById(id).textContent).join(' ') : el.textContent;
    });
}

// An input by its label's name. Firefox's name query also returns the
// <label> and knows no "textbox" role for a password box, so there the input
// is picked from what it finds.
async function textbox(page, name, timeout = 15000) {
    if (!FIREFOX) return page.waitForSelector(`::-p-aria([name="${name}"][role="textbox"])`, { timeout });
    const deadline = Date.now() + timeout;
    for (;;) {
        for (const found of await page.$$(`::-p-aria(${name})`)) {
            const el = await found.evaluateHandle((e) => (e.tagName === 'LABEL' ? e.control : e));
            if (await el.evaluate((e) => e && e.tagName === 'INPUT' && e.closest('dialog:not([open])') === null)) return el;
        }
        if (Date.now() > deadline) throw new Error(`no text box named ${name}`);
        await new Promise((r) => setTimeout(r, 100));
    }
}

const byName = (role, name) => `::-p-aria([name=${JSON.stringify(name)}][role=${JSON.stringify(role)}])`;

// Chromium's name query misses the file input's button (its name comes from
// the <label>), so it is found among the buttons by its computed name.
async function fileInput(page, timeout) {
    if (FIREFOX) return textbox(page, '请选择欲操作的文件：', timeout);
    const deadline = Date.now() + timeout;
    for (;;) {
        for (const button of await page.$$('::-p-aria([role="button"])')) {
            if (await accessibleName(page, button) === '请选择欲操作的文件：') return button;
        }
        if (Date.now() > deadline) throw new Error('no control named 请选择欲操作的文件：');
        await new Promise((r) => setTimeout(r, 100));
    }
}

async function controls(page, timeout = 15000) {
    // A background tab is not laid out, and its accessibility tree waits for that.
    await page.bringToFront();
    return {
        file: await fileInput(page, timeout),
        password: await textbox(page, '请输入密码：', timeout),
        encrypt: await page.waitForSelector(byName('button', '加密(E)'), { timeout }),
        decrypt: await page.waitForSelector(byName('button', '解密(D)'), { timeout }),
    };
}

async function setPassword(handle, password) {
    await handle.evaluate((el) => { el.value = ''; });
    if (password.length > 0) await handle.type(password);
}

// Waits for the first pass's end: an alert, or the 保存 button.
async function outcome(page, timeout = 120000) {
    await page.waitForFunction(() => {
        const shown = (el) => el && el.closest('dialog') && el.closest('dialog').open;
        return [...document.querySelectorAll('[role=alertdialog],[role=alert]')].some((d) => d.open !== false && (d.open || shown(d)))
            || [...document.querySelectorAll('button')].some((b) => b.textContent === '保存' && shown(b));
    }, { timeout, polling: 50 });
    const alert = await page.$('::-p-aria([role="alertdialog"])');
    if (alert) {
        return {
            message: await accessibleName(page, alert),
            title: await page.evaluate(() => document.getElementById('message-title')?.textContent),
        };
    }
    return { save: await page.waitForSelector(byName('button', '保存'), { timeout: 1000 }) };
}

async function dismiss(page) {
    const ok = await page.waitForSelector(`::-p-aria([role="alertdialog"]) >>> ${byName('button', '确定')}`);
    await ok.click();
    await page.waitForFunction(() => !document.querySelector('[role=alertdialog]').open);
}

// One operation through the window: returns the message, after saving if
// the first pass succeeded.
async function operate(page, { file, password, mode, confirm = password, beforeSave, pick, emptyChosen = false }) {
    const trace = (what) => { if (process.env.VARDELIN_TRACE) process.stderr.write(`  ${what}\n`); };
    const c = await controls(page);
    trace('controls');
    await c.file.uploadFile(file);
    trace('uploaded');
    await setPassword(c.password, password);
    await (mode === 'encrypt' ? c.encrypt : c.decrypt).click();
    if (mode === 'encrypt') {
        const again = await textbox(page, '请再次输入密码：');
        await setPassword(again, confirm);
        if (emptyChosen) await (await page.waitForSelector(byName('checkbox', '我明白，仍然不设密码加密'))).click();
        await (await page.waitForSelector(byName('button', '确定'))).click();
    }
    trace('clicked');
    let result = await outcome(page);
    trace(`first pass: ${result.message ?? 'save'}`);
    if (result.save) {
        if (beforeSave) await beforeSave();
        await result.save.click();
        if (pick) await pick();
        result = await outcome(page);
        result.saved = true;
    }
    if (result.message !== undefined) await dismiss(page);
    return result;
}

async function pickerRecord(page) {
    return page.evaluate(() => {
        const r = window.__picker;
        return { calls: r.calls, suggested: r.suggested, closed: r.closed, aborted: r.aborted,
            size: r.chunks.reduce((n, c) => n + c.length, 0) };
    });
}

async function pickerBytes(page) {
    const base64 = await page.evaluate(() => {
        const r = window.__picker;
        const all = new Uint8Array(r.chunks.reduce((n, c) => n + c.length, 0));
        let at = 0;
        for (const c of r.chunks) { all.set(c, at); at += c.length; }
        let text = '';
        for (let i = 0; i < all.length; i += 32768) text += String.fromCharCode(...all.subarray(i, i + 32768));
        return btoa(text);
    });
    return Buffer.from(base64, 'base64');
}

async function resetPicker(page) {
    await page.evaluate(() => Object.assign(window.__picker, { calls: 0, suggested: null, chunks: [], closed: false, aborted: false, cancel: false }));
}

// The stand-in folder picker on this page (installed when missing): a new
// folder from tree (see installFakeFolderPicker), the calls forgotten.
async function resetFolderPicker(page, { tree = {}, fault = null, space = null, cancel = false, name = 'picked' } = {}) {
    await page.evaluate(`window.__folder || (${installFakeFolderPicker})()`);
    await page.evaluate((options) => window.__folderReset(options), { tree, fault, space, cancel, name });
}

// The stand-in from the page's start on, for a page that looks for
// showDirectoryPicker as it loads (Firefox has none of its own).
async function useFakeFolderPicker(page) {
    await page.evaluateOnNewDocument(`(${installFakeFolderPicker})();`);
}

// The stand-in's folder: {kind: 'directory', entries}, files with size and
// sha256 (and base64 when asked).
async function folderTree(page, { base64 = false } = {}) {
    return page.evaluate((options) => window.__folderTree(options), { base64 });
}

async function folderCalls(page) {
    return page.evaluate(() => window.__folder.calls);
}

async function waitForDownloads(downloads, count) {
    const deadline = Date.now() + 60000;
    while (downloads.done.size < count && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.equal(downloads.done.size, count, 'downloads finished');
}

// ---- fixtures -------------------------------------------------------------

function vectors() {
    return fs.readFileSync(join(VECTORS, 'MANIFEST'), 'utf8').split('\n')
        .filter((line) => line && !line.startsWith('#'))
        .map((line) => {
            const [file, passwordHex, verdict, digest] = line.split('\t');
            // - is the empty password; no field is ever empty.
            const password = passwordHex === '-' ? '' : Buffer.from(passwordHex, 'hex').toString('utf8');
            return { file, password, verdict, digest };
        });
}

function plainFile(name, size) {
    const path = join(WORK, name);
    fs.writeFileSync(path, randomBytes(size));
    return path;
}

const PASSWORD = 'Grüße, 密码 €';
const passwordFile = join(WORK, 'password.txt');
fs.writeFileSync(passwordFile, `${PASSWORD}\n`);
const cli = (...args) => execFileSync(CLI, args, { stdio: ['ignore', 'pipe', 'pipe'] });

let chromium;
let pickerPage;
let downloadPage;

before(async () => {
    chromium = await launch();
    pickerPage = await open(chromium.browser, { picker: true });
    downloadPage = await open(chromium.browser, { picker: false });
});

after(async () => {
    if (chromium) {
        for (const p of [pickerPage, downloadPage]) {
            if (!p) continue;
            assert.deepEqual(p.net.requests, [], 'requests other than the page itself');
            assert.equal(p.net.sockets, 0, 'WebSockets or WebRTC connections');
        }
        await chromium.browser.close();
    }
    fs.rmSync(WORK, { recursive: true, force: true });
});

// ---- the tests ----------------------------------------------------------------

test('the page is one file: exact CSP with the build\'s hashes, nothing loaded, WebAssembly libraries', async () => {
    const html = fs.readFileSync(PAGE, 'utf8');
    const csp = html.match(/<meta http-equiv="Content-Security-Policy" content="([^"]*)">/)[1];
    const m = csp.match(/^default-src 'none'; script-src 'sha256-([A-Za-z0-9+/=]+)' 'wasm-unsafe-eval'; worker-src blob:; style-src 'sha256-([A-Za-z0-9+/=]+)'$/);
    assert.ok(m, `CSP: ${csp}`);
    const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((x) => x[1]);
    const styles = [...html.matchAll(/<style>([\s\S]*?)<\/style>/g)].map((x) => x[1]);
    assert.equal(scripts.length, 1);
    assert.equal(styles.length, 1);
    const b64 = (text) => createHash('sha256').update(text, 'utf8').digest('base64');
    assert.equal(m[1], b64(scripts[0]));
    assert.equal(m[2], b64(styles[0]));
    assert.doesNotMatch(html, /<script[^>]+src=|<link\b|<img\b|<iframe\b/i);
    // libsodium.js's JavaScript stand-in is not in the page.
    assert.doesNotMatch(html, /isWasm2js/);
});

test('controls by their accessible names, enabled within 15 s; the file input is real', async () => {
    const { page } = downloadPage;
    await page.reload();
    const c = await controls(page, 15000);
    for (const control of Object.values(c))
        assert.equal(await control.evaluate((el) => el.disabled), false);
    const kind = await c.file.evaluate((el) => {
        const style = getComputedStyle(el);
        return { tag: el.tagName, type: el.type, display: style.display, hidden: el.closest('[aria-hidden=true]') !== null };
    });
    assert.equal(kind.tag, 'INPUT');
    assert.equal(kind.type, 'file');
    assert.notEqual(kind.display, 'none');
    assert.equal(kind.hidden, false);
    const keys = await page.evaluate(() => [...document.querySelectorAll('button[accesskey]')].map((b) => `${b.textContent}=${b.accessKey}`));
    assert.deepEqual(keys, ['加密(E)=e', '解密(D)=d']);
    // 加密 and 解密 stay enabled for any file, an empty one too.
    await c.file.uploadFile(plainFile('any.bin', 0));
    assert.equal(await c.decrypt.evaluate((el) => el.disabled), false);
    assert.equal(await c.encrypt.evaluate((el) => el.disabled), false);
});

test('every vector: its message, the right bytes for ok, nothing offered for the rest', async () => {
    const { page } = pickerPage;
    for (const v of vectors()) {
        if (process.env.VARDELIN_TRACE) process.stderr.write(`${v.file}\n`);
        await resetPicker(page);
        const result = await operate(page, { file: join(VECTORS, v.file), password: v.password, mode: 'decrypt' });
        const record = await pickerRecord(page);
        if (v.verdict === 'ok') {
            const name = v.file.replace(/\.vdl$/, '');
            assert.equal(result.message, `创建解密文件“${name}”成功！`, v.file);
            assert.equal(record.suggested, name);
            assert.ok(record.closed && !record.aborted, v.file);
            assert.equal(sha256(await pickerBytes(page)), v.digest, v.file);
        } else {
            assert.equal(result.message, MSG[v.verdict], v.file);
            assert.ok(!result.saved, `${v.file}: 保存 offered`);
            assert.equal(record.calls, 0, `${v.file}: picker opened`);
        }
    }
});

test('program → page: vardelin-cli files at the chunk boundaries decrypt to identical bytes', async () => {
    const { page } = pickerPage;
    // 12 MiB is more blocks than the reader's pool holds: buffers must come back.
    for (const size of [0, 1, 65452, 65453, 130988, 3 * 1024 * 1024 + 7, 12 * 1024 * 1024 + 3]) {
        const plain = plainFile(`cli-${size}`, size);
        cli('encrypt', '--password-file', passwordFile, '--strength', 'interactive', plain, `${plain}.vdl`);
        await resetPicker(page);
        const result = await operate(page, { file: `${plain}.vdl`, password: PASSWORD, mode: 'decrypt' });
        assert.equal(result.message, `创建解密文件“cli-${size}”成功！`);
        assert.ok(sha256(await pickerBytes(page)) === sha256(fs.readFileSync(plain)), `payload of ${size} bytes`);
    }
});

test('program → page, version 2: each file of a run vardelin-cli made of several decrypts', async () => {
    const { page } = pickerPage;
    const folder = join(WORK, 'run-v2');
    fs.mkdirSync(folder, { recursive: true });
    const sizes = [0, 65453, 3 * 1024 * 1024 + 7];
    const plains = sizes.map((size) => plainFile(`run-${size}`, size));
    cli('encrypt', '--password-file', passwordFile, '--strength', 'interactive', ...plains, folder);
    for (const plain of plains) {
        const sealed = join(folder, `${basename(plain)}.vdl`);
        assert.equal(fs.readFileSync(sealed)[8], 2, `${sealed}: version 2`);
        await resetPicker(page);
        const result = await operate(page, { file: sealed, password: PASSWORD, mode: 'decrypt' });
        assert.equal(result.message, `创建解密文件“${basename(plain)}”成功！`);
        assert.ok(sha256(await pickerBytes(page)) === sha256(fs.readFileSync(plain)), plain);
    }
});

test('page → program, download path: files of 0, 65453 bytes and a few MiB decrypt in vardelin-cli', { skip: chromiumOnly }, async () => {
    const { page } = downloadPage;
    const { downloads } = chromium;
    await page.reload();
    let count = downloads.done.size;
    // A download keeps its blocks, so past the reader's pool it makes new ones.
    for (const size of [0, 65453, 3 * 1024 * 1024 + 5, 12 * 1024 * 1024 + 5]) {
        const plain = plainFile(`page-${size}.bin`, size);
        const result = await operate(page, { file: plain, password: PASSWORD, mode: 'encrypt' });
        const name = `page-${size}.bin.vdl`;
        // The page cannot know when the browser has written the file: it says so.
        assert.equal(result.message, `浏览器正在保存“${name}”。请在下载完成之后再关闭本页，否则文件不完整。`);
        assert.equal(result.title, '提示');
        count += 1;
        await waitForDownloads(downloads, count);
        assert.equal(downloads.started.at(-1), name);
        const saved = join(downloads.dir, name);
        const out = join(WORK, `page-${size}.back`);
        const header = fs.readFileSync(saved).subarray(0, 18);
        // The command line's default strength: opslimit 3, 256 MiB.
        assert.equal(header.readUInt32LE(10), 3);
        assert.equal(header.readUInt32LE(14), 262144);
        cli('decrypt', '--password-file', passwordFile, saved, out);
        assert.equal(sha256(fs.readFileSync(out)), sha256(fs.readFileSync(plain)));
    }
    assert.equal(downloads.started.length, count, 'exactly one download per success');
});

test('download path decrypts too: X.vdl becomes X, anything else X.out, typed octet-stream', { skip: chromiumOnly }, async () => {
    const { page } = downloadPage;
    const { downloads } = chromium;
    const plain = plainFile('notes.txt', 1000);
    const other = join(WORK, 'notes.txt.enc');
    cli('encrypt', '--password-file', passwordFile, '--strength', 'interactive', plain, other);
    const types = [];
    const seen = (text) => types.push(text);
    await page.exposeFunction('__blobType', seen).catch(() => {});
    await page.evaluate(() => {
        const original = URL.createObjectURL;
        URL.createObjectURL = (blob) => { if (blob.type !== 'text/javascript') window.__blobType(blob.type); return original(blob); };
    });
    let count = downloads.done.size;
    const result = await operate(page, { file: other, password: PASSWORD, mode: 'decrypt' });
    assert.equal(result.message, '浏览器正在保存“notes.txt.enc.out”。请在下载完成之后再关闭本页，否则文件不完整。');
    count += 1;
    await waitForDownloads(downloads, count);
    assert.equal(downloads.started.at(-1), 'notes.txt.enc.out');
    assert.equal(sha256(fs.readFileSync(join(downloads.dir, 'notes.txt.enc.out'))), sha256(fs.readFileSync(plain)));
    assert.deepEqual(types, ['application/octet-stream']);
    // A failure starts no download at any point.
    for (const [file, password] of [['wrong-password.vdl', 'not the password'], ['chunk-1-bit-flipped.vdl', 'test vector']]) {
        const failed = await operate(page, { file: join(VECTORS, file), password, mode: 'decrypt' });
        assert.ok(!failed.saved, file);
    }
    // Without a save dialog, a result over 1 GiB is refused before any work
    // (a sparse file: nothing of it is read).
    const huge = join(WORK, 'huge.vdl');
    fs.writeFileSync(huge, '');
    fs.truncateSync(huge, 1100 * 1024 * 1024);
    const refused = await operate(page, { file: huge, password: 'x', mode: 'decrypt' });
    assert.match(refused.message, /最多处理 1 GiB/);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(downloads.started.length, count);
    // No <a target> and no new tab.
    assert.equal((await chromium.browser.pages()).length, 3);
});

test('the save dialog is looked for at the moment of saving', { skip: chromiumOnly }, async () => {
    const { page } = downloadPage;
    await page.reload();
    const before = chromium.downloads.started.length;
    const result = await operate(page, {
        file: join(VECTORS, 'ok-one-full-chunk.vdl'), password: 'test vector', mode: 'decrypt',
        beforeSave: () => page.evaluate(installFakePicker),
    });
    assert.equal(result.message, '创建解密文件“ok-one-full-chunk”成功！');
    const record = await pickerRecord(page);
    assert.ok(record.calls === 1 && record.closed);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(chromium.downloads.started.length, before, 'no download beside the picker');
    await page.reload(); // back to no picker
});

// Changes a file after it was chosen, with a modification time that surely
// differs (an append within the same clock tick would keep it).
function changeLater(path) {
    fs.appendFileSync(path, 'x');
    const later = new Date(Date.now() + 60000);
    fs.utimesSync(path, later, later);
}

// Chooses a file, then changes it once the page holds it: Chromium takes a
// chosen file's size and time when the page first sees it, and on a busy
// machine a change made straight after choosing came before that.
async function chooseThenChange(page, input, path) {
    await input.uploadFile(path);
    await page.waitForFunction((size) => {
        const file = document.querySelector('input[type=file]').files[0];
        return file && file.size === size && file.lastModified > 0;
    }, { timeout: 15000 }, fs.statSync(path).size);
    changeLater(path);
}

test('failures: mismatch, 取消, wrong password, unreadable file — no download, no picker', async () => {
    const { page } = pickerPage;
    await resetPicker(page);
    const plain = plainFile('fail.bin', 5000);
    const before = chromium.downloads.started.length;

    let result = await operate(page, { file: plain, password: 'one', confirm: 'two', mode: 'encrypt' });
    assert.equal(result.message, '两次输入的密码不一致！');

    // 取消 in the confirmation stops silently.
    const c = await controls(page);
    await setPassword(c.password, 'one');
    await c.encrypt.click();
    await (await page.waitForSelector(byName('button', '取消'))).click();
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await page.$('::-p-aria([role="alertdialog"])'), null);
    assert.equal(await page.evaluate(() => document.querySelectorAll('dialog[open]').length), 0);

    const vdl = join(VECTORS, 'kat.vdl');
    result = await operate(page, { file: vdl, password: 'test vectoR', mode: 'decrypt' });
    assert.equal(result.message, '不正确的密码！');
    // Exactly as typed: no trimming.
    result = await operate(page, { file: vdl, password: 'test vector ', mode: 'decrypt' });
    assert.equal(result.message, '不正确的密码！');

    // A file the browser can no longer read (changed after it was chosen).
    const victim = plainFile('victim.vdl', 0);
    fs.copyFileSync(vdl, victim);
    await chooseThenChange(page, c.file, victim);
    await setPassword(c.password, 'test vector');
    await c.decrypt.click();
    result = await outcome(page);
    assert.equal(result.message, '打开指定加密文件失败！');
    await dismiss(page);
    const victim2 = plainFile('victim2.bin', 10);
    await chooseThenChange(page, c.file, victim2);
    await setPassword(c.password, 'p');
    await c.encrypt.click();
    await setPassword(await textbox(page, '请再次输入密码：'), 'p');
    await (await page.waitForSelector(byName('button', '确定'))).click();
    result = await outcome(page);
    assert.equal(result.message, '读取指定文件失败！');
    await dismiss(page);

    assert.equal((await pickerRecord(page)).calls, 0);
    assert.equal(chromium.downloads.started.length, before);
});

// Up to 256 MiB the first pass keeps the input, and the second writes what
// the first checked: a change in between has no effect.
test('an empty password: said in the confirmation, 确定 waits for the check box; the file opens as before', async () => {
    const { page } = pickerPage;
    await resetPicker(page);
    const plain = plainFile('empty password.bin', 3000);
    const c = await controls(page);
    await c.file.uploadFile(plain);
    await setPassword(c.password, '');
    await c.encrypt.click();
    await textbox(page, '请再次输入密码：');
    const shown = () => page.evaluate(() => ({
        warning: document.getElementById('empty-warning').hidden ? null : document.getElementById('empty-warning').textContent,
        okDisabled: document.getElementById('confirm-ok').disabled,
    }));
    assert.deepEqual(await shown(), { warning: '密码为空：任何人都能打开加密后的文件！', okDisabled: true });
    // Enter in the box is no way around it.
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.getElementById('confirm').open), true);
    await (await page.waitForSelector(byName('button', '取消'))).click();
    await page.waitForFunction(() => document.querySelectorAll('dialog[open]').length === 0);
    assert.equal((await pickerRecord(page)).calls, 0);

    const result = await operate(page, { file: plain, password: '', mode: 'encrypt', emptyChosen: true });
    assert.equal(result.message, '创建加密文件“empty password.bin.vdl”成功！');
    const sealed = join(WORK, 'empty password.bin.vdl');
    fs.writeFileSync(sealed, await pickerBytes(page));
    const empty = join(WORK, 'empty-password.txt');
    fs.writeFileSync(empty, '\n');
    cli('decrypt', '--password-file', empty, sealed, join(WORK, 'empty password back.bin'));
    assert.equal(sha256(fs.readFileSync(join(WORK, 'empty password back.bin'))), sha256(fs.readFileSync(plain)));
    // A password typed: no warning.
    await setPassword((await controls(page)).password, 'x');
    await (await controls(page)).encrypt.click();
    await textbox(page, '请再次输入密码：');
    assert.deepEqual(await shown(), { warning: null, okDisabled: false });
    await (await page.waitForSelector(byName('button', '取消'))).click();
});

test('a folder\'s .tar is named as an archive to unpack, and how', async () => {
    const { page } = pickerPage;
    await resetPicker(page);
    const folder = join(WORK, '照片集');
    fs.mkdirSync(join(folder, '一月'), { recursive: true });
    fs.writeFileSync(join(folder, '一月', 'a.jpg'), randomBytes(1000));
    cli('encrypt', '--password-file', passwordFile, '--strength', 'interactive', folder, join(WORK, '照片集.tar.vdl'));
    const result = await operate(page, { file: join(WORK, '照片集.tar.vdl'), password: PASSWORD, mode: 'decrypt' });
    // On a line of its own; the accessible name joins the lines with a space.
    assert.equal(result.message, '创建解密文件“照片集.tar”成功！ “照片集.tar”是一个归档文件，文件夹就在其中，要解压后才能使用：'
        + '在 Windows 11（2023 年秋季更新之后）中双击它，或用 7-Zip 打开；在 macOS 中双击它，由“归档实用工具”解压；'
        + '也可以在终端中运行 tar -xf "照片集.tar"。用 Vardelin 程序解密则会直接恢复文件夹。');
    // Any other file's message stays as it was.
    const plain = plainFile('not a tar.bin', 100);
    cli('encrypt', '--password-file', passwordFile, '--strength', 'interactive', plain, `${plain}.vdl`);
    const other = await operate(page, { file: `${plain}.vdl`, password: PASSWORD, mode: 'decrypt' });
    assert.equal(other.message, '创建解密文件“not a tar.bin”成功！');
});

// The first pass reads a folder's archive too: every folder vector's rule
// (the program's own name for it) is said before any picker opens, and a
// sound one is offered as a folder.
test('every folder vector: its rule, or 恢复文件夹, before any picker opens', async () => {
    const { page } = pickerPage;
    await page.reload();
    await resetPicker(page);
    await page.evaluate(() => {
        window.__folderPicks = 0;
        window.showDirectoryPicker = async () => { window.__folderPicks += 1; throw new DOMException('no', 'AbortError'); };
    });
    const folders = join(VECTORS, 'folders');
    const rows = fs.readFileSync(join(folders, 'MANIFEST'), 'utf8').split('\n').filter((l) => l && !l.startsWith('#')).map((l) => l.split('\t'));
    assert.ok(rows.length >= 40);
    for (const [file, passwordHex, , , restore] of rows) {
        const c = await controls(page);
        await c.file.uploadFile(join(folders, file));
        await setPassword(c.password, Buffer.from(passwordHex, 'hex').toString('utf8'));
        await c.decrypt.click();
        const result = await outcome(page, 60000);
        assert.ok(result.save, `${file}: ${result.message}`);
        const shown = await page.evaluate(() => ({
            text: document.getElementById('save-text').textContent,
            warning: document.getElementById('save-warning').textContent,
            folder: !document.getElementById('save-folder').hidden,
        }));
        const name = file.slice(0, -'.tar.vdl'.length);
        if (restore === 'restored') {
            assert.ok(shown.folder, `${file}: 恢复文件夹 offered`);
            assert.match(shown.text, new RegExp(`“${name}”是一个文件夹`), file);
            assert.match(shown.warning, /浏览器不能保留文件的权限和修改时间/, file);
        } else {
            assert.ok(!shown.folder, `${file}: no folder offered`);
            assert.ok(shown.warning.includes(`（规则：${restore}）`), `${file}: ${shown.warning}`);
            assert.ok(shown.warning.includes(`“${name}.tar”`), file);
        }
        await page.click('#save-cancel');
        await page.waitForFunction(() => document.querySelectorAll('dialog[open]').length === 0);
    }
    assert.equal(await page.evaluate(() => window.__folderPicks), 0);
    assert.equal((await pickerRecord(page)).calls, 0);
});

test('a file changed between the passes: the result is what was checked', async () => {
    const { page } = pickerPage;
    await resetPicker(page);
    const plain = plainFile('changing', 2 * 1024 * 1024);
    const vdl = join(WORK, 'changing.vdl');
    cli('encrypt', '--password-file', passwordFile, '--strength', 'interactive', plain, vdl);
    const result = await operate(page, {
        file: vdl, password: PASSWORD, mode: 'decrypt',
        beforeSave: async () => {
            const bytes = fs.readFileSync(vdl);
            bytes[bytes.length - 100] ^= 1;
            fs.writeFileSync(vdl, bytes);
            const later = new Date(Date.now() + 60000);
            fs.utimesSync(vdl, later, later);
        },
    });
    assert.equal(result.message, '创建解密文件“changing”成功！');
    const record = await pickerRecord(page);
    assert.ok(record.calls === 1 && record.closed && !record.aborted);
    assert.equal(sha256(await pickerBytes(page)), sha256(fs.readFileSync(plain)));
});

test('cancelling 保存 in the picker drops everything; 取消 during the work stops it', async () => {
    const { page } = pickerPage;
    await resetPicker(page);
    await page.evaluate(() => { window.__picker.cancel = true; });
    const plain = plainFile('cancel.bin', 100);
    cli('encrypt', '--password-file', passwordFile, '--strength', 'interactive', plain, `${plain}.vdl`);
    const c = await controls(page);
    await c.file.uploadFile(`${plain}.vdl`);
    await setPassword(c.password, PASSWORD);
    await c.decrypt.click();
    const first = await outcome(page);
    // The page's workers, once the count has settled (ending one is not instant).
    const workers = async (expected) => {
        if (FIREFOX) return expected;
        const deadline = Date.now() + 5000;
        while (page.workers().length !== expected && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
        return page.workers().length;
    };
    // By 保存 the key worker (with the key derivation's memory) and the
    // digest worker have ended; only the reader and the two chunk workers remain.
    assert.equal(await workers(3), 3, 'workers at 保存');
    await first.save.click();
    await page.waitForFunction(() => document.querySelectorAll('dialog[open]').length === 0);
    assert.equal(await page.$('::-p-aria([role="alertdialog"])'), null);
    assert.equal(await workers(0), 0, 'the workers are gone');

    // 取消 while the key is derived (default strength: seconds).
    await c.file.uploadFile(plain);
    await setPassword(c.password, 'x');
    await c.encrypt.click();
    await setPassword(await textbox(page, '请再次输入密码：'), 'x');
    await (await page.waitForSelector(byName('button', '确定'))).click();
    const step = await page.waitForSelector('::-p-aria([role="progressbar"])');
    const stepName = await accessibleName(page, step);
    assert.match(stepName, /正在/);
    await (await page.waitForSelector(byName('button', '取消'))).click();
    await new Promise((r) => setTimeout(r, 3000));
    assert.equal(await page.evaluate(() => document.querySelectorAll('dialog[open]').length), 0);
    assert.equal(await workers(0), 0);
    assert.equal((await pickerRecord(page)).calls, 1);
});

test('the 保存 dialog fits the path: a location or a download; above 256 MiB, not the original', async () => {
    const saveText = async (page) => page.evaluate(() => {
        const warning = document.getElementById('save-warning');
        return { text: document.getElementById('save-text').textContent, warning: warning.hidden ? null : warning.textContent };
    });
    const firstPass = async (page, file) => {
        const c = await controls(page);
        await c.file.uploadFile(file);
        await setPassword(c.password, 'x');
        await c.encrypt.click();
        await setPassword(await textbox(page, '请再次输入密码：'), 'x');
        await (await page.waitForSelector(byName('button', '确定'))).click();
        const result = await outcome(page, 240000);
        assert.ok(result.save, result.message);
        const shown = await saveText(page);
        await page.click('#save-cancel');
        await page.waitForFunction(() => document.querySelectorAll('dialog[open]').length === 0);
        return shown;
    };
    const small = plainFile('small.bin', 1000);
    // A sparse file just over the bound: the second pass would read it again.
    const large = join(WORK, 'large.bin');
    fs.writeFileSync(large, '');
    fs.truncateSync(large, 256 * 1024 * 1024 + 1);
    const picker = pickerPage.page;
    assert.deepEqual(await firstPass(picker, small), { text: '准备就绪。请点击“保存”，选择加密文件的保存位置。', warning: null });
    assert.deepEqual(await firstPass(picker, large), {
        text: '准备就绪。请点击“保存”，选择加密文件的保存位置。',
        warning: '请不要选择原文件作为保存位置：浏览器会在选定时清空它。',
    });
    fs.rmSync(large);
    if (FIREFOX) return; // the download page below needs Chromium's flags
    const download = downloadPage.page;
    await download.reload();
    assert.deepEqual(await firstPass(download, small), { text: '准备就绪。请点击“保存”，由浏览器下载加密文件。', warning: null });
});

test('a file dropped outside the input fills it and the page stays', { skip: chromiumOnly }, async () => {
    const { page } = downloadPage;
    await page.reload();
    await controls(page);
    const dropped = plainFile('dropped.txt', 10);
    const cdp = await page.createCDPSession();
    const data = { items: [], files: [dropped], dragOperationsMask: 1 };
    for (const type of ['dragEnter', 'dragOver', 'drop'])
        await cdp.send('Input.dispatchDragEvent', { type, x: 5, y: 5, data });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(page.url(), PAGE_URL);
    assert.equal(await page.evaluate(() => document.getElementById('file').files[0]?.name), 'dropped.txt');
});

test('several files dropped are taken whole; a dropped folder is named and left out', { skip: chromiumOnly }, async () => {
    const { page } = downloadPage;
    await page.reload();
    await controls(page);
    const first = plainFile('first.txt', 10);
    const second = plainFile('second.txt', 10);
    const folder = join(WORK, '拖入的文件夹');
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(join(folder, 'inside.txt'), 'x');
    const cdp = await page.createCDPSession();
    const data = { items: [], files: [first, folder, second], dragOperationsMask: 1 };
    for (const type of ['dragEnter', 'dragOver', 'drop'])
        await cdp.send('Input.dispatchDragEvent', { type, x: 5, y: 5, data });
    const result = await outcome(page, 15000);
    assert.equal(result.message, '拖入的“拖入的文件夹”是文件夹，本页不能读取拖入的文件夹，已略过。'
        + '要加密整个文件夹，请使用 Vardelin 程序；也可以打开文件夹，选中其中的文件拖入本页。');
    assert.equal(result.title, '提示');
    await dismiss(page);
    assert.deepEqual(await page.evaluate(() => [...document.getElementById('file').files].map((f) => f.name)), ['first.txt', 'second.txt']);
});

// ---- several files ------------------------------------------------------------

// Counts, from outside the page, the messages that start a key derivation.
async function countDerivations(page) {
    await page.evaluate(() => {
        window.__derivations = 0;
        if (window.__counting) return;
        window.__counting = true;
        const post = Worker.prototype.postMessage;
        Worker.prototype.postMessage = function (message, ...rest) {
            if (message && message.cmd === 'derive') window.__derivations += 1;
            return post.call(this, message, ...rest);
        };
    });
    return () => page.evaluate(() => window.__derivations);
}

// Chooses files, starts the work; encrypting, the confirmation is answered.
async function startSeveral(page, { files, password, mode }) {
    const c = await controls(page);
    await c.file.uploadFile(...files);
    await setPassword(c.password, password);
    await (mode === 'encrypt' ? c.encrypt : c.decrypt).click();
    if (mode === 'encrypt') {
        await setPassword(await textbox(page, '请再次输入密码：'), password);
        await (await page.waitForSelector(byName('button', '确定'))).click();
    }
}

// The download path: each result offered by a button of its own, clicked
// here; returns the account and the texts of the buttons clicked.
async function downloadEach(page, { skip = [] } = {}) {
    const clicked = [];
    for (;;) {
        await page.waitForFunction(() => document.getElementById('message').open
            || (document.getElementById('save-dialog').open && !document.getElementById('save-skip').hidden), { timeout: 120000, polling: 50 });
        const state = await page.evaluate(() => ({
            done: document.getElementById('message').open,
            save: document.getElementById('save').textContent,
            item: document.getElementById('save-text').textContent,
        }));
        if (state.done) break;
        clicked.push(state.save);
        await page.click(skip.some((name) => state.save.endsWith(name)) ? '#save-skip' : '#save');
    }
    const account = await page.evaluate(() => ({
        title: document.getElementById('message-title').textContent, text: document.getElementById('message-text').textContent,
    }));
    await dismiss(page);
    return { account, clicked };
}

test('several files, download path: one password, one derivation each way, one click per file, an account', { skip: chromiumOnly }, async () => {
    const { page } = downloadPage;
    const { downloads } = chromium;
    await page.reload();
    const derivations = await countDerivations(page);
    const names = ['合同 一.pdf', 'b.bin', 'c.txt'];
    const plains = names.map((name, i) => plainFile(name, [70000, 0, 3 * 1024 * 1024][i]));
    let count = downloads.done.size;
    await startSeveral(page, { files: plains, password: PASSWORD, mode: 'encrypt' });
    let { account, clicked } = await downloadEach(page);
    assert.deepEqual(clicked, names.map((name, i) => `保存 ${i + 1}/3：${name}.vdl`));
    assert.equal(account.text, '成功加密 3/3 个文件。');
    assert.equal(await derivations(), 1, 'one key derivation for the run');
    count += 3;
    await waitForDownloads(downloads, count);
    // One run: version 2, one salt, and each file opens in the program.
    const saved = names.map((name) => join(downloads.dir, `${name}.vdl`));
    const salts = new Set(saved.map((path) => fs.readFileSync(path).subarray(18, 34).toString('hex')));
    assert.equal(salts.size, 1);
    saved.forEach((path, i) => {
        assert.equal(fs.readFileSync(path)[8], 2, 'version 2');
        const out = join(WORK, `several-${i}.back`);
        cli('decrypt', '--password-file', passwordFile, path, out);
        assert.equal(sha256(fs.readFileSync(out)), sha256(fs.readFileSync(plains[i])));
    });

    // Back: the run's files, one of them damaged, and one of another
    // password; one failure never stops the others.
    const runFiles = saved.map((path, i) => {
        const copy = join(WORK, `run-${i}-${names[i]}.vdl`);
        fs.copyFileSync(path, copy);
        return copy;
    });
    const damaged = fs.readFileSync(runFiles[2]);
    damaged[damaged.length - 100] ^= 1;
    fs.writeFileSync(runFiles[2], damaged);
    const otherPlain = plainFile('other.txt', 500);
    const otherPassword = join(WORK, 'other-password.txt');
    fs.writeFileSync(otherPassword, 'another password\n');
    cli('encrypt', '--password-file', otherPassword, '--strength', 'interactive', otherPlain, `${otherPlain}.vdl`);
    await page.evaluate(() => { window.__derivations = 0; });
    await startSeveral(page, { files: [runFiles[0], `${otherPlain}.vdl`, runFiles[2], runFiles[1]], password: PASSWORD, mode: 'decrypt' });
    ({ account, clicked } = await downloadEach(page));
    assert.deepEqual(clicked, [`保存 1/4：run-0-${names[0]}`, `保存 4/4：run-1-${names[1]}`]);
    assert.equal(account.title, '错误');
    assert.equal(account.text, ['成功解密 2/4 个文件。', '未完成的文件：', 'other.txt.vdl：不正确的密码！',
        `run-2-${names[2]}.vdl：文件已经被非法篡改！`].join('\n'));
    assert.equal(await derivations(), 2, 'one for the run, one for the other file');
    count += 2;
    await waitForDownloads(downloads, count);
    assert.equal(sha256(fs.readFileSync(join(downloads.dir, `run-0-${names[0]}`))), sha256(fs.readFileSync(plains[0])));
    assert.equal(fs.readFileSync(join(downloads.dir, `run-1-${names[1]}`)).length, 0);
    // Nothing of the page's workers stays after the run.
    for (let deadline = Date.now() + 5000; page.workers().length > 0 && Date.now() < deadline;) await sleep(50);
    assert.equal(page.workers().length, 0);
});

test('several files, download path: 跳过 one, 取消 the rest', { skip: chromiumOnly }, async () => {
    const { page } = downloadPage;
    const { downloads } = chromium;
    await page.reload();
    const plains = ['s1.txt', 's2.txt', 's3.txt'].map((name) => plainFile(name, 100));
    const before = downloads.started.length;
    await startSeveral(page, { files: plains, password: 'p', mode: 'encrypt' });
    const { account, clicked } = await downloadEach(page, { skip: ['s1.txt.vdl'] });
    assert.deepEqual(clicked, ['保存 1/3：s1.txt.vdl', '保存 2/3：s2.txt.vdl', '保存 3/3：s3.txt.vdl']);
    assert.equal(account.text, ['成功加密 2/3 个文件。', '未完成的文件：', 's1.txt：已跳过'].join('\n'));
    await sleep(500);
    assert.equal(downloads.started.length, before + 2);
    // 取消 at the second file's button: it and the third are not done.
    await startSeveral(page, { files: plains, password: 'p', mode: 'encrypt' });
    await page.waitForFunction(() => document.getElementById('save').textContent.startsWith('保存 1/3'), { timeout: 60000 });
    await page.click('#save');
    await page.waitForFunction(() => document.getElementById('save').textContent.startsWith('保存 2/3')
        && document.getElementById('save-dialog').open, { timeout: 60000 });
    await page.click('#save-cancel');
    const result = await outcome(page, 60000);
    assert.equal(result.message.replace(/\s+/g, ' '), '已取消。成功加密 1/3 个文件。 未完成的文件： s2.txt：已取消 s3.txt：未处理');
    await dismiss(page);
});

// Without the DevTools download behaviour, which would also let every
// download through: the browser's own settings, as a person's browser has
// them. Chromium holds a second download from one click behind its question
// to allow several downloads; each click of 保存 k/n lets one through. In
// firefox-esr (VARDELIN_FIREFOX=1) the same, by its download preferences.
test('several files, download path, the browser\'s own download settings: every file lands, one per click', async () => {
    const profile = fs.mkdtempSync(join(WORK, 'profile-own-downloads-'));
    const dir = fs.mkdtempSync(join(WORK, 'own-downloads-'));
    let browser;
    if (FIREFOX) {
        browser = await puppeteer.launch({
            browser: 'firefox', executablePath: BROWSER, headless: true, userDataDir: profile, protocolTimeout: 240000,
            extraPrefsFirefox: {
                'network.proxy.type': 1, 'network.proxy.http': '127.0.0.1', 'network.proxy.http_port': 9,
                'network.proxy.ssl': '127.0.0.1', 'network.proxy.ssl_port': 9, 'network.proxy.allow_hijacking_localhost': true,
                'browser.download.dir': dir, 'browser.download.folderList': 2, 'browser.download.useDownloadDir': true,
                'browser.download.always_ask_before_handling_new_types': false,
                'browser.helperApps.neverAsk.saveToDisk': 'application/octet-stream',
            },
        });
    } else {
        fs.mkdirSync(join(profile, 'Default'));
        fs.writeFileSync(join(profile, 'Default', 'Preferences'), JSON.stringify({
            download: { default_directory: dir, prompt_for_download: false, directory_upgrade: true },
            savefile: { default_directory: dir },
        }));
        browser = await puppeteer.launch({
            executablePath: BROWSER, headless: true, ignoreDefaultArgs: true,
            args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                `--user-data-dir=${profile}`, '--proxy-server=127.0.0.1:9', '--proxy-bypass-list=<-loopback>',
                '--remote-debugging-pipe', 'about:blank'],
            pipe: true, protocolTimeout: 240000,
        });
    }
    try {
        const { page, net } = await open(browser, { picker: false });
        const names = ['one.txt', 'two.txt', 'three.txt', 'four.txt'];
        const plains = names.map((name) => plainFile(`own-${name}`, 5000));
        await startSeveral(page, { files: plains, password: 'p', mode: 'encrypt' });
        const { account } = await downloadEach(page);
        assert.equal(account.text, '成功加密 4/4 个文件。');
        const wanted = plains.map((p) => `${p.split('/').pop()}.vdl`).sort();
        for (let deadline = Date.now() + 30000; Date.now() < deadline; await sleep(100)) {
            if (JSON.stringify(fs.readdirSync(dir).sort()) === JSON.stringify(wanted)) break;
        }
        assert.deepEqual(fs.readdirSync(dir).sort(), wanted, 'every download on disk, none held back');
        const password = join(WORK, 'p.txt');
        fs.writeFileSync(password, 'p\n');
        wanted.forEach((name, i) => {
            const out = join(WORK, `own-${name}.back`);
            execFileSync(CLI, ['decrypt', '--password-file', password, join(dir, name), out]);
            assert.equal(sha256(fs.readFileSync(out)), sha256(fs.readFileSync(join(WORK, name.slice(0, -4)))));
        });
        assert.deepEqual(net.requests, []);
    } finally {
        await browser.close();
    }
});

test('several files into a picked folder (stand-in): a taken name replaced once asked, refused and clashing names listed, a failed write leaves nothing', async () => {
    const { page } = pickerPage;
    await page.reload();
    await resetPicker(page);
    await resetFolderPicker(page, { tree: { 'a.bin': 'old' } });
    const derivations = await countDerivations(page);
    const source = join(WORK, 'stand-in-run');
    const sealed = join(WORK, 'stand-in-run-sealed');
    fs.mkdirSync(source, { recursive: true });
    fs.mkdirSync(sealed, { recursive: true });
    const names = ['a.bin', 'b.bin', 'CON', 'Same.bin', 'same.BIN'];
    const plains = names.map((name, i) => {
        const path = join(source, name);
        fs.writeFileSync(path, randomBytes([100000, 2 * 1024 * 1024, 10, 20, 30][i]));
        return path;
    });
    cli('encrypt', '--password-file', passwordFile, '--strength', 'interactive', ...plains, sealed);
    await page.evaluate(() => { window.__folder.fault = { op: 'write', name: 'b.bin', error: 'QuotaExceededError' }; });
    await startSeveral(page, { files: names.map((n) => join(sealed, `${n}.vdl`)), password: PASSWORD, mode: 'decrypt' });
    await (await page.waitForSelector(byName('button', '选择文件夹…'), { timeout: 60000 })).click();
    await page.waitForFunction(() => document.getElementById('question-text').textContent.startsWith('以下文件已存在：'), { timeout: 60000 });
    await page.evaluate(() => [...document.querySelectorAll('#question-buttons button')].find((b) => b.textContent === '全部替换').click());
    const account = await accountOf(page);
    assert.equal(account.text, ['成功解密 2/5 个文件。', '解密后的文件保存在“picked”。', '未完成的文件：',
        'b.bin.vdl：创建解密文件失败！', 'CON.vdl：浏览器不允许在文件夹中使用这个名称，请改名后再试。',
        'same.BIN.vdl：与本次先保存的“Same.bin”同名（不区分大小写的文件系统会把它们当作同一个文件），没有保存。'].join('\n'));
    const tree = await folderTree(page);
    assert.deepEqual(Object.keys(tree.entries), ['Same.bin', 'a.bin'], 'nothing of b.bin, no temporary file');
    assert.equal(tree.entries['a.bin'].sha256, sha256(fs.readFileSync(plains[0])), 'replaced, as chosen');
    assert.equal(tree.entries['Same.bin'].sha256, sha256(fs.readFileSync(plains[3])));
    assert.equal(await derivations(), 1, 'one derivation for the run');

    // 取消 at the question writes nothing; so does 取消 at the picker.
    await resetFolderPicker(page, { tree: { 'a.bin': 'old' } });
    await startSeveral(page, { files: [join(sealed, 'a.bin.vdl'), join(sealed, 'Same.bin.vdl')], password: PASSWORD, mode: 'decrypt' });
    await (await page.waitForSelector(byName('button', '选择文件夹…'), { timeout: 60000 })).click();
    await page.waitForFunction(() => document.getElementById('question-text').textContent.startsWith('以下文件已存在：'), { timeout: 60000 });
    await (await page.waitForSelector(`#question ${byName('button', '取消')}`)).click();
    await page.waitForFunction(() => document.querySelectorAll('dialog[open]').length === 0, { timeout: 10000 });
    assert.deepEqual(Object.keys((await folderTree(page)).entries), ['a.bin']);
    // The workers started while the question was open end with the run.
    for (let deadline = Date.now() + 5000; page.workers().length > 0 && Date.now() < deadline;) await sleep(50);
    assert.equal(page.workers().length, 0);
});

// The names a run or a restore leaves out, before writing, are the names the
// browser refuses (the stand-in refuses as Chromium 156 does, checked
// against it in the real folder dialog's rows).
test('names the page leaves out are the names the browser refuses', async () => {
    const { refusedName } = await import(pathToFileURL(join(env('VARDELIN_WEB'), 'src/folder_names.js')).href);
    const names = ['a', '.hidden', '..x', 'x.', 'x ', ' x', '~x', 'x~', 'x~1', 'a:b', 'a*b', 'a?b', 'a"b', 'a<b', 'a|b',
        'a\\b', 'a\u0001b', 'a\u200bb', 'a\ufdd0b', 'CON', 'con.txt', 'nul.tar.gz', 'COM0', 'COM1', 'LPT9.x', 'CONIN$',
        'CONIN$.x', 'CLOCK$', 'desktop.ini', 'Thumbs.db', 'a.lnk', 'a.URL', 'a.scf', 'a.lnk.gz', 'x.{abc}', 'x.crswap',
        '报告 2024.txt', "it's -notes.txt", '--help', 'x'.repeat(248)];
    const { page } = pickerPage;
    await page.reload();
    await resetFolderPicker(page);
    await startFolderPicker(page);
    await page.evaluate(() => window.__picked);
    const browserRefuses = await page.evaluate(async (list) => {
        const out = [];
        for (const name of list) {
            try {
                await window.__pickedFolder.getFileHandle(name, { create: true });
                out.push(false);
            } catch (error) {
                out.push(error.name === 'TypeError');
            }
        }
        return out;
    }, names);
    names.forEach((name, i) => assert.equal(refusedName(name), browserRefuses[i], JSON.stringify(name)));
});

test('a folder restored into a picked folder (stand-in): a failed write or move partway leaves neither folder', async () => {
    const { page } = pickerPage;
    await page.reload();
    await resetPicker(page);
    const folder = join(WORK, '相册');
    fs.mkdirSync(join(folder, 'sub'), { recursive: true });
    for (let i = 0; i < 4; ++i) fs.writeFileSync(join(folder, 'sub', `p${i}.jpg`), randomBytes(300000));
    fs.writeFileSync(join(folder, 'top.txt'), 'top');
    const vdl = join(WORK, '相册.tar.vdl');
    cli('encrypt', '--password-file', passwordFile, '--strength', 'interactive', folder, vdl);
    for (const fault of [{ op: 'write', after: 2 }, { op: 'move', after: 3 }, null]) {
        await resetFolderPicker(page, { tree: { keep: 'mine' }, fault });
        await decryptToSaveDialog(page, vdl);
        await page.click('#save-folder');
        const account = await accountOf(page);
        const tree = await folderTree(page);
        if (fault) {
            assert.equal(account.text, '恢复文件夹失败！文件夹没有被创建，已写入的内容都已删除。', fault.op);
            assert.deepEqual(Object.keys(tree.entries), ['keep'], fault.op);
        } else {
            assert.equal(account.text, '恢复文件夹“相册”成功！');
            assert.deepEqual(Object.keys(tree.entries), ['keep', '相册']);
            const restored = tree.entries['相册'].entries;
            assert.deepEqual(Object.keys(restored), ['sub', 'top.txt']);
            assert.equal(restored.sub.entries['p3.jpg'].sha256, sha256(fs.readFileSync(join(folder, 'sub', 'p3.jpg'))));
        }
    }
});

test('no network: fetch is refused by the policy', async () => {
    const { page, net } = downloadPage;
    const sockets = net.sockets;
    const directive = await page.evaluate(() => new Promise((resolve) => {
        document.addEventListener('securitypolicyviolation', (e) => resolve(e.effectiveDirective), { once: true });
        fetch('http://127.0.0.1:9/').catch(() => {});
    }));
    assert.equal(directive, 'connect-src');
    const socket = await page.evaluate(() => new Promise((resolve) => {
        document.addEventListener('securitypolicyviolation', (e) => resolve(e.effectiveDirective), { once: true });
        try { new WebSocket('ws://127.0.0.1:9/'); } catch { resolve('thrown'); }
    }));
    assert.ok(['connect-src', 'thrown'].includes(socket));
    await new Promise((r) => setTimeout(r, 200));
    net.sockets = sockets; // the test's own attempt
});

test('passwords: empty works, a lone surrogate and more than 4096 bytes are refused', async () => {
    const { page } = pickerPage;
    const c = await controls(page);
    await c.file.uploadFile(join(VECTORS, 'kat.vdl'));
    for (const [value, text] of [['\uD800', '密码中含有无法编码的字符！'], ['密'.repeat(1366), '密码不能超过4096字节！']]) {
        await c.password.evaluate((el, v) => { el.value = v; }, value);
        await c.decrypt.click();
        assert.equal((await outcome(page)).message, text);
        await dismiss(page);
    }
});

test('the 1 GiB key derivation: 内存不足！ where WebAssembly may not have the memory', { skip: chromiumOnly }, async () => {
    const small = await launch(['--js-flags=--wasm-max-mem-pages=8192']);
    try {
        const { page } = await open(small.browser, { picker: true });
        const result = await operate(page, { file: join(VECTORS, 'kdf-mem-1048576.vdl'), password: 'test vector', mode: 'decrypt' });
        assert.equal(result.message, '内存不足！');
        // The bounds are checked before: a refused cost is still damaged.
        const refused = await operate(page, { file: join(VECTORS, 'kdf-mem-1048577.vdl'), password: 'test vector', mode: 'decrypt' });
        assert.equal(refused.message, '文件已经被非法篡改！');
    } finally {
        await small.browser.close();
    }
});

test('without WebAssembly the page says so instead of running a slow stand-in', { skip: chromiumOnly }, async () => {
    // V8 without a JIT has no WebAssembly at all.
    const bare = await launch(['--js-flags=--jitless']);
    try {
        const { page } = await open(bare.browser, { picker: true });
        const result = await operate(page, { file: join(VECTORS, 'kat.vdl'), password: 'test vector', mode: 'decrypt' });
        assert.equal(result.message, '此浏览器缺少本页需要的运行功能，无法使用本页。请用新版的 Chrome、Edge 或 Firefox 打开本页，或在电脑上安装 Vardelin。');
    } finally {
        await bare.browser.close();
    }
});

// ---- the password table (tests/vectors/PASSWORDS) ---------------------------

// The text a password box would hold to give these bytes, or null where no
// text can: the bytes decode as UTF-8, where three bytes ED A0..BF xx stand
// for a lone surrogate (which the page must refuse), unless it would join
// the surrogate before it into one character.
function passwordText(bytes) {
    const units = [];
    let lone = false;
    let previous = -1;
    for (let i = 0; i < bytes.length;) {
        const b = bytes[i];
        const n = b < 0x80 ? 1 : b >= 0xc2 && b < 0xe0 ? 2 : b >= 0xe0 && b < 0xf0 ? 3 : b >= 0xf0 && b < 0xf5 ? 4 : 0;
        if (n === 0 || i + n > bytes.length) return null;
        let cp = n === 1 ? b : b & (0xff >> (n + 1));
        for (let j = 1; j < n; ++j) {
            if ((bytes[i + j] & 0xc0) !== 0x80) return null;
            cp = (cp << 6) | (bytes[i + j] & 0x3f);
        }
        if (cp < [0, 0, 0x80, 0x800, 0x10000][n] || cp > 0x10ffff) return null;
        if (cp >= 0xdc00 && cp < 0xe000 && previous >= 0xd800 && previous < 0xdc00) return null;
        if (cp >= 0xd800 && cp < 0xe000) lone = true;
        if (cp > 0xffff) units.push(0xd800 + ((cp - 0x10000) >> 10), 0xdc00 + ((cp - 0x10000) & 0x3ff));
        else units.push(cp);
        previous = cp;
        i += n;
    }
    return { units, lone };
}

function passwordRows() {
    return fs.readFileSync(join(VECTORS, 'PASSWORDS'), 'utf8').split('\n')
        .filter((line) => line && !line.startsWith('#'))
        .map((line) => {
            const [hex, verdict, file] = line.split('\t');
            return { hex, bytes: hex === '-' ? Buffer.alloc(0) : Buffer.from(hex, 'hex'), accepted: verdict === 'accepted', file };
        });
}

test('password table: each password a text box can hold is accepted or refused as in PASSWORDS', async () => {
    const { page } = pickerPage;
    let rows = 0;
    for (const row of passwordRows()) {
        const typed = passwordText(row.bytes);
        if (!typed) continue;
        await resetPicker(page);
        const c = await controls(page);
        await c.file.uploadFile(join(VECTORS, row.file));
        // Set as code units, not typed: U+0000, a lone surrogate and 4097 bytes
        // go in exactly, and no protocol's JSON repairs a lone surrogate.
        await c.password.evaluate((el, units) => { el.value = String.fromCharCode(...units); }, typed.units);
        const held = await c.password.evaluate((el) => Array.from({ length: el.value.length }, (_, i) => el.value.charCodeAt(i)));
        assert.deepEqual(held, typed.units, `${row.hex.slice(0, 24)}: the box holds what was set`);
        await c.decrypt.click();
        let result = await outcome(page);
        if (result.save) {
            await result.save.click();
            result = await outcome(page);
        }
        await dismiss(page);
        const expected = row.accepted ? `创建解密文件“${row.file.replace(/\.vdl$/, '')}”成功！`
            : typed.lone ? '密码中含有无法编码的字符！' : '密码不能超过4096字节！';
        assert.equal(result.message, expected, row.hex.slice(0, 24));
        rows += 1;
    }
    assert.ok(rows >= 13, `only ${rows} rows`);
});

test('folder stand-in: a chosen call fails as on disk, the picker can be cancelled, every call is recorded', async () => {
    const { page } = await open(chromium.browser, { picker: true });
    try {
        const writeThree = () => page.evaluate(async () => {
            const outcomes = [];
            const file = await window.__pickedFolder.getFileHandle('old.txt');
            const writable = await file.createWritable();
            for (const part of ['a', 'b', 'c']) {
                outcomes.push(await writable.write(part).then(() => 'ok', (e) => e.name));
            }
            outcomes.push(await writable.close().then(() => 'ok', (e) => e.name));
            outcomes.push(await writable.abort().then(() => 'ok', (e) => e.name));
            return outcomes;
        });
        const unchanged = { kind: 'directory', entries: { 'old.txt': { kind: 'file', size: 3, sha256: sha256('OLD') } } };
        const rows = [
            { fault: { op: 'write', after: 2 }, outcomes: ['ok', 'ok', 'InvalidStateError', 'TypeError', 'ok'], tree: unchanged },
            { fault: { op: 'write', error: 'QuotaExceededError' },
                outcomes: ['QuotaExceededError', 'QuotaExceededError', 'QuotaExceededError', 'TypeError', 'ok'], tree: unchanged },
            { fault: { op: 'close' }, outcomes: ['ok', 'ok', 'ok', 'InvalidStateError', 'ok'], tree: unchanged },
            { fault: { op: 'write', name: 'other.txt' }, outcomes: ['ok', 'ok', 'ok', 'ok', 'ok'],
                tree: { kind: 'directory', entries: { 'old.txt': { kind: 'file', size: 3, sha256: sha256('abc') } } } },
            { space: 5, outcomes: ['ok', 'ok', 'QuotaExceededError', 'TypeError', 'ok'], tree: unchanged },
        ];
        for (const row of rows) {
            await resetFolderPicker(page, { tree: { 'old.txt': 'OLD' }, fault: row.fault, space: row.space ?? null });
            await startFolderPicker(page);
            assert.deepEqual(await page.evaluate(() => window.__picked), { name: 'picked' });
            // A failed write ends the stream: the later ones give its error.
            assert.deepEqual(await writeThree(), row.outcomes, JSON.stringify(row));
            assert.deepEqual(await folderTree(page), row.tree, JSON.stringify(row));
        }
        const calls = await folderCalls(page);
        assert.deepEqual(calls.map(({ op, path, size, outcome }) => [op, path, size, outcome]), [
            ['showDirectoryPicker', '', undefined, 'ok'], ['getFileHandle', 'old.txt', undefined, 'ok'],
            ['createWritable', 'old.txt', undefined, 'ok'], ['write', 'old.txt', 1, 'ok'], ['write', 'old.txt', 1, 'ok'],
            ['write', 'old.txt', 1, 'QuotaExceededError'],
        ]);
        // Called as the page loads, before any gesture.
        await useFakeFolderPicker(page);
        await page.evaluateOnNewDocument(() => {
            window.__early = window.showDirectoryPicker().then(() => 'opened', (e) => e.name);
        });
        await page.reload();
        assert.equal(await page.evaluate(() => window.__early), 'SecurityError');
        assert.deepEqual((await folderCalls(page)).map((c) => [c.op, c.outcome]), [['showDirectoryPicker', 'SecurityError']]);
        await resetFolderPicker(page, { cancel: true });
        await startFolderPicker(page);
        assert.deepEqual(await page.evaluate(() => window.__picked),
            { error: 'AbortError', message: 'Failed to execute \'showDirectoryPicker\' on \'Window\': The user aborted a request.' });
    } finally {
        await page.close();
    }
});

// ---- the real save dialog --------------------------------------------------

const commandExists = (name) => {
    try {
        execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' });
        return true;
    } catch {
        return false;
    }
};

let real = null; // { xvfb, display, browser, page, net }
let realSkip = FIREFOX ? 'needs Chromium' : null;
if (!realSkip && !commandExists('Xvfb')) realSkip = 'needs Xvfb (package xvfb)';
if (!realSkip && !commandExists('xdotool')) realSkip = 'needs xdotool (package xdotool)';

async function realBrowser() {
    if (real) return real;
    const { xvfb, display } = await startXvfb();
    onReal = onDisplay(display);
    const profile = fs.mkdtempSync(join(WORK, 'profile-real-'));
    const browser = await puppeteer.launch({
        executablePath: BROWSER,
        headless: false,
        ignoreDefaultArgs: true,
        env: { ...process.env, DISPLAY: display, LANG: 'C.UTF-8', LANGUAGE: 'en' },
        args: [
            '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--lang=en-US',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
            // Without a window manager the GTK dialog covers the tab, and
            // Chromium cancels a picker whose tab is hidden.
            '--disable-backgrounding-occluded-windows',
            '--disable-features=WebContentsOcclusion,CalculateNativeWinOcclusion',
            '--window-position=0,0', '--window-size=1200,900',
            `--user-data-dir=${profile}`,
            '--proxy-server=127.0.0.1:9', '--proxy-bypass-list=<-loopback>',
            '--remote-debugging-pipe', 'about:blank',
        ],
        pipe: true,
        protocolTimeout: 240000,
    });
    const { page, net } = await open(browser, { picker: 'real' });
    real = { xvfb, display, browser, page, net };
    return real;
}

// Each test starts from a fresh page; null (the test skipped) where no
// display can be had.
async function realPage(t) {
    let page;
    try {
        ({ page } = await realBrowser());
    } catch (error) {
        if (real) throw error;
        t.skip(`no display for a headful browser: ${error.message}`);
        return null;
    }
    await page.reload();
    return page;
}

after(async () => {
    if (!real) return;
    assert.deepEqual(real.net.requests, [], 'requests other than the page itself');
    await real.browser.close();
    real.xvfb.kill();
});

// Set once the display is up.
let onReal = null;
const xdotool = (...args) => onReal.xdotool(...args);
const visibleWindows = () => onReal.visibleWindows();
const answerSaveDialog = (before, path) => onReal.answerSaveDialog(before, path);

// One operation whose 保存 goes through the real dialog to path.
async function operateReal(page, options, path) {
    let before;
    return operate(page, {
        ...options,
        beforeSave: () => { before = visibleWindows(); },
        pick: () => answerSaveDialog(before, path),
    });
}

const realDir = join(WORK, 'real');
fs.mkdirSync(realDir, { recursive: true });
const leftIn = (dir) => fs.readdirSync(dir).sort();

test('real save dialog: the input chosen as its own destination, both ways', { skip: realSkip || false }, async (t) => {
    // Encrypting onto the input is refused, and the input, which the picker
    // emptied, is put back byte for byte.
    const plain = join(realDir, 'same.bin');
    fs.writeFileSync(plain, randomBytes(3000000));
    const digest = sha256(fs.readFileSync(plain));
    const page = await realPage(t);
    if (!page) return;
    let result = await operateReal(page, { file: plain, password: PASSWORD, mode: 'encrypt' }, plain);
    assert.equal(result.message, '不能用加密文件覆盖原文件！');
    assert.equal(result.title, '错误');
    assert.equal(sha256(fs.readFileSync(plain)), digest, 'the input is as it was');
    assert.deepEqual(leftIn(realDir), ['same.bin']);

    // Decrypting onto the encrypted file replaces it, after the last check.
    const vdl = join(realDir, 'x.vdl');
    cli('encrypt', '--password-file', passwordFile, '--strength', 'interactive', plain, vdl);
    result = await operateReal(page, { file: vdl, password: PASSWORD, mode: 'decrypt' }, vdl);
    assert.equal(result.message, '创建解密文件“x.vdl”成功！');
    assert.equal(result.title, '成功');
    assert.equal(sha256(fs.readFileSync(vdl)), digest, 'the plain file replaced the encrypted one');
    assert.deepEqual(leftIn(realDir), ['same.bin', 'x.vdl']);
    fs.rmSync(vdl);
    fs.rmSync(plain);
});

test('real save dialog: 取消 while writing returns to the start at once and leaves nothing', { skip: realSkip || false }, async (t) => {
    const page = await realPage(t);
    if (!page) return;
    const plain = plainFile('big.bin', 96 * 1024 * 1024);
    const vdl = `${plain}.vdl`;
    cli('encrypt', '--password-file', passwordFile, '--strength', 'interactive', plain, vdl);
    fs.rmSync(plain);
    const out = join(realDir, 'cancelled.bin');
    const c = await controls(page);
    await c.file.uploadFile(vdl);
    await setPassword(c.password, PASSWORD);
    await c.decrypt.click();
    const first = await outcome(page);
    assert.ok(first.save, first.message);
    const before = visibleWindows();
    await first.save.click();
    await answerSaveDialog(before, out);
    // 取消 as soon as some of the result has been written.
    await page.waitForFunction(() => {
        const bar = document.getElementById('progress');
        return document.getElementById('step').textContent === '正在写入…' && bar.value > 0.05;
    }, { timeout: 60000, polling: 10 }).catch(async (error) => {
        throw new Error(`${error.message}; the page showed: ${await page.evaluate(() => document.body.innerText)}`);
    });
    await (await page.waitForSelector(byName('button', '取消'))).click();
    const cancelledAt = Date.now();
    await page.waitForFunction(() => document.querySelectorAll('dialog[open]').length === 0, { timeout: 1000, polling: 20 });
    assert.ok(Date.now() - cancelledAt <= 1000);
    // It stays there: no dialog comes back once the writes in flight are done.
    await sleep(3000);
    assert.equal(await page.evaluate(() => document.querySelectorAll('dialog[open]').length), 0);
    for (let deadline = Date.now() + 10000; leftIn(realDir).length > 0 && Date.now() < deadline;) await sleep(100);
    assert.deepEqual(leftIn(realDir), [], 'nothing at the chosen name');
    // And the page works again.
    const again = await operate(page, { file: join(VECTORS, 'wrong-password.vdl'), password: 'not the password', mode: 'decrypt' });
    assert.equal(again.message, '不正确的密码！');
});

test('real save dialog: a failure after the location is chosen leaves nothing there', { skip: realSkip || false }, async (t) => {
    // A folder too small for the result: writing fails once it is full.
    if (process.getuid() !== 0) { t.skip('needs root to mount a small tmpfs'); return; }
    const small = join(WORK, 'small');
    fs.mkdirSync(small, { recursive: true });
    try {
        execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=2m', 'tmpfs', small]);
    } catch {
        t.skip('mounting a tmpfs was refused');
        return;
    }
    try {
        const page = await realPage(t);
        if (!page) return;
        const plain = plainFile('full.bin', 6 * 1024 * 1024);
        const result = await operateReal(page, { file: plain, password: PASSWORD, mode: 'encrypt' }, join(small, 'full.bin.vdl'));
        for (let deadline = Date.now() + 10000; leftIn(small).length > 0 && Date.now() < deadline;) await sleep(100);
        assert.deepEqual(leftIn(small), [], 'nothing at the chosen name');
        assert.equal(result.message, '创建加密文件失败！');
        assert.equal(result.title, '错误');
    } finally {
        execFileSync('umount', [small]);
    }
});

test('real keyboard: Alt+Shift+E and Alt+Shift+D reach the buttons, not the browser', { skip: realSkip || false }, async (t) => {
    const page = await realPage(t);
    if (!page) return;
    await controls(page);
    for (const key of ['alt+shift+e', 'alt+shift+d']) {
        xdotool('mousemove', '600', '600', 'click', '1'); // the page has the keyboard
        xdotool('key', key);
        const result = await outcome(page, 5000);
        assert.equal(result.message, '请先选择要操作的文件！', key);
        await dismiss(page);
    }
});

// ---- the real folder dialog ----------------------------------------------------

const answerFolderDialog = (before, path, options) => onReal.answerFolderDialog(before, path, options);

// VARDELIN_SCREENSHOTS=DIR keeps a picture of each account and question.
async function shot(page, name) {
    if (process.env.VARDELIN_SCREENSHOTS) await page.screenshot({ path: join(process.env.VARDELIN_SCREENSHOTS, `${name}.png`) });
}

// The account once a run is over, dismissed.
async function accountOf(page, timeout = 180000, name = null) {
    await page.waitForFunction(() => document.getElementById('message').open, { timeout, polling: 50 });
    if (name) await shot(page, name);
    const account = await page.evaluate(() => ({
        title: document.getElementById('message-title').textContent, text: document.getElementById('message-text').textContent,
    }));
    await dismiss(page);
    return account;
}

// A click that opens the page's folder picker, and the real dialogs after
// it answered with dir. The page's calls are counted (and nothing else), so
// Chromium's question to allow edits is waited for until the call returns.
async function clickAndPickFolder(page, click, dir) {
    const done = await page.evaluate(() => {
        if (!window.__picksDone) {
            window.__picksDone = 0;
            const pick = window.showDirectoryPicker.bind(window);
            window.showDirectoryPicker = (...args) => pick(...args).finally(() => { window.__picksDone += 1; });
        }
        return window.__picksDone;
    });
    const before = visibleWindows();
    await click();
    const answered = await answerFolderDialog(before, dir, {
        settled: () => page.evaluate((n) => window.__picksDone > n, done),
    });
    assert.ok(!answered.refused, `${dir} was refused`);
}

// One file's first pass, up to its 保存 dialog.
async function decryptToSaveDialog(page, file, password = PASSWORD) {
    const c = await controls(page);
    await c.file.uploadFile(file);
    await setPassword(c.password, password);
    await c.decrypt.click();
    await page.waitForFunction(() => document.getElementById('save-dialog').open, { timeout: 60000 });
}

// 选择文件夹… and the real dialogs after it, into dir.
async function pickFolderReal(page, dir) {
    const button = await page.waitForSelector(byName('button', '选择文件夹…'), { timeout: 120000 });
    await clickAndPickFolder(page, () => button.click(), dir);
}

// What a folder holds, recursively: path → SHA-256 of a file, 'folder' or 'link'.
function treeOf(dir) {
    const tree = {};
    const walk = (at, rel) => {
        for (const entry of fs.readdirSync(at, { withFileTypes: true })) {
            const path = rel ? `${rel}/${entry.name}` : entry.name;
            if (entry.isSymbolicLink()) tree[path] = 'link';
            else if (entry.isDirectory()) { tree[path] = 'folder'; walk(join(at, entry.name), path); }
            else tree[path] = sha256(fs.readFileSync(join(at, entry.name)));
        }
    };
    walk(dir, '');
    return tree;
}

test('real folder dialog: several files both ways into a picked folder, a taken name asked about once', { skip: realSkip || false }, async (t) => {
    const page = await realPage(t);
    if (!page) return;
    const derivations = await countDerivations(page);
    const source = join(realDir, 'several-source');
    const encrypted = join(realDir, 'several-encrypted');
    const decrypted = join(realDir, 'several-decrypted');
    for (const dir of [source, encrypted, decrypted]) fs.mkdirSync(dir, { recursive: true });
    const names = ['报告 2024.txt', 'photo.jpg', "it's -notes.txt"];
    const plains = names.map((name, i) => {
        const path = join(source, name);
        fs.writeFileSync(path, randomBytes([5000, 2 * 1024 * 1024 + 7, 0][i]));
        return path;
    });
    await startSeveral(page, { files: plains, password: PASSWORD, mode: 'encrypt' });
    await pickFolderReal(page, encrypted);
    let account = await accountOf(page, 180000, 'page-several-account');
    assert.equal(account.text, ['成功加密 3/3 个文件。', '加密后的文件保存在“several-encrypted”。'].join('\n'));
    assert.equal(account.title, '成功');
    assert.deepEqual(leftIn(encrypted), names.map((n) => `${n}.vdl`).sort());
    assert.equal(await derivations(), 1);
    names.forEach((name, i) => {
        const out = join(WORK, `real-several-${i}`);
        cli('decrypt', '--password-file', passwordFile, join(encrypted, `${name}.vdl`), out);
        assert.equal(sha256(fs.readFileSync(out)), sha256(fs.readFileSync(plains[i])));
    });

    // Back, where one name is taken: 跳过 keeps it as it was.
    fs.writeFileSync(join(decrypted, names[1]), 'mine');
    await page.evaluate(() => { window.__derivations = 0; });
    await startSeveral(page, { files: names.map((n) => join(encrypted, `${n}.vdl`)), password: PASSWORD, mode: 'decrypt' });
    await pickFolderReal(page, decrypted);
    await page.waitForFunction(() => document.getElementById('question').open
        && document.getElementById('question-text').textContent.startsWith('以下文件已存在：'), { timeout: 60000 });
    assert.equal(await page.evaluate(() => document.getElementById('question-text').textContent),
        ['以下文件已存在：', names[1], '要全部替换，还是跳过它们？'].join('\n'));
    await shot(page, 'page-several-taken');
    await (await page.waitForSelector(byName('button', '跳过'))).click();
    account = await accountOf(page, 180000, 'page-several-skipped');
    assert.equal(account.text, ['成功解密 2/3 个文件。', '解密后的文件保存在“several-decrypted”。',
        '已跳过的文件（同名文件已存在，未替换）：', `${names[1]}.vdl`].join('\n'));
    assert.equal(fs.readFileSync(join(decrypted, names[1]), 'utf8'), 'mine');
    assert.equal(sha256(fs.readFileSync(join(decrypted, names[0]))), sha256(fs.readFileSync(plains[0])));
    assert.equal(await derivations(), 1, 'one derivation for the run');
    assert.deepEqual(leftIn(decrypted), [...names].sort());
});

test('real folder dialog: a folder restored as a folder; 取消 and a full disk partway leave nothing', { skip: realSkip || false }, async (t) => {
    const page = await realPage(t);
    if (!page) return;
    const folder = join(realDir, '项目 A');
    fs.mkdirSync(join(folder, '文档', '空'), { recursive: true });
    fs.writeFileSync(join(folder, '文档', '说明.txt'), 'hello');
    fs.writeFileSync(join(folder, 'big.bin'), randomBytes(3 * 1024 * 1024 + 1));
    fs.writeFileSync(join(folder, 'empty'), '');
    fs.symlinkSync('文档/说明.txt', join(folder, 'link'));
    const vdl = join(realDir, '项目 A.tar.vdl');
    cli('encrypt', '--password-file', passwordFile, '--strength', 'interactive', folder, vdl);
    const expected = treeOf(folder);
    delete expected.link; // a page cannot make a link: said before, left out
    const target = join(realDir, 'restored');
    fs.mkdirSync(target);

    const firstPass = async () => {
        await decryptToSaveDialog(page, vdl);
        return page.evaluate(() => ({
            text: document.getElementById('save-text').textContent, warning: document.getElementById('save-warning').textContent,
        }));
    };
    const shown = await firstPass();
    await shot(page, 'page-folder-offer');
    assert.match(shown.text, /“项目 A”是一个文件夹/);
    assert.equal(shown.warning, ['以下项目浏览器无法恢复，将不包含在恢复的文件夹中：', '项目 A/link（链接，指向 文档/说明.txt）',
        '浏览器不能保留文件的权限和修改时间：恢复的文件以现在的时间保存。'].join('\n'));
    await clickAndPickFolder(page, () => page.click('#save-folder'), target);
    let account = await accountOf(page, 180000, 'page-folder-restored');
    assert.equal(account.text, '恢复文件夹“项目 A”成功！');
    assert.deepEqual(leftIn(target), ['项目 A']);
    assert.deepEqual(treeOf(join(target, '项目 A')), expected);

    // Again into the same folder: 项目 A is there, nothing is merged into it.
    await firstPass();
    await clickAndPickFolder(page, () => page.click('#save-folder'), target);
    account = await accountOf(page);
    assert.equal(account.text, '文件夹“项目 A”已存在，请换一个名称！');
    assert.deepEqual(leftIn(target), ['项目 A']);

    // 取消 while the entries are written: neither folder stays.
    const large = join(realDir, 'large');
    fs.mkdirSync(large);
    for (let i = 0; i < 12; ++i) fs.writeFileSync(join(large, `part-${i}.bin`), randomBytes(8 * 1024 * 1024));
    const largeVdl = join(realDir, 'large.tar.vdl');
    cli('encrypt', '--password-file', passwordFile, '--strength', 'interactive', large, largeVdl);
    const empty = join(realDir, 'restored-cancelled');
    fs.mkdirSync(empty);
    await decryptToSaveDialog(page, largeVdl);
    await clickAndPickFolder(page, () => page.click('#save-folder'), empty);
    await page.waitForFunction(() => document.getElementById('step').textContent === '正在恢复文件夹…'
        && document.getElementById('progress').value > 0.3, { timeout: 60000, polling: 10 });
    await page.click('#work-cancel');
    await page.waitForFunction(() => document.querySelectorAll('dialog[open]').length === 0, { timeout: 10000 });
    for (let deadline = Date.now() + 10000; leftIn(empty).length > 0 && Date.now() < deadline;) await sleep(100);
    assert.deepEqual(leftIn(empty), [], 'no NAME, no staging folder, no temporary file');

    // A disk that fills partway: the same.
    if (process.getuid() !== 0) return;
    const small = join(WORK, 'small-restore');
    fs.mkdirSync(small, { recursive: true });
    try {
        execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=2m', 'tmpfs', small]);
    } catch {
        return;
    }
    try {
        await firstPass();
        await clickAndPickFolder(page, () => page.click('#save-folder'), small);
        account = await accountOf(page);
        assert.equal(account.title, '错误');
        assert.match(account.text, /^恢复文件夹失败！/);
        for (let deadline = Date.now() + 10000; leftIn(small).length > 0 && Date.now() < deadline;) await sleep(100);
        assert.deepEqual(leftIn(small), []);
    } finally {
        execFileSync('umount', [small]);
    }
});

// ---- the real folder dialog: what Chromium does, and the stand-in ---------

// showDirectoryPicker({mode: 'readwrite'}) started by a click on a button
// the test adds (an evaluate's gesture is not always taken as the user's);
// the handle is kept as window.__pickedFolder.
async function startFolderPicker(page) {
    await page.evaluate(() => {
        let button = document.getElementById('test-pick-folder');
        if (!button) {
            button = document.createElement('button');
            button.id = 'test-pick-folder';
            button.textContent = 'pick a folder';
            button.style.cssText = 'position: fixed; right: 0; bottom: 0; z-index: 2147483647';
            document.body.append(button);
        }
        window.__picked = undefined;
        window.__pickedDone = false;
        button.onclick = () => {
            window.__picked = window.showDirectoryPicker({ mode: 'readwrite' }).then(
                (handle) => { window.__pickedFolder = handle; return { name: handle.name }; },
                (e) => ({ error: e.name, message: e.message }))
                .finally(() => { window.__pickedDone = true; });
        };
    });
    await page.click('#test-pick-folder');
    await page.waitForFunction(() => window.__picked !== undefined, { timeout: 5000 });
}

// The real dialog answered with path: what it showed ({refused, prompted})
// and what the page got ({name} or {error, message}).
async function pickRealFolder(page, path, options) {
    const before = visibleWindows();
    await startFolderPicker(page);
    const shown = await answerFolderDialog(before, path, { ...options, settled: () => page.evaluate(() => window.__pickedDone) });
    return { ...shown, ...(await page.evaluate(() => window.__picked)) };
}

// A folder on disk in the shape __folderTree gives.
function diskTree(dir) {
    const entries = {};
    for (const name of fs.readdirSync(dir).sort()) {
        const path = join(dir, name);
        const stat = fs.lstatSync(path);
        if (stat.isSymbolicLink()) entries[name] = { kind: 'symlink' };
        else if (stat.isDirectory()) entries[name] = diskTree(path);
        else entries[name] = { kind: 'file', size: stat.size, sha256: sha256(fs.readFileSync(path)) };
    }
    return { kind: 'directory', entries };
}

// A folder on disk from a resetFolderPicker tree: a link points at the
// folder's old.txt, or nowhere when dangling.
function makeTree(dir, tree, root = dir) {
    fs.mkdirSync(dir, { recursive: true });
    for (const [name, spec] of Object.entries(tree)) {
        const path = join(dir, name);
        if (typeof spec === 'string') fs.writeFileSync(path, spec);
        else if (spec.kind === 'symlink') fs.symlinkSync(spec.dangling ? join(root, 'nowhere') : join(root, 'old.txt'), path);
        else makeTree(path, spec, root);
    }
}

test('real folder dialog: a folder picked and allowed takes the file written into it', { skip: realSkip || false }, async (t) => {
    const dir = join(WORK, 'real-folder');
    fs.mkdirSync(dir, { recursive: true });
    const page = await realPage(t);
    if (!page) return;
    const picked = await pickRealFolder(page, dir);
    assert.deepEqual(picked, { refused: false, prompted: true, name: 'real-folder' });
    const bytes = randomBytes(100000);
    await page.evaluate(async (base64) => {
        const file = await window.__pickedFolder.getFileHandle('written.bin', { create: true });
        const writable = await file.createWritable();
        await writable.write(Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)));
        await writable.close();
    }, bytes.toString('base64'));
    assert.deepEqual(leftIn(dir), ['written.bin']);
    assert.equal(sha256(fs.readFileSync(join(dir, 'written.bin'))), sha256(bytes));
    // Allowed once, not asked again in the session.
    assert.deepEqual(await pickRealFolder(page, dir), { refused: false, prompted: false, name: 'real-folder' });
});

test('real folder dialog: Don\'t Allow, and a folder Chromium refuses, give the page AbortError', { skip: realSkip || false }, async (t) => {
    const page = await realPage(t);
    if (!page) return;
    const profile = fs.readdirSync(WORK).filter((n) => n.startsWith('profile-real-')).map((n) => join(WORK, n));
    assert.equal(profile.length, 1, 'the headful browser\'s profile');
    const aborted = { error: 'AbortError', message: 'Failed to execute \'showDirectoryPicker\' on \'Window\': The user aborted a request.' };
    const rows = [
        { what: 'Don\'t Allow', path: join(WORK, 'real-not-allowed'), expected: { refused: false, prompted: true, ...aborted } },
        // Edits are never allowed here: these folders are refused before.
        { what: 'the home folder', path: process.env.HOME, expected: { refused: true, prompted: false, ...aborted } },
        { what: 'the browser\'s profile', path: profile[0], expected: { refused: true, prompted: false, ...aborted } },
        { what: 'refused, then another folder', path: profile[0], retry: join(WORK, 'real-instead'),
            expected: { refused: true, prompted: true, name: 'real-instead' } },
    ];
    for (const row of rows) {
        if (!row.path) continue; // no HOME
        fs.mkdirSync(row.retry || row.path, { recursive: true });
        const result = await pickRealFolder(page, row.path, { allowEdit: Boolean(row.retry), retry: row.retry });
        assert.deepEqual(result, row.expected, row.what);
    }
    assert.deepEqual(leftIn(join(WORK, 'real-not-allowed')), []);
});

// One sequence of calls on window.__pickedFolder, each outcome as text: run
// on a real folder and on the stand-in, the two must agree.
async function folderSequence() {
    const d = window.__pickedFolder;
    const out = [];
    const step = async (what, f) => {
        try {
            const value = await f();
            out.push(`${what}: ${value === undefined ? 'ok' : value instanceof Object && !Array.isArray(value) ? 'an object' : JSON.stringify(value)}`);
        } catch (e) {
            out.push(`${what}: ${e === undefined ? 'rejected with undefined' : `${e.name}: ${e.message}`}`);
        }
    };
    const list = async (dir = d) => {
        const names = [];
        for await (const [name, handle] of dir.entries()) names.push(`${name}:${handle.kind}`);
        return names.sort();
    };
    const text = async (handle) => (await handle.getFile()).text();

    await step('entries: links are not listed', () => list());
    await step('a link looked up', () => d.getFileHandle('link-file'));
    await step('a link created over', () => d.getFileHandle('link-file', { create: true }));
    await step('a link removed', () => d.removeEntry('link-file'));

    const made = await d.getFileHandle('new.txt', { create: true });
    await step('created: on disk at once', () => list());
    const first = await made.createWritable();
    await step('writing: the .crswap is listed', () => list());
    await step('write', () => first.write('abc'));
    await step('the file while writing', () => text(made));
    await step('removed while writing', () => d.removeEntry('new.txt'));
    await step('the .crswap removed while writing', () => d.removeEntry('new.txt.crswap'));
    await step('the .crswap written while writing', async () => (await d.getFileHandle('new.txt.crswap')).createWritable());
    const second = await made.createWritable();
    await step('a second writable', () => list());
    await step('abort the second', () => second.abort());
    await step('close', () => first.close());
    await step('after close', async () => [await text(made), await list()]);
    await step('write after close', () => first.write('x'));
    await step('close after close', () => first.close());
    await step('abort after close', () => first.abort());

    const old = await d.getFileHandle('old.txt');
    const dropped = await old.createWritable();
    await step('write', () => dropped.write('NEW'));
    await step('abort', () => dropped.abort());
    await step('after abort', async () => [await text(old), await list()]);
    await step('write after abort', () => dropped.write('x'));
    await step('close after abort', () => dropped.close());
    const kept = await old.createWritable({ keepExistingData: true });
    await step('write at 3', () => kept.write({ type: 'write', position: 3, data: '!' }));
    await step('close', () => kept.close());
    await step('kept and added', () => text(old));

    const forms = await (await d.getFileHandle('forms.bin', { create: true })).createWritable();
    await step('bytes', () => forms.write(new Uint8Array([65, 66])));
    await step('blob', () => forms.write(new Blob(['C'])));
    await step('null', () => forms.write(null));
    await step('text after a refused value', () => forms.write('D'));
    await step('seek', () => forms.seek(10));
    await step('past the end', () => forms.write('S'));
    await step('truncate', () => forms.truncate(4));
    await step('after truncate', () => forms.write('T'));
    await step('a number', () => forms.write(5));
    await step('close', () => forms.close());
    await step('written', async () => text(await d.getFileHandle('forms.bin')));

    const sub = await d.getDirectoryHandle('sub');
    const inner = await sub.getFileHandle('inner.txt');
    const busy = await inner.createWritable();
    await step('a folder removed while a file in it is written', () => d.removeEntry('sub', { recursive: true }));
    await step('a file moved while written', () => inner.move(d, 'moved.txt'));
    await step('abort', () => busy.abort());
    await step('a full folder removed, not recursive', () => d.removeEntry('sub'));
    await step('a full folder removed, recursive', () => d.removeEntry('sub', { recursive: true }));
    await step('a missing entry removed', () => d.removeEntry('sub'));

    const moving = await d.getFileHandle('m.txt', { create: true });
    const w = await moving.createWritable();
    await w.write('M');
    await w.close();
    await step('renamed', async () => { await moving.move(d, 'm2.txt'); return [moving.name, await list()]; });
    await step('onto an existing file', async () => { await moving.move(d, 'new.txt'); return [moving.name, await text(moving), await list()]; });
    const folder = await d.getDirectoryHandle('t', { create: true });
    await step('into a folder', async () => { await moving.move(folder); return [await list(), await list(folder)]; });
    await step('renamed by name alone', async () => { await moving.move('renamed.txt'); return list(folder); });
    await step('a folder\'s move', () => typeof folder.move);
    const other = await d.getFileHandle('x.txt', { create: true });
    await step('onto a folder', () => other.move(d, 't'));
    const locked = await old.createWritable();
    await step('onto a file being written', () => other.move(d, 'old.txt'));
    await step('abort', () => locked.abort());
    await step('onto it after abort', async () => { await other.move(d, 'old.txt'); return [await text(other), await list()]; });

    const gone = await d.getFileHandle('gone.txt', { create: true });
    await d.removeEntry('gone.txt');
    await step('a removed file read', () => gone.getFile());
    await step('a removed file moved', () => gone.move(d, 'back.txt'));
    await step('a removed file written', async () => {
        const again = await gone.createWritable();
        await again.write('G');
        await again.close();
        return [await text(gone), await list()];
    });

    const names = ['a.', 'a ', ' a', 'a:b', 'a\\b', 'a*b', 'a|b', 'CON', 'con.txt', 'nul.tar.gz', 'COM0', 'CONOUT$', 'CONOUT$.txt',
        'desktop.ini', 'Thumbs.db', 'x.lnk', 'x.URL', 'x.scf', 'x.{id}', 'x.lnk.gz', 'x.tar.lnk', '~x', 'x~', 'x~1', '..', '.', '',
        '/', 'a/b', '.hidden', '..a', '.~a', 'a\u0000b', '\u0000a', 'a\u200eb', 'a\u00adb', 'a\u2028b', 'a\u00a0', 'a\u3000b',
        'a\u007fb', 'a\uFFFEb', '\uD800', 'a'.repeat(255), 'a'.repeat(256), '密'.repeat(85), 'x.crswap'];
    for (const name of names) {
        await step(`create ${JSON.stringify(name.length > 40 ? `${name[0]} x${name.length}` : name)}`, async () => (await d.getFileHandle(name, { create: true })).name.length);
    }
    await step('look up 256 bytes', () => d.getFileHandle('a'.repeat(256)));
    await step('remove a refused name', () => d.removeEntry('a:b'));
    await step('a folder of a refused name', () => d.getDirectoryHandle('x.lnk', { create: true }));
    await step('a file moved to a refused name', () => other.move(d, 'x.lnk'));
    await step('a file moved to 256 bytes', () => other.move(d, 'a'.repeat(256)));
    await step('a folder where a file is', () => d.getDirectoryHandle('COM0', { create: true }));
    await step('a file where a folder is', () => d.getFileHandle('t'));

    const beside = await (await d.getFileHandle('x', { create: true })).createWritable();
    await step('a writable where NAME.crswap is taken', () => list());
    await step('abort', () => beside.abort());

    await step('a folder holding a link removed', () => d.removeEntry('linked', { recursive: true }));
    await step('a folder holding a dangling link removed', () => d.removeEntry('dangling', { recursive: true }));
    await step('entries at the end', () => list());
    return out;
}

// A full disk: the same on a 2 MiB tmpfs and on a stand-in with 2 MiB free.
async function fullDiskSequence() {
    const d = window.__pickedFolder;
    const out = [];
    const step = async (what, f) => {
        try {
            const value = await f();
            out.push(`${what}: ${value === undefined ? 'ok' : value instanceof Object && !Array.isArray(value) ? 'an object' : JSON.stringify(value)}`);
        } catch (e) {
            out.push(`${what}: ${e === undefined ? 'rejected with undefined' : `${e.name}: ${e.message}`}`);
        }
    };
    const list = async () => {
        const names = [];
        for await (const [name, handle] of d.entries()) names.push(`${name}:${(await handle.getFile()).size}`);
        return names.sort();
    };
    const big = await (await d.getFileHandle('big.bin', { create: true })).createWritable();
    for (let i = 0; i < 5; ++i) await step(`write ${i}`, () => big.write(new Uint8Array(512 * 1024).fill(i)));
    await step('after the failed write', () => list());
    await step('write again', () => big.write(new Uint8Array(10)));
    await step('close', () => big.close());
    await step('abort', () => big.abort());
    await d.removeEntry('big.bin');
    const kept = await d.getFileHandle('kept.bin', { create: true });
    const first = await kept.createWritable();
    await first.write(new Uint8Array(1200 * 1024).fill(1));
    await first.close();
    const again = await kept.createWritable();
    await step('replacing it needs the room twice', () => again.write(new Uint8Array(1200 * 1024).fill(2)));
    await step('close', () => again.close());
    await step('abort', () => again.abort());
    await step('entries', () => list());
    return out;
}

test('real folder dialog: the stand-in does as Chromium does', { skip: realSkip || false }, async (t) => {
    const start = {
        'old.txt': 'OLD', sub: { 'inner.txt': 'INNER' }, 'link-file': { kind: 'symlink' },
        linked: { 'f.txt': 'F', deeper: { 'g.txt': 'G' }, link: { kind: 'symlink' } },
        dangling: { 'f.txt': 'F', link: { kind: 'symlink', dangling: true } },
    };
    const dir = join(WORK, 'real-same');
    makeTree(dir, start);
    const page = await realPage(t);
    if (!page) return;
    assert.equal((await pickRealFolder(page, dir)).name, 'real-same');
    const real = await page.evaluate(folderSequence);
    const realTree = diskTree(dir);

    await resetFolderPicker(page, { tree: start, name: 'real-same' });
    await startFolderPicker(page);
    assert.deepEqual(await page.evaluate(() => window.__picked), { name: 'real-same' });
    const stand = await page.evaluate(folderSequence);
    assert.deepEqual(stand, real);
    assert.deepEqual(await folderTree(page), realTree);

    // A full disk, where a small tmpfs can be mounted.
    if (process.getuid() !== 0) return;
    const small = join(WORK, 'real-full');
    fs.mkdirSync(small, { recursive: true });
    try {
        execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=2m', 'tmpfs', small]);
    } catch {
        return; // refused here
    }
    try {
        await page.reload();
        assert.equal((await pickRealFolder(page, small)).name, 'real-full');
        const realFull = await page.evaluate(fullDiskSequence);
        const realFullTree = diskTree(small);
        await resetFolderPicker(page, { name: 'real-full', space: 2 * 1024 * 1024 });
        await startFolderPicker(page);
        await page.evaluate(() => window.__picked);
        assert.deepEqual(await page.evaluate(fullDiskSequence), realFull);
        assert.deepEqual(await folderTree(page), realFullTree);
    } finally {
        execFileSync('umount', [small]);
    }
});

// A USB stick's exFAT takes two names one letter-case apart as one: a folder
// holding both is not restored there, and nothing of it stays.
test('real folder dialog: names one letter-case apart on exFAT: refused, nothing left', { skip: realSkip || false }, async (t) => {
    if (process.getuid() !== 0 || !commandExists('mkfs.exfat') || !commandExists('mount.exfat-fuse')) {
        t.skip('needs root, mkfs.exfat and mount.exfat-fuse');
        return;
    }
    const page = await realPage(t);
    if (!page) return;
    const image = join(WORK, 'stick.img');
    const stick = join(WORK, 'stick');
    fs.mkdirSync(stick, { recursive: true });
    fs.writeFileSync(image, '');
    fs.truncateSync(image, 64 * 1024 * 1024);
    execFileSync('mkfs.exfat', [image], { stdio: 'ignore' });
    let device;
    try {
        device = execFileSync('losetup', ['--find', '--show', image], { encoding: 'utf8' }).trim();
        execFileSync('mount.exfat-fuse', [device, stick], { stdio: 'ignore' });
    } catch (error) {
        if (device) execFileSync('losetup', ['-d', device]);
        t.skip(`no loop device or FUSE here: ${error.message}`);
        return;
    }
    try {
        const folder = join(realDir, 'cases');
        fs.mkdirSync(folder);
        fs.writeFileSync(join(folder, 'Notes.txt'), 'upper');
        fs.writeFileSync(join(folder, 'notes.txt'), 'lower');
        const vdl = join(realDir, 'cases.tar.vdl');
        cli('encrypt', '--password-file', passwordFile, '--strength', 'interactive', folder, vdl);
        const target = join(stick, 'here');
        fs.mkdirSync(target);
        await decryptToSaveDialog(page, vdl);
        await clickAndPickFolder(page, () => page.click('#save-folder'), target);
        const account = await accountOf(page);
        assert.equal(account.title, '错误');
        assert.match(account.text, /^文件夹中的“notes\.txt”与另一个项目的名称只有大小写不同|^文件夹中的“Notes\.txt”与另一个项目的名称只有大小写不同/);
        for (let deadline = Date.now() + 10000; leftIn(target).length > 0 && Date.now() < deadline;) await sleep(100);
        assert.deepEqual(leftIn(target), [], 'no NAME, no staging folder');
    } finally {
        execFileSync('umount', [stick]);
        execFileSync('losetup', ['-d', device]);
    }
});
