// SPDX-License-Identifier: MIT
// What the page's benchmarks share: Chromium launched headful on a display,
// CPU and memory of its processes from /proc, and the floor's worker (the
// cryptography alone, as the page calls it).
import { execFileSync } from 'node:child_process';
import * as fs from 'node:fs';
import { join } from 'node:path';

export const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    const m = s.length >> 1;
    return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

export function launchChromium(puppeteer, display, profile) {
    return puppeteer.launch({
        executablePath: '/usr/bin/chromium',
        headless: false,
        ignoreDefaultArgs: true,
        env: { ...process.env, DISPLAY: display, LANG: 'C.UTF-8', LANGUAGE: 'en' },
        args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--lang=en-US',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
            // Without a window manager the GTK dialog covers the tab, and
            // Chromium cancels a picker whose tab it thinks hidden.
            '--disable-backgrounding-occluded-windows',
            '--disable-features=WebContentsOcclusion,CalculateNativeWinOcclusion',
            '--window-position=0,0', '--window-size=1200,900',
            `--user-data-dir=${profile}`, '--proxy-server=127.0.0.1:9',
            '--remote-debugging-pipe', 'about:blank'],
        pipe: true,
        protocolTimeout: 1800000,
    });
}

// The floor's worker bundled for a blob URL (its libraries from web/).
export async function bundleFloorWorker(esbuild, webDir) {
    const bundle = await esbuild.build({
        stdin: { contents: FLOOR_WORKER, resolveDir: webDir, loader: 'js' },
        bundle: true, write: false, minify: true, format: 'iife', platform: 'browser',
        conditions: ['import', 'browser'], mainFields: ['module', 'browser', 'main'],
        define: { 'import.meta.url': '"about:blank"' }, logLevel: 'warning',
    });
    return bundle.outputFiles[0].text;
}

// ---- the browser's processes ----------------------------------------------

const TICK = Number(execFileSync('getconf', ['CLK_TCK']).toString()) || 100;

export function descendants(rootPid) {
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
    const all = [];
    const stack = [rootPid];
    while (stack.length) {
        const pid = stack.pop();
        all.push(pid);
        stack.push(...(children.get(pid) || []));
    }
    return all;
}

export function pssKiB(rootPid) {
    let total = 0;
    for (const pid of descendants(rootPid)) {
        try {
            const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
            total += Number(rollup.match(/^Pss:\s+(\d+) kB/m)[1]);
        } catch { /* gone */ }
    }
    return total;
}

export function sampler(pid) {
    let peak = 0;
    const timer = setInterval(() => { peak = Math.max(peak, pssKiB(pid)); }, 100);
    return () => { clearInterval(timer); return Math.max(peak, pssKiB(pid)); };
}

// CPU seconds (utime + stime, exited threads included) of each process,
// with its Chromium type: browser, renderer, gpu-process, utility, zygote.
export function cpuSnapshot(rootPid) {
    const snap = new Map();
    for (const pid of descendants(rootPid)) {
        try {
            const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
            const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
            const cpu = (Number(fields[11]) + Number(fields[12])) / TICK;
            // Chromium rewrites its children's command lines into one string.
            const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
            const type = (cmdline.match(/--type=([^\s\0]+)/) || [null, 'browser'])[1];
            const sub = (cmdline.match(/--utility-sub-type=([^\s\0]+)/) || [null, ''])[1];
            snap.set(pid, { cpu, type: sub ? `${type} ${sub}` : type });
        } catch { /* gone */ }
    }
    return snap;
}

// Per thread, for where the time goes: threads come and go (each worker is
// one), so they are sampled through the job and each keeps its last value.
export function threadSampler(rootPid) {
    const seen = new Map(); // pid/tid -> { name, first, last }
    const sample = () => {
        for (const [pid, { type }] of cpuSnapshot(rootPid)) {
            if (type !== 'renderer' && type !== 'browser') continue;
            let tids = [];
            try { tids = fs.readdirSync(`/proc/${pid}/task`); } catch { continue; }
            for (const tid of tids) {
                try {
                    const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
                    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
                    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
                    const cpu = (Number(fields[11]) + Number(fields[12])) / TICK;
                    const key = `${pid}/${tid}`;
                    const old = seen.get(key);
                    if (old) old.last = cpu;
                    else seen.set(key, { name: `${type}: ${name}`, first: sampled ? 0 : cpu, last: cpu });
                } catch { /* gone */ }
            }
        }
    };
    let sampled = false;
    sample();
    sampled = true;
    const timer = setInterval(sample, 200);
    return () => {
        clearInterval(timer);
        sample();
        const byName = {};
        for (const { name, first, last } of seen.values()) byName[name] = (byName[name] || 0) + last - first;
        return Object.entries(byName).filter(([, v]) => v >= 0.05).sort((a, b) => b[1] - a[1])
            .map(([k, v]) => `${k} ${v.toFixed(2)}`);
    };
}

// The tab's renderer is the renderer that worked most; the rest by type.
export function cpuDelta(before, after) {
    let renderer = { pid: 0, cpu: -1 };
    const byType = {};
    for (const [pid, { cpu, type }] of after) {
        const d = cpu - (before.get(pid)?.cpu ?? 0);
        if (type === 'renderer' && d > renderer.cpu) renderer = { pid, cpu: d };
        byType[type] = (byType[type] || 0) + d;
    }
    byType.renderer -= renderer.cpu;
    const browser = byType.browser || 0;
    const other = Object.entries(byType).filter(([t]) => t !== 'browser').reduce((n, [, v]) => n + v, 0);
    return { tab: renderer.cpu, browser, other, byType };
}

// The floor's worker: one primitive over SIZE, in a fresh worker, as the page
// calls it (libsodium's raw functions on its heap, hash-wasm's MD5 on 1 MiB
// views), with nothing else: no reading, no copies, no messages per block.
export const FLOOR_WORKER = `
import sodium from 'libsodium-wrappers-sumo';
import { createMD5 } from 'hash-wasm';
const CHUNK = 65536, BLOCK = 16 * (CHUNK + 16);
onmessage = async ({ data: { what, bytes } }) => {
    await sodium.ready;
    const M = sodium.libsodium;
    const key = M._malloc(32), nonce = M._malloc(12), tag = M._malloc(16), block = M._malloc(BLOCK), out = M._malloc(BLOCK);
    M.HEAPU8.set(sodium.randombytes_buf(32), key);
    M.HEAPU8.set(sodium.randombytes_buf(BLOCK), block);
    const chunks = Math.ceil(bytes / CHUNK);
    const setNonce = (i) => { new DataView(M.HEAPU8.buffer).setUint32(nonce, i, true); };
    // Sixteen sealed chunks to open over and over.
    for (let j = 0; j < 16; ++j) {
        setNonce(j);
        const p = block + j * (CHUNK + 16);
        M._crypto_aead_chacha20poly1305_ietf_encrypt_detached(p, p + CHUNK, 0, p, CHUNK, 0, 0, 0, 0, 0, nonce, key);
    }
    const md5 = await createMD5();
    postMessage('ready');
    await new Promise((go) => { onmessage = go; });
    const start = performance.now();
    if (what === 'argon2id') {
        sodium.crypto_pwhash(32, 'benchmark password', sodium.randombytes_buf(16), 3, 256 * 1024 * 1024,
            sodium.crypto_pwhash_ALG_ARGON2ID13);
    } else if (what === 'md5') {
        const view = new Uint8Array(1024 * 1024);
        md5.init();
        for (let at = 0; at < bytes; at += view.length) md5.update(view.subarray(0, Math.min(view.length, bytes - at)));
        md5.digest('hex');
    } else if (what === 'seal') {
        for (let i = 0; i < chunks; ++i) {
            setNonce(i);
            const p = block + (i % 16) * (CHUNK + 16);
            M._crypto_aead_chacha20poly1305_ietf_encrypt_detached(p, p + CHUNK, 0, p, CHUNK, 0, 0, 0, 0, 0, nonce, key);
        }
    } else if (what === 'open') {
        for (let i = 0; i < chunks; ++i) {
            const j = i % 16;
            setNonce(j);
            const p = block + j * (CHUNK + 16);
            if (M._crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, 0, p, CHUNK, 0, p + CHUNK, 0, 0, 0, nonce, key) !== 0)
                throw new Error('open failed');
        }
    } else if (what === 'fingerprint') {
        for (let i = 0; i < chunks; ++i) M._crypto_onetimeauth(tag, block + (i % 16) * CHUNK, CHUNK, 0, key);
    }
    postMessage({ wall: (performance.now() - start) / 1000 });
};`;
