// SPDX-License-Identifier: MIT
// Writing into what the browser's pickers give: pieced writes, removal once
// a write has settled, and whether a name is taken.

export const WRITE_PIECE = 8 * 1024 * 1024;

// The blocks are gathered into pieces before they go to a writable: each
// write costs the browser a copy into fresh memory and a trip to its own
// process, and Chromium spends a third less CPU on 8 MiB pieces than on
// 1 MiB ones. The bytes are copied before write() returns: their buffer may
// go back at once. Whatever ends it, no plaintext stays in the piece, and
// abort() returns once no write is in flight any more (a file cannot be
// removed while one is).
export function piecedWriter(writable, pieceBytes = WRITE_PIECE) {
    let piece = new Uint8Array(pieceBytes);
    let held = 0;
    let inFlight = Promise.resolve();
    const flush = async () => {
        if (held === 0) return;
        const n = held;
        held = 0;
        inFlight = writable.write(piece.subarray(0, n));
        await inFlight;
    };
    const wipe = () => {
        if (piece) piece.fill(0);
        piece = null;
        held = 0;
    };
    return {
        async write(bytes) {
            let at = 0;
            while (at < bytes.length) {
                const take = Math.min(bytes.length - at, piece.length - held);
                piece.set(bytes.subarray(at, at + take), held);
                held += take;
                at += take;
                if (held === piece.length) await flush();
            }
        },
        async close() {
            try {
                await flush();
            } finally {
                wipe();
            }
            await writable.close();
        },
        async abort() {
            wipe();
            try { await writable.abort(); } catch { /* closed, or failed already */ }
            try { await inFlight; } catch { /* it failed: the file is being dropped */ }
        },
    };
}

// Removes an entry the page made, once what held it has let go: Chromium
// refuses while a write into it is still settling. False if it stays.
export async function removeMade(remove) {
    for (let attempt = 0; attempt < 20; ++attempt) {
        try {
            await remove();
            return true;
        } catch (error) {
            if (error && error.name === 'NotFoundError') return true;
            await new Promise((resolve) => setTimeout(resolve, 50 * (attempt + 1)));
        }
    }
    return false;
}

// Whether a folder has an entry of this name: 'file', 'folder' or null.
export async function entryIn(dir, name) {
    try {
        await dir.getFileHandle(name);
        return 'file';
    } catch (error) {
        if (error && error.name === 'TypeMismatchError') return 'folder';
        if (error && error.name === 'NotFoundError') return null;
        throw error;
    }
}
