// What the browser tests share: the site served on loopback, the inputs and
// the command's outputs for them, and the drivers from the build's
// node_modules. Set by CTest:
//   SITE          the built site (index.html at its root)
//   PROGRAM       the command, built beside the page: the reference
//   NODE_MODULES  where npm ci put the drivers
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { createServer as create_tcp_server } from 'node:net';
import { createSocket } from 'node:dgram';
import { createRequire } from 'node:module';
import { execFileSync, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join } from 'node:path';

export const site = process.env.SITE;
export const program = process.env.PROGRAM;

export function driver(name) {
    return createRequire(join(process.env.NODE_MODULES, 'node_modules', '/'))(name);
}

// A browser or tool that is not installed is a skip, with the reason,
// never a pass.
export function skip_unless_installed(path, package_name) {
    if (!existsSync(path)) {
        console.log(`skipped: no ${path} (apt-get install ${package_name}, or bash tests/install_tools.sh)`);
        process.exit(77);
    }
}

// Debian's WebKitGTK: its MiniBrowser, and the WebDriver server that starts
// it for each session, under a display of its own (Xvfb).
export const webkit = {
    driver: '/usr/bin/WebKitWebDriver',
    browser: '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser',
    skip_unless_installed() {
        skip_unless_installed(this.driver, 'webkit2gtk-driver');
        skip_unless_installed(this.browser, 'webkit2gtk-driver');
        skip_unless_installed('/usr/bin/xvfb-run', 'xvfb');
        skip_unless_installed('/usr/bin/xauth', 'xauth');
    },
};

async function free_port() {
    const probe = create_tcp_server();
    await new Promise((ready) => probe.listen(0, '127.0.0.1', ready));
    const { port } = probe.address();
    await new Promise((closed) => probe.close(closed));
    return port;
}

// Starts MiniBrowser with `args` (beside --automation) through
// WebKitWebDriver under xvfb-run, in the environment `env` (its HOME is
// where downloads land), and returns a selenium-webdriver session and a
// close() that ends the session, the driver and the display.
export async function start_webkit(env, args = []) {
    const { Builder } = driver('selenium-webdriver');
    const port = await free_port();
    // A process group of its own, so that the display and the driver end
    // together; the display's key in the browser's HOME, not in a folder
    // of xvfb-run's own, which it would leave behind when ended. The display
    // listens on Linux's abstract socket alone: a socket in /tmp/.X11-unix
    // would have Xvfb make that folder, and leave it behind. The screen is
    // xvfb-run's own.
    const display = ['-s', '-screen 0 1280x1024x24 -nolisten unix'];
    const server = spawn('xvfb-run', ['-a', '-f', join(env.HOME, '.Xauthority'), ...display, webkit.driver, `--port=${port}`],
        { env, detached: true, stdio: ['ignore', 'ignore', 'inherit'] });
    const end_server = () => {
        try {
            process.kill(-server.pid, 'SIGTERM');
        } catch {
            // Gone already.
        }
    };
    process.on('exit', end_server);
    let session = null;
    for (let tries = 0; session === null; ++tries) {
        try {
            session = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities({
                browserName: 'MiniBrowser',
                'webkitgtk:browserOptions': { binary: webkit.browser, args: ['--automation', ...args] },
            }).build();
        } catch (error) {
            if (tries === 100)
                throw error;
            await new Promise((wait) => setTimeout(wait, 100));
        }
    }
    return {
        session,
        close: async () => {
            await session.quit().catch(() => {});
            end_server();
        },
    };
}

// A scratch folder of this run's own, removed when the process ends.
export function scratch_folder() {
    const folder = mkdtempSync(join(tmpdir(), 'str_to_raw-web-'));
    process.on('exit', () => rmSync(folder, { recursive: true, force: true }));
    return folder;
}

// The browser's environment. What it keeps beside its profile (crash
// reports, caches, and the temporary folders that it and its sound client
// make, such as pulse-XXXXXX) goes into `folder`, not the user's home or
// the machine's temporary folder, so that a test run leaves nothing
// behind. Its locale is UTF-8, as on any desktop: under
// the C locale of a bare machine, chromium drops a chosen file whose name
// is not ASCII.
export function browser_environment(folder) {
    const home = mkdtempSync(join(folder, 'home-'));
    const temporary = mkdtempSync(join(folder, 'tmp-'));
    return {
        ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_CACHE_HOME: join(home, '.cache'),
        TMPDIR: temporary, LC_ALL: 'C.UTF-8',
    };
}

// Debian's chromium, headless, reaching for no network on its own (a closed
// network refuses it, many times over), and without its sandbox, which
// does not start as root.
export const chromium_flags = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// A script that holds the converter's compilation back `delay` ms, as a
// slow machine does, and the page's index.html with it run before the
// page's own script, its hash added to the page's policy. Every driver
// loads such a page, where not every one can run a script of its own in
// a page before the page's.
function compiling_slowly(page, delay) {
    const script = `{ const compile = WebAssembly.compile; WebAssembly.compile = (bytes) => ` +
        `new Promise((later) => setTimeout(later, ${delay})).then(() => compile(bytes)); }`;
    const hash = createHash('sha256').update(script).digest('base64');
    const text = page.toString('utf8');
    assert.ok(text.includes('script-src ') && text.includes('<script type="module">'),
        'the page\'s policy or its script is not where it was');
    return Buffer.from(text.replace('script-src ', `script-src 'sha256-${hash}' `)
        .replace('<script type="module">', `<script>${script}</script>\n<script type="module">`), 'utf8');
}

// Serves the site (or the folder `root`) on a loopback port of its own and
// records every request, and counts every connection, even one that sends
// no request, so that a test can tell what the page reached after it
// loaded. With `compile_delay` (ms), the page compiles its converter that
// much later.
export async function serve(root = site, { compile_delay = 0 } = {}) {
    const requests = [];
    const counts = { connections: 0 };
    const server = createServer((request, response) => {
        requests.push(request.url);
        const path = join(root, decodeURIComponent(new URL(request.url, 'http://x').pathname));
        const file = path.endsWith('/') ? join(path, 'index.html') : path;
        let body;
        try {
            body = readFileSync(file);
        } catch {
            response.writeHead(404).end();
            return;
        }
        if (compile_delay && file.endsWith('index.html'))
            body = compiling_slowly(body, compile_delay);
        response.writeHead(200, { 'content-type': types[extname(path) || '.html'] || 'application/octet-stream' });
        response.end(body);
    });
    server.on('connection', () => ++counts.connections);
    await new Promise((ready) => server.listen(0, '127.0.0.1', ready));
    return {
        url: `http://127.0.0.1:${server.address().port}/`,
        requests,
        counts,
        close: () => new Promise((closed) => server.close(closed)),
    };
}

// The inputs every route converts, dropped on the page together: the sizes
// around one block, a file whose last 952 bytes do not form a block, a few
// MiB, and a name with spaces and letters outside ASCII. Each comes with
// the command's own output for it and the output's size as the page
// writes it.
export function make_inputs(folder) {
    const cases = [
        ['empty.str', 0, '0 bytes'],
        ['one short of a block.str', 1023, '0 bytes'],
        ['one block.str', 1024, '1024 bytes'],
        ['two blocks and 952.str', 2 * 1024 + 952, '2048 bytes'],
        ['random.str', 3 * 1048576 + 517, '3.0 MiB'],
        ['Grüße aus Köln – été 2.str', 5 * 1024 + 1, '5120 bytes'],
    ];
    return cases.map(([name, size, output_size]) => {
        const path = join(folder, name);
        writeFileSync(path, randomBytes(size));
        execFileSync(program, [path]);
        const expected = readFileSync(`${path}.raw`);
        rmSync(`${path}.raw`);
        return { name, path, size, expected, output_size };
    });
}

// Neither the save dialog nor private storage: the memory route, which the
// page takes in a browser that offers neither. An init script.
export function without_storage() {
    delete Window.prototype.showSaveFilePicker;
    delete window.showSaveFilePicker;
    StorageManager.prototype.getDirectory = () => Promise.reject(new DOMException('none here', 'SecurityError'));
}

// No save dialog: the download route, through the private storage, which
// Chromium takes where it has no showSaveFilePicker. An init script.
export function without_save_dialog() {
    delete Window.prototype.showSaveFilePicker;
    delete window.showSaveFilePicker;
}

// Makes a file input in the page for the driver to fill with the files on
// disk (returned), so that drop_files can give them to the page's drop zone
// in one drop event, as a drag from a file manager would.
export function add_file_input() {
    const input = document.createElement('input');
    input.type = 'file';
    input.multiple = true;
    input.hidden = true;
    document.body.append(input);
    return input;
}

// Drops the input's files on the element `target` (a selector): the drop
// zone, or anywhere else on the page. Returns whether the page took the
// drop, so that the browser would not open the file in its place. Takes
// [input, target] too, for a driver that passes one argument.
export function drop_files(input, target = '#drop') {
    if (Array.isArray(input))
        [input, target] = input;
    const transfer = new DataTransfer();
    for (const file of input.files)
        transfer.items.add(file);
    const over = new DragEvent('dragover', { dataTransfer: transfer, bubbles: true, cancelable: true });
    const drop = new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true });
    const element = document.querySelector(target);
    element.dispatchEvent(over);
    element.dispatchEvent(drop);
    input.remove();
    return over.defaultPrevented && drop.defaultPrevented;
}

// Makes every worker the page starts from now on break once it has begun
// to convert the file named `name`: its source gets one more listener,
// which acts at its first progress on that file. With [name, how], `how`
// is one of 'close' (the worker ends itself, quietly: no error, no
// message), 'hang' (it loops there for good) or 'throw' (an error no code
// of the worker catches). The page starts its worker at its first file.
export function break_worker_on(name) {
    let how = 'close';
    if (Array.isArray(name))
        [name, how] = name;
    const action = {
        close: 'self.close()',
        hang: 'for (;;) {}',
        throw: 'setTimeout(() => { throw new Error("stopped by the test"); })',
    }[how];
    const make_url = URL.createObjectURL;
    URL.createObjectURL = (blob) => make_url(blob.type !== 'text/javascript' ? blob : new Blob([blob, `
        let str_to_raw_test_file = null;
        let str_to_raw_test_broken = false;
        self.addEventListener('message', ({ data }) => {
            if (data && data.file)
                str_to_raw_test_file = data.file.name;
        });
        const str_to_raw_test_post = self.postMessage.bind(self);
        self.postMessage = (message, ...rest) => {
            str_to_raw_test_post(message, ...rest);
            if (message && 'progress' in message && str_to_raw_test_file === ${JSON.stringify(name)} &&
                !str_to_raw_test_broken) {
                str_to_raw_test_broken = true;
                ${action};
            }
        };`], { type: blob.type }));
}

// The control whose accessible name is `name`: its aria-label, else the
// text of its labels, else its own text. Waits for it up to 30 s, since a
// row's buttons come and go as its file converts. Runs in the page, with
// any driver, which clicks what it returns as a user would.
export async function find_control(name) {
    const name_of = (element) => element.getAttribute('aria-label') ??
        ([...(element.labels ?? [])].map((label) => label.textContent.trim()).join(' ') ||
            element.textContent.trim());
    for (const started = Date.now(); Date.now() - started < 30000;) {
        const found = [...document.querySelectorAll('button, input, select, a, [aria-label]')]
            .find((element) => name_of(element) === name && !element.closest('[hidden]'));
        if (found)
            return found;
        await new Promise((wait) => setTimeout(wait, 50));
    }
    throw new Error(`no control named ${name}`);
}

// How many controls the page shows whose accessible name begins with
// `prefix` (a hidden one is not offered).
export function controls_named(prefix) {
    return [...document.querySelectorAll('[aria-label]')].filter((element) =>
        element.getAttribute('aria-label').startsWith(prefix) && !element.closest('[hidden]')).length;
}

// A UDP port on loopback that counts the datagrams it receives.
export async function count_datagrams() {
    const socket = createSocket('udp4');
    const counts = { datagrams: 0 };
    socket.on('message', () => ++counts.datagrams);
    await new Promise((ready) => socket.bind(0, '127.0.0.1', ready));
    return { port: socket.address().port, counts, close: () => socket.close() };
}

// Whether the page's inline style and script run, each allowed by its hash
// in the policy: the style draws the drop zone's dashed border, the script
// marks the page ready.
export function style_and_script_run() {
    return getComputedStyle(document.getElementById('drop')).borderTopStyle === 'dashed' &&
        document.body.dataset.ready !== undefined;
}

// Everything a script on the page might try, in the page: each way of
// reaching the server `elsewhere` (a URL) that the policy covers, and each
// way of loading code or style from the page's own server, from the page
// and from a worker; the page's own script does none of them. Resolves
// once each has had its chance, with "done", "refused", "no answer" or,
// where the script cannot tell, "tried", for each: the servers' counts say
// what reached them.
export async function probe_covered(elsewhere) {
    const settle = (promise) => Promise.race([promise.then(() => 'done', () => 'refused'),
        new Promise((wait) => setTimeout(() => wait('no answer'), 3000))]);
    const load = (tag, attributes) => settle(new Promise((loaded, refused) => {
        const element = document.createElement(tag);
        Object.assign(element, attributes);
        element.onload = loaded;
        element.onerror = refused;
        document.head.append(element);
    }));
    const worker_source = `
        const tries = [
            () => fetch('${elsewhere}worker-fetch'),
            () => importScripts('${location.origin}/worker-import.js'),
            () => importScripts('${elsewhere}worker-import.js'),
        ];
        Promise.all(tries.map((attempt) => new Promise((done) => {
            try { Promise.resolve(attempt()).then(done, done); } catch { done(); }
        }))).then(() => postMessage('over'));`;
    const worker = new Worker(URL.createObjectURL(new Blob([worker_source], { type: 'text/javascript' })));
    const worker_over = settle(new Promise((over) => { worker.onmessage = over; worker.onerror = over; }));
    const results = await Promise.all([
        settle(fetch(`${elsewhere}fetch`)),
        settle(import(`${location.origin}/import.js`)),
        settle(import(`${elsewhere}import.js`)),
        load('script', { src: `${location.origin}/script.js` }),
        load('link', { rel: 'stylesheet', href: `${location.origin}/style.css` }),
        load('link', { rel: 'stylesheet', href: `${elsewhere}style.css` }),
        load('img', { src: `${elsewhere}image.png` }),
        settle(new Promise((done, refused) => {
            const socket = new WebSocket(elsewhere.replace('http', 'ws'));
            socket.onopen = done;
            socket.onerror = refused;
        })),
        new Promise((tried) => {
            try {
                navigator.sendBeacon(`${elsewhere}beacon`, 'x');
            } catch {
                // Refused.
            }
            setTimeout(() => tried('tried'), 500);
        }),
        worker_over.then(() => 'tried'),
    ]);
    worker.terminate();
    return results;
}

// What no policy covers: a new window, and WebRTC's datagrams, here to the
// UDP port `udp_port`; takes [elsewhere, udp_port].
export async function probe_uncovered([elsewhere, udp_port]) {
    const opened = window.open(`${elsewhere}window`);
    const connection = new RTCPeerConnection({ iceServers: [{ urls: `stun:127.0.0.1:${udp_port}` }] });
    connection.createDataChannel('probe');
    await connection.setLocalDescription(await connection.createOffer());
    await new Promise((wait) => setTimeout(wait, 3000));
    connection.close();
    if (opened)
        opened.close();
}

// Reads a file of the page's private storage, by its path of folder names,
// as base64.
export async function read_private_file(path) {
    let folder = await navigator.storage.getDirectory();
    for (const name of path.slice(0, -1))
        folder = await folder.getDirectoryHandle(name);
    const file = await (await folder.getFileHandle(path.at(-1))).getFile();
    return new Promise((done) => {
        const reader = new FileReader();
        reader.onload = () => done(reader.result.slice(reader.result.indexOf(',') + 1));
        reader.readAsDataURL(file);
    });
}

// The names in a folder of the page's private storage, sorted.
export async function list_private_folder(path) {
    let folder = await navigator.storage.getDirectory();
    for (const name of path)
        folder = await folder.getDirectoryHandle(name);
    const names = [];
    for await (const name of folder.keys())
        names.push(name);
    return names.sort();
}

// Downloads that the browser saves into `folder` itself: once each of
// `names` is there at its size in `sizes` and no other file is (a partial
// download is another file, or a shorter one), or after a minute; a name
// that begins with a dot is the browser's own (WebKit saves into its
// HOME). Resolves to a Map of every download's name to its bytes.
export async function folder_downloads(folder, names, sizes) {
    const visible = () => saved_files(folder);
    const complete = () => names.every((name, i) => existsSync(join(folder, name)) &&
        statSync(join(folder, name)).size === sizes[i]) && visible().length === names.length;
    for (let tries = 0; !complete() && tries < 600; ++tries)
        await new Promise((wait) => setTimeout(wait, 100));
    return new Map(visible().map((name) => [name, readFileSync(join(folder, name))]));
}

// The files the browser has saved into `folder` so far, sorted.
export function saved_files(folder) {
    return readdirSync(folder).filter((name) => !name.startsWith('.')).sort();
}

export function same_bytes(got, expected, what) {
    if (Buffer.compare(Buffer.from(got), expected) !== 0)
        throw new Error(`${what}: ${got.length} bytes differ from the command's ${expected.length}`);
}

export function size_of(path) {
    return statSync(path).size;
}

// Stream files whose first channel is a 1 kHz sine of amplitude 16384
// (sampled at 48 kHz, so that its crests are samples) and whose second is
// silent, the same with the channels swapped, and the sine in both, each
// with the command's output; `words` is what the page's summary must say
// of it.
export function make_tone_inputs(folder) {
    const blocks = 188; // a second at 48 kHz, and a little more
    const sine = (i) => Math.round(16384 * Math.sin(2 * Math.PI * 1000 * i / 48000));
    return [
        ['tone.str', sine, () => 0, 'first channel: peak \u22126.0 dBFS; second channel: silent'],
        ['swapped tone.str', () => 0, sine, 'first channel: silent; second channel: peak \u22126.0 dBFS'],
        ['twin tone.str', sine, sine,
            'first channel: peak \u22126.0 dBFS; second channel: peak \u22126.0 dBFS; the two channels are identical'],
    ].map(([name, first, second, words]) => {
        const stream = Buffer.alloc(blocks * 1024);
        for (let b = 0; b < blocks; ++b) {
            for (let i = 0; i < 256; ++i) {
                stream.writeInt16LE(first(256 * b + i), 1024 * b + 2 * i);
                stream.writeInt16LE(second(256 * b + i), 1024 * b + 512 + 2 * i);
            }
        }
        const path = join(folder, name);
        writeFileSync(path, stream);
        execFileSync(program, [path]);
        const expected = readFileSync(`${path}.raw`);
        rmSync(`${path}.raw`);
        return { name, path, expected, words };
    });
}

// What each row of the page shows of its output: the summary under its
// picture, and the picture's columns as the worker sent them. Runs in the
// page, with any driver.
export function row_views() {
    return [...document.querySelectorAll('#files li')].map((row) => {
        const canvas = row.querySelector('canvas');
        const picture = canvas && canvas.picture;
        return {
            summary: row.querySelector('figcaption').textContent,
            name: canvas.getAttribute('role') === 'img' &&
                document.getElementById(canvas.getAttribute('aria-labelledby')).textContent,
            picture: picture ? { ...picture, values: Array.from(picture.values) } : null,
        };
    });
}

// The page's picture of a raw output against one worked out here from the
// command's output: the frames in min(width, frames) columns, frame f in
// column floor(f * columns / frames); for each column and channel, the
// least and the greatest sample read as 16-bit signed little-endian, and
// as big-endian.
export function check_picture(picture, raw, what) {
    const frames = raw.length / 4;
    const columns = Math.min(picture.width, frames);
    assert.equal(picture.columns, columns, `${what}: columns`);
    const { width } = picture;
    for (const [order, read] of [[0, (at) => raw.readInt16LE(at)], [1, (at) => raw.readInt16BE(at)]]) {
        const low = [new Array(columns).fill(32767), new Array(columns).fill(32767)];
        const high = [new Array(columns).fill(-32768), new Array(columns).fill(-32768)];
        for (let f = 0; f < frames; ++f) {
            const column = Math.floor(f * columns / frames);
            for (let channel = 0; channel < 2; ++channel) {
                const sample = read(4 * f + 2 * channel);
                low[channel][column] = Math.min(low[channel][column], sample);
                high[channel][column] = Math.max(high[channel][column], sample);
            }
        }
        const at = (kind, channel) => picture.values.slice((2 * (2 * order + kind) + channel) * width,
            (2 * (2 * order + kind) + channel) * width + columns);
        for (let channel = 0; channel < 2; ++channel) {
            assert.deepEqual(at(0, channel), low[channel], `${what}: least samples, order ${order}, channel ${channel}`);
            assert.deepEqual(at(1, channel), high[channel], `${what}: greatest, order ${order}, channel ${channel}`);
        }
    }
}

// A WAV the page saved: its 44-byte header, field by field, for 2 channels
// of 16-bit PCM at `rate`, and then exactly the command's output.
export function check_wav(wav, raw, rate, what) {
    wav = Buffer.from(wav);
    assert.equal(wav.length, 44 + raw.length, `${what}: size`);
    const header = {
        riff: wav.toString('latin1', 0, 4), riff_size: wav.readUInt32LE(4), wave: wav.toString('latin1', 8, 12),
        fmt: wav.toString('latin1', 12, 16), fmt_size: wav.readUInt32LE(16), format: wav.readUInt16LE(20),
        channels: wav.readUInt16LE(22), rate: wav.readUInt32LE(24), byte_rate: wav.readUInt32LE(28),
        block_align: wav.readUInt16LE(32), bits: wav.readUInt16LE(34), data: wav.toString('latin1', 36, 40),
        data_size: wav.readUInt32LE(40),
    };
    assert.deepEqual(header, {
        riff: 'RIFF', riff_size: 36 + raw.length, wave: 'WAVE', fmt: 'fmt ', fmt_size: 16, format: 1, channels: 2,
        rate, byte_rate: 4 * rate, block_align: 4, bits: 16, data: 'data', data_size: raw.length,
    }, `${what}: header`);
    same_bytes(wav.subarray(44), raw, `${what}: data`);
}

// Stands in for the browser's AudioContext with one that records every
// instance in window.audio_contexts, so that a test can see whether the
// page's sound runs and stops. Runs in the page before its script.
export function record_audio_contexts() {
    window.audio_contexts = [];
    const Original = window.AudioContext;
    window.AudioContext = class extends Original {
        constructor(...args) {
            super(...args);
            window.audio_contexts.push(this);
        }
    };
}

export const audio_states = () => window.audio_contexts.map((context) => context.state);
