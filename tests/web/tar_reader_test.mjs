// SPDX-License-Identifier: MIT
// The page's tar reader (web/src/tar_reader.js) against the program: every
// folder vector gives the program's verdict and, where restored, its tree;
// every split of the input the same events; mutated archives judged by both,
// the reader never taking one the program refuses or restores otherwise;
// GNU tar's own archives.
// Environment: VARDELIN_CLI, VARDELIN_MAKE_VECTORS, VARDELIN_SOURCE,
// VARDELIN_WORK (a scratch folder); VARDELIN_DIFFERENTIAL_LOG, a file that
// receives the mutated cases where the two verdicts differ.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { spawnSync, execFileSync } from 'node:child_process';
import * as fs from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const env = (name) => {
    const value = process.env[name];
    if (!value) throw new Error(`${name} is not set`);
    return value;
};
const CLI = env('VARDELIN_CLI');
const MAKE_VECTORS = env('VARDELIN_MAKE_VECTORS');
const SOURCE = env('VARDELIN_SOURCE');
const WORK = env('VARDELIN_WORK');
const VECTORS = join(SOURCE, 'tests/vectors/folders');
const { createTarReader, TarRefusal } = await import(pathToFileURL(join(SOURCE, 'web/src/tar_reader.js')).href);

fs.rmSync(WORK, { recursive: true, force: true });
fs.mkdirSync(WORK, { recursive: true });
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

const MANIFEST = fs.readFileSync(join(VECTORS, 'MANIFEST'), 'utf8').split('\n')
    .filter((line) => line && !line.startsWith('#'))
    .map((line) => {
        const [file, passwordHex, , , restore] = line.split('\t');
        return { file, password: Buffer.from(passwordHex, 'hex'), restore };
    });
const PASSWORD_FILE = join(WORK, 'password');
fs.writeFileSync(PASSWORD_FILE, MANIFEST[0].password);

// ---- the reader ------------------------------------------------------------

// Feeds tar in the given pieces; the tree it reads, or the rule it refuses by.
function readerTree(tar, pieces = [tar.length], options = {}) {
    const reader = createTarReader(options);
    const tree = new Map();
    const log = [];
    let current = null;
    let hash = null;
    const take = (events) => {
        for (const event of events) {
            if (event.type === 'entry') {
                assert.equal(current, null, 'an entry before the last one ended');
                current = event.entry;
                hash = createHash('sha256');
                log.push(JSON.stringify(event.entry));
            } else if (event.type === 'data') {
                assert.equal(current.kind, 'file');
                hash.update(event.bytes);
                log.push(`data ${event.bytes.length}`);
            } else {
                assert.equal(event.type, 'entry-end');
                const { parts, kind, size, linkTarget, mode } = current;
                tree.set(parts.slice(1).join('/'), kind === 'file' ? { kind, size, mode, sha: hash.digest('hex') }
                    : kind === 'link' ? { kind, linkTarget } : { kind, mode });
                current = null;
            }
        }
    };
    try {
        let at = 0;
        for (const n of pieces) {
            take(reader.push(tar.subarray(at, at + n)));
            at += n;
        }
        take(reader.end());
    } catch (e) {
        if (!(e instanceof TarRefusal)) throw e;
        return { rule: e.rule, detail: e.detail, log };
    }
    assert.equal(current, null, 'an entry never ended');
    return { rule: 'restored', tree, log };
}

// ---- the program -----------------------------------------------------------

function walk(root) {
    const tree = new Map([['', { kind: 'folder', mode: fs.statSync(root).mode & 0o777 }]]);
    const visit = (dir, relative) => {
        for (const name of fs.readdirSync(dir)) {
            const path = join(dir, name);
            const rel = relative ? `${relative}/${name}` : name;
            const st = fs.lstatSync(path);
            if (st.isSymbolicLink()) tree.set(rel, { kind: 'link', linkTarget: fs.readlinkSync(path) });
            else if (st.isDirectory()) {
                tree.set(rel, { kind: 'folder', mode: st.mode & 0o777 });
                visit(path, rel);
            } else {
                const data = fs.readFileSync(path);
                tree.set(rel, { kind: 'file', size: data.length, mode: st.mode & 0o777, sha: sha256(data) });
            }
        }
    };
    visit(root, '');
    return tree;
}

// The program's verdict on an encrypted folder: its tree (umask 0, so the
// modes are the archive's), a rule, or 'not-a-folder' when it decrypts one file.
let runs = 0;
function programTree(vdl) {
    const out = join(WORK, `out-${++runs}`);
    const run = spawnSync('sh', ['-c', 'umask 0; exec "$@"', 'sh', CLI, 'decrypt', '--password-file', PASSWORD_FILE,
        vdl, out], { encoding: 'utf8' });
    try {
        if (run.status === 26) {
            const match = /refused \(([a-z0-9-]+)\)/.exec(run.stderr);
            assert.ok(match, run.stderr);
            return { rule: match[1] };
        }
        assert.equal(run.status, 0, run.stderr);
        if (!fs.lstatSync(out).isDirectory()) return { rule: 'not-a-folder' };
        return { rule: 'restored', tree: walk(out) };
    } finally {
        fs.rmSync(out, { recursive: true, force: true });
    }
}

function programTreeOfTar(tar) {
    const payload = join(WORK, 'payload.tar');
    const vdl = join(WORK, 'NAME.tar.vdl');
    fs.writeFileSync(payload, tar);
    execFileSync(MAKE_VECTORS, ['--seal', payload, vdl], { stdio: 'pipe' });
    return programTree(vdl);
}

function vectorTar(file) {
    const out = join(WORK, file.replace(/\.vdl$/, ''));
    execFileSync(CLI, ['decrypt', '--archive', '--password-file', PASSWORD_FILE, join(VECTORS, file), out], { stdio: 'pipe' });
    const tar = new Uint8Array(fs.readFileSync(out));
    fs.rmSync(out);
    return tar;
}

// ---- rows ------------------------------------------------------------------

const tars = new Map(MANIFEST.map(({ file }) => [file, vectorTar(file)]));

test('every folder vector: the program\'s rule, or its tree', () => {
    for (const { file, restore } of MANIFEST) {
        const tar = tars.get(file);
        for (const options of [{}, { size: tar.length }]) {
            const got = readerTree(tar, undefined, options);
            assert.equal(got.rule, restore, `${file} ${JSON.stringify(options)}: ${got.detail}`);
        }
        if (restore === 'restored')
            assert.deepEqual(readerTree(tar).tree, programTree(join(VECTORS, file)).tree, file);
    }
});

// A deterministic generator, so a failure can be replayed.
function random(seed) {
    let s = seed >>> 0;
    return (n) => {
        s = (s + 0x6d2b79f5) >>> 0;
        let t = s;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return (((t ^ (t >>> 14)) >>> 0) % n);
    };
}

test('every split gives the same events and verdict', () => {
    const next = random(1);
    for (const [file, tar] of tars) {
        // Data arrives in other pieces; the entries, the tree and the verdict are the same.
        // (A refusal drops the events of the push it ends, which vary with the split.)
        const seen = (r) => [r.rule, r.detail, r.tree, r.tree && r.log.filter((line) => !line.startsWith('data'))];
        const whole = readerTree(tar);
        assert.deepEqual(seen(readerTree(tar, Array(tar.length).fill(1))), seen(whole), `${file} in 1-byte pushes`);
        for (let round = 0; round < 4; ++round) {
            const pieces = [];
            for (let left = tar.length; left > 0;) {
                const n = Math.min(left, next(3) === 0 ? next(4) : 1 + next(1500));
                pieces.push(n);
                left -= n;
            }
            assert.deepEqual(seen(readerTree(tar, pieces)), seen(whole), `${file} in pieces ${pieces.join(',')}`);
        }
    }
});

// ---- the differential ------------------------------------------------------

const checksummed = (block) => {
    block.fill(0x20, 148, 156);
    const sum = block.reduce((a, b) => a + b, 0);
    block.set(new TextEncoder().encode(`${sum.toString(8).padStart(6, '0')}\0 `), 148);
};
// Every 512-byte block that is a header, with the type of its entry.
function headers(tar) {
    const at = [];
    let pos = 0;
    while (pos + 512 <= tar.length) {
        const h = tar.subarray(pos, pos + 512);
        if (h.every((b) => b === 0)) break;
        at.push(pos);
        const size = parseInt(new TextDecoder().decode(h.subarray(124, 136)).replace(/\0.*$/s, '').trim() || '0', 8);
        const data = '1234356'.includes(String.fromCharCode(h[156])) ? 0 : Number.isFinite(size) ? size : 0;
        pos += 512 + Math.ceil(data / 512) * 512;
    }
    return at;
}

const ascii = (s) => new TextEncoder().encode(s);
const FIELD_VALUES = {
    100: ['0000644\0', '0004755\0', '   644 \0', '\t000644\0', '0000648\0', '-000644\0', '\x80\0\0\0\0\0\x01\xa4', '7777777\0'],
    124: ['00000000000\0', '00000000001\0', '0000000002000', '77777777777\0', '0000000001x\0', '\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff'],
    136: ['14524770400\0', '00000000000\0', ' 1452477040 ', '77777777777\0', '1452477040\0x', '\x80\0\0\0\0\0\0\0\0\0\0\x01'],
    156: ['0', '\0', '1', '2', '3', '4', '5', '6', '7', 'x', 'g', 'L', 'K', 'S', 'V', 'A', 'D', 'Z', '#'],
    0: ['NAME/../x\0', 'NAME/a\0b', '/NAME/x\0', 'NAME//x\0', 'NAME/./x\0', 'NAME\0', 'other/x\0', 'NAME/a/b/c\0', '\0'],
    157: ['a.txt\0', '\0', '../../etc\0', 'a\0b', '\xff\xfe\0'],
    257: ['ustar\x0000', 'ustar  \0', '\0\0\0\0\0\0\0\0', 'ustar\0xx'],
    345: ['NAME\0', 'NAME/\0', '..\0', 'x\0y'],
};
const FIELD_AT = Object.keys(FIELD_VALUES).map(Number);

// One mutation of tar, chosen by next; every kind of change a hostile or
// broken writer could make, headers most.
function mutate(tar, next) {
    const t = new Uint8Array(tar);
    const at = headers(t);
    const header = at.length ? at[next(at.length)] : 0;
    const recompute = next(4) !== 0;
    switch (next(9)) {
    case 0: { // a flipped bit in a header
        const i = header + next(512);
        t[i] ^= 1 << next(8);
        if (recompute && (i < header + 148 || i >= header + 156)) checksummed(t.subarray(header, header + 512));
        return t;
    }
    case 1: // cut short
        return t.subarray(0, next(t.length));
    case 2: case 3: case 4: { // a field given another value
        const offset = FIELD_AT[next(FIELD_AT.length)];
        const values = FIELD_VALUES[offset];
        const value = Uint8Array.from(values[next(values.length)], (c) => c.charCodeAt(0));
        const width = { 100: 8, 124: 12, 136: 12, 156: 1, 0: 100, 157: 100, 257: 8, 345: 155 }[offset];
        t.fill(0, header + offset, header + offset + width);
        t.set(value, header + offset);
        if (recompute) checksummed(t.subarray(header, header + 512));
        return t;
    }
    case 5: { // a pax record's length or text changed
        const text = new TextDecoder('latin1').decode(t);
        const records = [...text.matchAll(/(?<=[\0\n])(\d+) ([a-zA-Z.]+)=/g)];
        if (!records.length) return t.subarray(0, t.length - 512 * (1 + next(2)));
        const m = records[next(records.length)];
        const i = m.index + next(m[0].length + 4);
        t[i] = ascii('0 9=\n\0a-.x')[next(11)];
        return t;
    }
    case 6: // bytes after the end
    {
        const extra = next(2) === 0 ? new Uint8Array(1 + next(700)) : Uint8Array.of(1 + next(255));
        return Uint8Array.from([...t, ...extra]);
    }
    case 7: { // a header or block copied over another
        const from = at.length ? at[next(at.length)] : 0;
        const block = t.slice(from, from + 512);
        const to = 512 * next(Math.ceil(t.length / 512));
        t.set(block.subarray(0, Math.min(512, t.length - to)), to);
        return t;
    }
    default: { // a data byte or padding changed
        const i = next(t.length);
        t[i] = next(256);
        return t;
    }
    }
}

// Small archives of several shapes, from Python's tarfile (the vectors) and GNU tar.
function gnuTars() {
    const dir = join(WORK, 'gnu');
    fs.rmSync(dir, { recursive: true, force: true });
    const top = join(dir, 'NAME');
    fs.mkdirSync(join(top, 'sub 子'), { recursive: true });
    fs.writeFileSync(join(top, 'a.txt'), 'hello\n');
    fs.writeFileSync(join(top, 'empty'), '');
    fs.writeFileSync(join(top, 'sub 子', '文件.txt'), '你好\n'.repeat(300));
    const long = 'l'.repeat(90);
    fs.mkdirSync(join(top, long));
    fs.writeFileSync(join(top, long, 'n'.repeat(60)), 'x');
    fs.symlinkSync('a.txt', join(top, 'link'));
    fs.symlinkSync('t'.repeat(120), join(top, 'long-link'));
    fs.chmodSync(join(top, 'a.txt'), 0o600);
    fs.utimesSync(join(top, 'a.txt'), 1700000000.25, 1700000000.25);
    const out = {};
    for (const format of ['pax', 'gnu', 'ustar']) {
        const file = join(dir, `${format}.tar`);
        const run = spawnSync('tar', [`--format=${format}`, '--sort=name', '-C', dir, '-cf', file, 'NAME'],
            { encoding: 'utf8' });
        // ustar cannot hold the 120-byte link target; GNU tar leaves it out and says so.
        assert.ok(run.status === 0 || (format === 'ustar' && run.status === 2), run.stderr);
        out[format] = new Uint8Array(fs.readFileSync(file));
    }
    return out;
}
const GNU = gnuTars();

test('GNU tar\'s pax, gnu and ustar archives are read as the program restores them', () => {
    for (const [format, tar] of Object.entries(GNU)) {
        const got = readerTree(tar, undefined, { size: tar.length });
        assert.equal(got.rule, 'restored', `${format}: ${got.detail}`);
        assert.deepEqual(got.tree, programTreeOfTar(tar).tree, format);
    }
});

test('differential: mutated archives, the reader never takes what the program refuses', () => {
    const bases = [...MANIFEST.filter(({ restore }) => restore === 'restored').map(({ file }) => tars.get(file)),
        ...Object.values(GNU), tars.get('hard-link.tar.vdl'), tars.get('under-link.tar.vdl')];
    const next = random(20240607);
    const counts = { cases: 0, bothRestore: 0, bothRefuse: 0, sameRule: 0, onlyProgram: 0, unsupported: 0 };
    const ruleDiffers = new Map();
    const debugRows = [];
    for (let n = 0; n < 300; ++n) {
        const base = bases[next(bases.length)];
        const tar = mutate(base, next);
        const mine = readerTree(tar, undefined, { size: tar.length });
        const theirs = programTreeOfTar(tar);
        ++counts.cases;
        if (mine.rule === 'restored') {
            assert.equal(theirs.rule, 'restored', `case ${n}: the reader took what the program refuses`);
            assert.deepEqual(mine.tree, theirs.tree, `case ${n}: another tree`);
            ++counts.bothRestore;
        } else if (theirs.rule === 'restored') {
            assert.equal(mine.rule, 'page-unsupported', `case ${n}: refused ${mine.rule} (${mine.detail})`);
            ++counts.onlyProgram;
            debugRows.push([n, 'unsupported', mine.detail]);
        } else {
            ++counts.bothRefuse;
            if (mine.rule === theirs.rule) ++counts.sameRule;
            else if (mine.rule === 'page-unsupported') ++counts.unsupported;
            else {
                const key = `${theirs.rule} -> ${mine.rule}`;
                ruleDiffers.set(key, (ruleDiffers.get(key) || 0) + 1);
                debugRows.push([n, key, mine.detail, Buffer.from(tar).toString('base64')]);
            }
        }
    }
    if (process.env.VARDELIN_DIFFERENTIAL_LOG) fs.writeFileSync(process.env.VARDELIN_DIFFERENTIAL_LOG, JSON.stringify(debugRows));
    console.log(`# differential: ${JSON.stringify(counts)}; other rules: ${JSON.stringify([...ruleDiffers])}`);
    assert.ok(counts.bothRestore > 10 && counts.bothRefuse > 100, JSON.stringify(counts));
});
