// SPDX-License-Identifier: MIT
// Counts the WebAssembly modules really instantiated. Imported before the
// libraries, so the worker can refuse to run on anything but WebAssembly.
export const probe = { instances: 0 };

if (typeof WebAssembly === 'object' && typeof WebAssembly.instantiate === 'function') {
    const instantiate = WebAssembly.instantiate;
    WebAssembly.instantiate = async function (...args) {
        const result = await instantiate.apply(this, args);
        probe.instances += 1;
        return result;
    };
}
