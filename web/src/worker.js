// SPDX-License-Identifier: MIT
// One job of the page, in a worker of its own that the page terminates
// afterwards: that returns the WebAssembly memory and drops the keys.
// The first pass ("check") keeps no plaintext: decrypting it makes every
// check of docs/FORMAT.md §6, encrypting it derives the key and the payload's
// MD5. The second pass ("write") hands the output to the page block by block
// and accepts only chunks whose tags match the first pass's.
import { probe } from './wasm-probe.js';
import sodium from 'libsodium-wrappers-sumo';
import { createMD5 } from 'hash-wasm';
import {
    HEADER_BYTES, CHUNK_PLAIN, CHUNK_BYTES, TAG_BYTES, ITEMS_BYTES, MAGIC, SIGNATURE,
    OPS_MIN, OPS_MAX, MEM_MIN_KIB, MEM_MAX_KIB, ENCRYPT_OPS, ENCRYPT_MEM_KIB,
} from './format.js';

const BLOCK_CHUNKS = 16; // chunks read, opened and handed on at once (1 MiB)

const MSG = {
    notEncrypted: '指定文件不是加密文件！',
    wrongPassword: '不正确的密码！',
    damaged: '文件已经被非法篡改！',
    outOfMemory: '内存不足！',
    openFailed: '打开指定加密文件失败！',
    readFailed: '读取指定文件失败！',
    noWasm: '此浏览器不能运行 WebAssembly，无法使用本页。',
};

class Verdict extends Error {
    constructor(message) {
        super(message);
        this.verdict = message;
    }
}

let M; // libsodium's module: heap and raw functions, so chunks need no extra copies
let job = null;
let credit = 0;
let creditWaiter = null;

const reader = new FileReaderSync();

function readBytes(file, offset, length, mode) {
    try {
        return new Uint8Array(reader.readAsArrayBuffer(file.slice(offset, offset + length)));
    } catch {
        throw new Verdict(mode === 'decrypt' ? MSG.openFailed : MSG.readFailed);
    }
}

// Reads ahead in windows of 16 MiB: Chromium reads a File at about 40 MiB/s
// in 1 MiB pieces, and at over 130 MiB/s in 16 MiB ones.
const WINDOW_BYTES = 16 * 1024 * 1024;
function windowedReader(file, mode) {
    let start = 0;
    let bytes = new Uint8Array(0);
    return (offset, length) => {
        if (offset < start || offset + length > start + bytes.length) {
            start = offset;
            bytes = null; // the old window can go before the new one is read
            bytes = readBytes(file, offset, Math.min(Math.max(length, WINDOW_BYTES), file.size - offset), mode);
        }
        return bytes.subarray(offset - start, offset - start + length);
    };
}

function progress(step, done, total) {
    postMessage({ type: 'progress', step, done, total });
}

async function ready() {
    try {
        await sodium.ready;
    } catch {
        throw new Verdict(MSG.noWasm);
    }
    // libsodium.js has a JavaScript build ten times slower; only WebAssembly will do.
    if (probe.instances < 1 || typeof WebAssembly !== 'object')
        throw new Verdict(MSG.noWasm);
    M = sodium.libsodium;
}

function deriveKeys(password, salt, ops, memKiB) {
    let master;
    try {
        master = sodium.crypto_pwhash(32, password, salt, ops, memKiB * 1024,
            sodium.crypto_pwhash_ALG_ARGON2ID13);
    } catch {
        // The header's bounds were checked before: this is the memory.
        throw new Verdict(MSG.outOfMemory);
    }
    const headerKey = sodium.crypto_kdf_derive_from_key(32, 1, 'VRDLNKEY', master);
    const payloadKey = sodium.crypto_kdf_derive_from_key(32, 2, 'VRDLNKEY', master);
    sodium.memzero(master);
    return { headerKey, payloadKey };
}

// Working memory in libsodium's heap: the key, a nonce and one block of chunks.
function allocate(payloadKey = null) {
    const keyPtr = M._malloc(32);
    const noncePtr = M._malloc(12);
    const fingerprintKeyPtr = M._malloc(32);
    const tagPtr = M._malloc(16);
    const blockPtr = M._malloc(BLOCK_CHUNKS * CHUNK_BYTES);
    if (!keyPtr || !noncePtr || !blockPtr || !fingerprintKeyPtr || !tagPtr)
        throw new Verdict(MSG.outOfMemory);
    if (payloadKey) {
        M.HEAPU8.set(payloadKey, keyPtr);
        sodium.memzero(payloadKey);
    }
    return { keyPtr, noncePtr, fingerprintKeyPtr, tagPtr, blockPtr };
}

function setNonce(mem, index, last) {
    const heap = M.HEAPU8;
    let v = index;
    for (let i = 10; i >= 0; --i) {
        heap[mem.noncePtr + i] = v % 256;
        v = Math.floor(v / 256);
    }
    heap[mem.noncePtr + 11] = last ? 1 : 0;
}

// Opens a chunk in place; its plaintext then starts at ptr.
function openChunk(mem, index, last, ptr, length) {
    setNonce(mem, index, last);
    const clen = length - TAG_BYTES;
    return M._crypto_aead_chacha20poly1305_ietf_decrypt_detached(
        ptr, 0, ptr, clen, 0, ptr + clen, 0, 0, 0, mem.noncePtr, mem.keyPtr) === 0;
}

// Seals plen bytes at ptr in place, the tag right after them.
function sealChunk(mem, index, last, ptr, plen) {
    setNonce(mem, index, last);
    M._crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        ptr, ptr + plen, 0, ptr, plen, 0, 0, 0, 0, 0, mem.noncePtr, mem.keyPtr);
}

function fingerprint(mem, ptr, length) {
    M._crypto_onetimeauth(mem.tagPtr, ptr, length, 0, mem.fingerprintKeyPtr);
    return M.HEAPU8.subarray(mem.tagPtr, mem.tagPtr + 16);
}

function equalBytes(a, b) {
    if (a.length !== b.length) return false;
    let diff = 0;
    for (let i = 0; i < a.length; ++i) diff |= a[i] ^ b[i];
    return diff === 0;
}

function md5Text(hasher) {
    return new TextEncoder().encode(hasher.digest('hex'));
}

// ---- decrypting ----------------------------------------------------------

async function checkEncrypted(file, password) {
    const F = file.size;
    const head = readBytes(file, 0, Math.min(F, HEADER_BYTES), 'decrypt');
    if (F < 9) throw new Verdict(MSG.notEncrypted);
    for (let i = 0; i < 8; ++i)
        if (head[i] !== MAGIC[i]) throw new Verdict(MSG.notEncrypted);
    if (head[8] !== 1) throw new Verdict(MSG.notEncrypted);
    if (F < HEADER_BYTES) throw new Verdict(MSG.damaged);
    if (head[9] !== 2) throw new Verdict(MSG.damaged);
    const view = new DataView(head.buffer);
    const ops = view.getUint32(10, true);
    const memKiB = view.getUint32(14, true);
    if (ops < OPS_MIN || ops > OPS_MAX) throw new Verdict(MSG.damaged);
    if (memKiB < MEM_MIN_KIB || memKiB > MEM_MAX_KIB) throw new Verdict(MSG.damaged);

    progress('kdf', 0, 1);
    const keys = deriveKeys(password, head.subarray(18, 34), ops, memKiB);
    const macOk = sodium.crypto_auth_hmacsha512256_verify(head.subarray(34, 66), head.subarray(0, 34), keys.headerKey);
    sodium.memzero(keys.headerKey);
    if (!macOk) throw new Verdict(MSG.wrongPassword);

    const B = F - HEADER_BYTES;
    if (B === 0) throw new Verdict(MSG.damaged);
    if (B < TAG_BYTES + 1) throw new Verdict(MSG.damaged);
    const k = Math.ceil(B / CHUNK_BYTES);
    const S = B - TAG_BYTES * k;
    const mem = allocate(keys.payloadKey);
    const tags = new Uint8Array(TAG_BYTES * k);
    let contentDigest = null;
    const read = windowedReader(file, 'decrypt');

    for (let first = 0; first < k; first += BLOCK_CHUNKS) {
        const count = Math.min(BLOCK_CHUNKS, k - first);
        const offset = HEADER_BYTES + first * CHUNK_BYTES;
        const bytes = read(offset, Math.min(count * CHUNK_BYTES, F - offset));
        M.HEAPU8.set(bytes, mem.blockPtr);
        const plainParts = [];
        for (let j = 0; j < count; ++j) {
            const i = first + j;
            const last = i === k - 1;
            const ptr = mem.blockPtr + j * CHUNK_BYTES;
            const length = Math.min(CHUNK_BYTES, bytes.length - j * CHUNK_BYTES);
            if (last && length < TAG_BYTES + 1) throw new Verdict(MSG.damaged);
            tags.set(bytes.subarray(j * CHUNK_BYTES + length - TAG_BYTES, j * CHUNK_BYTES + length), i * TAG_BYTES);
            if (!openChunk(mem, i, last, ptr, length)) throw new Verdict(MSG.damaged);
            const plain = M.HEAPU8.subarray(ptr, ptr + length - TAG_BYTES);
            if (i === 0) contentDigest = checkItems(plain, S, password).slice();
            plainParts.push(i === 0 ? plain.subarray(ITEMS_BYTES) : plain);
        }
        // The payload's MD5 runs in the helper worker, on the other core.
        const payloadBytes = concat(plainParts);
        helper.postMessage({ bytes: payloadBytes }, [payloadBytes.buffer]);
        progress('check', offset + bytes.length, F);
        await Promise.resolve();
    }
    helper.postMessage({ end: true });
    const { md5 } = await helperReply();
    if (!equalBytes(md5, contentDigest)) throw new Verdict(MSG.damaged);
    return { mem, tags, k, payload: S - ITEMS_BYTES, size: F, lastModified: file.lastModified };
}

// Checks 12–21 (and 23) on chunk 0's plaintext; returns the content digest.
function checkItems(plain, S, password) {
    const n = plain.length;
    const view = new DataView(plain.buffer, plain.byteOffset, plain.byteLength);
    if (n < 4) throw new Verdict(MSG.damaged);
    if (view.getUint32(0, true) !== SIGNATURE) throw new Verdict(MSG.notEncrypted);
    if (n < 8) throw new Verdict(MSG.damaged);
    if (view.getUint32(4, true) !== 32) throw new Verdict(MSG.wrongPassword);
    if (n < 40) throw new Verdict(MSG.damaged);
    const passwordDigest = new TextEncoder().encode(sodiumMd5(password));
    if (!equalBytes(plain.subarray(8, 40), passwordDigest)) throw new Verdict(MSG.wrongPassword);
    if (n < 44) throw new Verdict(MSG.damaged);
    if (view.getUint32(40, true) !== 32) throw new Verdict(MSG.damaged);
    if (n < ITEMS_BYTES) throw new Verdict(MSG.damaged);
    const payload = view.getBigUint64(76, true);
    // Written as n > S − 84: 84 + n could pass 2^64. Past the items every
    // failure is "damaged", so a stream longer than the payload fails here too.
    if (payload !== BigInt(S - ITEMS_BYTES)) throw new Verdict(MSG.damaged);
    return plain.subarray(44, 76);
}

let md5Once = null;
function sodiumMd5(bytes) {
    md5Once.init();
    md5Once.update(bytes);
    return md5Once.digest('hex');
}

async function writeDecrypted(state, file) {
    const { mem, tags, k, size } = state;
    if (file.size !== size || file.lastModified !== state.lastModified) throw new Verdict(MSG.damaged);
    let written = 0;
    const read = windowedReader(file, 'decrypt');
    for (let first = 0; first < k; first += BLOCK_CHUNKS) {
        const count = Math.min(BLOCK_CHUNKS, k - first);
        const offset = HEADER_BYTES + first * CHUNK_BYTES;
        const bytes = read(offset, Math.min(count * CHUNK_BYTES, size - offset));
        M.HEAPU8.set(bytes, mem.blockPtr);
        let outLength = 0;
        const lengths = [];
        for (let j = 0; j < count; ++j) {
            const i = first + j;
            const length = Math.min(CHUNK_BYTES, bytes.length - j * CHUNK_BYTES);
            const tag = bytes.subarray(j * CHUNK_BYTES + length - TAG_BYTES, j * CHUNK_BYTES + length);
            if (!equalBytes(tag, tags.subarray(i * TAG_BYTES, (i + 1) * TAG_BYTES)))
                throw new Verdict(MSG.damaged);
            if (!openChunk(mem, i, i === k - 1, mem.blockPtr + j * CHUNK_BYTES, length))
                throw new Verdict(MSG.damaged);
            const plainLength = length - TAG_BYTES - (i === 0 ? ITEMS_BYTES : 0);
            lengths.push(plainLength);
            outLength += plainLength;
        }
        const out = new Uint8Array(outLength);
        let at = 0;
        for (let j = 0; j < count; ++j) {
            const start = mem.blockPtr + j * CHUNK_BYTES + (first + j === 0 ? ITEMS_BYTES : 0);
            out.set(M.HEAPU8.subarray(start, start + lengths[j]), at);
            at += lengths[j];
        }
        // Plaintext leaves the heap as soon as it is copied out.
        M.HEAPU8.fill(0, mem.blockPtr, mem.blockPtr + count * CHUNK_BYTES);
        written += outLength;
        await send(out, written, state.payload);
    }
}

// ---- encrypting ----------------------------------------------------------

async function checkPlain(file, password) {
    const n = file.size;
    progress('kdf', 0, 1);
    const salt = sodium.randombytes_buf(16);
    const keys = deriveKeys(password, salt, ENCRYPT_OPS, ENCRYPT_MEM_KIB);
    const header = new Uint8Array(HEADER_BYTES);
    const view = new DataView(header.buffer);
    header.set(MAGIC, 0);
    header[8] = 1;
    header[9] = 2;
    view.setUint32(10, ENCRYPT_OPS, true);
    view.setUint32(14, ENCRYPT_MEM_KIB, true);
    header.set(salt, 18);
    header.set(sodium.crypto_auth_hmacsha512256(header.subarray(0, 34), keys.headerKey), 34);
    sodium.memzero(keys.headerKey);

    const mem = allocate(keys.payloadKey);
    const S = ITEMS_BYTES + n;
    const k = Math.ceil(S / CHUNK_PLAIN);
    // The helper read the file meanwhile: its MD5 and each chunk's fingerprint.
    const digested = await helperReply();
    M.HEAPU8.set(digested.fingerprintKey, mem.fingerprintKeyPtr);
    const tags = digested.tags;
    if (tags.length !== TAG_BYTES * k) throw new Verdict(MSG.readFailed);

    const items = new Uint8Array(ITEMS_BYTES);
    const itemsView = new DataView(items.buffer);
    itemsView.setUint32(0, SIGNATURE, true);
    itemsView.setUint32(4, 32, true);
    items.set(new TextEncoder().encode(sodiumMd5(password)), 8);
    itemsView.setUint32(40, 32, true);
    items.set(digested.md5, 44);
    itemsView.setBigUint64(76, BigInt(n), true);
    return { mem, tags, k, header, items, payload: n, size: n, lastModified: file.lastModified };
}

// Reads the payload a block of chunks at a time; chunk i's payload bytes
// land at the start of slot i of the heap block, after the items in chunk 0.
async function forEachPayloadBlock(file, k, n, mem, perChunk, perBlock) {
    const firstPayload = CHUNK_PLAIN - ITEMS_BYTES;
    const read = windowedReader(file, 'encrypt');
    for (let first = 0; first < k; first += BLOCK_CHUNKS) {
        const count = Math.min(BLOCK_CHUNKS, k - first);
        const start = first === 0 ? 0 : firstPayload + (first - 1) * CHUNK_PLAIN;
        const end = Math.min(n, firstPayload + (first + count - 1) * CHUNK_PLAIN);
        const bytes = read(start, end - start);
        if (bytes.length !== end - start) throw new Verdict(MSG.readFailed);
        let at = 0;
        for (let j = 0; j < count; ++j) {
            const i = first + j;
            const length = Math.min(i === 0 ? firstPayload : CHUNK_PLAIN, bytes.length - at);
            const ptr = mem.blockPtr + j * CHUNK_BYTES + (i === 0 ? ITEMS_BYTES : 0);
            M.HEAPU8.set(bytes.subarray(at, at + length), ptr);
            perChunk(i, ptr, length);
            at += length;
        }
        await perBlock(end, first, count);
    }
}

async function writeEncrypted(state, file) {
    const { mem, tags, k, header, items, payload: n } = state;
    if (file.size !== n || file.lastModified !== state.lastModified) throw new Verdict(MSG.readFailed);
    const total = HEADER_BYTES + ITEMS_BYTES + n + TAG_BYTES * k;
    let written = HEADER_BYTES;
    await send(header.slice(), written, total);
    const lengths = new Array(BLOCK_CHUNKS);
    await forEachPayloadBlock(file, k, n, mem, (i, ptr, length) => {
        if (!equalBytes(fingerprint(mem, ptr, length), tags.subarray(i * TAG_BYTES, (i + 1) * TAG_BYTES)))
            throw new Verdict(MSG.readFailed);
        const slot = mem.blockPtr + (i % BLOCK_CHUNKS) * CHUNK_BYTES;
        let plen = length;
        if (i === 0) {
            M.HEAPU8.set(items, slot);
            plen += ITEMS_BYTES;
        }
        sealChunk(mem, i, i === k - 1, slot, plen);
        lengths[i % BLOCK_CHUNKS] = plen + TAG_BYTES;
    }, async (end, first, count) => {
        let outLength = 0;
        for (let j = 0; j < count; ++j) outLength += lengths[j];
        const out = new Uint8Array(outLength);
        let at = 0;
        for (let j = 0; j < count; ++j) {
            const slot = mem.blockPtr + j * CHUNK_BYTES;
            out.set(M.HEAPU8.subarray(slot, slot + lengths[j]), at);
            at += lengths[j];
        }
        M.HEAPU8.fill(0, mem.blockPtr, mem.blockPtr + count * CHUNK_BYTES);
        written += outLength;
        await send(out, written, total);
    });
}

// ---- the helper: the payload's MD5 on the other core --------------------

let helper = null; // the port to the other worker of the job
let helperWaiter = null;
const helperReplies = [];

function helperReply() {
    if (helperReplies.length) return Promise.resolve(helperReplies.shift());
    return new Promise((resolve) => { helperWaiter = resolve; });
}

function concat(parts) {
    let length = 0;
    for (const part of parts) length += part.length;
    const out = new Uint8Array(length);
    let at = 0;
    for (const part of parts) {
        out.set(part, at);
        at += part.length;
    }
    return out;
}

// Encrypting: the plain file's MD5 and a Poly1305 fingerprint of each
// chunk's bytes under a fresh key, read while the other worker derives the key.
async function digestPlain(file, port) {
    const n = file.size;
    const mem = allocate();
    const fingerprintKey = sodium.randombytes_buf(32);
    M.HEAPU8.set(fingerprintKey, mem.fingerprintKeyPtr);
    const k = Math.ceil((ITEMS_BYTES + n) / CHUNK_PLAIN);
    const tags = new Uint8Array(TAG_BYTES * k);
    const md5 = await createMD5();
    md5.init();
    await forEachPayloadBlock(file, k, n, mem, (i, ptr, length) => {
        md5.update(M.HEAPU8.subarray(ptr, ptr + length));
        tags.set(fingerprint(mem, ptr, length), i * TAG_BYTES);
    }, async (done) => progress('digest', done, n));
    port.postMessage({ md5: md5Text(md5), tags, fingerprintKey }, [tags.buffer, fingerprintKey.buffer]);
}

// Decrypting: the MD5 of the plaintext the other worker sends.
async function digestStream(port) {
    const md5 = await createMD5();
    md5.init();
    port.onmessage = (event) => {
        if (event.data.end) port.postMessage({ md5: md5Text(md5) });
        else md5.update(event.data.bytes);
    };
}

// ---- handing output to the page, a few blocks ahead at most ------------

async function send(bytes, done, total) {
    while (credit <= 0) await new Promise((resolve) => { creditWaiter = resolve; });
    credit -= 1;
    postMessage({ type: 'data', bytes, done, total }, [bytes.buffer]);
}

onmessage = async (event) => {
    const message = event.data;
    if (message.cmd === 'credit') {
        credit += message.count;
        if (creditWaiter) {
            const resolve = creditWaiter;
            creditWaiter = null;
            resolve();
        }
        return;
    }
    try {
        if (message.cmd === 'digest-plain') {
            await ready();
            await digestPlain(message.file, message.port);
        } else if (message.cmd === 'digest-stream') {
            await ready();
            await digestStream(message.port);
        } else if (message.cmd === 'check') {
            await ready();
            md5Once = await createMD5();
            helper = message.port;
            helper.onmessage = (event) => {
                if (helperWaiter) {
                    const resolve = helperWaiter;
                    helperWaiter = null;
                    resolve(event.data);
                } else {
                    helperReplies.push(event.data);
                }
            };
            const password = message.password;
            job = {
                mode: message.mode,
                file: message.file,
                state: message.mode === 'decrypt'
                    ? await checkEncrypted(message.file, password)
                    : await checkPlain(message.file, password),
            };
            sodium.memzero(password);
            postMessage({ type: 'checked', outputSize: job.state.payload });
        } else if (message.cmd === 'write') {
            credit += message.credit;
            if (job.mode === 'decrypt') await writeDecrypted(job.state, job.file);
            else await writeEncrypted(job.state, job.file);
            postMessage({ type: 'written' });
        }
    } catch (error) {
        postMessage({ type: 'failed', message: error instanceof Verdict ? error.verdict : MSG.outOfMemoryOr(error) });
    }
};

MSG.outOfMemoryOr = (error) => {
    // WebAssembly that cannot grow its memory ends up here.
    if (error instanceof RangeError || /memory|alloc/i.test(String(error && error.message))) return MSG.outOfMemory;
    return String(error && error.message ? error.message : error);
};
