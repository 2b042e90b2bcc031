// A file's conversion, as the page sees it: convert(file, sink, signal)
// has a worker (convert_worker.js) convert the file into the sink, and
// resolves to its output. This module alone speaks the worker's messages,
// watches it, and stops it: a file is cancelled, or given up when its
// worker hangs, by ending the worker. The block rearrangement and the
// format's sizes come from the converter's own code, compiled to
// WebAssembly; the build writes it and the worker's source here, as
// hexadecimal digits.
const module_hex = '@PAGE_MODULE_HEX@';
const worker_hex = '@WORKER_SOURCE_HEX@';

function decode_hex(hex) {
    const bytes = new Uint8Array(hex.length / 2);
    for (let i = 0; i < bytes.length; ++i)
        bytes[i] = parseInt(hex.substr(2 * i, 2), 16);
    return bytes;
}

let compiled = null;
let worker_url = null;

// Compiles the converter, once; rejects when the browser cannot.
export function compile_converter() {
    compiled ??= WebAssembly.compile(decode_hex(module_hex));
    return compiled;
}

// Starts a worker with the compiled converter. It runs from a blob: URL of
// its source, and so under the page's policy: a worker started from a URL
// of its own would take the policy of that response, which a static server
// leaves empty, and could open connections the page cannot.
async function start_worker() {
    const module = await compile_converter();
    worker_url ??= URL.createObjectURL(new Blob([decode_hex(worker_hex)], { type: 'text/javascript' }));
    const worker = new Worker(worker_url);
    worker.postMessage({ module });
    return worker;
}

// A worker that converted a file into a chosen file or private storage,
// kept for the next file. One that converts into memory holds its output
// and is that output's own.
let idle_worker = null;
const ended = new WeakSet();

// A worker that sends nothing for this long while it converts is taken to
// hang. It sends its progress at most ten times a second, after a batch of
// 8 MiB (1 MiB on the memory sink) is written; the longest wait between
// two the bench saw was a few seconds on a loaded machine (bench/README.md),
// so a minute leaves a wide margin, and a stuck file is not left for long.
// Completing the output (closing a chosen file) sends nothing until it
// ends, and may copy the whole output, so it is given time for that at a
// slow disk's pace.
const quiet_limit_ms = 60000;
export const disk_bytes_per_ms = 4 * 1048576 / 1000;

// A worker's lock is free once its last message for a file is sent; that
// message may still be on its way when the page learns of the lock.
const last_message_grace_ms = 2000;

// Why a conversion failed: `facts` is { failed, ...what the page words }
// (words.js). `written` among them says that a chosen file was completed
// before the failure, and holds what was written.
export class ConversionFailure extends Error {
    constructor(facts) {
        super(facts.failed);
        this.facts = facts;
    }
}

const wait = (ms) => new Promise((resume) => setTimeout(resume, ms));

// An output, from the moment its conversion starts until the page lets go
// of it: the one owner of what holds it (a chosen file, a private copy, or
// the worker that holds it in memory). It is read by `read()` (a Blob, or
// for memory an object with `size` and `slice`), downloaded from
// `download_url()`, and heard and saved as a WAV through `wav_url()` or
// `wav_blob()`. Whatever reads it for a while (a download that the browser
// is still copying) takes `hold()` and calls what it returns when done.
// `release()` lets go of it: a private copy is removed once nothing holds
// it, an output in memory at once (a download that has started holds what
// it reads), and a conversion that did not complete leaves nothing, but
// for a chosen file that held something before, which keeps it. Callbacks
// given to `on_release` run when the page lets go.
class Output {
    constructor(sink, worker) {
        this.kind = sink.kind;
        this.handle = sink.handle;
        this.folder = sink.folder;
        this.entry = sink.kind === 'private' ? crypto.randomUUID() : null;
        this.worker = sink.kind === 'memory' ? worker : null;
        this.bytes = null;
        this.complete = false;
        this.released = false;
        this.readers = 0;
        this.copy = null;
        this.urls = [];
        this.when_released = [];
        this.waiting = new Map();
        this.last_id = 0;
    }

    // The name of the file it went into, on the save dialog route.
    get name() {
        return this.handle?.name;
    }

    // Once the worker has sent `done`: checks the output's size, and from
    // then on answers the reads of an output held in memory.
    async completed({ bytes, url, size }) {
        this.bytes = bytes;
        let got;
        try {
            if (this.kind === 'writable')
                got = (await this.handle.getFile()).size;
            else if (this.kind === 'private')
                got = (this.copy = await (await this.folder.getFileHandle(this.entry)).getFile()).size;
            else
                got = size;
        } catch (error) {
            throw new ConversionFailure({ failed: 'unchecked', written: this.kind === 'writable',
                error: String(error) });
        }
        if (url)
            this.urls.push(url);
        if (got !== bytes)
            throw new ConversionFailure({ failed: 'size', got, needed: bytes, written: this.kind === 'writable' });
        this.complete = true;
        if (this.kind === 'memory') {
            this.download = url;
            this.worker.onmessage = ({ data }) => {
                const answer = this.waiting.get(data.id);
                this.waiting.delete(data.id);
                if (data.error)
                    answer?.reject(new Error(data.error));
                else
                    answer?.resolve(data);
            };
        }
    }

    ask(request) {
        if (this.released)
            return Promise.reject(new Error('the page has let go of it'));
        return new Promise((resolve, reject) => {
            this.waiting.set(++this.last_id, { resolve, reject });
            this.worker.postMessage({ ...request, id: this.last_id });
        });
    }

    // The output as written: a chosen file is read anew each time, since
    // the user may change it; an output in memory is asked of its worker
    // slice by slice, since a Blob that the page held would stay until its
    // garbage collector ran.
    async read() {
        if (this.kind === 'writable')
            return this.handle.getFile();
        if (this.kind === 'private')
            return this.copy;
        return {
            size: this.bytes,
            slice: (at, end) => ({ arrayBuffer: async () => (await this.ask({ read: [at, end] })).bytes }),
        };
    }

    download_url() {
        if (this.kind === 'memory')
            return this.download;
        const url = URL.createObjectURL(this.copy);
        this.urls.push(url);
        return url;
    }

    // A WAV of the output, `header` and then its bytes, as a blob: URL for
    // a download; neither way copies the output.
    async wav_url(header) {
        const url = this.kind === 'memory' ? (await this.ask({ wav: header })).url
            : URL.createObjectURL(new Blob([header, this.copy], { type: 'audio/wav' }));
        this.urls.push(url);
        return url;
    }

    // The same as a Blob, for the save dialog.
    async wav_blob(header) {
        return new Blob([header, await this.read()], { type: 'audio/wav' });
    }

    hold() {
        ++this.readers;
        let done = false;
        return () => {
            if (done)
                return;
            done = true;
            if (--this.readers === 0 && this.released)
                this.free();
        };
    }

    on_release(callback) {
        this.when_released.push(callback);
    }

    release() {
        if (this.released)
            return;
        this.released = true;
        for (const callback of this.when_released)
            callback();
        if (this.kind === 'memory' || this.readers === 0)
            return this.free();
    }

    async free() {
        for (const url of this.urls)
            URL.revokeObjectURL(url);
        this.urls = [];
        this.copy = null;
        this.worker?.terminate();
        for (const { reject } of this.waiting.values())
            reject(new Error('the page has let go of it'));
        this.waiting.clear();
        try {
            if (this.kind === 'private')
                await remove_once_let_go(() => this.folder.removeEntry(this.entry));
            // A file the save dialog made for this output and still empty
            // goes; one that held something keeps it, since the worker wrote
            // nothing into it.
            else if (this.kind === 'writable' && !this.complete && this.handle.remove &&
                (await this.handle.getFile()).size === 0)
                await remove_once_let_go(() => this.handle.remove());
        } catch (error) {
            console.error('Could not remove a failed output:', error);
        }
    }
}

// Removes a file by `remove`, retried: a worker that was ended lets go of
// the file it wrote only a moment later, and later still on a busy machine.
async function remove_once_let_go(remove) {
    for (let tries = 0; ; ++tries) {
        try {
            await remove();
            return;
        } catch (error) {
            if (error.name === 'NotFoundError' || tries === 40)
                return;
            await wait(250);
        }
    }
}

// Converts `file` into `sink`: { kind: 'writable', handle } (a file the
// user chose), { kind: 'private', folder } (the page's private storage) or
// { kind: 'memory' }. `signal` cancels it, `on_progress(written, total,
// picture)` hears of each step. Resolves with { bytes, picture, output };
// rejects with a ConversionFailure once what the conversion left is gone.
export async function convert(file, sink, signal, on_progress = () => {}) {
    if (signal.aborted)
        throw new ConversionFailure({ failed: 'cancelled' });
    const worker = idle_worker ?? await start_worker();
    idle_worker = null;
    const output = new Output(sink, worker);
    let result;
    try {
        result = await run(worker, file, output, sink, signal, on_progress);
        await output.completed(result);
    } catch (error) {
        await output.release();
        if (sink.kind !== 'memory' && !ended.has(worker))
            idle_worker ??= worker;
        throw error instanceof ConversionFailure ? error
            : new ConversionFailure({ failed: 'error', error: String(error) });
    }
    if (sink.kind !== 'memory')
        idle_worker ??= worker;
    return { bytes: result.bytes, picture: result.picture, output };
}

// One file through the worker: resolves with its `done` message, rejects
// when it fails, is cancelled, or its worker fails, ends or hangs; a worker
// that is stopped is ended.
function run(worker, file, output, sink, signal, on_progress) {
    const lock = `str_to_raw job ${crypto.randomUUID()}`;
    return new Promise((resolve, reject) => {
        let over = false;
        let watchdog = null;
        let limit = quiet_limit_ms;
        let total = 0;
        const settle = (outcome) => {
            if (over)
                return;
            over = true;
            clearTimeout(watchdog);
            signal.removeEventListener('abort', cancel);
            worker.onmessage = worker.onerror = worker.onmessageerror = null;
            if (outcome.done)
                resolve(outcome);
            else
                reject(new ConversionFailure(outcome));
        };
        const stop = (facts) => {
            if (over)
                return;
            worker.terminate();
            ended.add(worker);
            settle(facts);
        };
        const cancel = () => stop({ failed: 'cancelled' });
        signal.addEventListener('abort', cancel);
        // Its messages may wait behind a dialog that held the page's
        // thread (the large-file question): the watchdog gives them a
        // second to come in before it decides.
        let last_message = 0;
        const check = () => {
            const quiet = performance.now() - last_message;
            watchdog = quiet >= limit ? setTimeout(() => {
                if (performance.now() - last_message >= limit)
                    stop({ failed: 'stopped', why: 'hang' });
                else
                    check();
            }, 1000) : setTimeout(check, limit - quiet);
        };
        const wake = () => {
            last_message = performance.now();
            clearTimeout(watchdog);
            watchdog = setTimeout(check, limit);
        };
        worker.onerror = (event) => {
            event.preventDefault();
            console.error('The converter stopped:', event.message);
            stop({ failed: 'stopped', why: 'error' });
        };
        worker.onmessageerror = () => stop({ failed: 'stopped', why: 'error' });
        worker.onmessage = ({ data }) => {
            wake();
            if ('started' in data) {
                if (data.started && self.navigator.locks)
                    navigator.locks.request(lock, () => {})
                        .then(() => setTimeout(() => stop({ failed: 'stopped', why: 'ended' }), last_message_grace_ms));
            } else if ('total' in data) {
                total = data.total;
                on_progress(0, total, null);
            } else if ('progress' in data) {
                on_progress(data.progress, total, data.picture);
            } else if ('closing' in data) {
                limit = quiet_limit_ms + total / disk_bytes_per_ms;
                wake();
            } else {
                settle(data);
            }
        };
        wake();
        const { handle, folder } = sink;
        worker.postMessage({ job: lock, file, sink: sink.kind, handle, folder, name: output.entry });
    });
}
