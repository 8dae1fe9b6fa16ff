#!/usr/bin/env node
// SPDX-License-Identifier: MIT
// Times vardelin.html writing its result through Chromium's real save dialog
// to a real disk, against what it cannot do better than:
// - the floor: the CPU time of the job's cryptography alone (Argon2id at the
//   page's strength, MD5 over the payload, the fingerprint, seal or open of
//   every chunk, as many times as the page does them), with libsodium.js and
//   hash-wasm in the same browser, in fresh workers, with no copies;
// - the ceiling: the browser's own writable writing SIZE of a ready buffer,
//   in the page's 1 MiB pieces and in 8 MiB pieces.
// For each job: wall time (taken in the page, from 解密 or 确定 to the 保存
// dialog, and from the picked location to the message), CPU time of the
// tab's renderer (its workers are its threads) and of the other Chromium
// processes, and the peak rise of the browser's summed PSS over the page at
// idle. vardelin-cli runs once beside it for scale. Rounds are interleaved;
// the tables show medians.
//
//   node bench/web-benchmark.mjs BUILD_DIR SCRATCH_DIR [SIZE_MIB] [--rounds N]
//
// BUILD_DIR holds vardelin-cli and web/vardelin.html. SCRATCH_DIR must be on
// a real disk (not tmpfs); a folder is made in it and removed at the end.
// Chromium runs headful on a private Xvfb; xdotool answers the GTK dialog.
// Exits 77 without Xvfb or xdotool.
import { createRequire } from 'node:module';
import { execFileSync, spawnSync } from 'node:child_process';
import * as fs from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { startXvfb, onDisplay, sleep } from '../tests/web/x_display.mjs';
import {
    median, launchChromium, bundleFloorWorker, pssKiB, sampler, cpuSnapshot, threadSampler, cpuDelta,
} from './web_measure.mjs';

const args = process.argv.slice(2);
let rounds = 3;
const roundsAt = args.indexOf('--rounds');
if (roundsAt >= 0) {
    rounds = Number(args[roundsAt + 1]);
    args.splice(roundsAt, 2);
}
// --ceiling-only KiB,KiB,...: only the bare writable, in pieces of these sizes.
let ceilingOnly = null;
const onlyAt = args.indexOf('--ceiling-only');
if (onlyAt >= 0) {
    ceilingOnly = args[onlyAt + 1].split(',').map(Number);
    args.splice(onlyAt, 2);
}
const [buildArg, scratchArg, sizeArg] = args;
if (!buildArg || !scratchArg || !(rounds >= 1)) {
    console.error('usage: node bench/web-benchmark.mjs BUILD_DIR SCRATCH_DIR [SIZE_MIB] [--rounds N]');
    process.exit(2);
}
const commandExists = (name) => spawnSync('sh', ['-c', `command -v ${name}`]).status === 0;
for (const [tool, pkg] of [['Xvfb', 'xvfb'], ['xdotool', 'xdotool']]) {
    if (!commandExists(tool)) {
        console.error(`skipped: needs ${tool} (package ${pkg}) for the real save dialog`);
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
const sizeMiB = Number(sizeArg || 1024);
const MiB = 1024 * 1024;
const password = 'benchmark password';

const scratch = fs.mkdtempSync(join(resolve(scratchArg), 'web-bench-'));
let xvfb = null;
const cleanup = () => {
    if (xvfb) xvfb.kill();
    fs.rmSync(scratch, { recursive: true, force: true });
};
process.on('SIGINT', () => { cleanup(); process.exit(130); });

// ---- in the page ------------------------------------------------------------

// Times taken in the page: the clicks, the picker's answer, the dialogs.
function pageClock() {
    window.__t = {};
    addEventListener('click', (event) => {
        const id = event.target && event.target.id;
        if (id) window.__t[`click:${id}`] = performance.now();
    }, true);
    const pick = window.showSaveFilePicker;
    if (pick) {
        window.showSaveFilePicker = async function (options) {
            const handle = await pick.call(window, options);
            window.__t.picked = performance.now();
            return handle;
        };
    }
    new MutationObserver(() => {
        const now = performance.now();
        const t = window.__t;
        const step = document.getElementById('step');
        if (t.key === undefined && step && step.textContent && step.textContent !== '正在由密码生成密钥…') t.key = now;
        const save = document.getElementById('save-dialog');
        if (t.saveShown === undefined && save && save.open) t.saveShown = now;
        const message = document.getElementById('message');
        if (t.end === undefined && message && message.open) t.end = now;
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ['open'], childList: true, characterData: true });
}

// The helper page: the floor's workers, and the bare writable (the picker
// needs a click on the page).
function helperPage(workerSource) {
    return `<!doctype html><meta charset="utf-8"><button id="pick">pick</button><script>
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
    const handle = await showSaveFilePicker({ suggestedName: 'ceiling.bin' });
    window.__writable = await handle.createWritable();
    window.__picked = true;
};
window.writeAll = async (piece, bytes) => {
    const buf = new Uint8Array(piece);
    crypto.getRandomValues(buf.subarray(0, 65536));
    const start = performance.now();
    for (let at = 0; at < bytes; at += piece) await window.__writable.write(buf.subarray(0, Math.min(piece, bytes - at)));
    await window.__writable.close();
    return (performance.now() - start) / 1000;
};
</script>`;
}

// ---- the jobs ---------------------------------------------------------------

async function main() {
    const plain = join(scratch, 'plain.bin');
    const vdl = join(scratch, 'plain.bin.vdl');
    const pwFile = join(scratch, 'password');
    fs.writeFileSync(pwFile, `${password}\n`);
    console.log(`Writing ${sizeMiB} MiB of random bytes into ${scratch}`);
    execFileSync('dd', ['if=/dev/urandom', `of=${plain}`, 'bs=1M', `count=${sizeMiB}`, 'status=none']);
    const cli = (...a) => {
        spawnSync('sync');
        const start = performance.now();
        const r = spawnSync(cliPath, a, { stdio: 'inherit' });
        if (r.status !== 0) throw new Error(`vardelin-cli ${a.join(' ')} failed`);
        return (performance.now() - start) / 1000;
    };
    const cliTimes = { encrypt: cli('encrypt', '--password-file', pwFile, plain, vdl) };
    cliTimes.decrypt = cli('decrypt', '--password-file', pwFile, vdl, join(scratch, 'back.bin'));
    fs.rmSync(join(scratch, 'back.bin'));

    const helperPath = join(scratch, 'helper.html');
    fs.writeFileSync(helperPath, helperPage(await bundleFloorWorker(esbuild, join(here, '../web'))));

    const x = await startXvfb();
    xvfb = x.xvfb;
    const display = x.display;
    const { visibleWindows, answerSaveDialog } = onDisplay(display);
    const browser = await launchChromium(puppeteer, display, join(scratch, 'profile'));
    const pid = browser.process().pid;
    const results = { decrypt: [], encrypt: [], floor: [], ceiling1: [], ceiling8: [], dialog: [] };
    const waitOpts = { timeout: 900000, polling: 50 };
    try {
        const page = await browser.newPage();
        await page.evaluateOnNewDocument(`(${pageClock})()`);
        const helper = await browser.newPage();
        await helper.goto(pathToFileURL(helperPath).href);
        await page.bringToFront();
        await page.goto(pathToFileURL(pagePath).href);
        const click = async (p, name) => (await p.waitForSelector(`::-p-aria([name="${name}"][role="button"])`, { timeout: 900000 })).click();

        const pageJob = async (mode, round) => {
            const out = join(scratch, mode === 'decrypt' ? 'out.bin' : 'out.vdl');
            await page.bringToFront();
            await page.reload();
            const input = await page.waitForSelector('#file');
            await input.uploadFile(mode === 'decrypt' ? vdl : plain);
            await page.type('#password', password);
            spawnSync('sync');
            await sleep(1000);
            const idle = pssKiB(pid);
            const stop = sampler(pid);
            const threads = threadSampler(pid);
            await page.evaluate(() => { window.__t = {}; });
            const cpu0 = cpuSnapshot(pid);
            await click(page, mode === 'decrypt' ? '解密(D)' : '加密(E)');
            if (mode === 'encrypt') {
                await page.waitForSelector('#password2', { visible: true });
                await page.type('#password2', password);
                await click(page, '确定');
            }
            await page.waitForFunction(() => document.getElementById('save-dialog').open || document.getElementById('message').open, waitOpts);
            if (await page.$eval('#message', (el) => el.open))
                throw new Error(`${mode}: ${await page.$eval('#message-text', (el) => el.textContent)}`);
            const cpu1 = cpuSnapshot(pid);
            const before = visibleWindows();
            await click(page, '保存');
            await answerSaveDialog(before, out);
            await page.waitForFunction(() => document.getElementById('message').open, waitOpts);
            const cpu2 = cpuSnapshot(pid);
            const peak = stop();
            const threadCpu = threads();
            const t = await page.evaluate(() => window.__t);
            const message = await page.$eval('#message-text', (el) => el.textContent);
            if (!message.includes('成功')) throw new Error(`${mode}: ${message}`);
            const expected = mode === 'decrypt' ? fs.statSync(plain).size : fs.statSync(vdl).size;
            if (fs.statSync(out).size !== expected) throw new Error(`${mode}: wrote ${fs.statSync(out).size} bytes, expected ${expected}`);
            if (mode === 'decrypt' && round === 0 && spawnSync('cmp', ['-s', plain, out]).status !== 0)
                throw new Error('decrypt: the result differs from the plain file');
            if (mode === 'encrypt' && round === 0) {
                const back = join(scratch, 'back.bin');
                cli('decrypt', '--password-file', pwFile, out, back);
                if (spawnSync('cmp', ['-s', plain, back]).status !== 0) throw new Error('encrypt: vardelin-cli gives other bytes');
                fs.rmSync(back);
            }
            fs.rmSync(out);
            const start = t[mode === 'decrypt' ? 'click:decrypt' : 'click:confirm-ok'];
            const first = (t.saveShown - start) / 1000;
            const second = (t.end - t.picked) / 1000;
            await click(page, '确定');
            return {
                key: (Math.min(t.key ?? Infinity, t.saveShown) - start) / 1000, first, second, whole: first + second,
                firstCpu: cpuDelta(cpu0, cpu1), cpu: cpuDelta(cpu0, cpu2), riseMiB: (peak - idle) / 1024, threadCpu,
            };
        };

        const floorStep = async (what) => {
            await helper.bringToFront();
            await helper.evaluate(() => { window.__floorReady = false; });
            const running = helper.evaluate((w, b) => window.floorStep(w, b), what, sizeMiB * MiB);
            await helper.waitForFunction(() => window.__floorReady, waitOpts);
            const c0 = cpuSnapshot(pid);
            await helper.evaluate(() => window.__floorGo());
            const r = await running;
            return { wall: r.wall, cpu: cpuDelta(c0, cpuSnapshot(pid)).tab };
        };

        const ceiling = async (piece) => {
            const out = join(scratch, 'ceiling.bin');
            await helper.bringToFront();
            await helper.evaluate(() => { window.__picked = false; });
            spawnSync('sync');
            const c0 = cpuSnapshot(pid);
            const before = visibleWindows();
            await helper.click('#pick');
            await answerSaveDialog(before, out);
            await helper.waitForFunction(() => window.__picked, waitOpts);
            const c1 = cpuSnapshot(pid);
            const wall = await helper.evaluate((p, b) => window.writeAll(p, b), piece, sizeMiB * MiB);
            const cpu = cpuDelta(c1, cpuSnapshot(pid));
            if (fs.statSync(out).size !== sizeMiB * MiB) throw new Error('ceiling: wrong size');
            fs.rmSync(out);
            return { wall, cpu, dialog: cpuDelta(c0, c1) };
        };

        if (ceilingOnly) {
            for (let round = 0; round < rounds; ++round) {
                for (const kib of ceilingOnly) {
                    const r = await ceiling(kib * 1024);
                    console.log(`  ${String(kib).padStart(6)} KiB pieces: ${r.wall.toFixed(2)} s, CPU tab ${r.cpu.tab.toFixed(2)} s, browser ${r.cpu.browser.toFixed(2)} s, other ${r.cpu.other.toFixed(2)} s`);
                }
            }
            return;
        }
        for (let round = 0; round < rounds; ++round) {
            console.log(`round ${round + 1} of ${rounds}`);
            results.decrypt.push(await pageJob('decrypt', round));
            results.encrypt.push(await pageJob('encrypt', round));
            const floor = {};
            for (const what of ['argon2id', 'md5', 'open', 'seal', 'fingerprint']) floor[what] = await floorStep(what);
            results.floor.push(floor);
            const c1 = await ceiling(MiB);
            results.ceiling1.push(c1);
            results.dialog.push(c1.dialog);
            results.ceiling8.push(await ceiling(8 * MiB));
        }
    } finally {
        await browser.close();
    }
    if (!ceilingOnly) report(results, cliTimes);
}

function report(results, cliTimes) {
    const gib = sizeMiB / 1024;
    const m = (list, f) => median(list.map(f));
    const version = execFileSync('/usr/bin/chromium', ['--version'], { stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim().split(' ')[1];
    console.log(`\n${sizeMiB} MiB, ${new Date().toISOString().slice(0, 10)}, Chromium ${version}, `
        + `medians of ${rounds} round${rounds > 1 ? 's' : ''}, written to ${scratch.replace(/\/web-bench-.*/, '')}`);
    const line = (label, ...cols) => console.log(`  ${label.padEnd(42)}${cols.map((c) => String(c).padStart(9)).join('')}`);
    const f = (x) => x.toFixed(2);

    console.log('\nWall time, seconds');
    line('', 'wall s', 'MiB/s');
    line('vardelin-cli encrypt (one run)', f(cliTimes.encrypt), (sizeMiB / cliTimes.encrypt).toFixed(0));
    line('vardelin-cli decrypt (one run)', f(cliTimes.decrypt), (sizeMiB / cliTimes.decrypt).toFixed(0));
    for (const mode of ['decrypt', 'encrypt']) {
        const r = results[mode];
        line(`page ${mode}: first pass`, f(m(r, (x) => x.first)), (sizeMiB / m(r, (x) => x.first)).toFixed(0));
        line('  of which deriving the key', f(m(r, (x) => x.key)));
        line(`page ${mode}: second pass (real writes)`, f(m(r, (x) => x.second)), (sizeMiB / m(r, (x) => x.second)).toFixed(0));
        line(`page ${mode}: whole`, f(m(r, (x) => x.whole)), (sizeMiB / m(r, (x) => x.whole)).toFixed(0));
    }
    line('writable alone, 1 MiB pieces (ceiling)', f(m(results.ceiling1, (x) => x.wall)), (sizeMiB / m(results.ceiling1, (x) => x.wall)).toFixed(0));
    line('writable alone, 8 MiB pieces', f(m(results.ceiling8, (x) => x.wall)), (sizeMiB / m(results.ceiling8, (x) => x.wall)).toFixed(0));

    console.log('\nCPU seconds per GiB');
    line('', 'tab', 'browser', 'other');
    for (const mode of ['decrypt', 'encrypt']) {
        const r = results[mode];
        line(`page ${mode}: whole job`, f(m(r, (x) => x.cpu.tab) / gib), f(m(r, (x) => x.cpu.browser) / gib), f(m(r, (x) => x.cpu.other) / gib));
        line(`page ${mode}: first pass`, f(m(r, (x) => x.firstCpu.tab) / gib), f(m(r, (x) => x.firstCpu.browser) / gib), f(m(r, (x) => x.firstCpu.other) / gib));
    }
    for (const [name, list] of [['writable alone, 1 MiB pieces', results.ceiling1], ['writable alone, 8 MiB pieces', results.ceiling8]])
        line(name, f(m(list, (x) => x.cpu.tab) / gib), f(m(list, (x) => x.cpu.browser) / gib), f(m(list, (x) => x.cpu.other) / gib));
    line('answering the save dialog (per job)', f(m(results.dialog, (x) => x.tab)), f(m(results.dialog, (x) => x.browser)), f(m(results.dialog, (x) => x.other)));

    console.log('\nFloor: the primitives alone, CPU seconds (wall) per GiB');
    const fl = (what) => m(results.floor, (x) => x[what].cpu);
    for (const what of ['argon2id', 'md5', 'open', 'seal', 'fingerprint'])
        line(what === 'argon2id' ? 'argon2id (once per job)' : what, f(what === 'argon2id' ? fl(what) : fl(what) / gib), `(${f(m(results.floor, (x) => x[what].wall))})`);
    const floors = {
        decrypt: fl('argon2id') + fl('md5') + 2 * fl('open'),
        encrypt: fl('argon2id') + fl('md5') + 2 * fl('fingerprint') + fl('seal'),
    };
    // The second pass checks every chunk against the first: open or fingerprint again.
    console.log('  decrypt = argon2id + md5 + open twice; encrypt = argon2id + md5 + fingerprint twice + seal');

    console.log('\nThe page against the floor, CPU seconds per GiB (tab: renderer and its workers)');
    line('', 'page', 'floor', 'ratio', 'goal');
    for (const mode of ['decrypt', 'encrypt']) {
        const page = m(results[mode], (x) => x.cpu.tab) / gib;
        const floor = floors[mode] / gib;
        line(mode, f(page), f(floor), f(page / floor), page <= 1.15 * floor ? 'PASS' : 'MISS');
    }
    console.log('\nPeak rise of the summed PSS over the page at idle, MiB');
    for (const mode of ['decrypt', 'encrypt']) line(mode, m(results[mode], (x) => x.riseMiB).toFixed(0));
    console.log('\nEach round, whole s / tab CPU s / PSS rise MiB:');
    for (const mode of ['decrypt', 'encrypt'])
        console.log(`  ${mode}: ${results[mode].map((x) => `${f(x.whole)}/${f(x.cpu.tab)}/${x.riseMiB.toFixed(0)}`).join('  ')}`);
    console.log(`  ceiling 1 MiB: ${results.ceiling1.map((x) => f(x.wall)).join('  ')}; 8 MiB: ${results.ceiling8.map((x) => f(x.wall)).join('  ')}`);
    for (const mode of ['decrypt', 'encrypt'])
        console.log(`  CPU s by thread (last ${mode}, the whole job; each worker is a thread):\n    ${results[mode].at(-1).threadCpu.join('\n    ')}`);
    console.log(`  other processes by type (last decrypt): ${JSON.stringify(Object.fromEntries(Object.entries(results.decrypt.at(-1).cpu.byType).map(([k, v]) => [k, Number(v.toFixed(2))])))}`);
}

try {
    await main();
} finally {
    cleanup();
}
