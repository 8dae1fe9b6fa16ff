#!/usr/bin/env node
// SPDX-License-Identifier: MIT
// Times vardelin.html in headless Chromium (the save-picker path) against
// vardelin-cli in the same run, on a file of SIZE MiB (default 1024), and
// records the rise in the summed PSS of the browser's processes over the
// same page at idle.
//
//   node bench/web-benchmark.mjs BUILD_DIR SCRATCH_DIR [SIZE_MIB]
//
// BUILD_DIR holds vardelin-cli and web/vardelin.html (cmake --build BUILD_DIR).
// SCRATCH_DIR should be on a real disk (not tmpfs); a folder is made in it
// and removed at the end. The picker's writable is a stand-in that counts the
// bytes and drops them: the browser's own cost, without the disk's.
// The page's times are taken in the page: from 解密 (or from 确定 once the
// password is confirmed) to the 保存 dialog, and from 保存 to the message.
import { createRequire } from 'node:module';
import { execFileSync, spawnSync } from 'node:child_process';
import * as fs from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const [buildArg, scratchArg, sizeArg] = process.argv.slice(2);
if (!buildArg || !scratchArg) {
    console.error('usage: node bench/web-benchmark.mjs BUILD_DIR SCRATCH_DIR [SIZE_MIB]');
    process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const puppeteer = createRequire(join(here, '../web/package.json'))('puppeteer-core');
const build = resolve(buildArg);
const cliPath = join(build, 'vardelin-cli');
const pagePath = join(build, 'web/vardelin.html');
const sizeMiB = Number(sizeArg || 1024);
const password = 'benchmark password';

const scratch = fs.mkdtempSync(join(resolve(scratchArg), 'web-bench-'));
const cleanup = () => fs.rmSync(scratch, { recursive: true, force: true });
process.on('SIGINT', () => { cleanup(); process.exit(130); });

const seconds = (start) => (performance.now() - start) / 1000;

function pssKiB(rootPid) {
    // The browser and every process under it.
    const children = new Map();
    for (const entry of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(entry)) continue;
        try {
            const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
            const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
            if (!children.has(ppid)) children.set(ppid, []);
            children.get(ppid).push(Number(entry));
        } catch { /* gone */ }
    }
    let total = 0;
    const stack = [rootPid];
    while (stack.length) {
        const pid = stack.pop();
        try {
            const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
            total += Number(rollup.match(/^Pss:\s+(\d+) kB/m)[1]);
        } catch { /* gone */ }
        stack.push(...(children.get(pid) || []));
    }
    return total;
}

function sampler(pid) {
    let peak = 0;
    const timer = setInterval(() => { peak = Math.max(peak, pssKiB(pid)); }, 100);
    return () => { clearInterval(timer); return Math.max(peak, pssKiB(pid)); };
}

function fakePicker() {
    window.__written = { bytes: 0, closed: false, aborted: false };
    window.showSaveFilePicker = async (options) => ({
        name: options.suggestedName,
        createWritable: async () => ({
            write: async (data) => { window.__written.bytes += data.byteLength; },
            close: async () => { window.__written.closed = true; },
            abort: async () => { window.__written.aborted = true; },
        }),
    });
}

// Times taken in the page itself, at the clicks and at the dialogs opening:
// the harness's own look-ups and polling are not counted, nor the moments a
// person spends on the confirm and 保存 dialogs.
function pageClock() {
    window.__t = {};
    addEventListener('click', (event) => {
        const id = event.target && event.target.id;
        if (id) window.__t[`click:${id}`] = performance.now();
    }, true);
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

async function main() {
    const plain = join(scratch, 'plain.bin');
    const pwFile = join(scratch, 'password');
    fs.writeFileSync(pwFile, `${password}\n`);
    console.log(`Writing ${sizeMiB} MiB of random bytes into ${scratch}`);
    execFileSync('dd', ['if=/dev/urandom', `of=${plain}`, 'bs=1M', `count=${sizeMiB}`, 'status=none']);
    const vdl = join(scratch, 'plain.bin.vdl');

    const cli = (...args) => {
        spawnSync('sync');
        const start = performance.now();
        const r = spawnSync(cliPath, args, { stdio: 'inherit' });
        if (r.status !== 0) throw new Error(`vardelin-cli ${args.join(' ')} failed`);
        return seconds(start);
    };
    const cliEncrypt = cli('encrypt', '--password-file', pwFile, plain, vdl);
    const cliDecrypt = cli('decrypt', '--password-file', pwFile, vdl, join(scratch, 'back.bin'));
    fs.rmSync(join(scratch, 'back.bin'));

    const browser = await puppeteer.launch({
        executablePath: '/usr/bin/chromium',
        ignoreDefaultArgs: true,
        pipe: true,
        protocolTimeout: 600000,
        args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
            `--user-data-dir=${join(scratch, 'profile')}`, '--proxy-server=127.0.0.1:9',
            '--remote-debugging-pipe', 'about:blank'],
    });
    const pid = browser.process().pid;
    const results = {};
    try {
        const page = await browser.newPage();
        await page.evaluateOnNewDocument(`(${fakePicker})()`);
        await page.evaluateOnNewDocument(`(${pageClock})()`);
        await page.goto(pathToFileURL(pagePath).href);
        const click = async (name) => (await page.waitForSelector(`::-p-aria([name="${name}"][role="button"])`, { timeout: 600000 })).click();
        const waitFor = (fn) => page.waitForFunction(fn, { timeout: 600000, polling: 50 });

        for (const mode of ['decrypt', 'encrypt']) {
            await page.reload();
            await page.$eval('#file', () => {});
            const input = await page.$('#file');
            await input.uploadFile(mode === 'decrypt' ? vdl : plain);
            await page.type('#password', password);
            await new Promise((r) => setTimeout(r, 1000));
            const idle = pssKiB(pid);
            const stop = sampler(pid);
            await page.evaluate(() => { window.__t = {}; });
            await click(mode === 'decrypt' ? '解密(D)' : '加密(E)');
            if (mode === 'encrypt') {
                await page.waitForSelector('#password2', { visible: true });
                await page.type('#password2', password);
                await click('确定');
            }
            await waitFor(() => document.getElementById('save-dialog').open || document.getElementById('message').open);
            if (await page.$eval('#message', (el) => el.open))
                throw new Error(`${mode}: ${await page.$eval('#message-text', (el) => el.textContent)}`);
            await click('保存');
            await waitFor(() => document.getElementById('message').open);
            // The job starts at 解密, or at 确定 once the password is confirmed.
            const t = await page.evaluate(() => window.__t);
            const start = t[mode === 'decrypt' ? 'click:decrypt' : 'click:confirm-ok'];
            if (start === undefined || t.saveShown === undefined || t['click:save'] === undefined || t.end === undefined)
                throw new Error(`${mode}: the page's clock missed a step: ${JSON.stringify(t)}`);
            // The step names the key derivation until the page has the key.
            const keyTime = ((t.key ?? t.saveShown) - start) / 1000;
            const firstPass = (t.saveShown - start) / 1000;
            const secondPass = (t.end - t['click:save']) / 1000;
            const whole = firstPass + secondPass;
            const peak = stop();
            const message = await page.$eval('#message-text', (el) => el.textContent);
            const written = await page.evaluate(() => window.__written);
            if (!message.includes('成功') || !written.closed) throw new Error(`${mode}: ${message}`);
            const expected = mode === 'decrypt' ? fs.statSync(plain).size : fs.statSync(vdl).size;
            if (written.bytes !== expected) throw new Error(`${mode}: wrote ${written.bytes} bytes, expected ${expected}`);
            results[mode] = { keyTime, firstPass, secondPass, whole, riseMiB: (peak - idle) / 1024, idleMiB: idle / 1024 };
            await click('确定');
        }
    } finally {
        await browser.close();
    }

    const mib = sizeMiB;
    const row = (label, s, extra = '') => console.log(`  ${label.padEnd(44)} ${s.toFixed(2).padStart(7)} s ${(mib / s).toFixed(0).padStart(6)} MiB/s ${extra}`);
    console.log(`\n${mib} MiB, ${new Date().toISOString().slice(0, 10)}, Chromium ${execFileSync('/usr/bin/chromium', ['--version']).toString().trim().split(' ')[1]}`);
    row('vardelin-cli encrypt (default strength)', cliEncrypt);
    row('vardelin-cli decrypt', cliDecrypt);
    for (const mode of ['decrypt', 'encrypt']) {
        const r = results[mode];
        const cliTime = mode === 'decrypt' ? cliDecrypt : cliEncrypt;
        row(`page ${mode}: first pass (${mode === 'decrypt' ? 'key, every check' : 'key, MD5'})`, r.firstPass);
        console.log(`    of which deriving the key${mode === 'encrypt' ? ' (MD5 beside it)' : ''}`.padEnd(46) + ` ${r.keyTime.toFixed(2).padStart(7)} s`);
        row(`page ${mode}: second pass (writing)`, r.secondPass);
        row(`page ${mode}: whole`, r.whole, `${(r.whole / cliTime).toFixed(2)}× the command line; PSS rise ${r.riseMiB.toFixed(0)} MiB over ${r.idleMiB.toFixed(0)} MiB idle`);
    }
    const d = results.decrypt;
    console.log(`\nGoals: decrypt within 3× the command line: ${d.whole <= 3 * cliDecrypt ? 'PASS' : 'MISS'}; `
        + `encrypt within 3×: ${results.encrypt.whole <= 3 * cliEncrypt ? 'PASS' : 'MISS'}; `
        + `decrypt PSS rise ≤ 256 + 128 MiB: ${d.riseMiB <= 384 ? 'PASS' : 'MISS'}`);
}

try {
    await main();
} finally {
    cleanup();
}
