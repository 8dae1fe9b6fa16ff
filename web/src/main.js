// SPDX-License-Identifier: MIT
// The page's window: the desktop window's controls and messages. A run (one
// file, or several with one password) uses workers made from the inline
// source below: they serve each of its files in turn and end with it.
/* global WORKER_SOURCE */
import {
    MAX_PASSWORD_BYTES, KEEP_LIMIT, HEADER_BYTES, encryptedSize, payloadSizeOf, blockLayout, headerBytesOf,
} from './format.js';
import { outputName, outputNames, folderPlan } from './folder_names.js';
import { piecedWriter, removeMade, entryIn } from './writers.js';
import { restoreSink } from './folder_restore.js';

// Without a save picker the whole result sits in the browser's memory before
// the download starts: beyond this it is refused instead of exhausting it.
const DOWNLOAD_LIMIT = 1024 * 1024 * 1024;

// A run's small files are kept by the first pass, as one file's are, so the
// second pass need not read them again; a large one is read again, and
// checked against the first pass chunk by chunk.
const RUN_KEEP_LIMIT = 16 * 1024 * 1024;

const TEXT = {
    noFile: '请先选择要操作的文件！',
    mismatch: '两次输入的密码不一致！',
    passwordTooLong: `密码不能超过${MAX_PASSWORD_BYTES}字节！`, // the window's own text
    passwordInvalid: '密码中含有无法编码的字符！',
    damaged: '文件已经被非法篡改！',
    noWasm: '此浏览器缺少本页需要的运行功能，无法使用本页。请用新版的 Chrome、Edge 或 Firefox 打开本页，或在电脑上安装 Vardelin。',
    emptyPassword: '密码为空：任何人都能打开加密后的文件！',
    droppedFolders: (names) => `拖入的“${names}”是文件夹，本页不能读取拖入的文件夹，已略过。`
        + '要加密整个文件夹，请使用 Vardelin 程序；也可以打开文件夹，选中其中的文件拖入本页。',
    // A folder's NAME.tar.vdl gives NAME.tar where no folder can be restored.
    archive: (name) => `“${name}”是一个归档文件，文件夹就在其中，要解压后才能使用：`
        + '在 Windows 11（2023 年秋季更新之后）中双击它，或用 7-Zip 打开；在 macOS 中双击它，由“归档实用工具”解压；'
        + `也可以在终端中运行 tar -xf "${name}"。用 Vardelin 程序解密则会直接恢复文件夹。`,
    tooLarge: '此浏览器没有“保存”对话框，结果要先全部放在内存中才能下载，'
        + '因此最多处理 1 GiB。请改用 Chrome 或 Edge 打开本页，或在电脑上安装 Vardelin。',
    encryptFailed: '创建加密文件失败！',
    decryptFailed: '创建解密文件失败！',
    ontoInput: '不能用加密文件覆盖原文件！', // the window's own text
    inputEmptied: '选择的保存位置就是原文件：浏览器在选定它时已经把它清空，原文件的内容已经丢失。',
    leftBehind: (name) => `浏览器在选择保存位置时创建的“${name}”无法由本页删除，请手动删除它。`,
    saved: (mode, name) => `${mode === 'encrypt' ? '创建加密文件“' : '创建解密文件“'}${name}”成功！`,
    downloading: (name) => `浏览器正在保存“${name}”。请在下载完成之后再关闭本页，否则文件不完整。`,
    titles: { error: '错误', success: '成功', info: '提示', question: '请选择' },
    steps: {
        kdf: '正在由密码生成密钥…',
        digest: '正在读取文件…',
        check: '正在校验…',
        encrypt: '正在加密…',
        decrypt: '正在解密…',
        write: '正在写入…',
        restore: '正在恢复文件夹…',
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

    // Several files: the window's own words where it has them.
    item: (index, count, name) => `第 ${index + 1}/${count} 个：${name}`,
    saveItem: (index, count, name) => `保存 ${index + 1}/${count}：${name}`,
    readyItem: {
        encrypt: '准备就绪。请点击下面的按钮，由浏览器下载这个加密文件；每个文件各点一次。',
        decrypt: '文件校验无误。请点击下面的按钮，由浏览器下载这个解密文件；每个文件各点一次。',
    },
    chooseFolder: {
        encrypt: '请选择保存加密文件的文件夹。',
        decrypt: '请选择保存解密文件的文件夹。',
    },
    // Chromium refuses the home folder, Desktop, Documents, Downloads and
    // their parents, and asks before the page may write.
    chooseFolderHow: '浏览器不允许直接选择主文件夹、桌面、文档或下载文件夹本身：请在其中选择或新建一个子文件夹，'
        + '然后在浏览器询问时选择允许本页编辑其中的文件。',
    pickFolder: '选择文件夹…',
    takenQuestion: (names) => ['以下文件已存在：', names, '要全部替换，还是跳过它们？'].join('\n'),
    replaceAll: '全部替换',
    skip: '跳过',
    moreFiles: (count) => `……等 ${count} 个文件`,
    summary: (mode, done, count) => `${mode === 'encrypt' ? '成功加密' : '成功解密'} ${done}/${count} 个文件。`,
    where: (mode, folder) => `${mode === 'encrypt' ? '加密后的文件保存在“' : '解密后的文件保存在“'}${folder}”。`,
    failuresHeading: '未完成的文件：',
    skippedHeading: '已跳过的文件（同名文件已存在，未替换）：',
    cancelled: '已取消。',
    notFinished: (started) => (started ? '已取消' : '未处理'),
    nameRefused: '浏览器不允许在文件夹中使用这个名称，请改名后再试。',
    sameOutput: (earlier) => `与本次先保存的“${earlier}”同名（不区分大小写的文件系统会把它们当作同一个文件），没有保存。`,
    takenByFolder: '保存位置不是普通文件！',
    archiveInRun: (name) => `“${name}”是一个文件夹的归档文件，要解压后才能使用。`,
    skippedByUser: '已跳过',
    stagingLeft: (name) => `“${name}”是上次没有完成的恢复留下的，请先删除它，再恢复这个文件夹。`,

    // A folder's NAME.tar.vdl restored as a folder.
    folderReady: (name) => `文件校验无误。“${name}”是一个文件夹：点击“恢复文件夹”，选择要把它恢复到哪个文件夹中；`
        + `或者点击“保存”，把它保存为归档文件“${name}.tar”。`,
    restoreFolder: '恢复文件夹',
    folderNotKept: '浏览器不能保留文件的权限和修改时间：恢复的文件以现在的时间保存。',
    notRestorable: (list) => ['以下项目浏览器无法恢复，将不包含在恢复的文件夹中：', list].join('\n'),
    linkEntry: (path, target) => `${path}（链接，指向 ${target}）`,
    refusedEntry: (path) => `${path}（浏览器不允许的名称）`,
    folderRefused: (rule, name) => `文件完好，但其中的文件夹含有不允许的条目，未恢复！（规则：${rule}）`
        + `可以点击“保存”，把它保存为归档文件“${name}.tar”。`,
    folderUnsupported: (name) => `本页无法读取这个文件夹的归档格式，Vardelin 程序可以恢复它。可以点击“保存”，把它保存为归档文件“${name}.tar”。`,
    folderExists: (name) => `文件夹“${name}”已存在，请换一个名称！`,
    folderRestored: (name) => `恢复文件夹“${name}”成功！`,
    folderFailed: '恢复文件夹失败！文件夹没有被创建，已写入的内容都已删除。',
    folderClash: (path) => `文件夹中的“${path}”与另一个项目的名称只有大小写不同，这里的文件系统不能同时保存它们。`,
    folderLeft: (names) => `以下内容未能删除，请手动删除：“${names}”`,
    leavingWhileWriting: '正在写入文件，关闭本页会留下不完整的结果。',
};

const $ = (id) => document.getElementById(id);
const fileInput = $('file');
const passwordInput = $('password');
const confirmDialog = $('confirm');
const confirmInput = $('password2');
const progressDialog = $('progress-dialog');
const progressItem = $('progress-item');
const progressStep = $('step');
const progressBar = $('progress');
const saveDialog = $('save-dialog');
const messageDialog = $('message');
const questionDialog = $('question');

const CANCELLED = Symbol('cancelled');

let run = null; // the run under way
let job = null; // its file being worked on

// ---- names ---------------------------------------------------------------

const isFolderFileName = (name) => /\.tar\.vdl$/i.test(name) && name.length > 8;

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

// A question with buttons; resolves with the chosen button's key, or null
// for Esc. The first button is the default only where it is harmless.
function ask(text, buttons, { title = TEXT.titles.question, defaultKey = null } = {}) {
    $('question-title').textContent = title;
    $('question-text').textContent = text;
    const row = $('question-buttons');
    row.replaceChildren();
    return new Promise((resolve) => {
        // Esc is heard as 'cancel', at once: a 'close' event comes later,
        // and could reach the next question asked.
        const done = (key) => {
            questionDialog.oncancel = null;
            if (questionDialog.open) questionDialog.close();
            resolve(key);
        };
        for (const { key, label } of buttons) {
            const button = document.createElement('button');
            button.type = 'button';
            button.textContent = label;
            button.addEventListener('click', () => done(key));
            row.append(button);
            if (key === defaultKey) queueMicrotask(() => button.focus());
        }
        questionDialog.oncancel = (event) => {
            event.preventDefault();
            done(null);
        };
        questionDialog.showModal();
    });
}

// At most this many lines of names, as the window's boxes.
function shortened(lines, shown = 15) {
    return lines.length > shown ? [...lines.slice(0, shown), TEXT.moreFiles(lines.length)] : lines;
}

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

// ---- a run and its workers -------------------------------------------------

let workerUrl = null;
function newWorker() {
    if (!workerUrl) workerUrl = URL.createObjectURL(new Blob([WORKER_SOURCE], { type: 'text/javascript' }));
    return new Worker(workerUrl);
}

// The run's secrets live here, in the page's memory, for as long as the
// run: the password's bytes, and each version 2 master by its salt and cost
// (a page cannot lock memory; they are overwritten when the run ends, and
// every copy a worker was given is overwritten there).
function newRun(mode, files, password) {
    return {
        mode, files, password, masters: new Map(), encryptMaster: null,
        workers: null, keyWorker: null, cancelled: false, index: 0,
    };
}

function endRun(r) {
    if (!r) return;
    if (job && job.run === r) dropFile(job);
    stopWorkers(r);
    r.password.fill(0);
    for (const master of r.masters.values()) master.fill(0);
    r.masters.clear();
    if (r.encryptMaster) r.encryptMaster.master.fill(0);
    r.encryptMaster = null;
    if (run === r) run = null;
    if (progressDialog.open) progressDialog.close();
    if (saveDialog.open) saveDialog.close();
}

// Starting a worker costs its WebAssembly's compilation: a run starts them
// while the user answers its dialogs.
function startWorkers(r) {
    if (!r.workers) {
        r.workers = { reader: newWorker(), even: newWorker(), odd: newWorker(), digest: newWorker() };
        for (const worker of [r.workers.even, r.workers.odd, r.workers.digest]) worker.postMessage({ cmd: 'warm' });
    }
    if (!r.keyWorker) {
        r.keyWorker = newWorker();
        r.keyWorker.postMessage({ cmd: 'warm' });
    }
}

function stopWorkers(r) {
    if (r.workers) for (const worker of Object.values(r.workers)) worker.terminate();
    if (r.keyWorker) r.keyWorker.terminate();
    r.workers = null;
    r.keyWorker = null;
}

// Ends a file's work. keepWorkers: it ended well, and the run's next file
// may use the same workers; otherwise they are ended (they may be mid-way).
function dropFile(current, { keepWorkers = false } = {}) {
    if (current.dropped) return;
    current.dropped = true;
    // A key not yet handed on (or its copy) is wiped here.
    if (current.keys) for (const bytes of [current.keys.payloadKey, current.keys.passwordDigest]) if (bytes && bytes.length) bytes.fill(0);
    if (!keepWorkers) stopWorkers(current.run);
    if (current.onOriginal) current.onOriginal(null); // the reader is gone with it
    if (job === current) job = null;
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
    const item = run && run.files.length > 1 ? TEXT.item(run.index, run.files.length, run.files[run.index].name) : '';
    if (progressItem.textContent !== item) progressItem.textContent = item;
    progressItem.hidden = !item;
    if (fraction === null) progressBar.removeAttribute('value');
    else progressBar.value = fraction;
    if (!progressDialog.open) progressDialog.showModal();
}

function expectedOutputSize(mode, size, headerBytes, version = 1) {
    return mode === 'encrypt' ? encryptedSize(size) + headerBytesOf(version) - HEADER_BYTES : payloadSizeOf(size, headerBytes);
}

const canPick = () => typeof window.showSaveFilePicker === 'function';
const canPickFolder = () => typeof window.showDirectoryPicker === 'function';

// The first bytes of an encrypted file: its version says where the chunks
// start, and a version 2 header's salt and cost which master it needs. A
// file that cannot be read, or is of no version the page reads, gets its
// verdict from the key worker.
// The bytes read here go to the key worker, which need not read them again.
async function headOf(file) {
    try {
        const head = new Uint8Array(await file.slice(0, headerBytesOf(2)).arrayBuffer());
        if (head.length < 34) return { headerBytes: HEADER_BYTES, runKey: null, head: null };
        const headerBytes = headerBytesOf(head[8]) || HEADER_BYTES;
        const runKey = head[8] === 2 ? Array.from(head.subarray(9, 34), (b) => b.toString(16).padStart(2, '0')).join('') : null;
        return { headerBytes, runKey, head };
    } catch {
        return { headerBytes: HEADER_BYTES, runKey: null, head: null };
    }
}

// The keys for a file. One key derivation serves a whole version 2 run:
// decrypting, each master is kept by the salt and cost it was derived
// with; encrypting several files, the run's first file derives it. A worker
// that ran a key derivation holds its memory (256 MiB at the default
// strength) until it ends, so it is ended at once; one given a master stays
// for the run's next file.
function requestKeys(current, onMessage) {
    const r = current.run;
    const password = r.password.slice();
    const several = r.files.length > 1;
    let message;
    if (current.mode === 'decrypt') {
        const master = current.runKey ? r.masters.get(current.runKey) : null;
        const { file, head } = current;
        message = master
            ? { cmd: 'file-keys', mode: 'decrypt', file, head, password, master: master.slice() }
            : { cmd: 'derive', mode: 'decrypt', file, head, password, keepMaster: several };
    } else if (!several) {
        message = { cmd: 'derive', mode: 'encrypt', password, version: 1 };
    } else if (r.encryptMaster) {
        message = { cmd: 'file-keys', mode: 'encrypt', password, version: 2, master: r.encryptMaster.master.slice(), salt: r.encryptMaster.salt };
    } else {
        message = { cmd: 'derive', mode: 'encrypt', password, version: 2, keepMaster: true };
    }
    current.derives = message.cmd === 'derive';
    startWorkers(r);
    r.keyWorker.onmessage = onMessage;
    r.keyWorker.onerror = current.onWorkerError;
    const transfer = [password.buffer];
    if (message.master) transfer.push(message.master.buffer);
    r.keyWorker.postMessage(message, transfer);
}

// A master the key worker handed back.
function keepMaster(current, message) {
    const r = current.run;
    if (!message.master) return;
    if (current.mode === 'encrypt') r.encryptMaster = { master: message.master, salt: message.salt };
    else if (current.runKey && !r.masters.has(current.runKey)) r.masters.set(current.runKey, message.master);
    else message.master.fill(0);
    delete message.master;
}

// ---- a file's two passes ----------------------------------------------------

// Starts a file's first pass, which writes nothing: decrypting it makes
// every check, encrypting it reads the payload while the key is derived.
// Its promise `firstPass` resolves when the file may be written, or rejects
// with the text of its failure (CANCELLED for 取消).
// archive: a folder's NAME.tar.vdl, whose archive the first pass reads too.
function beginFile(r, file, { headerBytes = HEADER_BYTES, runKey = null, head = null, archive = false } = {}) {
    const mode = r.mode;
    const single = r.files.length === 1;
    const version = mode === 'encrypt' && !single ? 2 : 1;
    startWorkers(r);
    const { workers } = r;
    const layout = blockLayout(mode, file.size, headerBytes);
    let settle;
    const current = {
        run: r, workers, mode, file, name: outputName(mode, file.name), heard: false, dropped: false,
        blocks: layout.blocks, outputSize: expectedOutputSize(mode, file.size, headerBytes, version),
        keys: null, md5: null, contentDigest: null, chunksDone: 0, checked: false, runKey, head,
        // One file's input is kept for the second pass, in case the save
        // picker empties it; a folder's files are written beside it.
        kept: single && file.size <= KEEP_LIMIT, inputHandle: droppedHandleOf(file),
        archive: null, wantArchive: archive,
    };
    current.firstPass = new Promise((resolve, reject) => { settle = { resolve, reject }; });
    current.firstPass.catch(() => {}); // its caller awaits it
    job = current;

    const failed = (text) => {
        if (current.dropped) return;
        const failure = current.onFailure;
        dropFile(current);
        if (failure) failure(text);
        else settle.reject(text);
    };
    current.cancel = () => {
        if (current.dropped) return;
        const abort = current.onAbortByUser;
        dropFile(current);
        if (abort) abort();
        else settle.reject(CANCELLED);
    };
    // The first pass is over when both chunk workers have done their blocks,
    // the digest is in and so is the key.
    const firstPassOver = () => {
        if (current.checked || !current.keys || !current.md5 || current.chunksDone < 2) return;
        if (current.wantArchive && !current.archive) return;
        if (mode === 'decrypt' && !sameBytes(current.md5, current.contentDigest)) {
            failed(TEXT.damaged);
            return;
        }
        current.checked = true;
        // One file: its memory goes now. A run keeps it for the next file.
        if (single) {
            workers.digest.terminate();
            delete workers.digest;
        }
        if (mode === 'encrypt') {
            const { payloadKey, passwordDigest } = current.keys;
            workers.reader.postMessage({ cmd: 'key', key: payloadKey, passwordDigest, md5: current.md5 }, [payloadKey.buffer]);
            passwordDigest.fill(0); // the reader has its own copy
        }
        settle.resolve();
    };
    const onMessage = (event) => {
        if (job !== current || current.dropped) return;
        current.heard = true;
        const message = event.data;
        if (message.type === 'progress') {
            let step = message.step;
            if (step === 'check' || step === 'digest') step = mode === 'decrypt' ? 'check' : 'digest';
            // While the key is derived for encrypting, the digest runs beside it.
            if (step === 'digest' && !current.keys) step = 'kdf';
            showProgress(step, step === 'kdf' ? null : message.done / Math.max(1, message.total));
        } else if (message.type === 'master') {
            keepMaster(current, message);
        } else if (message.type === 'keys') {
            keepMaster(current, message);
            // Its memory goes before the chunks are worked on.
            if (current.derives) {
                r.keyWorker.terminate();
                r.keyWorker = null;
            }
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
        } else if (message.type === 'archive') {
            current.archive = message.archive;
            firstPassOver();
        } else if (message.type === 'chunks-done') {
            if (message.pass === 'check') {
                current.chunksDone += 1;
                // From the worker that had block 0, when decrypting.
                if (message.contentDigest) current.contentDigest = message.contentDigest;
                firstPassOver();
            } else {
                current.writeDone = (current.writeDone || 0) + 1;
            }
        } else if (message.type === 'failed') {
            failed(message.message);
        } else if (message.type === 'data') {
            current.onData(message);
        } else if (message.type === 'original') {
            current.onOriginal(message.bytes);
        }
    };
    current.onWorkerError = (event) => {
        event.preventDefault();
        if (job === current) failed(current.heard ? TEXT[mode + 'Failed'] : TEXT.noWasm);
    };
    for (const worker of Object.values(workers)) {
        worker.onmessage = onMessage;
        worker.onerror = current.onWorkerError;
    }
    // Blocks go from the reader to the chunk workers, from them to the
    // digest worker (first pass) or the page, and the buffers back to the
    // reader.
    const toChunks = [new MessageChannel(), new MessageChannel()];
    const toDigest = [new MessageChannel(), new MessageChannel()];
    const backToReader = new MessageChannel();
    requestKeys(current, onMessage);
    workers.digest.postMessage({
        cmd: 'digest', blocks: layout.blocks, fromChunks: toDigest.map((c) => c.port2), toReader: backToReader.port1, tar: archive,
        payloadBytes: current.outputSize,
    }, [...toDigest.map((c) => c.port2), backToReader.port1]);
    workers.reader.postMessage({
        cmd: 'setup', role: 'reader', mode, file, headerBytes, keep: current.kept || (!single && file.size <= RUN_KEEP_LIMIT),
        toChunks: toChunks.map((c) => c.port1), fromDigest: backToReader.port2,
    }, [...toChunks.map((c) => c.port1), backToReader.port2]);
    [workers.even, workers.odd].forEach((worker, i) => worker.postMessage({
        cmd: 'setup', role: 'chunks', mode, file, headerBytes, reader: toChunks[i].port2, toDigest: toDigest[i].port1,
    }, [toChunks[i].port2, toDigest[i].port1]));
    // Encrypting, the payload is read while the key is derived.
    if (mode === 'encrypt') workers.reader.postMessage({ cmd: 'check' });
    return current;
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

// ---- where the results go ----------------------------------------------------

// A destination from the save picker: the picker has already made (or
// emptied) the file, so whatever ends the job leaves there the result, the
// input as it was, or nothing.
function pickedSink(current, handle) {
    let writer = null;
    let original = null; // the input's bytes, taken while the workers live
    return {
        async open() {
            writer = piecedWriter(await handle.createWritable());
        },
        write: (bytes) => writer.write(bytes),
        async finish() {
            await writer.close();
            writer = null;
            return handle.name;
        },
        // The picked file is the input: from now on, whatever fails puts it back.
        async keepOriginal() {
            if (current.kept && !current.dropped) original = await originalOf(current, current.mode === 'decrypt');
        },
        // Returns a message for what could not be undone, or null.
        async undo() {
            if (writer) await writer.abort();
            writer = null;
            if (original) {
                try {
                    const back = await handle.createWritable();
                    await back.write(original);
                    await back.close();
                    return null;
                } catch { /* the input could not be put back: say so below */ }
                return TEXT.inputEmptied;
            }
            if (typeof handle.remove === 'function' && await removeMade(() => handle.remove())) return null;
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

// A file of a run in the picked folder. Its name was looked up before the
// run (the folder's API replaces silently and has no exclusive create):
// replace says it was there and the user chose to replace it. Writes go to
// the browser's own temporary file until close(), so the old file stays
// whole until then; a file the page made is removed again on failure.
function folderFileSink(dir, name, replace) {
    let writer = null;
    let made = false;
    return {
        async open() {
            if (!replace) made = true;
            const handle = await dir.getFileHandle(name, { create: true });
            writer = piecedWriter(await handle.createWritable({ keepExistingData: false }));
        },
        write: (bytes) => writer.write(bytes),
        async finish() {
            await writer.close();
            writer = null;
            return name;
        },
        async undo() {
            if (writer) await writer.abort();
            writer = null;
            if (made && !await removeMade(() => dir.removeEntry(name))) return TEXT.leftBehind(name);
            return null;
        },
    };
}

// Blocks come from the two chunk workers, possibly out of order; they
// are written in order, and each buffer goes back to the reader once written
// (a download keeps it), so at most the reader's pool is ever in flight.
// Resolves once the file's work is over: { name } when written, or { text }
// (null for 取消) once what was begun is undone, with what could not be.
function runWrite(current, sink, step = 'write') {
    return new Promise((resolve) => {
        let chain = Promise.resolve();
        let ended = false;
        const waiting = new Map();
        let next = 0;
        let written = 0;
        const stop = async (text) => {
            if (ended) return;
            ended = true;
            if (!current.dropped) dropFile(current);
            const left = await sink.undo();
            resolve({ text, left });
        };
        const writeFailed = (error) => stop(error && error.restoreText ? error.restoreText : TEXT[current.mode + 'Failed']);
        const finish = async () => {
            if (ended) return;
            let name;
            try {
                name = await sink.finish();
            } catch (error) {
                await writeFailed(error);
                return;
            }
            if (ended) return; // 取消 came while the file was closed: undone there
            ended = true;
            resolve({ name, notes: sink.notes });
        };
        const drain = async () => {
            while (!ended && waiting.has(next)) {
                const { buf, length } = waiting.get(next);
                waiting.delete(next);
                try {
                    await sink.write(new Uint8Array(buf, 0, length));
                } catch (error) {
                    await writeFailed(error);
                    return;
                }
                if (ended) return;
                written += length;
                next += 1;
                if (sink.keeps) current.workers.reader.postMessage({ cmd: 'buffer' });
                else current.workers.reader.postMessage({ cmd: 'buffer', buf }, [buf]);
                if (job === current) showProgress(step, written / Math.max(1, current.outputSize));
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
        showProgress(step, 0);
        chain = chain.then(async () => {
            try {
                await sink.open();
                if (current.mode === 'encrypt') await sink.write(current.header);
            } catch (error) {
                await writeFailed(error);
                return;
            }
            if (current.mode === 'encrypt') written += current.header.length;
            if (!ended) current.workers.reader.postMessage({ cmd: 'write' });
        });
    });
}

// While a result is being written, closing the tab is warned against.
let writing = 0;
function warnOnLeaving(event) {
    event.preventDefault();
    event.returnValue = TEXT.leavingWhileWriting;
    return TEXT.leavingWhileWriting;
}
async function whileWriting(work) {
    if (writing++ === 0) window.addEventListener('beforeunload', warnOnLeaving);
    try {
        return await work();
    } finally {
        if (--writing === 0) window.removeEventListener('beforeunload', warnOnLeaving);
    }
}

// ---- one file ------------------------------------------------------------------

async function runOneFile(r) {
    const file = r.files[0];
    const head = r.mode === 'decrypt' ? await headOf(file) : { headerBytes: HEADER_BYTES, runKey: null };
    if (run !== r) return;
    if (!canPick() && expectedOutputSize(r.mode, file.size, head.headerBytes) > DOWNLOAD_LIMIT) {
        endRun(r);
        showMessage(TEXT.tooLarge);
        return;
    }
    const archive = r.mode === 'decrypt' && isFolderFileName(file.name);
    const current = beginFile(r, file, { ...head, archive });
    showProgress('kdf', null);
    try {
        await current.firstPass;
    } catch (text) {
        endRun(r);
        if (text !== CANCELLED) showMessage(text);
        return;
    }
    if (run !== r) return;
    progressDialog.close();
    const mode = r.mode;
    const lines = canPick() ? [TEXT.ready[mode]] : [TEXT.readyDownload[mode]];
    if (canPick() && !current.kept) lines.push(TEXT.notTheInput);
    let restorable = false;
    const folder = current.archive && current.archive.folder ? current.archive : null;
    if (folder && canPickFolder()) {
        const name = file.name.slice(0, -8);
        current.folderName = name;
        if (folder.rule === 'page-unsupported') {
            lines.push(TEXT.folderUnsupported(name));
        } else if (folder.rule) {
            lines.push(TEXT.folderRefused(folder.rule, name));
        } else {
            current.plan = folderPlan(folder.entries);
            restorable = true;
            lines[0] = TEXT.folderReady(name);
            const left = current.plan.left.map((e) => (e.kind === 'link' ? TEXT.linkEntry(e.path, e.linkTarget) : TEXT.refusedEntry(e.path)));
            if (left.length) lines.push(TEXT.notRestorable(shortened(left).join('\n')));
            lines.push(TEXT.folderNotKept);
        }
    }
    $('save-text').textContent = lines[0];
    $('save-warning').textContent = lines.slice(1).join('\n');
    $('save-warning').hidden = lines.length < 2;
    $('save').textContent = '保存';
    $('save-skip').hidden = true;
    $('save-folder').hidden = !restorable;
    saveDialog.showModal();
    (restorable ? $('save-folder') : $('save')).focus();
}

// 保存 for one file: into the picker's file, or into Blob parts for a download.
async function saveOne() {
    const current = job;
    const r = run;
    if (!current || !r || r.files.length !== 1) return;
    saveDialog.close();
    const failedText = TEXT[current.mode + 'Failed'];
    const say = (result) => {
        const shown = [result.text, result.left].filter(Boolean).join('\n');
        if (shown) showMessage(shown);
    };
    const finished = (result) => {
        endRun(r);
        if (!result.name) {
            say(result);
            return;
        }
        const archive = current.mode === 'decrypt' && /\.tar$/i.test(result.name) ? `\n${TEXT.archive(result.name)}` : '';
        if (!canPick()) showMessage(TEXT.downloading(result.name) + archive, 'info');
        else showMessage(TEXT.saved(current.mode, result.name) + archive, 'success');
    };
    if (!canPick()) {
        if (current.outputSize > DOWNLOAD_LIMIT) {
            endRun(r);
            showMessage(TEXT.tooLarge);
            return;
        }
        finished(await runWrite(current, downloadSink(current)));
        return;
    }
    // Looked for now, at the click: the picker needs this very gesture.
    let handle;
    try {
        handle = await window.showSaveFilePicker({ suggestedName: current.name });
    } catch (error) {
        endRun(r);
        if (error && error.name === 'AbortError') return; // 取消: everything is dropped
        showMessage(failedText);
        return;
    }
    const sink = pickedSink(current, handle);
    const stop = async (text) => {
        endRun(r);
        say({ text, left: await sink.undo() });
    };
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
    if (job !== current || current.dropped) { // 取消 while the picker was open
        await stop(null);
        return;
    }
    finished(await whileWriting(() => runWrite(current, sink)));
}

// 恢复文件夹: the folder to restore into, picked at this click.
async function restoreOne() {
    const current = job;
    const r = run;
    if (!current || !r || !current.plan) return;
    saveDialog.close();
    let dir;
    try {
        dir = await window.showDirectoryPicker({ mode: 'readwrite' });
    } catch {
        endRun(r); // 取消, or editing not allowed: both end it
        return;
    }
    const name = current.folderName;
    const result = await whileWriting(() => runWrite(current, restoreSink(dir, name, current.plan, current.outputSize, TEXT), 'restore'));
    endRun(r);
    if (result.name) {
        showMessage([TEXT.folderRestored(name), result.notes].filter(Boolean).join('\n'), 'success');
        return;
    }
    const shown = [result.text, result.left].filter(Boolean).join('\n');
    if (shown) showMessage(shown);
}

// ---- several files ---------------------------------------------------------------

// The folder for a run's results, picked at a click of its own: null for 取消.
async function chooseResultFolder(mode) {
    const answer = await ask(`${TEXT.chooseFolder[mode]}\n${TEXT.chooseFolderHow}`,
        [{ key: 'pick', label: TEXT.pickFolder }, { key: 'cancel', label: '取消' }], { defaultKey: 'pick' });
    if (answer !== 'pick') return null;
    try {
        return await window.showDirectoryPicker({ mode: 'readwrite' });
    } catch {
        return null; // 取消, a refused folder, or editing not allowed
    }
}

async function runSeveral(r) {
    const { mode, files } = r;
    const count = files.length;
    // One line for each file: { done } or { text }, or skipped.
    const outcomes = new Array(count).fill(null);
    const skipped = [];
    let dir = null;
    let plan = null;
    startWorkers(r);
    if (canPickFolder()) {
        dir = await chooseResultFolder(mode);
        if (!dir || run !== r) {
            endRun(r);
            return;
        }
        // Every name is looked up before anything is written.
        plan = outputNames(mode, files.map((f) => f.name), TEXT);
        const taken = [];
        try {
            for (const item of plan) {
                if (item.text) continue;
                const there = await entryIn(dir, item.name);
                if (there === 'folder') item.text = TEXT.takenByFolder;
                else if (there === 'file') taken.push(item);
            }
        } catch {
            endRun(r);
            showMessage(TEXT[mode + 'Failed']);
            return;
        }
        if (taken.length) {
            const answer = await ask(TEXT.takenQuestion(shortened(taken.map((t) => t.name), 10).join('\n')),
                [{ key: 'replace', label: TEXT.replaceAll }, { key: 'skip', label: TEXT.skip }, { key: 'cancel', label: '取消' }],
                { defaultKey: 'skip' });
            if (answer !== 'replace' && answer !== 'skip') {
                endRun(r);
                return;
            }
            for (const item of taken) {
                if (answer === 'replace') item.replace = true;
                else item.skip = true;
            }
        }
    }
    let started = -1;
    for (let i = 0; i < count; ++i) {
        if (run !== r || r.cancelled) break;
        const file = files[i];
        const item = plan ? plan[i] : { name: outputName(mode, file.name) };
        if (item.skip) {
            skipped.push(file.name);
            outcomes[i] = { skipped: true };
            continue;
        }
        if (item.text) {
            outcomes[i] = { text: item.text };
            continue;
        }
        r.index = i;
        started = i;
        const head = mode === 'decrypt' ? await headOf(file) : { headerBytes: HEADER_BYTES, runKey: null };
        if (!dir && expectedOutputSize(mode, file.size, head.headerBytes, 2) > DOWNLOAD_LIMIT) {
            outcomes[i] = { text: TEXT.tooLarge };
            continue;
        }
        if (run !== r) break;
        const current = beginFile(r, file, head);
        showProgress('kdf', null);
        try {
            await current.firstPass;
        } catch (text) {
            outcomes[i] = text === CANCELLED ? null : { text };
            continue;
        }
        let sink;
        if (dir) {
            sink = folderFileSink(dir, item.name, item.replace);
        } else {
            // Each download by its own click: Chromium holds a second
            // download from one click behind a question.
            progressDialog.close();
            const answer = await askToDownload(r, i, item.name);
            if (answer !== 'save') {
                dropFile(current, { keepWorkers: true });
                if (answer === 'skip') outcomes[i] = { text: TEXT.skippedByUser };
                else r.cancelled = true;
                continue;
            }
            sink = downloadSink(current);
        }
        const result = await whileWriting(() => runWrite(current, sink));
        if (result.name) {
            outcomes[i] = { done: true, name: result.name };
            dropFile(current, { keepWorkers: true });
        } else if (result.text !== null || result.left) {
            // 取消 is said as such below, unless something could not be undone.
            outcomes[i] = { text: [result.text ?? TEXT.notFinished(true), result.left].filter(Boolean).join(' ') };
        }
    }
    const cancelled = r.cancelled || run !== r;
    endRun(r);
    const failures = [];
    let done = 0;
    files.forEach((file, i) => {
        const outcome = outcomes[i];
        if (outcome && outcome.done) done += 1;
        else if (outcome && outcome.skipped) { /* listed below */ } else if (outcome) failures.push(`${file.name}：${outcome.text}`);
        else failures.push(`${file.name}：${TEXT.notFinished(i === started)}`);
    });
    const lines = [(cancelled ? TEXT.cancelled : '') + TEXT.summary(mode, done, count)];
    if (done > 0 && dir) lines.push(TEXT.where(mode, dir.name));
    const archives = files.filter((f, i) => outcomes[i] && outcomes[i].done && mode === 'decrypt' && /\.tar$/i.test(outcomes[i].name));
    if (archives.length) lines.push(...archives.map((f) => TEXT.archiveInRun(outcomes[files.indexOf(f)].name)));
    if (failures.length) lines.push(TEXT.failuresHeading, ...shortened(failures));
    if (skipped.length) lines.push(TEXT.skippedHeading, ...shortened(skipped));
    showMessage(lines.join('\n'), failures.length || cancelled ? 'error' : (dir ? 'success' : 'info'));
}

// The download path's 保存 k/n: resolves 'save', 'skip' or 'cancel'.
function askToDownload(r, index, name) {
    return new Promise((resolve) => {
        $('save-text').textContent = TEXT.item(index, r.files.length, r.files[index].name);
        $('save-warning').textContent = TEXT.readyItem[r.mode];
        $('save-warning').hidden = false;
        $('save').textContent = TEXT.saveItem(index, r.files.length, name);
        $('save-folder').hidden = true;
        $('save-skip').hidden = false;
        r.answerDownload = (answer) => {
            r.answerDownload = null;
            if (saveDialog.open) saveDialog.close();
            resolve(answer);
        };
        saveDialog.showModal();
        $('save').focus();
    });
}

// ---- controls ------------------------------------------------------------

function chosenFiles() {
    return fileInput.files ? [...fileInput.files] : [];
}

function busy() {
    return run || confirmDialog.open || messageDialog.open || questionDialog.open || $('about-dialog').open;
}

function begin(mode) {
    if (busy()) return;
    const files = chosenFiles();
    if (files.length === 0) {
        showMessage(TEXT.noFile);
        return;
    }
    const password = passwordBytes(passwordInput.value);
    if (password.error) {
        showMessage(password.error);
        return;
    }
    if (mode === 'decrypt') {
        startRun(mode, files, password.bytes);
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

function startRun(mode, files, password) {
    const r = newRun(mode, files, password);
    run = r;
    const work = files.length === 1 ? runOneFile(r) : runSeveral(r);
    work.catch(() => {
        // Whatever went wrong unforeseen, nothing of the run stays.
        endRun(r);
        showMessage(TEXT[mode + 'Failed']);
    });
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
    const files = chosenFiles();
    const password = passwordBytes(again);
    if (files.length === 0) showMessage(TEXT.noFile);
    else if (password.error) showMessage(password.error);
    else startRun('encrypt', files, password.bytes);
});
$('confirm-cancel').addEventListener('click', () => {
    confirmInput.value = '';
    confirmDialog.close('cancel');
});
confirmDialog.addEventListener('close', () => { confirmInput.value = ''; });

$('about').addEventListener('click', () => {
    if (run) return;
    $('about-dialog').showModal();
    $('about-ok').focus();
});
$('about-ok').addEventListener('click', () => $('about-dialog').close());

// The 保存 dialog: one file's 保存 and 恢复文件夹, or a run's download of one file.
const answerSave = (answer) => {
    const r = run;
    if (r && r.answerDownload) {
        r.answerDownload(answer);
        return true;
    }
    return false;
};
$('save').addEventListener('click', () => { if (!answerSave('save')) saveOne(); });
$('save-folder').addEventListener('click', () => { restoreOne(); });
$('save-skip').addEventListener('click', () => { answerSave('skip'); });
$('save-cancel').addEventListener('click', () => { if (!answerSave('cancel')) endRun(run); });
saveDialog.addEventListener('cancel', () => { if (!answerSave('cancel')) endRun(run); });

function cancelWork() {
    const r = run;
    if (!r) return;
    r.cancelled = true;
    if (progressDialog.open) progressDialog.close();
    if (job && job.run === r) job.cancel();
    else endRun(r);
}
$('work-cancel').addEventListener('click', cancelWork);
progressDialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    cancelWork();
});

// Files dropped anywhere fill the file input; nothing dropped ever makes
// the browser leave the page.
window.addEventListener('dragover', (event) => {
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy';
});
// A dropped file's handle, where the browser gives one, tells whether the
// destination picked later is that very file, and a dropped folder from a file.
let dropped = new Map();
function droppedHandleOf(file) {
    return dropped.get(file) || null;
}

// A dropped folder arrives as a File that cannot be read: its handle says
// so where there is one, otherwise its first byte cannot be read.
async function isFolder(file, handle) {
    const h = handle ? await handle : null;
    if (h) return h.kind === 'directory';
    try {
        await file.slice(0, 1).arrayBuffer();
        return false;
    } catch {
        return true;
    }
}

window.addEventListener('drop', (event) => {
    event.preventDefault();
    const files = event.dataTransfer && event.dataTransfer.files;
    if (!files || files.length === 0 || busy()) return;
    const items = event.dataTransfer.items ? [...event.dataTransfer.items].filter((item) => item.kind === 'file') : [];
    // Asked for now: the drop's data is gone once this handler returns.
    const handles = [...files].map((file, i) => {
        const item = items[i];
        if (!item || typeof item.getAsFileSystemHandle !== 'function') return null;
        return item.getAsFileSystemHandle().then((h) => h || null, () => null);
    });
    const all = [...files];
    (async () => {
        const kept = new DataTransfer();
        const folders = [];
        const keptHandles = [];
        for (let i = 0; i < all.length; ++i) {
            if (await isFolder(all[i], handles[i])) {
                folders.push(all[i].name);
            } else {
                kept.items.add(all[i]);
                keptHandles.push(handles[i] ? handles[i].then((h) => (h && h.kind === 'file' ? h : null)) : null);
            }
        }
        fileInput.files = kept.files;
        dropped = new Map([...fileInput.files].map((file, i) => [file, keptHandles[i]]));
        fileInput.dispatchEvent(new Event('change', { bubbles: true }));
        if (folders.length) showMessage(TEXT.droppedFolders(folders.join('”“')), 'info');
    })();
});

document.documentElement.dataset.ready = 'true';
