// SPDX-License-Identifier: MIT
// A private Xvfb display for a headful Chromium, and the GTK save dialog and
// folder chooser answered on it with xdotool: shared by web_page_test and the
// page's benchmark (bench/web-benchmark.mjs).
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

    const sizeOf = (id) => {
        try {
            const shell = xdotool('getwindowgeometry', '--shell', id).trim().split('\n').map((l) => l.split('='));
            return Object.fromEntries(shell.map(([k, v]) => [k, Number(v)]));
        } catch {
            return { WIDTH: 0, HEIGHT: 0 }; // gone meanwhile
        }
    };

    // The dialog: the first new window of a dialog's size, within 15 s;
    // null once settled() (when given) is true without one.
    async function newDialog(before, what, settled = null) {
        for (const deadline = Date.now() + 15000; ; await sleep(100)) {
            await sleep(400); // laid out
            for (const id of visibleWindows()) {
                if (before.has(id)) continue;
                const geometry = geometryOf(id);
                if (geometry) return { dialog: id, geometry };
            }
            if (settled && await settled()) return null;
            if (Date.now() > deadline) throw new Error(`no ${what} appeared`);
        }
    }

    async function answerSaveDialog(before, path) {
        const { dialog, geometry } = await newDialog(before, 'save dialog');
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

    // Chromium draws its questions after the folder chooser inside the
    // browser window, not as windows of their own, so they are told apart by
    // their buttons: the filled one (the default, in the theme's dark blue)
    // left of the tonal one (light blue) is "Allow this site to edit files?"
    // (Don't Allow, Allow); right of it, "Can't open this folder" (Cancel,
    // Choose a different folder). The screen's top rows are searched for the
    // row through both buttons; they are clicked there, so keyboard focus
    // does not matter.
    const screenRows = 600;
    const isDark = (r, g, b) => Math.abs(r - 13) <= 12 && Math.abs(g - 80) <= 16 && Math.abs(b - 190) <= 24;
    const isLight = (r, g, b) => Math.abs(r - 211) <= 6 && Math.abs(g - 227) <= 6 && Math.abs(b - 253) <= 6;
    function shownPrompt() {
        const width = Number(xdotool('getdisplaygeometry').split(' ')[0]);
        const rgb = execFileSync('import', ['-window', 'root', '-crop', `${width}x${screenRows}+0+0`, '+repage', '-depth', '8', 'rgb:-'],
            { env: { ...process.env, DISPLAY: display }, maxBuffer: 64 << 20 });
        let best = { y: -1, dark: 0, light: 0 };
        for (let y = 0; y < screenRows; ++y) {
            const row = { y, dark: 0, darkX: 0, light: 0, lightX: 0 };
            for (let x = 0, at = y * width * 3; x < width; ++x, at += 3) {
                if (isDark(rgb[at], rgb[at + 1], rgb[at + 2])) { row.dark += 1; row.darkX += x; }
                else if (isLight(rgb[at], rgb[at + 1], rgb[at + 2])) { row.light += 1; row.lightX += x; }
            }
            if (Math.min(row.dark, row.light) > Math.min(best.dark, best.light)) best = row;
        }
        if (Math.min(best.dark, best.light) < 20) return null;
        const dark = { x: Math.round(best.darkX / best.dark), y: best.y };
        const light = { x: Math.round(best.lightX / best.light), y: best.y };
        return { kind: dark.x < light.x ? 'allow' : 'refused', dark, light };
    }
    async function waitForPrompt(settled) {
        for (const deadline = Date.now() + (settled ? 20000 : 10000); ; await sleep(100)) {
            const prompt = shownPrompt();
            if (prompt || Date.now() > deadline || (settled && await settled())) return prompt;
        }
    }
    // Clicks the question's dark or light button, the pointer then moved off
    // (a hovered button changes colour), until the question is gone.
    async function clickPrompt(which) {
        const [width, height] = xdotool('getdisplaygeometry').trim().split(' ');
        for (let attempt = 0; ; ++attempt) {
            const prompt = shownPrompt();
            if (!prompt) return;
            if (attempt === 3) throw new Error("Chromium's question did not close");
            const at = prompt[which];
            xdotool('mousemove', String(at.x), String(at.y), 'click', '1', 'mousemove', String(width - 1), String(height - 1));
            for (const deadline = Date.now() + 3000; Date.now() < deadline && shownPrompt(); await sleep(100));
        }
    }

    // Answers what Chromium shows after showDirectoryPicker({mode:
    // 'readwrite'}): the GTK folder chooser (path typed into its location
    // box, then Open, Alt+O), then "Allow this site to edit files?", answered
    // Allow (or its default, Don't Allow); it is not asked again for a
    // folder allowed before in the session. A folder Chromium refuses (the
    // home folder, the browser's profile, the folders above either, ~/.config)
    // brings "Can't open this folder" instead: answered Cancel, or, given
    // retry, "Choose a different folder" and the chooser again with that path.
    // Returns { refused } (whether the refusal was seen) and { prompted }
    // (whether the question to allow edits came). settled, an async function
    // true once the page's showDirectoryPicker has returned, ends the wait for
    // a question that will not come (without it the wait is 10 s), or for a
    // chooser that will not (then { chooser: false } is returned).
    async function answerFolderDialog(before, path, { allowEdit = true, retry = null, settled = null } = {}) {
        const found = await newDialog(before, 'folder chooser', settled);
        if (!found) return { refused: false, prompted: false, chooser: false };
        const { dialog, geometry } = found;
        const keep = visibleWindows();
        xdotool('key', '--window', dialog, 'ctrl+l');
        await sleep(200);
        xdotool('type', '--delay', '5', path);
        // A click into the box closes the completion list, which would
        // otherwise take Alt+O; the list comes once the folder is read, so
        // the click is repeated until none has been seen for a while.
        const popup = () => [...visibleWindows()].some((id) => id !== dialog && !keep.has(id) && sizeOf(id).WIDTH > 50);
        const closePopup = async () => {
            for (let quiet = 0, deadline = Date.now() + 15000; quiet < 3; await sleep(250)) {
                if (Date.now() > deadline) throw new Error('the folder chooser\'s completion list stays open');
                if (popup()) {
                    quiet = 0;
                    xdotool('mousemove', String(geometry.X + Math.round(geometry.WIDTH / 2)), String(geometry.Y + 26), 'click', '1');
                } else {
                    quiet += 1;
                }
            }
        };
        await closePopup();
        xdotool('key', 'alt+o');
        // A list that came late took Alt+O: closed, and Alt+O again.
        for (let deadline = Date.now() + 15000; visibleWindows().has(dialog); await sleep(100)) {
            if (Date.now() > deadline) throw new Error('the folder chooser did not close');
            if (popup()) {
                await closePopup();
                if (visibleWindows().has(dialog)) xdotool('key', 'alt+o');
            }
        }
        // No question for a folder allowed before: the page's call returns.
        const prompt = await waitForPrompt(settled);
        if (prompt?.kind === 'refused') {
            if (retry) {
                await clickPrompt('dark'); // Choose a different folder
                keep.delete(dialog);
                const again = await answerFolderDialog(keep, retry, { allowEdit, settled });
                return { ...again, refused: true };
            }
            await clickPrompt('light'); // Cancel
            return { refused: true, prompted: false };
        }
        if (prompt) await clickPrompt(allowEdit ? 'light' : 'dark'); // Allow, Don't Allow
        return { refused: false, prompted: Boolean(prompt) };
    }
    return { xdotool, visibleWindows, answerSaveDialog, answerFolderDialog };
}
