// SPDX-License-Identifier: MIT
// A private Xvfb display for a headful Chromium, and the GTK save dialog
// answered on it with xdotool: shared by web_page_test and the page's
// benchmark (bench/web-benchmark.mjs).
import { execFileSync, spawn } from 'node:child_process';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A private Xvfb display; its number comes back on a pipe (-displayfd).
export async function startXvfb() {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1200x24', '-nolisten', 'tcp'],
        { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    const number = await new Promise((resolve, reject) => {
        let text = '';
        const timer = setTimeout(() => reject(new Error('Xvfb did not start within 20 s')), 20000);
        xvfb.stdio[3].on('data', (data) => {
            text += data;
            if (text.includes('\n')) { clearTimeout(timer); resolve(text.trim()); }
        });
        xvfb.on('exit', (code) => { clearTimeout(timer); reject(new Error(`Xvfb ended with ${code}`)); });
    });
    return { xvfb, display: `:${number}` };
}

// xdotool on that display, and the save dialog answered there.
export function onDisplay(display) {
    const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
    const visibleWindows = () => {
        try {
            return new Set(xdotool('search', '--onlyvisible', '--name', '.*').split('\n').filter(Boolean));
        } catch {
            return new Set(); // none found
        }
    };
    // Answers the GTK save dialog the page opened: the path typed into its name
    // box, then its Save button (Alt+S). A click into the box first closes the
    // completion list, which would otherwise take the keys.
    // The dialog is the new window of a dialog's size: Chromium also maps small
    // windows of its own (popups, tooltips) now and then.
    const geometryOf = (id) => {
        try {
            const shell = xdotool('getwindowgeometry', '--shell', id).trim().split('\n').map((l) => l.split('='));
            const g = Object.fromEntries(shell.map(([k, v]) => [k, Number(v)]));
            return g.WIDTH >= 300 && g.HEIGHT >= 200 && g.X >= 0 && g.Y >= 0 ? g : null;
        } catch {
            return null; // gone meanwhile
        }
    };

    async function answerSaveDialog(before, path) {
        let dialog;
        let geometry;
        for (let deadline = Date.now() + 15000; !dialog; await sleep(100)) {
            await sleep(400); // laid out
            for (const id of visibleWindows()) {
                if (before.has(id)) continue;
                geometry = geometryOf(id);
                if (geometry) { dialog = id; break; }
            }
            if (!dialog && Date.now() > deadline) throw new Error('no save dialog appeared');
        }
        xdotool('key', '--window', dialog, 'ctrl+a');
        xdotool('type', '--delay', '5', path);
        await sleep(500);
        xdotool('mousemove', String(geometry.X + Math.round(geometry.WIDTH / 2)), String(geometry.Y + 26), 'click', '1');
        await sleep(300);
        xdotool('key', 'alt+s');
        for (let deadline = Date.now() + 15000; visibleWindows().has(dialog); await sleep(100)) {
            if (Date.now() > deadline) throw new Error('the save dialog did not close');
        }
    }
    return { xdotool, visibleWindows, answerSaveDialog };
}
