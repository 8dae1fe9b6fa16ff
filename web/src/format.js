// SPDX-License-Identifier: MIT
// The layout of docs/FORMAT.md, shared by the page and its worker.
export const HEADER_BYTES = 66; // version 1's, which the page writes
export const HEADER_BYTES_V2 = 82; // version 2's: a file nonce before the MAC (section 8)
export const CHUNK_PLAIN = 65536;
export const TAG_BYTES = 16;
export const CHUNK_BYTES = CHUNK_PLAIN + TAG_BYTES;
export const ITEMS_BYTES = 84;
export const MAGIC = [0x56, 0x41, 0x52, 0x44, 0x45, 0x4c, 0x49, 0x4e]; // "VARDELIN"
export const SIGNATURE = 0x27c4e95b;
export const OPS_MIN = 1;
export const OPS_MAX = 4;
export const MEM_MIN_KIB = 8;
export const MEM_MAX_KIB = 1048576;
// vardelin-cli's default strength (libsodium's "moderate").
export const ENCRYPT_OPS = 3;
export const ENCRYPT_MEM_KIB = 262144;
export const MAX_PASSWORD_BYTES = 4096;

// Size of the encrypted file for a payload of n bytes.
export function encryptedSize(n) {
    const stream = ITEMS_BYTES + n;
    return HEADER_BYTES + stream + TAG_BYTES * Math.ceil(stream / CHUNK_PLAIN);
}

// The header's length by its version byte; 0 for a version the page does not read.
export function headerBytesOf(version) {
    return version === 1 ? HEADER_BYTES : version === 2 ? HEADER_BYTES_V2 : 0;
}

// Payload size an encrypted file of f bytes would give, if it is sound.
export function payloadSizeOf(f, headerBytes = HEADER_BYTES) {
    const b = f - headerBytes;
    if (b <= 0) return 0;
    return Math.max(0, b - TAG_BYTES * Math.ceil(b / CHUNK_BYTES) - ITEMS_BYTES);
}

// An input up to this size is kept in memory by the first pass, so the
// second pass never reads it again: the save picker empties the file it is
// given before the page can write, and that may be the input itself.
export const KEEP_LIMIT = 256 * 1024 * 1024;

// Chunks travel between the workers and the page in blocks of this many.
export const BLOCK_CHUNKS = 16;
export const BLOCK_BYTES = BLOCK_CHUNKS * CHUNK_BYTES;

// Where block b lies in the file read by each pass: ciphertext chunks when
// decrypting, payload bytes when encrypting (chunk 0 holds 84 fewer, after the
// items). A block covers chunks first..first + count − 1.
export function blockLayout(mode, size, headerBytes = HEADER_BYTES) {
    if (mode === 'decrypt') {
        const k = Math.max(0, Math.ceil((size - headerBytes) / CHUNK_BYTES));
        return {
            k,
            blocks: Math.ceil(k / BLOCK_CHUNKS),
            start: headerBytes,
            end: size,
            block(b) {
                const first = b * BLOCK_CHUNKS;
                const count = Math.min(BLOCK_CHUNKS, k - first);
                const offset = headerBytes + first * CHUNK_BYTES;
                return { first, count, length: Math.min(count * CHUNK_BYTES, size - offset) };
            },
        };
    }
    const k = Math.ceil((ITEMS_BYTES + size) / CHUNK_PLAIN);
    const firstPayload = CHUNK_PLAIN - ITEMS_BYTES;
    return {
        k,
        blocks: Math.ceil(k / BLOCK_CHUNKS),
        start: 0,
        end: size,
        block(b) {
            const first = b * BLOCK_CHUNKS;
            const count = Math.min(BLOCK_CHUNKS, k - first);
            const start = first === 0 ? 0 : firstPayload + (first - 1) * CHUNK_PLAIN;
            const end = Math.min(size, firstPayload + (first + count - 1) * CHUNK_PLAIN);
            return { first, count, length: end - start };
        },
    };
}
