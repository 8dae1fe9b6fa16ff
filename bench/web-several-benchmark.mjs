#!/usr/bin/env node
// SPDX-License-Identifier: MIT
// Times vardelin.html on several files and on folders, writing through
// Chromium's real folder and save dialogs to a real disk, against what the
// browser itself costs, measured in the same browser and round:
// 1. 20 files of 1 MiB from one vardelin-cli run, decrypted in the page as
//    one run into a picked folder, against one key derivation plus, per
//    file, Chromium's own create/write/close of 1 MiB in that folder and the
//    cryptography of 1 MiB (each chunk opened twice, MD5). The page encrypting
//    the same 20 files as one run is shown beside it.
// 2. Folder B (64 files of 16 MiB) as B.tar.vdl: restored as a folder
//    (恢复文件夹) against the page's own decrypt of it to B.tar (保存).
// 3. Folder A (10,000 files of 16 KiB): restored as a folder, per entry,
//    against Chromium's bare create/write/close/move of the same files.
// Times are taken in the page; the time spent in the dialogs (from the
// question or 保存 dialog to the picker's answer) is left out. Every result
// is checked by SHA-256 against the originals in every round. Rounds are
// interleaved; the tables show medians.
//
//   node bench/web-several-benchmark.mjs BUILD_DIR SCRATCH_DIR [--rounds N]
//
// BUILD_DIR holds vardelin-cli and web/vardelin.html. SCRATCH_DIR must be on
// a real disk (not tmpfs); a folder is made in it and removed at the end.
// Exits 77 without Xvfb, xdotool or ImageMagick's import.
import { createRequire } from 'node:module';
import { createHash, randomBytes } from 'node:crypto';
import { execFileSync, spawnSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as os from 'node:os';
import { join, resolve, dirname, relative } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { startXvfb, onDisplay, sleep } from '../tests/web/x_display.mjs';
import {
    median, launchChromium, bundleFloorWorker, cpuSnapshot, threadSampler, cpuDelta,
} from './web_measure.mjs';

const args = process.argv.slice(2);
let rounds = 3;
const roundsAt = args.indexOf('--rounds');
if (roundsAt >= 0) {
    rounds = Number(args[roundsAt + 1]);
    args.splice(roundsAt, 2);
}
// --smoke: a quick check of the script itself, with few small files.
const smoke = args.includes('--smoke');
if (smoke) args.splice(args.indexOf('--smoke'), 1);
const [buildArg, scratchArg] = args;
if (!buildArg || !scratchArg || !(rounds >= 1)) {
    console.error('usage: node bench/web-several-benchmark.mjs BUILD_DIR SCRATCH_DIR [--rounds N]');
    process.exit(2);
}
const commandExists = (name) => spawnSync('sh', ['-c', `command -v ${name}`]).status === 0;
for (const [tool, pkg] of [['Xvfb', 'xvfb'], ['xdotool', 'xdotool'], ['import', 'imagemagick']]) {
    if (!commandExists(tool)) {
        console.error(`skipped: needs ${tool} (package ${pkg}) for the real folder dialog`);
        process.exit(77);
    }
}
const here = dirname(fileURLToPath(import.meta.url));
const webRequire = createRequire(join(here, '../web/package.json'));
const puppeteer = webRequire('puppeteer-core');
const esbuild = webRequire('esbuild');
const build = resolve(buildArg);
const cliPath = join(build, 'vardelin-cli');
const pagePath = join(build, 'web/vardelin.html');
const MiB = 1024 * 1024;
const KiB = 1024;
const password = 'benchmark password';
const SMALL = { count: 20, size: MiB };
const B = { name: 'B', count: smoke ? 4 : 64, size: 16 * MiB };
const A = { name: 'A', count: smoke ? 200 : 10000, size: 16 * KiB };
// The floor's per-MiB cryptography is timed over this much, then divided.
const FLOOR_MIB = 64;

const scratch = fs.mkdtempSync(join(resolve(scratchArg), 'web-several-'));
let xvfb = null;
let chromium = null;
const cleanup = () => {
    if (chromium) chromium.kill('SIGKILL');
    if (xvfb) xvfb.kill();
    fs.rmSync(scratch, { recursive: true, force: true });
};
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => { cleanup(); process.exit(130); });

const sha256 = (path) => createHash('sha256').update(fs.readFileSync(path)).digest('hex');

// Every regular file below root, by its path relative to root.
function digests(root) {
    const out = new Map();
    const walk = (dir) => {
        for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
            const path = join(dir, entry.name);
            if (entry.isDirectory()) walk(path);
            else out.set(relative(root, path), entry.isFile() ? sha256(path) : `not a file: ${path}`);
        }
    };
    walk(root);
    return out;
}

function sameDigests(what, expected, got) {
    if (got.size !== expected.size) throw new Error(`${what}: ${got.size} files, expected ${expected.size}`);
    for (const [name, digest] of expected) {
        if (got.get(name) !== digest) throw new Error(`${what}: ${name} ${got.has(name) ? 'differs' : 'is missing'}`);
    }
}

// Named .dat: Chromium takes some 80 ms more to close a written .bin (its
// check of file types it deems dangerous), which would swamp the page's share.
function randomFiles(dir, { count, size }, name = (i) => `f${String(i).padStart(count > 100 ? 5 : 2, '0')}.dat`) {
    fs.mkdirSync(dir, { recursive: true });
    const paths = [];
    for (let i = 0; i < count; ++i) {
        const path = join(dir, name(i));
        fs.writeFileSync(path, randomBytes(size));
        paths.push(path);
    }
    return paths;
}

// ---- in the page ------------------------------------------------------------

// Times taken in the page: the clicks, the dialogs shown, the pickers'
// answers. Wrapping the pickers only notes when they return.
function pageClock() {
    window.__t = {};
    addEventListener('click', (event) => {
        const id = event.target && event.target.id;
        if (id) window.__t[`click:${id}`] = performance.now();
    }, true);
    for (const name of ['showSaveFilePicker', 'showDirectoryPicker']) {
        const pick = window[name];
        if (!pick) continue;
        window[name] = async function (options) {
            const handle = await pick.call(window, options);
            window.__t.picked = performance.now();
            return handle;
        };
    }
    // Time inside each file system call, summed, and the steps the
    // progress dialog shows, in order: where a run's time goes.
    const timed = (proto, names) => {
        for (const name of names) {
            const call = proto[name];
            proto[name] = async function (...a) {
                const start = performance.now();
                try {
                    return await call.apply(this, a);
                } finally {
                    const api = window.__t.api || (window.__t.api = {});
                    const row = api[name] || (api[name] = { n: 0, ms: 0 });
                    row.n += 1;
                    row.ms += performance.now() - start;
                }
            };
        }
    };
    if (window.FileSystemDirectoryHandle) {
        timed(FileSystemDirectoryHandle.prototype, ['getFileHandle', 'getDirectoryHandle', 'removeEntry']);
        timed(FileSystemFileHandle.prototype, ['createWritable', 'move']);
        timed(FileSystemWritableFileStream.prototype, ['write', 'close']);
    }
    new MutationObserver(() => {
        const now = performance.now();
        const t = window.__t;
        const step = document.getElementById('step');
        const item = document.getElementById('progress-item');
        const shown = `${item && !item.hidden ? item.textContent : ''} ${step ? step.textContent : ''}`;
        if (step && step.textContent && (!t.steps || t.steps.at(-1)[1] !== shown)) (t.steps || (t.steps = [])).push([now, shown]);
        const question = document.getElementById('question');
        if (t.questionShown === undefined && question && question.open) t.questionShown = now;
        const save = document.getElementById('save-dialog');
        if (t.saveShown === undefined && save && save.open) t.saveShown = now;
        const message = document.getElementById('message');
        if (t.end === undefined && message && message.open) t.end = now;
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ['open'], childList: true, characterData: true });
}

// The helper page: the floor's workers, and Chromium's bare writes into a
// picked folder (the picker needs a click on the page).
function helperPage(workerSource) {
    return `<!doctype html><meta charset="utf-8"><button id="pick">pick</button><input type="file" id="files" multiple><script>
const WORKER = ${JSON.stringify(workerSource)};
window.floorStep = (what, bytes) => new Promise((resolve, reject) => {
    const url = URL.createObjectURL(new Blob([WORKER], { type: 'text/javascript' }));
    const w = new Worker(url);
    URL.revokeObjectURL(url);
    w.onerror = (e) => reject(new Error(e.message));
    w.onmessage = (e) => {
        if (e.data === 'ready') { window.__floorReady = true; window.__floorGo = () => w.postMessage('go'); return; }
        w.terminate();
        resolve(e.data);
    };
    w.postMessage({ what, bytes });
});
document.getElementById('pick').onclick = async () => {
    window.__dir = await showDirectoryPicker({ mode: 'readwrite' });
    window.__picked = true;
};
// Seconds to read the chosen files: each one's first 34 bytes, then each whole.
window.readFiles = async () => {
    const files = [...document.getElementById('files').files];
    let start = performance.now();
    for (const file of files) await file.slice(0, 34).arrayBuffer();
    const head = (performance.now() - start) / 1000;
    start = performance.now();
    for (const file of files) await file.arrayBuffer();
    return { head, whole: (performance.now() - start) / 1000 };
};
// Files of these names and size bytes, each created, written in one piece
// and closed; with move, as a restore does: into a staging folder, then each
// moved into a new folder and the staging folder removed.
window.writeFiles = async (names, size, move) => {
    const buf = new Uint8Array(size);
    for (let at = 0; at < size; at += 65536) crypto.getRandomValues(buf.subarray(at, Math.min(size, at + 65536)));
    const dir = window.__dir;
    const start = performance.now();
    const into = move ? await dir.getDirectoryHandle('staging', { create: true }) : dir;
    const handles = [];
    for (const name of names) {
        const handle = await into.getFileHandle(name, { create: true });
        const writable = await handle.createWritable();
        await writable.write(buf);
        await writable.close();
        handles.push(handle);
    }
    if (move) {
        const target = await dir.getDirectoryHandle('moved', { create: true });
        for (let i = 0; i < names.length; ++i) await handles[i].move(target, names[i]);
        await dir.removeEntry('staging', { recursive: true });
    }
    return (performance.now() - start) / 1000;
};
</script>`;
}

// Seconds per step of the progress dialog (the file's number left out),
// from the page's timeline; the time in the dialogs is its own line.
function stepSeconds(t) {
    const events = (t.steps || []).map(([at, shown]) => [at, shown.replace(/^.*\s/, '')]);
    for (const [key, label] of [['questionShown', 'dialogs'], ['saveShown', 'dialogs'], ['picked', 'after the picker']])
        if (t[key] !== undefined) events.push([t[key], label]);
    events.sort((a, b) => a[0] - b[0]);
    const sums = {};
    events.forEach(([at, label], i) => {
        const next = i + 1 < events.length ? events[i + 1][0] : t.end;
        sums[label] = (sums[label] || 0) + (next - at) / 1000;
    });
    return sums;
}

// A run's first file (which derives the key) and the mean of the others,
// from when each file's first step shows; the others' steps summed.
function fileSeconds(t) {
    const starts = new Map();
    for (const [at, shown] of t.steps || []) {
        const n = Number((shown.match(/(\d+)\//) || [])[1]);
        if (n && !starts.has(n)) starts.set(n, at);
    }
    const second = starts.get(2);
    if (second === undefined) return { first: 0, rest: 0, restSteps: {} };
    const restSteps = stepSeconds({ ...t, steps: t.steps.filter(([at]) => at >= second), questionShown: undefined, picked: undefined });
    return { first: (second - t.picked) / 1000, rest: (t.end - second) / 1000 / (starts.size - 1), restSteps };
}

// ---- the jobs ---------------------------------------------------------------

async function main() {
    const pwFile = join(scratch, 'password');
    fs.writeFileSync(pwFile, `${password}\n`);
    const cli = (...a) => {
        const r = spawnSync(cliPath, a, { stdio: ['ignore', 'ignore', 'pipe'] });
        if (r.status !== 0) throw new Error(`vardelin-cli ${a.join(' ')} failed: ${r.stderr}`);
    };
    console.log(`Writing the files into ${scratch}`);
    const smallPaths = randomFiles(join(scratch, 'small'), SMALL);
    const smallDigests = new Map(smallPaths.map((p) => [relative(join(scratch, 'small'), p), sha256(p)]));
    const runDir = join(scratch, 'run');
    fs.mkdirSync(runDir);
    cli('encrypt', '--password-file', pwFile, '--strength', 'moderate', ...smallPaths, runDir);
    const runFiles = smallPaths.map((p) => join(runDir, `${relative(join(scratch, 'small'), p)}.vdl`));
    const folders = {};
    for (const spec of [B, A]) {
        const src = join(scratch, 'src', spec.name);
        randomFiles(src, spec);
        const vdl = join(scratch, `${spec.name}.tar.vdl`);
        cli('encrypt', '--password-file', pwFile, '--strength', 'moderate', src, vdl);
        folders[spec.name] = { vdl, digests: digests(src) };
    }
    // B.tar as the page's 保存 must give it: vardelin-cli's archive, by its digest.
    const refTar = join(scratch, 'B-ref.tar');
    cli('decrypt', '--password-file', pwFile, '--archive', folders.B.vdl, refTar);
    folders.B.tarDigest = sha256(refTar);
    fs.rmSync(refTar);
    fs.rmSync(join(scratch, 'src', B.name), { recursive: true });

    const helperPath = join(scratch, 'helper.html');
    fs.writeFileSync(helperPath, helperPage(await bundleFloorWorker(esbuild, join(here, '../web'))));

    const x = await startXvfb();
    xvfb = x.xvfb;
    const { xdotool, visibleWindows, answerSaveDialog, answerFolderDialog } = onDisplay(x.display);
    // Chromium's "Allow this site to edit files?" can come later than the
    // chooser's answer waits for on a loaded machine, or miss its keys: until
    // the picker has answered, its Allow (the light-blue button right of the
    // dark-blue one) is clicked wherever it shows.
    const allowButton = () => {
        const width = Number(xdotool('getdisplaygeometry').split(' ')[0]);
        const rows = 600;
        const rgb = execFileSync('import', ['-window', 'root', '-crop', `${width}x${rows}+0+0`, '+repage', '-depth', '8', 'rgb:-'],
            { env: { ...process.env, DISPLAY: x.display }, maxBuffer: 64 << 20 });
        let best = { dark: 0 };
        for (let y = 0; y < rows; ++y) {
            const row = { y, dark: 0, darkX: 0, light: 0, lightX: 0 };
            for (let i = 0, at = y * width * 3; i < width; ++i, at += 3) {
                const [r, g, b] = [rgb[at], rgb[at + 1], rgb[at + 2]];
                if (Math.abs(r - 13) <= 12 && Math.abs(g - 80) <= 16 && Math.abs(b - 190) <= 24) { row.dark += 1; row.darkX += i; }
                else if (Math.abs(r - 211) <= 6 && Math.abs(g - 227) <= 6 && Math.abs(b - 253) <= 6) { row.light += 1; row.lightX += i; }
            }
            if (row.dark > best.dark) best = row;
        }
        if (best.dark < 20 || best.light < 20 || best.darkX / best.dark > best.lightX / best.light) return null;
        return { x: Math.round(best.lightX / best.light), y: best.y };
    };
    const untilPicked = async (picked) => {
        for (const deadline = Date.now() + 120000; !await picked(); await sleep(1000)) {
            if (Date.now() > deadline) {
                // The screen as it was, kept beside the scratch folder.
                const shot = `${scratch}-stuck.png`;
                spawnSync('import', ['-window', 'root', shot], { env: { ...process.env, DISPLAY: x.display } });
                throw new Error(`the folder picker never answered; the screen: ${shot}`);
            }
            const allow = allowButton();
            // A first click may only give the window the focus; the pointer
            // leaves so the button is seen in its own colours again.
            if (allow) xdotool('mousemove', String(allow.x), String(allow.y), 'click', '1', 'sleep', '0.3', 'mousemove', '1500', '1100');
        }
    };
    const browser = await launchChromium(puppeteer, x.display, join(scratch, 'profile'));
    chromium = browser.process();
    const pid = chromium.pid;
    const results = [];
    const waitOpts = { timeout: 1800000, polling: 50 };
    const loads = [];
    let failure = null;
    let fresh = 0;
    // A new empty folder to pick, under scratch (not one Chromium refuses).
    const freshDir = () => {
        const dir = join(scratch, 'out', `o${fresh += 1}`);
        fs.mkdirSync(dir, { recursive: true });
        return dir;
    };
    try {
        const page = await browser.newPage();
        await page.evaluateOnNewDocument(`(${pageClock})()`);
        const helper = await browser.newPage();
        await helper.goto(pathToFileURL(helperPath).href);
        await page.bringToFront();
        await page.goto(pathToFileURL(pagePath).href);
        const click = async (p, name) => (await p.waitForSelector(`::-p-aria([name="${name}"][role="button"])`, { timeout: 1800000 })).click();
        const pickFolder = async (p, name, dir) => {
            const before = visibleWindows();
            await click(p, name);
            const answer = await answerFolderDialog(before, dir);
            if (answer.refused) throw new Error(`Chromium refused the folder ${dir}`);
            await untilPicked(() => p.evaluate(() => window.__t.picked !== undefined));
        };
        const messageOf = async () => {
            await page.waitForFunction(() => document.getElementById('message').open, waitOpts);
            const text = await page.$eval('#message-text', (el) => el.textContent);
            const title = await page.$eval('#message-title', (el) => el.textContent);
            await click(page, '确定');
            if (title !== '成功') throw new Error(`the page said ${title}: ${text}`);
            return text;
        };
        // Up to the page's first question: files chosen, password typed.
        // Measured from just before the click.
        const start = async (files, mode) => {
            await page.bringToFront();
            await page.reload();
            const input = await page.waitForSelector('#file');
            await input.uploadFile(...files);
            await page.type('#password', password);
            spawnSync('sync');
            await sleep(500);
            await page.evaluate(() => { window.__t = {}; });
            const m = measured();
            await click(page, mode === 'decrypt' ? '解密(D)' : '加密(E)');
            if (mode === 'encrypt') {
                await page.waitForSelector('#password2', { visible: true });
                await page.type('#password2', password);
                await click(page, '确定');
            }
            return m;
        };
        const measured = () => ({ cpu0: cpuSnapshot(pid), threads: threadSampler(pid) });
        const done = (m) => ({ cpu: cpuDelta(m.cpu0, cpuSnapshot(pid)), threadCpu: m.threads() });

        // Several files as one run into a fresh folder; seconds outside the dialogs.
        const severalJob = async (mode) => {
            const out = freshDir();
            const m = await start(mode === 'decrypt' ? runFiles : smallPaths, mode);
            await page.waitForFunction(() => document.getElementById('question').open, waitOpts);
            await pickFolder(page, '选择文件夹…', out);
            const text = await messageOf();
            const r = done(m);
            const t = await page.evaluate(() => window.__t);
            if (!text.includes(`${SMALL.count}/${SMALL.count}`)) throw new Error(`${mode}: ${text}`);
            const clickAt = t[mode === 'decrypt' ? 'click:decrypt' : 'click:confirm-ok'];
            r.wall = (t.end - clickAt - (t.picked - t.questionShown)) / 1000;
            r.steps = stepSeconds(t);
            r.files = fileSeconds(t);
            r.api = t.api || {};
            if (mode === 'decrypt') {
                sameDigests('20 files decrypted', smallDigests, digests(out));
            } else {
                const back = freshDir();
                cli('decrypt', '--password-file', pwFile, ...fs.readdirSync(out).map((n) => join(out, n)), back);
                sameDigests('20 files encrypted (decrypted by vardelin-cli)', smallDigests, digests(back));
                fs.rmSync(back, { recursive: true });
            }
            fs.rmSync(out, { recursive: true });
            return r;
        };

        // One folder's NAME.tar.vdl: 恢复文件夹 into a fresh folder, or 保存 as NAME.tar.
        const folderJob = async (spec, how) => {
            const out = freshDir();
            const m = await start([folders[spec.name].vdl], 'decrypt');
            await page.waitForFunction(() => document.getElementById('save-dialog').open || document.getElementById('message').open, waitOpts);
            if (await page.$eval('#save-folder', (el) => el.hidden)) throw new Error(`${spec.name}.tar.vdl: 恢复文件夹 not offered`);
            const firstCpu = cpuDelta(m.cpu0, cpuSnapshot(pid));
            if (how === 'restore') {
                await pickFolder(page, '恢复文件夹', out);
            } else {
                const before = visibleWindows();
                await click(page, '保存');
                await answerSaveDialog(before, join(out, `${spec.name}.tar`));
            }
            await messageOf();
            const r = done(m);
            r.firstCpu = firstCpu;
            const t = await page.evaluate(() => window.__t);
            r.first = (t.saveShown - t['click:decrypt']) / 1000;
            r.second = (t.end - t.picked) / 1000;
            r.wall = r.first + r.second;
            r.steps = stepSeconds(t);
            r.api = t.api || {};
            if (how === 'restore') {
                sameDigests(`${spec.name} restored`, folders[spec.name].digests, digests(join(out, spec.name)));
                if (fs.readdirSync(out).length !== 1) throw new Error(`${spec.name}: left beside the folder: ${fs.readdirSync(out)}`);
            } else if (sha256(join(out, `${spec.name}.tar`)) !== folders[spec.name].tarDigest) {
                throw new Error(`${spec.name}.tar differs from vardelin-cli's archive`);
            }
            fs.rmSync(out, { recursive: true });
            return r;
        };

        const floorStep = async (what, bytes) => {
            await helper.bringToFront();
            await helper.evaluate(() => { window.__floorReady = false; });
            const running = helper.evaluate((w, b) => window.floorStep(w, b), what, bytes);
            await helper.waitForFunction(() => window.__floorReady, waitOpts);
            await helper.evaluate(() => window.__floorGo());
            return (await running).wall;
        };

        // Chromium's own per-file cost in a freshly picked folder.
        // What the browser takes to read an input file, per file.
        const readInputs = async (paths) => {
            await helper.bringToFront();
            await helper.reload();
            await (await helper.waitForSelector('#files')).uploadFile(...paths);
            const r = await helper.evaluate(() => window.readFiles());
            return { head: r.head / paths.length, whole: r.whole / paths.length };
        };

        // names: the very names the page writes (Chromium's cost per file
        // depends on the name's extension).
        const bareFiles = async (names, size, move) => {
            const out = freshDir();
            await helper.bringToFront();
            await helper.evaluate(() => { window.__picked = false; });
            const before = visibleWindows();
            await helper.click('#pick');
            await answerFolderDialog(before, out);
            await untilPicked(() => helper.evaluate(() => window.__picked));
            spawnSync('sync');
            const c0 = cpuSnapshot(pid);
            const wall = await helper.evaluate((n, s, mv) => window.writeFiles(n, s, mv), names, size, move);
            const cpu = cpuDelta(c0, cpuSnapshot(pid));
            const where = move ? join(out, 'moved') : out;
            const made = fs.readdirSync(where);
            if (made.length !== names.length || made.some((n) => fs.statSync(join(where, n)).size !== size))
                throw new Error(`bare writes: ${made.length} files in ${where}`);
            fs.rmSync(out, { recursive: true });
            return { wall, cpu };
        };

        for (let round = 0; round < rounds; ++round) {
            if (failure) break;
            console.log(`round ${round + 1} of ${rounds} (load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')})`);
            loads.push(os.loadavg()[0]);
            const r = {};
            try {
                r.decrypt20 = await severalJob('decrypt');
                r.encrypt20 = await severalJob('encrypt');
                r.argon2id = await floorStep('argon2id', 0);
                r.openMiB = await floorStep('open', FLOOR_MIB * MiB) / FLOOR_MIB;
                r.md5MiB = await floorStep('md5', FLOOR_MIB * MiB) / FLOOR_MIB;
                r.read = await readInputs(runFiles);
                r.perFile = (await bareFiles([...smallDigests.keys()], SMALL.size, false)).wall / SMALL.count;
                r.restoreB = await folderJob(B, 'restore');
                r.saveB = await folderJob(B, 'save');
                r.restoreA = await folderJob(A, 'restore');
                r.bareA = await bareFiles([...folders.A.digests.keys()], A.size, true);
            } catch (error) {
                // The rounds done are still reported.
                if (!results.length) throw error;
                failure = error;
                break;
            }
            loads.push(os.loadavg()[0]);
            results.push(r);
            const f = (v) => v.toFixed(2);
            console.log(`  20 decrypt ${f(r.decrypt20.wall)} s, 20 encrypt ${f(r.encrypt20.wall)} s, argon2id ${f(r.argon2id)} s, `
                + `per MiB ${f(1000 * (2 * r.openMiB + r.md5MiB))} ms, per file ${f(1000 * r.perFile)} ms; `
                + `B restore ${f(r.restoreB.wall)} s, B.tar ${f(r.saveB.wall)} s; A restore ${f(r.restoreA.wall)} s, A bare ${f(r.bareA.wall)} s`);
        }
    } finally {
        await browser.close();
    }
    report(results, loads);
    if (failure) {
        console.error(`round ${results.length + 1} failed: ${failure.stack}`);
        process.exitCode = 1;
    }
}

function report(results, loads) {
    const m = (f) => median(results.map(f));
    const f = (x, d = 2) => x.toFixed(d);
    const version = execFileSync('/usr/bin/chromium', ['--version'], { stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim().split(' ')[1];
    console.log(`\n${new Date().toISOString().slice(0, 10)}, Chromium ${version}, ${os.cpus().length} cores, medians of ${rounds} `
        + `round${rounds > 1 ? 's' : ''}, written to ${scratch.replace(/\/web-several-.*/, '')}; `
        + `1-min load average ${f(Math.min(...loads), 1)} to ${f(Math.max(...loads), 1)}`);
    const line = (label, ...cols) => console.log(`  ${label.padEnd(52)}${cols.map((c) => String(c).padStart(10)).join('')}`);

    // Each goal's bound from the same round's terms, then the medians.
    const bound1 = (r) => 1.5 * (r.argon2id + SMALL.count * (r.perFile + 2 * r.openMiB + r.md5MiB));
    console.log('\n1. 20 × 1 MiB from one run, seconds (dialogs left out)');
    line('one derivation (Argon2id 3 ops, 256 MiB, fresh worker)', f(m((r) => r.argon2id)));
    line('per-file floor (create+createWritable+write 1 MiB+close)', f(m((r) => r.perFile), 3));
    line('per-MiB crypto floor (open twice + MD5)', f(m((r) => 2 * r.openMiB + r.md5MiB), 3));
    line('  of which open, once', f(m((r) => r.openMiB), 3));
    line('  of which MD5', f(m((r) => r.md5MiB), 3));
    line('bound: 1.5 × (derivation + 20 × (file + MiB))', f(m(bound1)));
    line('for scale, reading one input: its head; whole (1 MiB)', f(m((r) => r.read.head), 3), f(m((r) => r.read.whole), 3));
    line('page: decrypt 20 files as one run', f(m((r) => r.decrypt20.wall)));
    line('  per file', f(m((r) => r.decrypt20.wall) / SMALL.count, 3));
    line('page: encrypt 20 files as one run (for scale)', f(m((r) => r.encrypt20.wall)));
    line('  per file', f(m((r) => r.encrypt20.wall) / SMALL.count, 3));

    console.log('\n2. Folder B (64 × 16 MiB), seconds');
    line('', 'first', 'second', 'whole');
    for (const [label, key] of [['restored as a folder (恢复文件夹)', 'restoreB'], ['decrypted to B.tar (保存)', 'saveB'], ['folder A restored (10,000 × 16 KiB)', 'restoreA']])
        line(label, f(m((r) => r[key].first)), f(m((r) => r[key].second)), f(m((r) => r[key].wall)));
    line('bare create/write/close/move of A\'s files', '', '', f(m((r) => r.bareA.wall)));

    console.log('\n3. Folder A (10,000 × 16 KiB), milliseconds per entry');
    const perA = (x) => (1000 * x) / A.count;
    line('page: restore, second pass (writing)', f(perA(m((r) => r.restoreA.second)), 3));
    line('page: restore, whole', f(perA(m((r) => r.restoreA.wall)), 3));
    line('Chromium alone: getFileHandle/createWritable/write/close/move', f(perA(m((r) => r.bareA.wall)), 3));
    line('ratio: restore whole / Chromium alone', f(m((r) => r.restoreA.wall / r.bareA.wall)));
    line('ratio: restore second pass / Chromium alone', f(m((r) => r.restoreA.second / r.bareA.wall)));

    console.log('\nGoals (each ratio taken within its round, then the median)');
    line('', 'page', 'bound', 'ratio', 'goal');
    const g1 = m((r) => r.decrypt20.wall / bound1(r) * 1.5);
    line('20 files decrypt ≤ 1.5 × (derivation + 20 × (file + MiB))', f(m((r) => r.decrypt20.wall)), f(m(bound1)),
        f(g1), g1 <= 1.5 ? 'PASS' : 'MISS');
    const g2 = m((r) => r.restoreB.wall / r.saveB.wall);
    line('B restore ≤ 1.3 × single-file decrypt', f(m((r) => r.restoreB.wall)), f(1.3 * m((r) => r.saveB.wall)),
        f(g2), g2 <= 1.3 ? 'PASS' : 'MISS');
    line('A restore per entry / Chromium alone (no goal)', f(perA(m((r) => r.restoreA.wall)), 3), f(perA(m((r) => r.bareA.wall)), 3),
        f(m((r) => r.restoreA.wall / r.bareA.wall)), '-');

    console.log('\nCPU seconds (tab: the renderer and its workers; browser: the browser process)');
    line('', 'tab', 'browser', 'other');
    for (const [label, key] of [['20 files decrypt', 'decrypt20'], ['20 files encrypt', 'encrypt20'], ['B restore', 'restoreB'], ['B.tar', 'saveB'], ['A restore', 'restoreA']])
        line(label, f(m((r) => r[key].cpu.tab)), f(m((r) => r[key].cpu.browser)), f(m((r) => r[key].cpu.other)));
    for (const [label, key] of [['B restore, first pass', 'restoreB'], ['B.tar, first pass', 'saveB'], ['A restore, first pass', 'restoreA']])
        line(label, f(m((r) => r[key].firstCpu.tab)), f(m((r) => r[key].firstCpu.browser)), f(m((r) => r[key].firstCpu.other)));
    line('A bare writes', f(m((r) => r.bareA.cpu.tab)), f(m((r) => r.bareA.cpu.browser)), f(m((r) => r.bareA.cpu.other)));

    console.log('\nEach round:');
    for (const r of results) {
        console.log(`  20 decrypt ${f(r.decrypt20.wall)} (bound ${f(bound1(r))}), 20 encrypt ${f(r.encrypt20.wall)}, `
            + `B restore ${f(r.restoreB.first)}+${f(r.restoreB.second)}, B.tar ${f(r.saveB.first)}+${f(r.saveB.second)}, `
            + `A restore ${f(r.restoreA.first)}+${f(r.restoreA.second)}, A bare ${f(r.bareA.wall)}`);
    }
    console.log('\nWhere the time goes: seconds per step shown, and inside the file system calls (count, seconds)');
    for (const [label, key] of [['20 files decrypt', 'decrypt20'], ['20 files encrypt', 'encrypt20'], ['B restore', 'restoreB'], ['B.tar', 'saveB'], ['A restore', 'restoreA']]) {
        const steps = [...new Set(results.flatMap((r) => Object.keys(r[key].steps)))];
        const calls = [...new Set(results.flatMap((r) => Object.keys(r[key].api)))];
        console.log(`  ${label}: ${steps.map((n) => `${n} ${f(m((r) => r[key].steps[n] || 0))}`).join(', ')}`);
        console.log(`    ${calls.map((n) => `${n} ${m((r) => r[key].api[n]?.n || 0)}× ${f(m((r) => (r[key].api[n]?.ms || 0) / 1000))}`).join(', ')}`);
    }
    for (const [label, key] of [['20 files decrypt', 'decrypt20'], ['20 files encrypt', 'encrypt20']]) {
        const steps = [...new Set(results.flatMap((r) => Object.keys(r[key].files.restSteps)))];
        console.log(`  ${label}: first file ${f(m((r) => r[key].files.first))} s (from the picker's answer), each other file ${f(m((r) => r[key].files.rest), 3)} s: `
            + `${steps.map((n) => `${n} ${f(m((r) => (r[key].files.restSteps[n] || 0) / (SMALL.count - 1)), 3)}`).join(', ')}`);
    }
    const last = results.at(-1);
    for (const [label, key] of [['20 files decrypt', 'decrypt20'], ['B restore', 'restoreB'], ['B.tar', 'saveB'], ['A restore', 'restoreA']])
        console.log(`  CPU s by thread (last round, ${label}):\n    ${last[key].threadCpu.slice(0, 12).join('\n    ')}`);
}

try {
    await main();
} finally {
    cleanup();
}
