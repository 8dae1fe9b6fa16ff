// SPDX-License-Identifier: MIT
// A strict, streaming reader of a folder's tar archive (NAME.tar.vdl's
// payload), judged as the program judges it (src/archive): the same rules
// under the same names, checked in the same order. What the program would
// accept but this reader does not follow exactly is refused as
// 'page-unsupported', so the page never builds another tree than the program.
// It holds one header (or one pax/long-name body, at most 1 MiB) and the set
// of names seen; file contents pass through as subarrays of the pushed bytes.

const BLOCK = 512;
// libarchive refuses a longer pax or long-name body outright.
const MAX_BODY = 1048576;
// The times the program restores exactly (ext4's range).
const EARLIEST = -(2 ** 31);
const LATEST = 2 ** 34 - 2 ** 31 - 1;
const INT64_MAX = (1n << 63n) - 1n;

export class TarRefusal extends Error {
    constructor(rule, detail) {
        super(`${rule}: ${detail}`);
        this.name = 'TarRefusal';
        this.rule = rule;
        this.detail = detail;
    }
}

const utf8 = new TextDecoder('utf-8', { fatal: true });
function decodeUtf8(bytes) {
    try {
        return utf8.decode(bytes);
    } catch {
        return null;
    }
}
const latin1 = (bytes) => String.fromCharCode(...bytes);

// Header fields (ustar); GNU tar's differ after the magic.
const F = {
    name: [0, 100], mode: [100, 8], uid: [108, 8], gid: [116, 8], size: [124, 12], mtime: [136, 12],
    checksum: [148, 8], linkname: [157, 100], uname: [265, 32], gname: [297, 32],
    devmajor: [329, 8], devminor: [337, 8], prefix: [345, 155],
};
const TYPE = 156;
const MAGIC = 257;
const GNU_SPARSE = 386;

const field = (h, [at, size]) => h.subarray(at, at + size);
const isZero = (bytes) => bytes.every((b) => b === 0);
const upToNul = (bytes) => {
    const nul = bytes.indexOf(0);
    return nul < 0 ? bytes : bytes.subarray(0, nul);
};
const isDigit = (c) => c >= 0x30 && c <= 0x39;

// A header's number as the program's strict reading takes it: octal digits
// after optional spaces, ended by NUL or space and then only NULs and
// spaces; or base-256 (first byte 0x80 or 0xff) within 64 bits.
function headerNumber(p) {
    if (p[0] & 0x80) {
        const negative = (p[0] & 0x40) !== 0;
        const extension = negative ? 0xff : 0x00;
        let fits = true;
        let value = 0n;
        for (let i = 0; i < p.length; ++i) {
            const byte = i > 0 ? p[i] : negative ? (p[0] | 0x80) : (p[0] & 0x7f);
            if (p.length - i > 8) fits = fits && byte === extension;
            else if (p.length - i === 8) fits = fits && ((byte ^ extension) & 0x80) === 0;
            value = (value << 8n) | BigInt(byte);
        }
        // What does not fit is read as the largest value of its sign.
        const number = fits ? Number(BigInt.asIntN(64, value)) : negative ? -Infinity : Infinity;
        return { ok: fits && (p[0] === 0x80 || p[0] === 0xff), base256: true, value: number };
    }
    let i = 0;
    let leadingTab = false;
    while (i < p.length && (p[i] === 0x20 || p[i] === 0x09)) leadingTab ||= p[i++] === 0x09;
    const negative = i < p.length && p[i] === 0x2d;
    if (negative) ++i;
    let value = 0;
    while (i < p.length && p[i] >= 0x30 && p[i] <= 0x37) value = value * 8 + (p[i++] - 0x30);
    let ok = !leadingTab && !negative;
    for (; i < p.length; ++i) if (p[i] !== 0 && p[i] !== 0x20) ok = false;
    return { ok, base256: false, value: negative ? -value : value };
}

// libarchive's check of a first header's numbers before it calls the data tar.
function bidNumber(p) {
    if (p[0] === 0x80 || p[0] === 0xff || p[0] === 0) return true;
    let i = 0;
    while (i < p.length && p[i] === 0x20) ++i;
    while (i < p.length && p[i] >= 0x30 && p[i] <= 0x37) ++i;
    for (; i < p.length; ++i) if (p[i] !== 0x20 && p[i] !== 0) return false;
    return true;
}

// libarchive's checksum test: octal characters only, and the sum of the
// header's bytes taken unsigned or (old writers) signed.
function checksumMatches(h) {
    const c = field(h, F.checksum);
    for (const b of c) if (b !== 0x20 && b !== 0 && (b < 0x30 || b > 0x37)) return false;
    let i = 0;
    while (i < 8 && c[i] === 0x20) ++i;
    let stored = 0;
    while (i < 8 && c[i] >= 0x30 && c[i] <= 0x37) stored = stored * 8 + (c[i++] - 0x30);
    let unsigned = 0;
    let signed = 0;
    for (let j = 0; j < BLOCK; ++j) {
        const b = j >= 148 && j < 156 ? 0x20 : h[j];
        unsigned += b;
        signed += b > 127 ? b - 256 : b;
    }
    return stored === unsigned || stored === signed;
}

// A fixed name field: the name, then only NULs.
function nameFieldSound(bytes) {
    const nul = bytes.indexOf(0);
    return nul < 0 || isZero(bytes.subarray(nul));
}

const digitsOnly = (s) => s.length > 0 && /^[0-9]+$/.test(s);

// A pax count: decimal digits that fit in 63 bits.
function paxCount(s) {
    if (!digitsOnly(s)) return null;
    const v = BigInt(s);
    return v > INT64_MAX ? null : v;
}

// libarchive's reading of a pax size: leading blanks, a sign, the digits
// that follow, the largest 64-bit value on overflow.
function lenientSize(s) {
    let i = 0;
    while (i < s.length && (s[i] === ' ' || s[i] === '\t')) ++i;
    const negative = s[i] === '-';
    if (negative) ++i;
    let v = 0n;
    while (i < s.length && isDigit(s.charCodeAt(i))) {
        v = v * 10n + BigInt(s.charCodeAt(i++) - 0x30);
        if (v > INT64_MAX) return INT64_MAX;
    }
    return negative ? -v : v;
}

const PAX_COUNTS = new Set(['size', 'uid', 'gid', 'SCHILY.devmajor', 'SCHILY.devminor', 'SCHILY.dev', 'SCHILY.ino',
    'SCHILY.nlink']);
const PAX_TIMES = new Set(['atime', 'ctime', 'LIBARCHIVE.creationtime']);
// Read, checked and of no effect on the restored tree.
const PAX_HARMLESS = new Set(['uid', 'gid', 'uname', 'gname', 'atime', 'ctime', 'LIBARCHIVE.creationtime',
    'SCHILY.dev', 'SCHILY.ino', 'SCHILY.nlink', 'SCHILY.devmajor', 'SCHILY.devminor']);
const KEY_KEPT = 64; // as the program's strict reading keeps keys

class Reader {
    constructor(options) {
        this.total = Number.isSafeInteger(options.size) ? options.size : null;
        this.pos = 0;
        this.state = 'header';
        this.block = new Uint8Array(BLOCK);
        this.filled = 0;
        this.left = 0;
        this.padding = 0;
        this.first = true;
        this.dead = false;
        this.top = null;
        this.kinds = new Map(); // path below the top -> kind
        this.zeros = 0;
        this.resetEntry();
    }

    resetEntry() {
        this.ext = null; // what the continuation headers said
    }

    extension() {
        this.ext ||= { rule: null, unsupported: null, fatal: null, pax: new Map(), xCount: 0, lCount: 0, kCount: 0,
            longName: null, longLink: null, paxSize: null };
        return this.ext;
    }

    refuse(rule, detail) {
        throw new TarRefusal(rule, detail);
    }

    // libarchive gave up where the archive ends too soon or cannot be read:
    // the program names a failure within the last block a truncation.
    fatal(at, detail) {
        const truncated = this.total !== null && this.total - at <= BLOCK;
        this.refuse(truncated ? 'size-beyond-data' : 'unreadable', detail);
    }

    breach(rule, detail) {
        const ext = this.extension();
        ext.rule ||= { rule, detail };
    }

    unsupported(detail) {
        const ext = this.extension();
        ext.unsupported ||= detail;
    }

    push(bytes) {
        if (this.dead) throw new TarRefusal('page-unsupported', 'the reader has already refused');
        if (!(bytes instanceof Uint8Array)) throw new TypeError('push takes a Uint8Array');
        const events = [];
        try {
            this.consume(bytes, events);
        } catch (e) {
            this.dead = true;
            throw e;
        }
        return events;
    }

    consume(bytes, events) {
        let i = 0;
        while (i < bytes.length) {
            const n = bytes.length - i;
            switch (this.state) {
            case 'header': {
                const take = Math.min(n, BLOCK - this.filled);
                this.block.set(bytes.subarray(i, i + take), this.filled);
                this.filled += take;
                i += take;
                this.pos += take;
                if (this.filled === BLOCK) {
                    this.filled = 0;
                    this.header(events);
                }
                break;
            }
            case 'body': {
                const take = Math.min(n, this.left);
                this.body.set(bytes.subarray(i, i + take), this.body.length - this.left);
                this.left -= take;
                i += take;
                this.pos += take;
                if (this.left === 0) {
                    this.bodyEnded();
                    this.left = this.padding;
                    this.state = this.left > 0 ? 'skip' : 'header';
                }
                break;
            }
            case 'data': {
                const take = Math.min(n, this.left);
                events.push({ type: 'data', bytes: bytes.subarray(i, i + take) });
                this.left -= take;
                i += take;
                this.pos += take;
                if (this.left === 0) {
                    events.push({ type: 'entry-end' });
                    this.left = this.padding;
                    this.state = this.left > 0 ? 'skip' : 'header';
                }
                break;
            }
            case 'skip': {
                const take = Math.min(n, this.left);
                this.left -= take;
                i += take;
                this.pos += take;
                if (this.left === 0) this.state = 'header';
                break;
            }
            case 'end': {
                // Only zeros after the end blocks.
                for (let j = i; j < bytes.length; ++j)
                    if (bytes[j] !== 0) this.refuse('bad-end', 'data after the end of the archive');
                this.zeros += n;
                this.pos += n;
                i += n;
                break;
            }
            }
        }
    }

    end() {
        if (this.dead) throw new TarRefusal('page-unsupported', 'the reader has already refused');
        this.dead = true;
        if (this.total !== null && this.pos !== this.total)
            this.refuse(this.pos < this.total ? 'size-beyond-data' : 'bad-end', 'not the declared length');
        switch (this.state) {
        case 'end':
            if (this.zeros < 2 * BLOCK) this.refuse('bad-end', 'the end-of-archive blocks are missing');
            return [];
        case 'header':
            if (this.first && this.filled === 0) this.refuse('outside-top', 'an empty archive');
            if (this.filled > 0) this.refuse('size-beyond-data', 'the archive ends inside a header');
            this.refuse('bad-end', 'the end-of-archive blocks are missing');
            break;
        case 'body':
        case 'skip':
            if (this.bodyStart !== null) {
                // libarchive asks for a whole body and its padding at once.
                this.refuse(this.pos - this.bodyStart <= BLOCK ? 'size-beyond-data' : 'unreadable',
                    'the archive ends inside an extended header');
            }
            this.refuse('size-beyond-data', 'the archive ends inside a file');
            break;
        default:
            this.refuse('size-beyond-data', 'the archive ends inside a file');
        }
        return [];
    }

    header(events) {
        const h = this.block;
        const start = this.pos - BLOCK;
        this.bodyStart = null;
        if (isZero(h)) {
            if (this.first) this.refuse('outside-top', 'an empty archive');
            // libarchive reads no end there but a failed header.
            if (this.ext) this.fatal(start, 'the archive ends after an extended header');
            this.state = 'end';
            this.zeros = BLOCK;
            return;
        }
        if (!checksumMatches(h)) this.fatal(start, 'a header with a wrong checksum');
        const type = String.fromCharCode(h[TYPE]);
        if (this.first) {
            this.first = false;
            const t = h[TYPE];
            const typeOk = t === 0 || isDigit(t) || (t >= 0x41 && t <= 0x5a) || (t >= 0x61 && t <= 0x7a);
            const numbersOk = [F.mode, F.uid, F.gid, F.mtime, F.size, F.devmajor, F.devminor]
                .every((f) => bidNumber(field(h, f)));
            if (!typeOk || !numbersOk) this.refuse('unreadable', 'not a tar archive');
        }

        // The program's strict reading, in its order.
        const gnu = latin1(h.subarray(MAGIC, MAGIC + 8)) === 'ustar  \0';
        const ustar = !gnu && latin1(h.subarray(MAGIC, MAGIC + 5)) === 'ustar';
        const numbers = {};
        for (const name of ['mode', 'uid', 'gid', 'checksum']) {
            numbers[name] = headerNumber(field(h, F[name]));
            if (!numbers[name].ok) this.breach('malformed-number', `the ${name} field`);
        }
        if (gnu || ustar) {
            for (const name of ['devmajor', 'devminor'])
                if (!headerNumber(field(h, F[name])).ok) this.breach('malformed-number', `the ${name} field`);
        }
        const size = headerNumber(field(h, F.size));
        const mtime = headerNumber(field(h, F.mtime));
        if (!size.ok || size.value < 0 || !mtime.ok) this.breach('malformed-number', 'the size or mtime field');
        if (!nameFieldSound(field(h, F.name)) || !nameFieldSound(field(h, F.linkname))
            || (ustar && !nameFieldSound(field(h, F.prefix))))
            this.breach('nul-in-name', 'a name field with a NUL inside');

        switch (type) {
        case 'x':
        case 'X':
        case 'g':
        case 'L':
        case 'K':
        case 'A': {
            const ext = this.extension();
            if (type === 'x' || type === 'X') ext.xCount++;
            if (type === 'L') ext.lCount++;
            if (type === 'K') ext.kCount++;
            if (type === 'g') this.unsupported('a global pax header');
            if (type === 'A') this.breach('acl', 'a Solaris ACL header');
            if (ext.xCount > 1 || ext.lCount > 1 || ext.kCount > 1)
                this.unsupported('several extended headers of one kind for one entry');
            // libarchive refuses a negative or large body whole, before the strict reading is asked.
            if (size.value < 0 || size.value > MAX_BODY) this.fatal(start, 'an extended header over 1 MiB');
            if (!size.ok || size.base256) this.stopAtRule('an extended header whose size cannot be read');
            this.bodyKind = type;
            this.bodyStart = this.pos;
            this.body = new Uint8Array(size.value);
            this.left = size.value;
            this.padding = (BLOCK - (size.value % BLOCK)) % BLOCK;
            if (this.left > 0) {
                this.state = 'body';
            } else {
                this.bodyEnded();
                this.state = 'header';
            }
            return;
        }
        case 'V':
            // libarchive reads the next header right after it.
            this.unsupported('a volume label');
            return;
        default:
            this.entryHeader(h, type, gnu, ustar, numbers, size, mtime, start, events);
        }
    }

    // Where the reading cannot follow the program further: its rule if one
    // is known by now.
    stopAtRule(detail) {
        const ext = this.extension();
        if (ext.rule) this.refuse(ext.rule.rule, ext.rule.detail);
        this.refuse('page-unsupported', detail);
    }

    bodyEnded() {
        const body = this.body;
        this.body = null;
        const ext = this.extension();
        switch (this.bodyKind) {
        case 'L':
        case 'K': {
            const nul = body.indexOf(0);
            if (nul >= 0 && !isZero(body.subarray(nul))) this.breach('nul-in-name', 'a GNU long name with a NUL inside');
            const name = upToNul(body);
            if (name.length === 0) this.unsupported('an empty GNU long name');
            if (this.bodyKind === 'L') ext.longName = name;
            else ext.longLink = name;
            break;
        }
        case 'x':
        case 'X':
        case 'g':
            this.paxRecords(body, this.bodyKind === 'g');
            break;
        default:
            break;
        }
    }

    // "LENGTH KEY=VALUE\n" records, LENGTH counting the whole record; read
    // as the program's strict reading does, and what the restore uses kept.
    paxRecords(body, global) {
        const ext = this.extension();
        const framing = () => this.breach('unreadable', 'a malformed pax record');
        let i = 0;
        while (i < body.length) {
            const recordAt = i;
            let length = 0;
            let digits = false;
            for (;;) {
                if (i >= body.length) return framing();
                const c = body[i];
                if (isDigit(c)) {
                    digits = true;
                    length = length * 10 + (c - 0x30);
                    if (length > 1e9) return framing();
                } else if (c === 0x20 && digits) {
                    if (length < i - recordAt + 4 || recordAt + length > body.length) return framing();
                    ++i;
                    break;
                } else {
                    return framing();
                }
                ++i;
            }
            const last = recordAt + length - 1;
            const keyAt = i;
            for (;;) {
                const c = body[i];
                if (i === last || c === 0 || (c === 0x3d && i === keyAt)) return framing();
                if (c === 0x3d) break;
                ++i;
            }
            const keyBytes = body.subarray(keyAt, i);
            const value = body.subarray(i + 1, last);
            const whole = latin1(keyBytes);
            // A key longer than any that is known can only begin like one.
            const key = keyBytes.length > KEY_KEPT ? '' : whole;
            const begins = whole.slice(0, KEY_KEPT);
            let kind = 'other';
            if (key === 'path' || key === 'linkpath') kind = 'name';
            else if (PAX_COUNTS.has(key)) kind = 'count';
            else if (key === 'mtime') kind = 'mtime';
            else if (PAX_TIMES.has(key)) kind = 'time';
            else if (begins.startsWith('SCHILY.acl.')) this.breach('acl', `the pax record ${begins}`);
            else if (begins.startsWith('SCHILY.xattr.') || begins.startsWith('LIBARCHIVE.xattr.')
                || key === 'RHT.security.selinux') this.breach('xattr', `the pax record ${begins}`);
            else if (key === 'SCHILY.fflags') this.breach('file-flags', 'the pax record SCHILY.fflags');
            else if (begins.startsWith('GNU.sparse.') || key === 'SUN.holesdata' || key === 'SCHILY.realsize')
                this.breach('sparse', `the pax record ${begins}`);
            if (kind === 'name' && value.includes(0)) this.breach('nul-in-name', `a pax ${key} with a NUL inside`);
            if (body[last] !== 0x0a) return framing();
            if (length > 999999) this.unsupported('a pax record over 999999 bytes');
            if (ext.pax.has(whole)) this.unsupported(`the pax record ${begins} twice`);
            ext.pax.set(whole, value);
            this.paxValue(key, kind, value, global);
            i = last + 1;
        }
    }

    paxValue(key, kind, value, global) {
        const ext = this.extension();
        const text = latin1(value);
        if (kind === 'count') {
            const count = value.length > 64 ? null : paxCount(text);
            if (key === 'size' && !global) {
                const lenient = lenientSize(text);
                // libarchive gives up on these before the strict reading is asked.
                if (lenient === INT64_MAX || lenient < 0n) ext.fatal = 'a pax size out of range';
                if (count !== null) ext.paxSize = count;
            }
            if (count === null) this.breach('malformed-number', `the pax record ${key}`);
        } else if (kind === 'time' || kind === 'mtime') {
            const m = value.length > 64 ? null : /^(-?)([0-9]+)(?:\.([0-9]+))?$/.exec(text);
            if (!m) return this.breach('malformed-number', `the pax record ${key}`);
            if (kind !== 'mtime') return;
            const seconds = paxCount(m[2]);
            const negative = m[1] === '-';
            // libarchive reads "-1.5" as -0.5: before 1970 only whole seconds are exact.
            const fractionBeforeEpoch = negative && /[1-9]/.test(m[3] || '');
            const signed = seconds === null ? null : negative ? -seconds : seconds;
            if (signed === null || signed < BigInt(EARLIEST) || signed > BigInt(LATEST) || fractionBeforeEpoch)
                return this.breach('time-out-of-range', 'the pax mtime');
            if (!global) ext.mtime = Number(signed) + Number((m[3] || '').slice(0, 9).padEnd(9, '0')) / 1e9;
        } else if (kind === 'name') {
            if (value.length === 0) this.unsupported(`an empty pax ${key}`);
            if (key === 'path') ext.paxPath = value;
            else ext.paxLink = value;
        } else if (key === 'hdrcharset') {
            const v = text;
            if (v !== 'BINARY' && v !== 'ISO-IR 10646 2000 UTF-8') this.unsupported(`hdrcharset ${v}`);
        } else if (key === 'uname' || key === 'gname') {
            if (value.includes(0) || decodeUtf8(value) === null) this.unsupported(`a pax ${key} that is not UTF-8`);
        } else if (!PAX_HARMLESS.has(key)) {
            this.unsupported(`the pax record ${key || "with a long key"}`);
        }
    }

    entryHeader(h, type, gnu, ustar, numbers, size, mtime, start, events) {
        const ext = this.extension();
        if (type === 'S' || (gnu && h[GNU_SPARSE] !== 0)) this.breach('sparse', 'a GNU sparse file');
        if (mtime.ok && (mtime.value < EARLIEST || mtime.value > LATEST))
            this.breach('time-out-of-range', 'the header mtime');
        this.ext = null;
        const dataStart = this.pos;

        if (ext.fatal) this.fatal(start, ext.fatal);
        if (ext.rule) this.refuse(ext.rule.rule, ext.rule.detail);
        if (ext.unsupported) this.refuse('page-unsupported', ext.unsupported);

        // What libarchive makes of it, where this reader follows it exactly.
        if (!'0\x00125346'.includes(type)) this.refuse('page-unsupported', `an entry of type ${JSON.stringify(type)}`);
        if (mtime.base256 || size.base256 || numbers.mode.base256)
            this.refuse('page-unsupported', 'a base-256 number');
        if (ext.paxPath && ext.longName) this.refuse('page-unsupported', 'both a pax path and a GNU long name');
        if (ext.paxLink && ext.longLink) this.refuse('page-unsupported', 'both a pax linkpath and a GNU long link');
        for (const f of [F.uname, F.gname])
            if (upToNul(field(h, f)).some((b) => b >= 0x80)) this.refuse('page-unsupported', 'a non-ASCII owner name');
        let nameBytes;
        if (ext.paxPath) nameBytes = ext.paxPath;
        else if (ext.longName) nameBytes = ext.longName;
        else if (ustar && h[F.prefix[0]] !== 0) {
            const prefix = upToNul(field(h, F.prefix));
            const name = upToNul(field(h, F.name));
            const slash = prefix[prefix.length - 1] === 0x2f ? [] : [0x2f];
            nameBytes = new Uint8Array([...prefix, ...slash, ...name]);
        } else {
            nameBytes = upToNul(field(h, F.name));
        }
        const linkBytes = ext.paxLink || ext.longLink || upToNul(field(h, F.linkname));
        const dataSize = ext.paxSize !== null ? ext.paxSize : BigInt(size.value);
        const isFile = type === '0' || type === '\0';
        if (type !== '1' && type !== '2' && linkBytes.length > 0)
            this.refuse('page-unsupported', 'a link name on an entry that is not a link');
        if (!isFile && type !== '1' && dataSize !== 0n) this.refuse('page-unsupported', 'a size on an entry without data');
        if (isFile && nameBytes[nameBytes.length - 1] === 0x2f)
            this.refuse('page-unsupported', 'a file whose name ends in /');

        // The program's checks, in its order.
        if (type === '1') this.refuse('hard-link', 'a hard link');
        if (nameBytes.length === 0) this.refuse('empty-component', 'an empty name');
        let name = decodeUtf8(nameBytes);
        if (name === null) this.refuse('name-not-utf8', 'a name that is not UTF-8');
        if (name[0] === '/') this.refuse('absolute-name', name);
        if (type === '5' && name.endsWith('/')) name = name.slice(0, -1);
        const parts = name.split('/');
        for (const part of parts) {
            if (part === '..') this.refuse('dot-dot', name);
            if (part === '' || part === '.') this.refuse('empty-component', name);
        }
        if ('346'.includes(type)) this.refuse('special-file', name);
        if (numbers.mode.value & 0o7000) this.refuse('special-mode-bits', name);
        let linkTarget = null;
        if (type === '2') {
            linkTarget = linkBytes.length > 0 ? decodeUtf8(linkBytes) : null;
            if (linkTarget === null) this.refuse('bad-link-target', name);
        }
        if (isFile && (dataSize > BigInt(Number.MAX_SAFE_INTEGER)
            || (this.total !== null && Number(dataSize) > this.total - dataStart)))
            this.refuse('size-beyond-data', name);

        const kind = type === '5' ? 'folder' : type === '2' ? 'link' : 'file';
        if (this.top === null) {
            if (kind !== 'folder' || parts.length > 1) this.refuse('outside-top', name);
            this.top = name;
        } else {
            if (name === this.top) this.refuse('duplicate', name);
            if (parts[0] !== this.top || parts.length < 2) this.refuse('outside-top', name);
            const relative = parts.slice(1).join('/');
            if (parts.length > 2) {
                const parent = this.kinds.get(parts.slice(1, -1).join('/'));
                if (parent === undefined) this.refuse('parent-not-listed', name);
                if (parent !== 'folder') this.refuse('under-link', name);
            }
            if (this.kinds.has(relative)) this.refuse('duplicate', name);
            this.kinds.set(relative, kind);
        }

        const bytes = isFile ? Number(dataSize) : 0;
        events.push({
            type: 'entry',
            entry: {
                path: name, parts, kind, size: bytes, linkTarget,
                mode: numbers.mode.value & 0o777,
                mtime: ext.mtime !== undefined ? ext.mtime : mtime.value,
            },
        });
        if (bytes > 0) {
            this.left = bytes;
            this.padding = (BLOCK - (bytes % BLOCK)) % BLOCK;
            this.state = 'data';
        } else {
            events.push({ type: 'entry-end' });
            this.state = 'header';
        }
    }
}

export function createTarReader(options = {}) {
    const reader = new Reader(options);
    return { push: (bytes) => reader.push(bytes), end: () => reader.end() };
}
