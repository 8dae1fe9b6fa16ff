// SPDX-License-Identifier: MIT
// A folder's archive restored into a folder the user picked, complete or
// not at all. The entries are written into NAME.vardelin-未完成 (a folder
// that must not exist yet), then, once the archive's end is read, each file
// is moved into a new NAME (which must not exist either: nothing is ever
// merged into a folder already there) and the staging folder is removed.
// Folders cannot be moved, so NAME's folders are made anew. On a failure or
// 取消 every writable is aborted and both folders are removed whole.
import { createTarReader } from './tar_reader.js';
import { piecedWriter, removeMade, entryIn, WRITE_PIECE } from './writers.js';

class RestoreFailure extends Error {
    constructor(text) {
        super(text);
        this.restoreText = text;
    }
}

// plan: from folderPlan(); payloadBytes: the archive's length; TEXT: the page's texts.
export function restoreSink(dir, name, plan, payloadBytes, TEXT) {
    const stagingName = `${name}.vardelin-未完成`;
    const made = { staging: false, target: false };
    const folders = new Map(); // a folder's path below the top: its handle in the staging folder
    const folderOrder = [];
    const files = []; // { rel, handle }
    const namesFolded = new Set();
    const reader = createTarReader({ size: payloadBytes });
    let writer = null;
    let first = true;
    const fail = (text) => { throw new RestoreFailure(text); };
    const parentOf = (rel) => rel.split('/').slice(0, -1).join('/');
    const baseOf = (rel) => rel.split('/').pop();

    const take = async (event) => {
        if (event.type === 'entry') {
            const entry = event.entry;
            if (first) { // the top folder: the staging folder stands for it
                first = false;
                return;
            }
            const rel = entry.path.split('/').slice(1).join('/');
            if (!plan.make.has(rel)) return; // left out, as the user was told
            const parent = folders.get(parentOf(rel));
            const base = baseOf(rel);
            // The staging folder was made empty here, so a name can be taken
            // only where the folder's file system folds it onto an earlier
            // entry's (letter case, Unicode forms): looked up then, and never
            // written over.
            const folded = `${parentOf(rel)}/${base.normalize('NFC').toLowerCase()}`;
            if (namesFolded.has(folded) && await entryIn(parent, base)) fail(TEXT.folderClash(rel));
            namesFolded.add(folded);
            if (entry.kind === 'folder') {
                folders.set(rel, await parent.getDirectoryHandle(base, { create: true }));
                folderOrder.push(rel);
            } else {
                const handle = await parent.getFileHandle(base, { create: true });
                files.push({ rel, handle });
                writer = piecedWriter(await handle.createWritable(), Math.max(1, Math.min(WRITE_PIECE, entry.size)));
            }
        } else if (event.type === 'data') {
            if (writer) await writer.write(event.bytes);
        } else if (event.type === 'entry-end') {
            if (writer) {
                const closing = writer;
                writer = null;
                await closing.close();
            }
        }
    };
    // Every failure says the restore failed, in the page's words. Once
    // undo() has begun nothing more is made, and it waits for the call
    // under way: a writable made meanwhile would keep its folder.
    let stopped = false;
    let busy = Promise.resolve();
    const guarded = (work) => (...args) => {
        const call = (async () => {
            if (stopped) fail(TEXT.folderFailed);
            try {
                return await work(...args);
            } catch (error) {
                if (error instanceof RestoreFailure) throw error;
                throw new RestoreFailure(TEXT.folderFailed);
            }
        })();
        busy = call.catch(() => {});
        return call;
    };

    const sink = {
        notes: null,
        open: guarded(async () => {
            if (await entryIn(dir, name)) fail(TEXT.folderExists(name));
            if (await entryIn(dir, stagingName)) fail(TEXT.stagingLeft(stagingName));
            made.staging = true;
            folders.set('', await dir.getDirectoryHandle(stagingName, { create: true }));
        }),
        write: guarded(async (bytes) => {
            for (const event of reader.push(bytes)) {
                if (stopped) fail(TEXT.folderFailed);
                await take(event);
            }
        }),
        finish: guarded(async () => {
            for (const event of reader.end()) await take(event);
            if (await entryIn(dir, name)) fail(TEXT.folderExists(name));
            made.target = true;
            const targets = new Map([['', await dir.getDirectoryHandle(name, { create: true })]]);
            for (const rel of folderOrder)
                targets.set(rel, await targets.get(parentOf(rel)).getDirectoryHandle(baseOf(rel), { create: true }));
            for (const { rel, handle } of files) await handle.move(targets.get(parentOf(rel)), baseOf(rel));
            // Complete: never removed from here on. What could not be
            // removed is only the staging folder's emptied folders.
            made.target = false;
            made.staging = false;
            if (!await removeMade(() => dir.removeEntry(stagingName, { recursive: true }))) sink.notes = TEXT.folderLeft(stagingName);
            return name;
        }),
        async undo() {
            stopped = true;
            if (writer) await writer.abort();
            await busy;
            if (writer) await writer.abort();
            writer = null;
            const left = [];
            if (made.target && !await removeMade(() => dir.removeEntry(name, { recursive: true }))) left.push(name);
            if (made.staging && !await removeMade(() => dir.removeEntry(stagingName, { recursive: true }))) left.push(stagingName);
            return left.length ? TEXT.folderLeft(left.join('”“')) : null;
        },
    };
    return sink;
}
