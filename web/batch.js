// One batch through the converter's module, in the worker: the steps that
// convert_worker.js takes for each batch, each a function of its own, which
// a benchmark replaces by name (bench/bench_page.mjs) to time the page
// without one of them.

// The module's view the steps share: its exports, its memory and the two
// batch buffers in it.
export function module_view(exports) {
    return {
        exports,
        memory: exports.memory,
        input: exports.page_batch_input(),
        output: exports.page_batch_output(),
        block: exports.page_block_size(),
    };
}

// Rearranges `slice`, whole blocks of the input, and returns the output's
// bytes, a view of the module's memory until the next batch.
export function rearrange(module, slice) {
    const { exports, memory, input, output, block } = module;
    new Uint8Array(memory.buffer, input, slice.length).set(slice);
    exports.page_convert_batch(slice.length / block);
    return new Uint8Array(memory.buffer, output, slice.length);
}

// Adds the batch that rearrange() was last given, `bytes` long, to the
// picture (picture.cpp).
export function add_to_picture(module, bytes) {
    module.exports.page_picture_batch(module.input, bytes / module.block);
}

// The picture as it stands, copied out of the module's memory: `values`
// holds `width` columns for each byte order (little-endian first), least
// or greatest, and channel, in that order, of which the first `columns`
// are in use; `identical` is true while both channels hold the same bytes.
export function picture_of({ exports }) {
    const width = exports.page_picture_width();
    return {
        width,
        columns: exports.page_picture_columns(),
        values: new Int16Array(exports.memory.buffer, exports.page_picture(), 8 * width).slice(),
        identical: exports.page_picture_identical() === 1,
    };
}
