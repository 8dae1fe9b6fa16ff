// SPDX-License-Identifier: MIT
// The layout of docs/FORMAT.md, shared by the page and its worker.
export const HEADER_BYTES = 66;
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

// Payload size an encrypted file of f bytes would give, if it is sound.
export function payloadSizeOf(f) {
    const b = f - HEADER_BYTES;
    if (b <= 0) return 0;
    return Math.max(0, b - TAG_BYTES * Math.ceil(b / CHUNK_BYTES) - ITEMS_BYTES);
}
