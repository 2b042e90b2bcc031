// Converts files one at a time, away from the page's thread, each in
// whole-block batches read with Blob.slice: a file is never read whole.
// converter.js starts it from a blob: URL of this source, which the build
// writes into converter.js, so that the page's policy binds it too, and
// sends it
//   { module }                        once: the compiled converter
//   { file, sink, handle?, folder?, name?, copy_only?, batch? }   a file
//   "cancel"                          stop the file being converted
// and hears back, for each file,
//   { total }                         bytes of output it will write
//   { progress, picture }             bytes of output written so far, and
//                                     the picture of the output so far
//   { done, bytes, times, picture, blob? }   the output is complete
//   { failed, ... }                   nothing is left behind; `failed` says
//                                     what went wrong, the other fields
//                                     give its facts (the page words them)
// sink "writable": `handle` is a file the user chose; it is written through
// createWritable, which keeps the data aside until close(), so an abort
// leaves the file as it was.
// sink "private": the output goes to `name` in `folder`, the page's private
// storage, through a synchronous access handle; on failure it is removed.
// sink "memory": the batches are gathered into one Blob, returned with
// `done`, for a browser that offers the page neither of the above; the
// browser may hold it in memory.
// copy_only writes the slices as read, without the module: the benchmark's
// yardstick, the least any page must pay for the same reads and writes.
// The picture (picture.cpp) is gathered from each batch as it is
// converted; `picture` is a copy of it, which picture_of describes.

let instance = null;
let cancelled = false;

self.onmessage = async ({ data }) => {
    if (data === 'cancel') {
        cancelled = true;
    } else if (data.module) {
        instance = WebAssembly.instantiate(data.module);
    } else {
        cancelled = false;
        let result;
        try {
            result = await convert(data);
        } catch (error) {
            result = { failed: 'error', error: describe(error) };
        }
        self.postMessage(result);
    }
};

// A failure whose facts the page words: { failed: what, ...facts }.
class Failure extends Error {
    constructor(facts) {
        super(facts.failed);
        this.facts = facts;
    }
}

// The picture as it stands, copied out of the module's memory: `values`
// holds `width` columns for each byte order (little-endian first), least
// or greatest, and channel, in that order, of which the first `columns`
// are in use; `identical` is true while both channels hold the same bytes.
function picture_of(exports) {
    const width = exports.page_picture_width();
    return {
        width,
        columns: exports.page_picture_columns(),
        values: new Int16Array(exports.memory.buffer, exports.page_picture(), 8 * width).slice(),
        identical: exports.page_picture_identical() === 1,
    };
}

const describe = (error) => error && error.name ? `${error.name}: ${error.message}` : String(error);

// The slice being read, its stream and the stream's reader. Chromium may
// collect a stream that only its own pending read refers to, and that read
// then never settles; held here, they stay until the next slice.
let reading = null;

// Reads `count` bytes of `file` from `at` into `buffer`, which it takes
// over, and returns them as a view. A byte stream reads straight into the
// buffer, so the same two buffers serve a whole file and the browser's
// memory stays flat; a new buffer for each slice (Blob.arrayBuffer) would
// pile up until the garbage collector ran. A browser whose file streams are
// not byte streams reads each slice whole.
async function read_into(file, at, count, buffer) {
    const slice = file.slice(at, at + count);
    try {
        let reader;
        try {
            const stream = slice.stream();
            reader = stream.getReader({ mode: 'byob' });
            reading = { slice, stream, reader };
        } catch {
            const bytes = new Uint8Array(await slice.arrayBuffer());
            if (bytes.length !== count)
                throw new Failure({ failed: 'changed' });
            return bytes;
        }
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
        throw new Failure({ failed: 'unreadable', error: error.name });
    }
}

async function convert({ file, sink, handle, folder, name, copy_only, batch }) {
    const { exports } = await instance;
    const block = exports.page_block_size();
    const capacity = exports.page_batch_size();
    batch = Math.min(batch || capacity, capacity);
    const total = Number(exports.page_converted_size(BigInt(file.size)));
    const memory = exports.memory;
    const input = exports.page_batch_input();
    const output = exports.page_batch_output();
    // Milliseconds spent in each step, for the benchmark.
    const times = { read: 0, copy: 0, convert: 0, picture: 0, write: 0, close: 0 };

    // What a failure must undo, once there is something to undo.
    let discard = null;
    let write;
    let finish;
    let blob;
    try {
        if (sink === 'private') {
            const { quota, usage } = await navigator.storage.estimate();
            if (quota !== undefined && total > quota - usage)
                throw new Failure({ failed: 'quota', room: Math.max(quota - usage, 0), needed: total });
            let access = null;
            discard = async () => {
                if (access !== null)
                    access.close();
                await folder.removeEntry(name);
            };
            const entry = await folder.getFileHandle(name, { create: true });
            access = await entry.createSyncAccessHandle();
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
            finish = async () => {
                access.flush();
                access.close();
            };
        } else if (sink === 'memory') {
            // Each batch is copied out of the module's memory into a Blob
            // of its own; the whole is a Blob of those.
            const parts = [];
            write = (bytes) => {
                parts.push(new Blob([bytes]));
            };
            finish = () => {
                blob = new Blob(parts, { type: 'application/octet-stream' });
            };
        } else {
            const writable = await handle.createWritable();
            // The chosen file keeps what it held before; one that the save
            // dialog made for this output, and is still empty, goes.
            discard = async () => {
                await writable.abort().catch(() => {});
                if ((await handle.getFile()).size === 0 && handle.remove)
                    await handle.remove();
            };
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
        for (let at = 0; at < total;) {
            if (cancelled)
                throw new Failure({ failed: 'cancelled' });
            let t = performance.now();
            const slice = await next;
            const count = slice.length;
            const after = at + count;
            next = after < total ? read_slice(after, spare) : null;
            let bytes = slice;
            let now = performance.now();
            times.read += now - t;
            t = now;
            if (!copy_only) {
                new Uint8Array(memory.buffer, input, count).set(bytes);
                now = performance.now();
                times.copy += now - t;
                t = now;
                exports.page_convert_batch(count / block);
                now = performance.now();
                times.convert += now - t;
                t = now;
                exports.page_picture_batch(input, count / block);
                now = performance.now();
                times.picture += now - t;
                t = now;
                bytes = new Uint8Array(memory.buffer, output, count);
            }
            await write(bytes, at);
            spare = slice.buffer;
            now = performance.now();
            times.write += now - t;
            at = after;
            if (now - last_progress > 100 || at === total) {
                last_progress = now;
                self.postMessage({ progress: at, picture: picture_of(exports) });
            }
        }
        if (cancelled)
            throw new Failure({ failed: 'cancelled' });
        const t = performance.now();
        await finish();
        discard = null;
        times.close = performance.now() - t;
        return { done: true, bytes: total, times, blob, picture: picture_of(exports) };
    } catch (error) {
        if (discard !== null) {
            try {
                await discard();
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
