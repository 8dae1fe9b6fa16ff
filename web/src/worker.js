// SPDX-License-Identifier: MIT
// The page's workers. A run (one file, or several with one password) has
// five; the four below "key" serve each of its files in turn, set up anew
// for each, and all are terminated when the run ends or a file fails, which
// returns the WebAssembly memory and drops the keys:
// - "key": reads the header, derives the keys (256 MiB of WebAssembly memory
//   at the default strength) and hands the payload key to the page, which
//   then ends it, so that memory is gone before the chunks are worked on;
//   given a version 2 run's master it derives nothing, and stays for the
//   run's next file;
// - "reader": reads the file once per pass, block after block, and hands the
//   even blocks to one chunk worker and the odd ones to the other. It does
//   nothing else, so the file's stream is drained while the chunks are
//   worked on: a reader that also worked left both cores idle half the time;
// - two "chunks" workers: open or seal the blocks they are handed (a core
//   each);
// - "digest": the payload's MD5 over the blocks in order (first pass only),
//   and a folder's archive read with the page's tar reader.
// The first pass ("check") keeps no plaintext: decrypting it makes every
// check of docs/FORMAT.md §6, encrypting it computes the payload's MD5 and a
// fingerprint of every chunk while the key is derived. The second pass
// ("write") hands the output to the page block by block and accepts only
// chunks whose tags match the first pass's. Every buffer goes back to the
// reader when its block is done, so the blocks in flight are bounded.
// An input up to KEEP_LIMIT is kept whole by the reader in the first pass:
// the second pass reads that copy, and the page can put it back if the
// chosen destination was the input (the save picker empties it).
import { probe } from './wasm-probe.js';
import sodium from 'libsodium-wrappers-sumo';
import { createMD5 } from 'hash-wasm';
import { createTarReader, TarRefusal } from './tar_reader.js';
import {
    HEADER_BYTES, headerBytesOf, CHUNK_PLAIN, CHUNK_BYTES, TAG_BYTES, ITEMS_BYTES, MAGIC, SIGNATURE,
    OPS_MIN, OPS_MAX, MEM_MIN_KIB, MEM_MAX_KIB, ENCRYPT_OPS, ENCRYPT_MEM_KIB,
    BLOCK_CHUNKS, BLOCK_BYTES, KEEP_LIMIT, blockLayout,
} from './format.js';

// Blocks of 1 MiB the reader may have out at once (reading, worked on,
// hashed or being written).
const POOL_BLOCKS = 8;

const MSG = {
    notEncrypted: '指定文件不是加密文件！',
    wrongPassword: '不正确的密码！',
    damaged: '文件已经被非法篡改！',
    outOfMemory: '内存不足！',
    openFailed: '打开指定加密文件失败！',
    readFailed: '读取指定文件失败！',
    // The page's own words for it (main.js): no jargon.
    noWasm: '此浏览器缺少本页需要的运行功能，无法使用本页。请用新版的 Chrome、Edge 或 Firefox 打开本页，或在电脑上安装 Vardelin。',
};

class Verdict extends Error {
    constructor(message) {
        super(message);
        this.verdict = message;
    }
}

function failureText(error) {
    if (error instanceof Verdict) return error.verdict;
    // WebAssembly that cannot grow its memory ends up here.
    if (error instanceof RangeError || /memory|alloc/i.test(String(error && error.message))) return MSG.outOfMemory;
    return String(error && error.message ? error.message : error);
}

function fail(error) {
    postMessage({ type: 'failed', message: failureText(error) });
}

let M; // libsodium's module: heap and raw functions, so chunks need no extra copies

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

function progress(step, done, total) {
    postMessage({ type: 'progress', step, done, total });
}

function equalBytes(a, b) {
    if (a.length !== b.length) return false;
    let diff = 0;
    for (let i = 0; i < a.length; ++i) diff |= a[i] ^ b[i];
    return diff === 0;
}

async function md5Text(bytes) {
    const md5 = await createMD5();
    md5.init();
    md5.update(bytes);
    return new TextEncoder().encode(md5.digest('hex'));
}

// ---- the key worker --------------------------------------------------------

// "VRDLNFK2" and 8 zero bytes: version 2's file key is made unlike any subkey.
const FILE_KEY_PERSONAL = new Uint8Array([0x56, 0x52, 0x44, 0x4c, 0x4e, 0x46, 0x4b, 0x32, 0, 0, 0, 0, 0, 0, 0, 0]);

// Version 2's file key (FORMAT.md section 8.2): BLAKE2b-256 of the file
// nonce keyed with the master. libsodium.js wraps this function without a
// message, so its raw form is called (the u64 length as two halves).
function fileKeyOf(master, nonce) {
    const ptr = M._malloc(96);
    if (!ptr) throw new Verdict(MSG.outOfMemory);
    const heap = M.HEAPU8;
    heap.set(nonce, ptr + 32);
    heap.set(master, ptr + 48);
    heap.set(FILE_KEY_PERSONAL, ptr + 80);
    const failed = M._crypto_generichash_blake2b_salt_personal(ptr, 32, ptr + 32, 16, 0, ptr + 48, 32, 0, ptr + 80);
    const fileKey = M.HEAPU8.slice(ptr, ptr + 32);
    M.HEAPU8.fill(0, ptr, ptr + 96);
    M._free(ptr);
    if (failed) throw new Verdict(MSG.outOfMemory);
    return fileKey;
}

function passwordMaster(password, salt, ops, memKiB) {
    try {
        return sodium.crypto_pwhash(32, password, salt, ops, memKiB * 1024, sodium.crypto_pwhash_ALG_ARGON2ID13);
    } catch {
        // The header's bounds were checked before: this is the memory.
        throw new Verdict(MSG.outOfMemory);
    }
}

// The header and payload keys from the master; nonce: version 2's file
// nonce, without it version 1's keys.
function keysOf(master, nonce) {
    const from = nonce ? fileKeyOf(master, nonce) : master;
    const headerKey = sodium.crypto_kdf_derive_from_key(32, 1, 'VRDLNKEY', from);
    const payloadKey = sodium.crypto_kdf_derive_from_key(32, 2, 'VRDLNKEY', from);
    if (from !== master) sodium.memzero(from);
    return { headerKey, payloadKey };
}

// Checks 1–11 of the header, then the key. master: a version 2 run's master
// the page already has for this salt and cost; otherwise it is derived here,
// and handed back (keepMaster) so the run's other files need no derivation.
async function deriveForDecrypt(file, password, master, keepMaster, given) {
    const F = file.size;
    let head = given;
    if (!head) {
        try {
            head = new Uint8Array(await file.slice(0, headerBytesOf(2)).arrayBuffer());
        } catch {
            throw new Verdict(MSG.openFailed);
        }
    }
    if (F < 9) throw new Verdict(MSG.notEncrypted);
    for (let i = 0; i < 8; ++i)
        if (head[i] !== MAGIC[i]) throw new Verdict(MSG.notEncrypted);
    // Versions 1 and 2; any other before a key is derived.
    const L = headerBytesOf(head[8]);
    if (!L) throw new Verdict(MSG.notEncrypted);
    if (F < L) throw new Verdict(MSG.damaged);
    if (head[9] !== 2) throw new Verdict(MSG.damaged);
    const view = new DataView(head.buffer);
    const ops = view.getUint32(10, true);
    const memKiB = view.getUint32(14, true);
    if (ops < OPS_MIN || ops > OPS_MAX) throw new Verdict(MSG.damaged);
    if (memKiB < MEM_MIN_KIB || memKiB > MEM_MAX_KIB) throw new Verdict(MSG.damaged);

    const v2 = head[8] === 2;
    let derived = null;
    if (!master || !v2) {
        progress('kdf', 0, 1);
        derived = passwordMaster(password, head.subarray(18, 34), ops, memKiB);
        master = derived;
    }
    const keys = keysOf(master, v2 ? head.subarray(34, 50) : null);
    const macOk = sodium.crypto_auth_hmacsha512256_verify(head.subarray(L - 32, L), head.subarray(0, L - 32), keys.headerKey);
    sodium.memzero(keys.headerKey);
    const kept = derived && v2 && keepMaster ? derived.slice() : null;
    sodium.memzero(master);
    if (!macOk) {
        sodium.memzero(keys.payloadKey);
        // The master stays the run's even so: the same password gives it again.
        if (kept) postMessage({ type: 'master', master: kept }, [kept.buffer]);
        throw new Verdict(MSG.wrongPassword);
    }
    const B = F - L;
    if (B < TAG_BYTES + 1) {
        if (kept) kept.fill(0);
        throw new Verdict(MSG.damaged);
    }
    return { payloadKey: keys.payloadKey, passwordDigest: await md5Text(password), master: kept };
}

// A header of the version given; version 2 (a run of several files) takes
// the run's master and salt where the page has them, and a fresh file nonce.
async function deriveForEncrypt(password, version, master, salt, keepMaster) {
    let derived = null;
    if (!master) {
        progress('kdf', 0, 1);
        salt = sodium.randombytes_buf(16);
        derived = passwordMaster(password, salt, ENCRYPT_OPS, ENCRYPT_MEM_KIB);
        master = derived;
    }
    const v2 = version === 2;
    const nonce = v2 ? sodium.randombytes_buf(16) : null;
    const keys = keysOf(master, nonce);
    const L = headerBytesOf(version);
    const header = new Uint8Array(L);
    const view = new DataView(header.buffer);
    header.set(MAGIC, 0);
    header[8] = version;
    header[9] = 2;
    view.setUint32(10, ENCRYPT_OPS, true);
    view.setUint32(14, ENCRYPT_MEM_KIB, true);
    header.set(salt, 18);
    if (nonce) header.set(nonce, 34);
    header.set(sodium.crypto_auth_hmacsha512256(header.subarray(0, L - 32), keys.headerKey), L - 32);
    sodium.memzero(keys.headerKey);
    const kept = derived && v2 && keepMaster ? { master: derived.slice(), salt } : null;
    sodium.memzero(master);
    return { payloadKey: keys.payloadKey, passwordDigest: await md5Text(password), header, ...(kept || {}) };
}

// ---- chunks: the two chunk workers ----------------------------------------

// A chunk worker's part of the job: its heap block, its key, the tags of the
// chunks it worked on in the first pass. The reader's part: the file and
// where its blocks go.
let job = null;

function setupJob(mode, file, headerBytes) {
    const layout = blockLayout(mode, file.size, headerBytes);
    const keyPtr = M._malloc(32);
    const noncePtr = M._malloc(12);
    const fingerprintKeyPtr = M._malloc(32);
    const tagPtr = M._malloc(16);
    const blockPtr = M._malloc(BLOCK_BYTES);
    if (!keyPtr || !noncePtr || !blockPtr || !fingerprintKeyPtr || !tagPtr)
        throw new Verdict(MSG.outOfMemory);
    // Encrypting, a chunk's fingerprint is its bytes' Poly1305 tag under a
    // key of this worker's own: the second pass seals only what the first read.
    M.HEAPU8.set(sodium.randombytes_buf(32), fingerprintKeyPtr);
    job = {
        mode, file, layout, keyPtr, noncePtr, fingerprintKeyPtr, tagPtr, blockPtr,
        size: file.size,
        lastModified: file.lastModified,
        tags: new Uint8Array(TAG_BYTES * layout.k),
        items: null,
        contentDigest: null,
        passwordDigest: null,
    };
}

// The last file's part, before a run's next file: its key and heap wiped.
function dropJob() {
    if (!job || !job.keyPtr) return;
    for (const [ptr, bytes] of [[job.keyPtr, 32], [job.noncePtr, 12], [job.fingerprintKeyPtr, 32], [job.tagPtr, 16], [job.blockPtr, BLOCK_BYTES]]) {
        M.HEAPU8.fill(0, ptr, ptr + bytes);
        M._free(ptr);
    }
    job = null;
}

function setKey(key) {
    M.HEAPU8.set(key, job.keyPtr);
    sodium.memzero(key);
}

function setNonce(index, last) {
    const heap = M.HEAPU8;
    let v = index;
    for (let i = 10; i >= 0; --i) {
        heap[job.noncePtr + i] = v % 256;
        v = Math.floor(v / 256);
    }
    heap[job.noncePtr + 11] = last ? 1 : 0;
}

// Opens a chunk in place; its plaintext then starts at ptr.
function openChunk(index, last, ptr, length) {
    setNonce(index, last);
    const clen = length - TAG_BYTES;
    return M._crypto_aead_chacha20poly1305_ietf_decrypt_detached(
        ptr, 0, ptr, clen, 0, ptr + clen, 0, 0, 0, job.noncePtr, job.keyPtr) === 0;
}

// Seals plen bytes at ptr in place, the tag right after them.
function sealChunk(index, last, ptr, plen) {
    setNonce(index, last);
    M._crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        ptr, ptr + plen, 0, ptr, plen, 0, 0, 0, 0, 0, job.noncePtr, job.keyPtr);
}

function fingerprint(ptr, length) {
    M._crypto_onetimeauth(job.tagPtr, ptr, length, 0, job.fingerprintKeyPtr);
    return M.HEAPU8.subarray(job.tagPtr, job.tagPtr + 16);
}

// Checks 12–21 (and 23) on chunk 0's plaintext; returns the content digest.
function checkItems(plain, S) {
    const n = plain.length;
    const view = new DataView(plain.buffer, plain.byteOffset, plain.byteLength);
    if (n < 4) throw new Verdict(MSG.damaged);
    if (view.getUint32(0, true) !== SIGNATURE) throw new Verdict(MSG.notEncrypted);
    if (n < 8) throw new Verdict(MSG.damaged);
    if (view.getUint32(4, true) !== 32) throw new Verdict(MSG.wrongPassword);
    if (n < 40) throw new Verdict(MSG.damaged);
    if (!equalBytes(plain.subarray(8, 40), job.passwordDigest)) throw new Verdict(MSG.wrongPassword);
    if (n < 44) throw new Verdict(MSG.damaged);
    if (view.getUint32(40, true) !== 32) throw new Verdict(MSG.damaged);
    if (n < ITEMS_BYTES) throw new Verdict(MSG.damaged);
    const payload = view.getBigUint64(76, true);
    // Written as n > S − 84: 84 + n could pass 2^64. Past the items every
    // failure is "damaged", so a stream longer than the payload fails here too.
    if (payload !== BigInt(S - ITEMS_BYTES)) throw new Verdict(MSG.damaged);
    return plain.slice(44, 76);
}

// Works on block b, held in buf[0, length). Returns where its result lies
// in buf: plaintext (decrypting), the payload itself (encrypting, first
// pass) or the sealed chunks (encrypting, second pass).
function workOn(pass, b, buf, length) {
    const { layout, blockPtr, tags } = job;
    const { first, count } = layout.block(b);
    const k = layout.k;
    // Sealed chunks are longer than what was read: the whole buffer is theirs.
    const whole = new Uint8Array(buf);
    const bytes = whole.subarray(0, length);
    if (job.mode === 'decrypt') {
        M.HEAPU8.set(bytes, blockPtr);
        const S = job.size - job.layout.start - TAG_BYTES * k;
        let out = 0;
        for (let j = 0; j < count; ++j) {
            const i = first + j;
            const last = i === k - 1;
            const ptr = blockPtr + j * CHUNK_BYTES;
            const clen = Math.min(CHUNK_BYTES, length - j * CHUNK_BYTES);
            if (last && clen < TAG_BYTES + 1) throw new Verdict(MSG.damaged);
            const tag = bytes.subarray(j * CHUNK_BYTES + clen - TAG_BYTES, j * CHUNK_BYTES + clen);
            const known = tags.subarray(i * TAG_BYTES, (i + 1) * TAG_BYTES);
            if (pass === 'check') known.set(tag);
            else if (!equalBytes(tag, known)) throw new Verdict(MSG.damaged);
            if (!openChunk(i, last, ptr, clen)) throw new Verdict(MSG.damaged);
            let plain = M.HEAPU8.subarray(ptr, ptr + clen - TAG_BYTES);
            if (i === 0) {
                if (pass === 'check') job.contentDigest = checkItems(plain, S);
                plain = plain.subarray(ITEMS_BYTES);
            }
            bytes.set(plain, out);
            out += plain.length;
        }
        return out;
    }
    if (pass === 'check') {
        M.HEAPU8.set(bytes, blockPtr);
        let at = 0;
        for (let j = 0; j < count; ++j) {
            const i = first + j;
            const plen = Math.min(i === 0 ? CHUNK_PLAIN - ITEMS_BYTES : CHUNK_PLAIN, length - at);
            tags.set(fingerprint(blockPtr + at, plen), i * TAG_BYTES);
            at += plen;
        }
        return length;
    }
    // Into a slot each, checked against the first pass, sealed; then out.
    const sealed = new Array(count);
    let at = 0;
    for (let j = 0; j < count; ++j) {
        const i = first + j;
        const slot = blockPtr + j * CHUNK_BYTES;
        const start = i === 0 ? ITEMS_BYTES : 0;
        const plen = Math.min(CHUNK_PLAIN - start, length - at);
        M.HEAPU8.set(bytes.subarray(at, at + plen), slot + start);
        if (!equalBytes(fingerprint(slot + start, plen), tags.subarray(i * TAG_BYTES, (i + 1) * TAG_BYTES)))
            throw new Verdict(MSG.readFailed);
        if (i === 0) M.HEAPU8.set(job.items, slot);
        sealChunk(i, i === k - 1, slot, start + plen);
        sealed[j] = start + plen + TAG_BYTES;
        at += plen;
    }
    let out = 0;
    for (let j = 0; j < count; ++j) {
        const slot = blockPtr + j * CHUNK_BYTES;
        whole.set(M.HEAPU8.subarray(slot, slot + sealed[j]), out);
        out += sealed[j];
    }
    return out;
}

// A block's result goes to the digest worker (first pass) or to the page.
function handOn(pass, b, buf, length, done) {
    if (pass === 'check') job.toDigest.postMessage({ index: b, buf, start: 0, length }, [buf]);
    else postMessage({ type: 'data', index: b, buf, length, done }, [buf]);
}

// ---- the reader ------------------------------------------------------------

const pool = [];
let poolWaiter = null;
let poolMade = 0;

function takeBuffer() {
    if (pool.length) return Promise.resolve(pool.pop());
    if (poolMade < POOL_BLOCKS) {
        poolMade += 1;
        return Promise.resolve(new ArrayBuffer(BLOCK_BYTES));
    }
    return new Promise((resolve) => { poolWaiter = resolve; });
}

function giveBuffer(buf) {
    if (poolWaiter) {
        const resolve = poolWaiter;
        poolWaiter = null;
        resolve(buf);
    } else {
        pool.push(buf);
    }
}

// One pass over the file with a BYOB stream reader into the pool's buffers:
// Chromium reads a File this way at several hundred MiB/s, several times the
// speed of FileReaderSync. The next block is asked for before this one is
// worked on.
// The slice and its stream are held while it is read: Chromium let a read
// stall for good when nothing but the reader referred to them and they were
// collected (seen under allocation pressure).
let reading = null;
function rangeReader(file, start, end, failure) {
    const blob = file.slice(start, end);
    const stream = blob.stream();
    // A browser whose File streams are not byte streams gets the default
    // reader, its pieces copied into the block.
    let reader;
    let byob = true;
    try {
        reader = stream.getReader({ mode: 'byob' });
    } catch {
        reader = stream.getReader();
        byob = false;
    }
    let spare = null; // default reader: the part of a piece past the last block
    reading = { blob, stream, reader };
    return {
        async fill(buf, length) {
            let at = 0;
            while (at < length) {
                if (spare) {
                    const take = Math.min(spare.length, length - at);
                    new Uint8Array(buf, at, take).set(spare.subarray(0, take));
                    spare = take < spare.length ? spare.subarray(take) : null;
                    at += take;
                    continue;
                }
                let result;
                try {
                    result = await (byob ? reader.read(new Uint8Array(buf, at, length - at)) : reader.read());
                } catch {
                    throw new Verdict(failure);
                }
                if (result.done) throw new Verdict(failure);
                if (byob) {
                    buf = result.value.buffer;
                    at += result.value.length;
                } else {
                    spare = result.value;
                }
            }
            return buf;
        },
        close() {
            reader.cancel().catch(() => {});
            reading = null;
        },
    };
}

// Block 0, whose items decide the verdicts that are not "damaged", is done
// before any other block is handed out.
let blockZeroWaiter = null;
function blockZeroDone() {
    return new Promise((resolve) => { blockZeroWaiter = resolve; });
}

// The kept copy as a reader of the same range.
function keptReader(kept, start) {
    let at = start;
    return {
        async fill(buf, length) {
            new Uint8Array(buf, 0, length).set(kept.subarray(at, at + length));
            at += length;
            return buf;
        },
        close() {},
    };
}

async function readPass(pass) {
    const { layout, file, mode } = job;
    const failure = mode === 'decrypt' ? MSG.openFailed : MSG.readFailed;
    const fromKept = pass === 'write' && job.kept;
    if (pass === 'write' && !fromKept && (file.size !== job.size || file.lastModified !== job.lastModified))
        throw new Verdict(mode === 'decrypt' ? MSG.damaged : MSG.readFailed);
    if (pass === 'check' && job.kept && layout.start > 0) {
        let head;
        try {
            head = new Uint8Array(await file.slice(0, layout.start).arrayBuffer());
        } catch {
            throw new Verdict(failure);
        }
        if (head.length !== layout.start) throw new Verdict(failure);
        job.kept.set(head, 0);
    }
    const reader = fromKept ? keptReader(job.kept, layout.start) : rangeReader(file, layout.start, layout.end, failure);
    let keptAt = layout.start;
    const read = (b) => {
        const promise = takeBuffer().then((buf) => reader.fill(buf, layout.block(b).length));
        promise.catch(() => {}); // awaited below
        return promise;
    };
    const step = mode === 'decrypt' ? 'check' : 'digest';
    let done = 0;
    try {
        let next = read(0);
        for (let b = 0; b < layout.blocks; ++b) {
            const buf = await next;
            const { length } = layout.block(b);
            if (pass === 'check' && job.kept) {
                job.kept.set(new Uint8Array(buf, 0, length), keptAt);
                keptAt += length;
            }
            if (b + 1 < layout.blocks) next = read(b + 1);
            done += length;
            job.toChunks[b % 2].postMessage({ pass, index: b, buf, length, done }, [buf]);
            if (b === 0) await blockZeroDone();
            if (pass === 'check') progress(step, done, layout.end - layout.start);
        }
    } finally {
        reader.close();
    }
    for (const port of job.toChunks) port.postMessage({ end: pass });
}

// ---- the digest worker -----------------------------------------------------

// The payload's MD5 over the blocks in order, from whichever chunk worker
// did them; each buffer goes back to the reader once hashed.
// tar: the payload is a folder's archive, read here too, so that what a
// browser cannot restore is known before anything is written.
async function digestBlocks(fromChunks, toReader, blocks, tar, payloadBytes) {
    const md5 = await createMD5();
    md5.init();
    const survey = tar ? archiveSurvey(payloadBytes) : null;
    const waiting = new Map();
    let next = 0;
    const take = (event) => {
        const block = event.data;
        waiting.set(block.index, block);
        while (waiting.has(next)) {
            const { buf, start, length } = waiting.get(next);
            waiting.delete(next);
            md5.update(new Uint8Array(buf, start, length));
            if (survey) survey.push(new Uint8Array(buf, start, length));
            // The first pass keeps nothing: the plaintext goes before the buffer does.
            new Uint8Array(buf).fill(0);
            toReader.postMessage({ buf }, [buf]);
            next += 1;
        }
        if (next === blocks) {
            if (survey) postMessage({ type: 'archive', archive: survey.end() });
            postMessage({ type: 'md5', md5: new TextEncoder().encode(md5.digest('hex')) });
        }
    };
    for (const port of fromChunks) port.onmessage = take;
}

// The archive's entries and verdict, from the first pass's plaintext:
// { folder: false } where it does not start with a folder (it is then one
// file, NAME.tar); otherwise the entries, and the rule that refuses it.
function archiveSurvey(size) {
    const reader = createTarReader({ size });
    const entries = [];
    let first = true;
    let folder = null; // unknown until the first header
    let rule = null;
    let head = new Uint8Array(0);
    const take = (events) => {
        for (const event of events) {
            if (event.type !== 'entry') continue;
            if (first) {
                first = false;
                folder = event.entry.kind === 'folder';
            }
            const { path, kind, size, linkTarget } = event.entry;
            entries.push({ path, kind, size, linkTarget });
        }
    };
    return {
        push(bytes) {
            if (rule || folder === false) return;
            if (head.length < 512) {
                const more = new Uint8Array(Math.min(512, head.length + bytes.length));
                more.set(head);
                more.set(bytes.subarray(0, more.length - head.length), head.length);
                head = more;
            }
            try {
                take(reader.push(bytes));
            } catch (error) {
                rule = error instanceof TarRefusal ? error.rule : 'unreadable';
            }
        },
        end() {
            if (!rule && folder !== false) {
                try {
                    take(reader.end());
                } catch (error) {
                    rule = error instanceof TarRefusal ? error.rule : 'unreadable';
                }
            }
            // Refused before its first entry: a folder if its first header
            // says so (a pax header, or a folder's), as the program judges.
            if (folder === null) folder = head.length === 512 && (head[156] === 0x35 || head[156] === 0x78);
            if (!folder) return { folder: false };
            return { folder: true, rule, entries: rule ? [] : entries };
        },
    };
}

// ---- messages ------------------------------------------------------------

function buildItems(passwordDigest, md5, n) {
    const items = new Uint8Array(ITEMS_BYTES);
    const view = new DataView(items.buffer);
    view.setUint32(0, SIGNATURE, true);
    view.setUint32(4, 32, true);
    items.set(passwordDigest, 8);
    view.setUint32(40, 32, true);
    items.set(md5, 44);
    view.setBigUint64(76, BigInt(n), true);
    return items;
}

let role = null;
let setup = Promise.resolve();

onmessage = async (event) => {
    const message = event.data;
    try {
        if (message.cmd === 'warm') {
            // Started before its first job, so that job need not wait for this.
            await ready();
        } else if (message.cmd === 'derive' || message.cmd === 'file-keys') {
            // "derive" runs the key derivation; "file-keys" has the run's
            // master and needs none (the page counts on this worker staying
            // small then, and keeps it for the run's next file).
            role = 'key';
            await ready();
            const { password, master = null } = message;
            if ((message.cmd === 'file-keys') !== Boolean(master)) throw new Error('a master with file-keys, and only then');
            let result;
            try {
                result = message.mode === 'decrypt'
                    ? await deriveForDecrypt(message.file, password, master, message.keepMaster, message.head)
                    : await deriveForEncrypt(password, message.version || 1, master, message.salt, message.keepMaster);
            } finally {
                sodium.memzero(password);
            }
            const transfer = [result.payloadKey.buffer];
            if (result.master) transfer.push(result.master.buffer);
            postMessage({ type: 'keys', ...result }, transfer);
        } else if (message.cmd === 'digest') {
            role = 'digest';
            await ready();
            await digestBlocks(message.fromChunks, message.toReader, message.blocks, message.tar, message.payloadBytes);
        } else if (message.cmd === 'setup') {
            role = message.role;
            if (role === 'reader') {
                // The reader only reads: libsodium is neither waited for nor used here.
                // Set up again for each file of a run: nothing of the last file waits.
                poolWaiter = null;
                blockZeroWaiter = null;
                job = {
                    mode: message.mode, file: message.file, layout: blockLayout(message.mode, message.file.size, message.headerBytes),
                    size: message.file.size, lastModified: message.file.lastModified, toChunks: message.toChunks,
                    kept: null,
                };
                if (message.keep && message.file.size <= KEEP_LIMIT) {
                    try {
                        job.kept = new Uint8Array(message.file.size);
                    } catch {
                        throw new Verdict(MSG.outOfMemory);
                    }
                }
                message.toChunks[0].onmessage = (e) => {
                    if (e.data.blockZero && blockZeroWaiter) {
                        const resolve = blockZeroWaiter;
                        blockZeroWaiter = null;
                        resolve();
                    }
                };
                // Buffers come back from the digest worker.
                message.fromDigest.onmessage = (e) => giveBuffer(e.data.buf);
            } else {
                setup = ready().then(() => {
                    dropJob();
                    setupJob(message.mode, message.file, message.headerBytes);
                    job.toDigest = message.toDigest;
                    job.toReader = message.reader;
                    message.reader.onmessage = chunksMessage;
                });
                await setup;
            }
        } else if (message.cmd === 'key') {
            // The reader: the key (and the items' parts) go on to each chunk
            // worker before any block that needs them.
            for (const port of job.toChunks) {
                const key = message.key.slice();
                const passwordDigest = message.passwordDigest.slice();
                port.postMessage({ key, passwordDigest, md5: message.md5 }, [key.buffer, passwordDigest.buffer]);
            }
            // libsodium is not used here.
            message.key.fill(0);
            message.passwordDigest.fill(0);
        } else if (message.cmd === 'check' || message.cmd === 'write') {
            await readPass(message.cmd);
        } else if (message.cmd === 'original') {
            // The input as it was read, to be put back where the picker emptied it.
            let kept = job.kept;
            if (message.copy && kept) kept = kept.slice();
            else job.kept = null;
            postMessage({ type: 'original', bytes: kept }, kept ? [kept.buffer] : []);
        } else if (message.cmd === 'buffer') {
            giveBuffer(message.buf || new ArrayBuffer(BLOCK_BYTES));
        }
    } catch (error) {
        fail(error);
    }
};

// A chunk worker's side: blocks from the reader, in order, after the key
// where one is needed (encrypting, the first pass needs none).
function chunksMessage(event) {
    const message = event.data;
    try {
        if (message.key) {
            setKey(message.key);
            job.passwordDigest = message.passwordDigest;
            if (message.md5) job.items = buildItems(message.passwordDigest, message.md5, job.size);
        } else if (message.end) {
            // Each block overwrites the one before in the heap, so the
            // plaintext there is wiped once, when the pass is over.
            M.HEAPU8.fill(0, job.blockPtr, job.blockPtr + BLOCK_BYTES);
            // After the last pass the key is not needed while the run goes on.
            if (message.end === 'write') M.HEAPU8.fill(0, job.keyPtr, job.keyPtr + 32);
            postMessage({ type: 'chunks-done', pass: message.end, contentDigest: job.contentDigest });
        } else {
            const length = workOn(message.pass, message.index, message.buf, message.length);
            if (message.index === 0) job.toReader.postMessage({ blockZero: true });
            handOn(message.pass, message.index, message.buf, length, message.done);
        }
    } catch (error) {
        fail(error);
    }
}
