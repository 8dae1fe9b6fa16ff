// SPDX-License-Identifier: MIT
// The page's window: the desktop window's controls and messages. Each job
// runs in a fresh worker made from the inline source below.
/* global WORKER_SOURCE */
import {
    MAX_PASSWORD_BYTES, KEEP_LIMIT, HEADER_BYTES, encryptedSize, payloadSizeOf, blockLayout, headerBytesOf,
} from './format.js';

// Without a save picker the whole result sits in the browser's memory before
// the download starts: beyond this it is refused instead of exhausting it.
const DOWNLOAD_LIMIT = 1024 * 1024 * 1024;

const TEXT = {
    noFile: '请先选择要操作的文件！',
    mismatch: '两次输入的密码不一致！',
    passwordTooLong: `密码不能超过${MAX_PASSWORD_BYTES}字节！`, // the window's own text
    passwordInvalid: '密码中含有无法编码的字符！',
    damaged: '文件已经被非法篡改！',
    noWasm: '此浏览器缺少本页需要的运行功能，无法使用本页。请用新版的 Chrome、Edge 或 Firefox 打开本页，或在电脑上安装 Vardelin。',
    emptyPassword: '密码为空：任何人都能打开加密后的文件！',
    severalDropped: (name) => `本页一次只能处理一个文件，只选用了拖入的第一个文件“${name}”。`
        + '其他文件请逐个拖入；要一次处理多个文件或整个文件夹，请使用 Vardelin 程序。',
    // A folder's NAME.tar.vdl gives NAME.tar: an archive, which the page does not unpack.
    archive: (name) => `“${name}”是一个归档文件，文件夹就在其中，要解压后才能使用：`
        + `在 Windows 11 中双击它，或用 7-Zip 打开；在 macOS 和 Linux 上运行 tar -xf "${name}"。`
        + '用 Vardelin 程序解密则会直接恢复文件夹。',
    tooLarge: '此浏览器没有“保存”对话框，结果要先全部放在内存中才能下载，'
        + '因此最多处理 1 GiB。请改用 Chrome 或 Edge 打开本页，或在电脑上安装 Vardelin。',
    encryptFailed: '创建加密文件失败！',
    decryptFailed: '创建解密文件失败！',
    ontoInput: '不能用加密文件覆盖原文件！', // the window's own text
    inputEmptied: '选择的保存位置就是原文件：浏览器在选定它时已经把它清空，原文件的内容已经丢失。',
    leftBehind: (name) => `浏览器在选择保存位置时创建的“${name}”无法由本页删除，请手动删除它。`,
    saved: (mode, name) => `${mode === 'encrypt' ? '创建加密文件“' : '创建解密文件“'}${name}”成功！`,
    downloading: (name) => `浏览器正在保存“${name}”。请在下载完成之后再关闭本页，否则文件不完整。`,
    titles: { error: '错误', success: '成功', info: '提示' },
    steps: {
        kdf: '正在由密码生成密钥…',
        digest: '正在读取文件…',
        check: '正在校验…',
        encrypt: '正在加密…',
        decrypt: '正在解密…',
        write: '正在写入…',
    },
    ready: {
        encrypt: '准备就绪。请点击“保存”，选择加密文件的保存位置。',
        decrypt: '文件校验无误。请点击“保存”，选择解密文件的保存位置。',
    },
    readyDownload: {
        encrypt: '准备就绪。请点击“保存”，由浏览器下载加密文件。',
        decrypt: '文件校验无误。请点击“保存”，由浏览器下载解密文件。',
    },
    // Above KEEP_LIMIT the second pass reads the input again.
    notTheInput: '请不要选择原文件作为保存位置：浏览器会在选定时清空它。',
};

const $ = (id) => document.getElementById(id);
const fileInput = $('file');
const passwordInput = $('password');
const confirmDialog = $('confirm');
const confirmInput = $('password2');
const progressDialog = $('progress-dialog');
const progressStep = $('step');
const progressBar = $('progress');
const saveDialog = $('save-dialog');
const messageDialog = $('message');

let job = null;

// ---- names ---------------------------------------------------------------

export function outputName(mode, name) {
    if (mode === 'encrypt') return `${name}.vdl`;
    if (name.length > 4 && name.slice(-4).toLowerCase() === '.vdl') return name.slice(0, -4);
    return `${name}.out`;
}

// ---- messages ------------------------------------------------------------

// kind: 'error' (the default), 'success' or 'info': the title tells them
// apart at a glance, as the window's do.
let messageClosed = null;
function showMessage(text, kind = 'error') {
    $('message-title').textContent = TEXT.titles[kind];
    messageDialog.dataset.kind = kind;
    $('message-text').textContent = text;
    if (!messageDialog.open) messageDialog.showModal();
    $('message-ok').focus();
    return new Promise((resolve) => { messageClosed = resolve; });
}
messageDialog.addEventListener('close', () => {
    const resolve = messageClosed;
    messageClosed = null;
    if (resolve) resolve();
});
$('message-ok').addEventListener('click', () => messageDialog.close());

// ---- password ------------------------------------------------------------

// UTF-8 of exactly what was typed; a lone surrogate would silently become
// U+FFFD, which is another password.
function passwordBytes(text) {
    const wellFormed = typeof text.isWellFormed === 'function'
        ? text.isWellFormed()
        : !/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?:^|[^\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(text);
    if (!wellFormed) return { error: TEXT.passwordInvalid };
    const bytes = new TextEncoder().encode(text);
    if (bytes.length > MAX_PASSWORD_BYTES) return { error: TEXT.passwordTooLong };
    return { bytes };
}

// ---- the two passes ------------------------------------------------------

function dropJob() {
    if (!job) return;
    for (const worker of Object.values(job.workers)) worker.terminate();
    // A key not yet handed on (or its copy) is wiped here.
    if (job.keys) for (const bytes of [job.keys.payloadKey, job.keys.passwordDigest]) if (bytes && bytes.length) bytes.fill(0);
    job.dropped = true;
    if (job.onOriginal) job.onOriginal(null); // the reader is gone with it
    job = null;
    if (progressDialog.open) progressDialog.close();
    if (saveDialog.open) saveDialog.close();
}

// The dialog is redrawn at most ten times a second: a thousand blocks per
// GiB would otherwise keep the page's thread from the writing.
let progressShown = { step: null, at: 0 };
function showProgress(step, fraction) {
    const now = performance.now();
    if (step === progressShown.step && now - progressShown.at < 100 && progressDialog.open) return;
    progressShown = { step, at: now };
    const text = TEXT.steps[step] || step;
    if (progressStep.textContent !== text) progressStep.textContent = text;
    if (fraction === null) progressBar.removeAttribute('value');
    else progressBar.value = fraction;
    if (!progressDialog.open) progressDialog.showModal();
}

function expectedOutputSize(mode, size, headerBytes) {
    return mode === 'encrypt' ? encryptedSize(size) : payloadSizeOf(size, headerBytes);
}

function canPick() {
    return typeof window.showSaveFilePicker === 'function';
}

// Decrypting, the version byte says where the chunks start. A file that
// cannot be read, or is of no version the page reads, gets its verdict from
// the key worker.
async function startDecrypt(file, password) {
    let headerBytes = HEADER_BYTES;
    try {
        const head = new Uint8Array(await file.slice(0, 9).arrayBuffer());
        if (head.length === 9) headerBytes = headerBytesOf(head[8]) || HEADER_BYTES;
    } catch {
        // the key worker reads the header again and says so
    }
    start('decrypt', file, password, headerBytes);
}

function start(mode, file, password, headerBytes = HEADER_BYTES) {
    dropJob();
    if (!canPick() && expectedOutputSize(mode, file.size, headerBytes) > DOWNLOAD_LIMIT) {
        showMessage(TEXT.tooLarge);
        return;
    }
    const url = URL.createObjectURL(new Blob([WORKER_SOURCE], { type: 'text/javascript' }));
    // The key worker is ended as soon as it has the key, which returns its
    // memory; the reader reads, the two chunk workers work on the chunks, one
    // a core, and the digest worker hashes the payload.
    const workers = {
        key: new Worker(url), reader: new Worker(url), even: new Worker(url), odd: new Worker(url),
        digest: new Worker(url),
    };
    URL.revokeObjectURL(url);
    const layout = blockLayout(mode, file.size, headerBytes);
    const current = {
        workers, mode, file, name: outputName(mode, file.name), heard: false, dropped: false,
        blocks: layout.blocks, outputSize: expectedOutputSize(mode, file.size, headerBytes),
        keys: null, md5: null, contentDigest: null, chunksDone: 0, checked: false,
        kept: file.size <= KEEP_LIMIT, inputHandle: droppedHandleOf(file),
    };
    job = current;
    showProgress('kdf', null);

    const failed = (text) => {
        if (job !== current) return;
        const failure = current.onFailure;
        dropJob();
        if (failure) failure(text);
        else showMessage(text);
    };
    // The first pass is over when both chunk workers have done their blocks,
    // the digest is in and so is the key.
    const firstPassOver = () => {
        if (current.checked || !current.keys || !current.md5 || current.chunksDone < 2) return;
        if (mode === 'decrypt' && !sameBytes(current.md5, current.contentDigest)) {
            failed(TEXT.damaged);
            return;
        }
        current.checked = true;
        workers.digest.terminate();
        delete workers.digest;
        if (mode === 'encrypt') {
            const { payloadKey, passwordDigest } = current.keys;
            workers.reader.postMessage({ cmd: 'key', key: payloadKey, passwordDigest, md5: current.md5 }, [payloadKey.buffer]);
            passwordDigest.fill(0); // the reader has its own copy
        }
        progressDialog.close();
        const lines = canPick() ? [TEXT.ready[mode]] : [TEXT.readyDownload[mode]];
        if (canPick() && !current.kept) lines.push(TEXT.notTheInput);
        $('save-text').textContent = lines[0];
        $('save-warning').textContent = lines[1] || '';
        $('save-warning').hidden = lines.length < 2;
        saveDialog.showModal();
        $('save').focus();
    };
    const onMessage = (event) => {
        if (job !== current) return;
        current.heard = true;
        const message = event.data;
        if (message.type === 'progress') {
            let step = message.step;
            if (step === 'check' || step === 'digest') step = mode === 'decrypt' ? 'check' : 'digest';
            // While the key is derived for encrypting, the digest runs beside it.
            if (step === 'digest' && !current.keys) step = 'kdf';
            showProgress(step, step === 'kdf' ? null : message.done / Math.max(1, message.total));
        } else if (message.type === 'keys') {
            // Its 256 MiB go before the chunks are worked on.
            workers.key.terminate();
            delete workers.key;
            current.keys = message;
            if (mode === 'encrypt') {
                current.header = message.header;
            } else {
                const { payloadKey, passwordDigest } = message;
                workers.reader.postMessage({ cmd: 'key', key: payloadKey, passwordDigest }, [payloadKey.buffer]);
                passwordDigest.fill(0); // the reader has its own copy
                workers.reader.postMessage({ cmd: 'check' });
            }
            firstPassOver();
        } else if (message.type === 'md5') {
            current.md5 = message.md5;
            firstPassOver();
        } else if (message.type === 'chunks-done') {
            if (message.pass === 'check') {
                current.chunksDone += 1;
                // From the worker that had block 0, when decrypting.
                if (message.contentDigest) current.contentDigest = message.contentDigest;
                firstPassOver();
            }
        } else if (message.type === 'failed') {
            failed(message.message);
        } else if (message.type === 'data') {
            current.onData(message);
        } else if (message.type === 'original') {
            current.onOriginal(message.bytes);
        }
    };
    const onError = (event) => {
        event.preventDefault();
        failed(current.heard ? TEXT[mode + 'Failed'] : TEXT.noWasm);
    };
    for (const worker of Object.values(workers)) {
        worker.onmessage = onMessage;
        worker.onerror = onError;
    }
    // Blocks go from the reader to the chunk workers, from them to the
    // digest worker (first pass) or the page, and the buffers back to the
    // reader.
    const toChunks = [new MessageChannel(), new MessageChannel()];
    const toDigest = [new MessageChannel(), new MessageChannel()];
    const backToReader = new MessageChannel();
    workers.key.postMessage({ cmd: 'derive', mode, file, password }, [password.buffer]);
    workers.digest.postMessage({
        cmd: 'digest', blocks: layout.blocks, fromChunks: toDigest.map((c) => c.port2), toReader: backToReader.port1,
    }, [...toDigest.map((c) => c.port2), backToReader.port1]);
    workers.reader.postMessage({
        cmd: 'setup', role: 'reader', mode, file, headerBytes, toChunks: toChunks.map((c) => c.port1), fromDigest: backToReader.port2,
    }, [...toChunks.map((c) => c.port1), backToReader.port2]);
    [workers.even, workers.odd].forEach((worker, i) => worker.postMessage({
        cmd: 'setup', role: 'chunks', mode, file, headerBytes, reader: toChunks[i].port2, toDigest: toDigest[i].port1,
    }, [toChunks[i].port2, toDigest[i].port1]));
    // Encrypting, the payload is read while the key is derived.
    if (mode === 'encrypt') workers.reader.postMessage({ cmd: 'check' });
}

function sameBytes(a, b) {
    if (!a || !b || a.length !== b.length) return false;
    let diff = 0;
    for (let i = 0; i < a.length; ++i) diff |= a[i] ^ b[i];
    return diff === 0;
}

// Whether the picked destination is the input. A dropped file may have a
// handle to compare; otherwise a file of the input's name that the page can
// no longer read is the input, emptied by the picker.
async function pickedTheInput(current, handle) {
    if (current.inputHandle) {
        try {
            return await (await current.inputHandle).isSameEntry(handle);
        } catch { /* no handle after all: by name below */ }
    }
    if (handle.name.toLowerCase() !== current.file.name.toLowerCase()) return false;
    try {
        await current.file.slice(0, 1).arrayBuffer();
    } catch {
        return true;
    }
    return current.file.size === 0;
}

// The kept input, from the reader (null if it kept none); a copy where the
// second pass still reads it.
function originalOf(current, copy) {
    return new Promise((resolve) => {
        current.onOriginal = resolve;
        current.workers.reader.postMessage({ cmd: 'original', copy });
    });
}

// Ends the job after a failure or 取消 once a destination was picked.
async function undoAndSay(current, sink, text) {
    if (job === current) dropJob();
    const left = await sink.undo();
    const shown = [text, left].filter(Boolean).join('\n');
    if (shown) showMessage(shown);
}

// A destination from the picker: the picker has already made (or emptied)
// the file, so whatever ends the job leaves there the result, the input as
// it was, or nothing.
// The blocks are gathered into pieces of WRITE_PIECE before they go to the
// writable: each write costs the browser a copy into fresh memory and a trip
// to its own process, and Chromium spends a third less CPU on 8 MiB pieces
// than on 1 MiB ones.
const WRITE_PIECE = 8 * 1024 * 1024;

function pickedSink(current, handle) {
    let writable = null;
    let original = null; // the input's bytes, taken while the workers live
    let piece = null;
    let held = 0;
    const flush = async () => {
        if (held === 0) return;
        const n = held;
        held = 0;
        await writable.write(piece.subarray(0, n));
    };
    // Whatever ends the job, no plaintext stays in the piece.
    const wipe = () => {
        if (piece) piece.fill(0);
        piece = null;
    };
    return {
        async open() {
            writable = await handle.createWritable();
            piece = new Uint8Array(WRITE_PIECE);
        },
        // The bytes are copied before this returns: their buffer may go back at once.
        async write(bytes) {
            let at = 0;
            while (at < bytes.length) {
                const take = Math.min(bytes.length - at, WRITE_PIECE - held);
                piece.set(bytes.subarray(at, at + take), held);
                held += take;
                at += take;
                if (held === WRITE_PIECE) await flush();
            }
        },
        async finish() {
            try {
                await flush();
            } finally {
                wipe();
            }
            await writable.close();
            return handle.name;
        },
        // The picked file is the input: from now on, whatever fails puts it back.
        async keepOriginal() {
            if (current.kept && !current.dropped) original = await originalOf(current, current.mode === 'decrypt');
        },
        // Returns a message for what could not be undone, or null.
        async undo() {
            wipe();
            held = 0;
            if (writable) {
                try { await writable.abort(); } catch { /* closed or never opened */ }
                writable = null;
            }
            if (original) {
                try {
                    const back = await handle.createWritable();
                    await back.write(original);
                    await back.close();
                    return null;
                } catch { /* the input could not be put back: say so below */ }
                return TEXT.inputEmptied;
            }
            if (typeof handle.remove === 'function') {
                try {
                    await handle.remove();
                    return null;
                } catch { /* say so below */ }
            }
            return TEXT.leftBehind(handle.name);
        },
    };
}

// A download: the parts become one Blob once all are in.
function downloadSink(current) {
    let parts = [];
    return {
        keeps: true, // the parts stay until the Blob is made
        async open() {},
        write: (bytes) => { parts.push(bytes); },
        async finish() {
            const blob = new Blob(parts, { type: 'application/octet-stream' });
            parts = null;
            const url = URL.createObjectURL(blob);
            const link = document.createElement('a');
            link.href = url;
            link.download = current.name;
            link.rel = 'noopener';
            document.body.append(link);
            link.click();
            link.remove();
            setTimeout(() => URL.revokeObjectURL(url), 60000);
            return current.name;
        },
        async undo() { parts = null; return null; },
    };
}

// The second pass: into the picker's file, or into Blob parts for a download.
async function save() {
    const current = job;
    if (!current) return;
    saveDialog.close();
    const failedText = TEXT[current.mode + 'Failed'];
    if (!canPick()) {
        if (current.outputSize > DOWNLOAD_LIMIT) {
            dropJob();
            showMessage(TEXT.tooLarge);
            return;
        }
        runWrite(current, downloadSink(current));
        return;
    }
    // Looked for now, at the click: the picker needs this very gesture.
    let handle;
    try {
        handle = await window.showSaveFilePicker({ suggestedName: current.name });
    } catch (error) {
        if (job === current) dropJob();
        if (error && error.name === 'AbortError') return; // 取消: everything is dropped
        showMessage(failedText);
        return;
    }
    const sink = pickedSink(current, handle);
    const stop = (text) => undoAndSay(current, sink, text);
    if (await pickedTheInput(current, handle)) {
        if (!current.kept) {
            await stop(TEXT.inputEmptied);
            return;
        }
        await sink.keepOriginal();
        if (current.mode === 'encrypt') {
            await stop(TEXT.ontoInput);
            return;
        }
        // Decrypting onto the encrypted file: the second pass reads the kept
        // copy, so the file is replaced only after the last check.
    }
    if (job !== current) { // 取消 while the picker was open
        await stop(null);
        return;
    }
    try {
        await sink.open();
    } catch {
        await stop(failedText);
        return;
    }
    runWrite(current, sink);
}

// Blocks come from the two chunk workers, possibly out of order; they
// are written in order, and each buffer goes back to the reader once written
// (a download keeps it), so at most the reader's pool is ever in flight.
// Whatever ends the job (the last block, a failure, 取消) ends it once; once
// it has ended nothing here touches the dialogs again.
function runWrite(current, sink) {
    let chain = Promise.resolve();
    let ended = false;
    const waiting = new Map();
    let next = 0;
    let written = 0;
    const stop = async (text) => {
        if (ended) return;
        ended = true;
        await undoAndSay(current, sink, text);
    };
    const writeFailed = () => stop(TEXT[current.mode + 'Failed']);
    const finish = async () => {
        if (ended) return;
        let name;
        try {
            name = await sink.finish();
        } catch {
            await writeFailed();
            return;
        }
        if (ended) return; // 取消 came while the file was closed: undone there
        ended = true;
        if (job === current) dropJob();
        const archive = current.mode === 'decrypt' && /\.tar$/i.test(name) ? `\n${TEXT.archive(name)}` : '';
        if (sink.keeps) showMessage(TEXT.downloading(name) + archive, 'info');
        else showMessage(TEXT.saved(current.mode, name) + archive, 'success');
    };
    const drain = async () => {
        while (!ended && waiting.has(next)) {
            const { buf, length } = waiting.get(next);
            waiting.delete(next);
            try {
                await sink.write(new Uint8Array(buf, 0, length));
            } catch {
                await writeFailed();
                return;
            }
            if (ended) return;
            written += length;
            next += 1;
            if (sink.keeps) current.workers.reader.postMessage({ cmd: 'buffer' });
            else current.workers.reader.postMessage({ cmd: 'buffer', buf }, [buf]);
            if (job === current) showProgress('write', written / Math.max(1, current.outputSize));
        }
        if (!ended && next === current.blocks) await finish();
    };
    // Ended at once: a write still in flight then finds the job over.
    current.onFailure = (text) => stop(text);
    current.onAbortByUser = () => stop(null);
    current.onData = (message) => {
        waiting.set(message.index, message);
        chain = chain.then(drain);
    };
    showProgress('write', 0);
    if (current.mode === 'encrypt') {
        const header = current.header;
        chain = chain.then(async () => {
            try {
                await sink.write(header);
            } catch {
                await writeFailed();
                return;
            }
            written += header.length;
        });
    }
    current.workers.reader.postMessage({ cmd: 'write' });
}

// ---- controls ------------------------------------------------------------

function chosenFile() {
    return fileInput.files && fileInput.files.length > 0 ? fileInput.files[0] : null;
}

function begin(mode) {
    if (job || confirmDialog.open || messageDialog.open || $('about-dialog').open) return;
    const file = chosenFile();
    if (!file) {
        showMessage(TEXT.noFile);
        return;
    }
    const password = passwordBytes(passwordInput.value);
    if (password.error) {
        showMessage(password.error);
        return;
    }
    if (mode === 'decrypt') {
        startDecrypt(file, password.bytes);
        return;
    }
    confirmInput.value = '';
    confirmDialog.returnValue = '';
    // Never the path of least resistance: 确定 waits for the check box.
    const empty = passwordInput.value === '';
    $('empty-warning').hidden = !empty;
    $('empty-choice-row').hidden = !empty;
    $('empty-choice').checked = false;
    $('confirm-ok').disabled = empty;
    confirmDialog.showModal();
    confirmInput.focus();
}
$('empty-choice').addEventListener('change', () => {
    $('confirm-ok').disabled = passwordInput.value === '' && !$('empty-choice').checked;
});

$('encrypt').addEventListener('click', () => begin('encrypt'));
$('decrypt').addEventListener('click', () => begin('decrypt'));

$('confirm-form').addEventListener('submit', (event) => {
    event.preventDefault();
    if (passwordInput.value === '' && !$('empty-choice').checked) return;
    const again = confirmInput.value;
    confirmInput.value = '';
    confirmDialog.close('ok');
    if (again !== passwordInput.value) {
        showMessage(TEXT.mismatch);
        return;
    }
    const file = chosenFile();
    const password = passwordBytes(again);
    if (!file) showMessage(TEXT.noFile);
    else if (password.error) showMessage(password.error);
    else start('encrypt', file, password.bytes);
});
$('confirm-cancel').addEventListener('click', () => {
    confirmInput.value = '';
    confirmDialog.close('cancel');
});
confirmDialog.addEventListener('close', () => { confirmInput.value = ''; });

$('about').addEventListener('click', () => {
    if (job) return;
    $('about-dialog').showModal();
    $('about-ok').focus();
});
$('about-ok').addEventListener('click', () => $('about-dialog').close());

$('save').addEventListener('click', () => { save(); });
$('save-cancel').addEventListener('click', () => dropJob());
saveDialog.addEventListener('cancel', () => dropJob());

function cancelWork() {
    const current = job;
    if (!current) return;
    dropJob();
    if (current.onAbortByUser) current.onAbortByUser();
}
$('work-cancel').addEventListener('click', cancelWork);
progressDialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    cancelWork();
});

// A file dropped anywhere fills the file input; nothing dropped ever makes
// the browser leave the page.
window.addEventListener('dragover', (event) => {
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy';
});
// A dropped file's handle, where the browser gives one, tells whether the
// destination picked later is that very file.
let dropped = null;
function droppedHandleOf(file) {
    return dropped && dropped.file === file ? dropped.handle : null;
}

window.addEventListener('drop', (event) => {
    event.preventDefault();
    const files = event.dataTransfer && event.dataTransfer.files;
    if (!files || files.length === 0 || job) return;
    const item = event.dataTransfer.items && event.dataTransfer.items[0];
    let handle = null;
    // Asked for now: the drop's data is gone once this handler returns.
    if (item && typeof item.getAsFileSystemHandle === 'function') {
        handle = item.getAsFileSystemHandle().then((h) => (h && h.kind === 'file' ? h : null), () => null);
    }
    const one = new DataTransfer();
    one.items.add(files[0]);
    fileInput.files = one.files;
    dropped = { file: fileInput.files[0], handle };
    fileInput.dispatchEvent(new Event('change', { bubbles: true }));
    // Until the page takes several files, it says which one it kept.
    if (files.length > 1) showMessage(TEXT.severalDropped(files[0].name), 'info');
});

document.documentElement.dataset.ready = 'true';
