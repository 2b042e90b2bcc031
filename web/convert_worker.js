// Converts files one at a time, away from the page's thread, each in
// whole-block batches read with Blob.slice: a file is never read whole.
// The page starts it from a blob: URL of its source (worker_main.js and
// what it imports, bundled), which the build writes into the page's
// script, so that the page's policy binds it too. The page stops a file by
// ending the worker (convert.js).
//
// The messages. The page sends
//   { module }                  once: the compiled converter
//   { job, file, sink, ... }    a file to convert (the fields below)
//   { id, read: [at, end] }     on the memory sink, once the output is
//   { id, wav: header }         complete (below)
// and hears back, for each file, in this order:
//   { started }                 the worker holds the Web Lock named `job`
//                               until its last message for the file is
//                               sent; it ends with the worker too, so the
//                               page, waiting on it, learns of a worker that
//                               ends without a word (`started` is false in
//                               a browser without Web Locks)
//   { total }                   bytes of output it will write
//   { progress, picture }       bytes of output written so far, and the
//                               picture of the output so far, at most ten
//                               times a second
//   { closing }                 every batch is written; the output is being
//                               completed, which may take a while
//   { done, bytes, picture }    the output is complete, and its picture;
//                               on the memory sink also `url`, a blob: URL
//                               of it, and `size`, the size of that Blob
//   { failed, ... }             `failed` says what went wrong, the other
//                               fields give its facts (the page words them);
//                               the worker has let go of the output, and the
//                               page removes what is left of it
// The sinks:
//   "writable"  `handle` is a file the user chose; it is written through
//               createWritable, which keeps the data aside until close(), so
//               an abort leaves the file as it was;
//   "private"   the output goes to `name` in `folder`, the page's private
//               storage, through a synchronous access handle;
//   "memory"    each batch becomes a Blob of its own, which the browser
//               keeps in its own store, for a browser that offers the page
//               neither of the above; the worker holds the output, one Blob
//               made of them, and is the file's own.
//
// A worker that holds an output in memory converts nothing more. It answers
// the page's
//   { id, read: [at, end] }   with { id, bytes }, those bytes of the output
//   { id, wav: header }       with { id, url }, a blob: URL of a WAV: the
//                             header, then the output
// until the page ends it, which lets go of all of it at once: a Blob that
// the page held would stay until its garbage collector ran. A worker that
// holds large Blobs collects its garbage less often, so this one makes
// next to none: the buffers that a file stream reads into are freed as
// soon as they are copied (read_into).
// The picture (picture.cpp) is gathered from each batch as it is converted;
// `picture` is a copy of it, which batch.js's picture_of describes.
import { module_view, picture_of } from './batch.js';

let instance = null;
// The output this worker holds, on the memory sink.
let held = null;

// Answers the page's requests for the output held.
function answer({ id, read, wav }) {
    if (read)
        held.slice(...read).arrayBuffer().then(
            (bytes) => self.postMessage({ id, bytes }, [bytes]),
            (error) => self.postMessage({ id, error: describe(error) }));
    else
        self.postMessage({ id, url: URL.createObjectURL(new Blob([wav, held], { type: 'audio/wav' })) });
}

// Serves the page's messages, converting each batch with `steps`: the
// functions of batch.js, or a benchmark's in place of one of them.
export function serve_page(steps) {
    self.onmessage = ({ data }) => {
        if ('id' in data) {
            answer(data);
        } else if (data.module) {
            instance = WebAssembly.instantiate(data.module);
        } else {
            const run = async () => {
                let result;
                try {
                    result = await convert(data, steps);
                } catch (error) {
                    result = { failed: 'error', error: describe(error) };
                }
                self.postMessage(result);
            };
            if (self.navigator.locks)
                navigator.locks.request(data.job, () => {
                    self.postMessage({ started: true });
                    return run();
                });
            else {
                self.postMessage({ started: false });
                run();
            }
        }
    };
}

// A failure whose facts the page words: { failed: what, ...facts }.
class Failure extends Error {
    constructor(facts) {
        super(facts.failed);
        this.facts = facts;
    }
}

const describe = (error) => error && error.name ? `${error.name}: ${error.message}` : String(error);

// Whether `file` can still be read from its start: a browser refuses to
// read a file that changed, was moved or was deleted since it was chosen.
const still_readable = (file) => file.slice(0, 1).arrayBuffer().then(() => true, () => false);

// The slice being read, its stream and the stream's reader. Chromium may
// collect a stream that only its own pending read refers to, and that read
// then never settles; held here, they stay until the next slice.
let reading = null;

// Reads `count` bytes of `file` from `at` into `buffer`, which it takes
// over, and returns them as a view. A byte stream reads straight into the
// buffer, so the same two buffers serve a whole file and the browser's
// memory stays flat; a new buffer for each slice (Blob.arrayBuffer) would
// pile up until the garbage collector ran. A browser whose file streams are
// not byte streams gives each slice in small chunks, each a buffer of its
// own: copied into the buffer, it is freed at once (transfer) where the
// engine can, not left for the collector, which in a worker that holds an
// output in memory runs seldom. A slice that ends early or late means the
// file changed; a read that fails, that the file changed too, unless the
// file still reads from its start.
async function read_into(file, at, count, buffer) {
    const slice = file.slice(at, at + count);
    try {
        const stream = slice.stream();
        let reader = null;
        try {
            reader = stream.getReader({ mode: 'byob' });
        } catch {
            // Not a byte stream.
        }
        if (reader === null) {
            reader = stream.getReader();
            reading = { slice, stream, reader };
            const into = new Uint8Array(buffer, 0, count);
            let filled = 0;
            for (;;) {
                const { done, value } = await reader.read();
                if (done)
                    break;
                if (value.length > count - filled)
                    throw new Failure({ failed: 'changed' });
                into.set(value, filled);
                filled += value.length;
                if (value.byteLength === value.buffer.byteLength)
                    value.buffer.transfer?.(0);
            }
            if (filled !== count)
                throw new Failure({ failed: 'changed' });
            return into;
        }
        reading = { slice, stream, reader };
        for (let filled = 0; ;) {
            // Once the view is full, a read of one byte more must find the end.
            const { done, value } = await reader.read(filled < count
                ? new Uint8Array(buffer, filled, count - filled) : new Uint8Array(buffer, 0, 1));
            if (value === undefined)
                throw new Failure({ failed: 'unreadable', error: 'no data' });
            buffer = value.buffer;
            if (done !== (filled === count))
                throw new Failure({ failed: 'changed' });
            if (done)
                return new Uint8Array(buffer, 0, count);
            filled += value.length;
        }
    } catch (error) {
        if (error instanceof Failure)
            throw error;
        throw new Failure({ failed: await still_readable(file) ? 'unreadable' : 'changed', error: describe(error) });
    }
}

// A fingerprint of a slice's bytes (FNV-1a over 4-byte words; a slice is
// whole blocks).
function fingerprint(bytes) {
    let hash = 0x811c9dc5;
    for (const word of new Int32Array(bytes.buffer, bytes.byteOffset, bytes.length >> 2))
        hash = Math.imul(hash ^ word, 16777619);
    return hash;
}

// On the memory sink, where each batch becomes a Blob, smaller batches keep
// less of the output on its way into the browser's store at any moment.
const memory_batch = 1048576;

async function convert({ file, sink, handle, folder, name }, steps) {
    const { exports } = await instance;
    const module = module_view(exports);
    const batch = sink === 'memory' ? Math.min(memory_batch, exports.page_batch_size()) : exports.page_batch_size();
    const total = Number(exports.page_converted_size(BigInt(file.size)));

    // What lets go of the output when the conversion fails; undoing it is
    // the page's.
    let release = null;
    let write;
    let finish;
    try {
        if (sink === 'private') {
            const { quota, usage } = await navigator.storage.estimate();
            if (quota !== undefined && total > quota - usage)
                throw new Failure({ failed: 'quota', room: Math.max(quota - usage, 0), needed: total });
            const entry = await folder.getFileHandle(name, { create: true });
            const access = await entry.createSyncAccessHandle();
            release = () => access.close();
            access.truncate(0);
            write = (bytes, at) => {
                let done = 0;
                try {
                    done = access.write(bytes, { at });
                } catch (error) {
                    if (error.name !== 'QuotaExceededError')
                        throw error;
                }
                if (done !== bytes.length)
                    throw new Failure({ failed: 'full', needed: total });
            };
            finish = () => {
                access.flush();
                access.close();
            };
        } else if (sink === 'memory') {
            // The batch is copied out of the module's memory into a Blob:
            // the browser keeps its bytes in its own store.
            const parts = [];
            write = (bytes) => {
                parts.push(new Blob([bytes]));
            };
            finish = () => {
                held = new Blob(parts, { type: 'application/octet-stream' });
                parts.length = 0;
            };
        } else {
            const writable = await handle.createWritable();
            release = () => writable.abort();
            write = (bytes) => writable.write(bytes);
            finish = () => writable.close();
        }
        self.postMessage({ total });
        exports.page_picture_start(BigInt(total / 4)); // 4-byte frames

        // The next slice is read while the current one is converted and
        // written, each into one of two buffers that serve the whole file.
        const size = Math.min(batch, total);
        const read_slice = (at, buffer) => read_into(file, at, Math.min(batch, total - at), buffer);
        let spare = new ArrayBuffer(size);
        let next = total > 0 ? read_slice(0, new ArrayBuffer(size)) : null;
        let last_progress = 0;
        // The first and the last slice as read, [at, fingerprint], to read
        // again at the end.
        const ends = [];
        for (let at = 0; at < total;) {
            const slice = await next;
            const count = slice.length;
            const after = at + count;
            next = after < total ? read_slice(after, spare) : null;
            if (at === 0 || after === total)
                ends.push([at, fingerprint(slice)]);
            const converted = steps.rearrange(module, slice);
            steps.add_to_picture(module, count);
            await write(converted, at);
            spare = slice.buffer;
            at = after;
            const now = performance.now();
            if (now - last_progress > 100 || at === total) {
                last_progress = now;
                self.postMessage({ progress: at, picture: picture_of(module) });
            }
        }
        // Some browsers read a file that is rewritten in place, of the same
        // size, unawares, and the output would mix old bytes and new: its
        // first and last slices, read again, must be as they were. A rewrite
        // from the start that overlaps the conversion changes one of them.
        for (const [at, print] of ends) {
            const again = await read_slice(at, spare);
            spare = again.buffer;
            if (fingerprint(again) !== print)
                throw new Failure({ failed: 'changed' });
        }
        self.postMessage({ closing: true });
        await finish();
        release = null;
        const done = { done: true, bytes: total, picture: picture_of(module) };
        return held === null ? done : { ...done, url: URL.createObjectURL(held), size: held.size };
    } catch (error) {
        if (release !== null) {
            try {
                await release();
            } catch {
                // The first failure is the one to report.
            }
        }
        if (error instanceof Failure)
            return error.facts;
        if (error && error.name === 'QuotaExceededError')
            return { failed: 'full', needed: total };
        return { failed: 'error', error: describe(error) };
    }
}
