// SPDX-License-Identifier: MIT
// Builds vardelin.html: the worker and the page bundled with esbuild, every
// script, style and WebAssembly module inline, and a Content-Security-Policy
// that allows exactly the inline script and style by their SHA-256.
// Usage: node build.mjs OUTPUT [ABOUT.json]
// ABOUT.json (made by CMake from about.json.in) gives the version and where
// 关于 leads; without it the page says so with placeholders.
import { build } from 'esbuild';
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync, renameSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const output = process.argv[2];
if (!output) {
    console.error('usage: node build.mjs OUTPUT [ABOUT.json]');
    process.exit(2);
}
const about = process.argv[3] ? JSON.parse(readFileSync(process.argv[3], 'utf8')) : {
    version: 'dev', contactNumber: '00000', storageUrl: 'https://www.example.com/vardelin/downloads',
    suggestionMail: 'suggestions@example.com', suggestionUrl: 'https://www.example.com/vardelin/feedback',
    homeUrl: 'https://www.example.com/vardelin/',
};
// Into the page's text and attributes, never as markup.
const escaped = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

const common = {
    bundle: true,
    write: false,
    minify: true,
    legalComments: 'none',
    platform: 'browser',
    target: ['chrome111', 'firefox115', 'safari16'],
    logLevel: 'warning',
    // libsodium's ESM build is the WebAssembly one; its CommonJS build is
    // a JavaScript translation ten times slower.
    conditions: ['import', 'browser'],
    mainFields: ['module', 'browser', 'main'],
};

const worker = await build({
    ...common,
    entryPoints: [join(here, 'src/worker.js')],
    format: 'iife',
    // libsodium asks import.meta.url for a folder it never uses here.
    define: { 'import.meta.url': '"about:blank"' },
});
const workerSource = worker.outputFiles[0].text;
if (workerSource.includes('isWasm2js'))
    throw new Error('the bundle holds libsodium\'s JavaScript build instead of its WebAssembly one');

const page = await build({
    ...common,
    entryPoints: [join(here, 'src/main.js')],
    format: 'iife',
    define: { WORKER_SOURCE: JSON.stringify(workerSource) },
});
let script = page.outputFiles[0].text;
if (/<\/script/i.test(script) || /<!--/.test(script))
    throw new Error('the bundled script would end the inline <script> early');
const style = readFileSync(join(here, 'src/page.css'), 'utf8');
if (/<\/style/i.test(style)) throw new Error('the style would end <style> early');

const hash = (text) => `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;
const csp = `default-src 'none'; script-src ${hash(script)} 'wasm-unsafe-eval'; worker-src blob:; style-src ${hash(style)}`;

const template = readFileSync(join(here, 'src/page.html'), 'utf8');
const values = {
    '@CSP@': csp, '@STYLE@': style, '@SCRIPT@': script,
    '@VERSION@': escaped(about.version), '@CONTACT_NUMBER@': escaped(about.contactNumber),
    '@STORAGE_URL@': escaped(about.storageUrl), '@HOME_URL@': escaped(about.homeUrl),
    '@SUGGESTION_MAIL@': escaped(`mailto:${about.suggestionMail}?subject=Vardelin`),
};
const parts = template.split(/(@[A-Z_]+@)/);
const html = parts.map((part) => values[part] ?? part).join('');

// Written whole or not at all, so a failed build leaves no page behind.
writeFileSync(`${output}.tmp`, html);
renameSync(`${output}.tmp`, output);
console.log(`${output}: ${(html.length / 1024).toFixed(0)} KiB`);
