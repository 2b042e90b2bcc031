// What the page says and names, in Node.js: the modules that hold no page
// element (names.js, words.js, waveform.js, listen.js's start point), each
// rule where it lives. The browser tests check that the browsers save the
// names given here, and show these sentences.
import test from 'node:test';
import assert from 'node:assert/strict';
import { start_frame } from '../listen.js';
import { download_stem, row_labels, visit_names } from '../names.js';
import { column_range, column_span, peaks } from '../waveform.js';
import { dbfs, failure_sentence, no_wav, size_text, summary } from '../words.js';

test('a download is named from characters every browser keeps, and no file system refuses', () => {
    const cases = [
        ['x.str', 'x.str.raw'],
        ['Grüße aus Köln – été 2.str', 'Grüße aus Köln – été 2.str.raw'],
        ['Gru\u0308ße.str', 'Grüße.str.raw'], // decomposed, as macOS gives it
        ['日本語の名前.str', '日本語の名前.str.raw'],
        ['photo\u202Egnp.str', 'photo_gnp.str.raw'], // a right-to-left override
        ['a\u200Bb\u200Ec\u2066d\uFEFFe.str', 'a_b_c_d_e.str.raw'],
        ['line\u2028break\u0085.str', 'line_break_.str.raw'],
        ['no\u00A0break.str', 'no_break.str.raw'],
        ['~tilde.str', '_tilde.str.raw'],
        ['per%20cent.str', 'per_20cent.str.raw'],
        ['say "hi" <now>.str', 'say _hi_ _now_.str.raw'],
        ['a/b\\c:d*e?f|g.str', 'a_b_c_d_e_f_g.str.raw'],
        ['tab\there.str', 'tab_here.str.raw'],
        ['hangul\u3164filler.str', 'hangul_filler.str.raw'], // a letter, and invisible
        ['  .hidden.str. ', 'hidden.str.raw'],
        ['...', 'converted.raw'],
        ['', 'converted.raw'],
        ['con', '_con.raw'],
        ['LPT1.str', '_LPT1.str.raw'],
        ['[1] (b), c! d+e=f@g&h_i-j.str', '[1] (b), c! d+e=f@g&h_i-j.str.raw'],
    ];
    for (const [file_name, expected] of cases)
        assert.equal(visit_names().raw(file_name), expected, JSON.stringify(file_name));
});

test('download names are at most 200 bytes of UTF-8, and unique in a visit whatever the case', () => {
    const names = visit_names();
    const long = names.raw(`${'n'.repeat(236)}.str`);
    assert.equal(long, `${'n'.repeat(196)}.raw`);
    // Never a character cut in two, nor a space or dot left before the end.
    const wide = names.raw('é'.repeat(150));
    assert.ok(new TextEncoder().encode(wide).length <= 200);
    assert.equal(wide, `${'é'.repeat(98)}.raw`);
    assert.equal(names.raw(`${'a'.repeat(195)} b.str`), `${'a'.repeat(195)}.raw`);
    assert.deepEqual(['Twice.str', 'twice.str', 'TWICE.str'].map(names.raw),
        ['Twice.str.raw', 'twice.str (2).raw', 'TWICE.str (3).raw']);
    assert.deepEqual(['twice.str.raw', 'twice.str (2).raw', 'twice.str.raw'].map(names.wav),
        ['twice.str.wav', 'twice.str (2).wav', 'twice.str (3).wav']);
    const full = names.raw(`${'m'.repeat(300)}`);
    assert.equal(names.raw(`${'m'.repeat(300)}`), `${'m'.repeat(196 - 4)} (2).raw`);
    assert.equal(full, `${'m'.repeat(196)}.raw`);
    assert.equal(download_stem('\u202E'), '_');
});

test('a row shows the file name as it is, but for characters that would turn its sentence or break it', () => {
    const label = row_labels();
    assert.equal(label('photo\u202Egnp.str'), 'photo\uFFFDgnp.str');
    assert.equal(label('a\nb\u2028c.str'), 'a\uFFFDb\uFFFDc.str');
    assert.equal(label('Grüße – 日本.str'), 'Grüße – 日本.str');
    assert.deepEqual(['twice.str', 'twice.str', 'twice.str'].map(label),
        ['twice.str', 'twice.str (2)', 'twice.str (3)']);
});

test('sizes in words', () => {
    const cases = [[0, '0 bytes'], [1, '1 byte'], [1023, '1023 bytes'], [1048575, '1048575 bytes'],
        [1048576, '1.0 MiB'], [3 * 1048576 + 517, '3.0 MiB'], [2 ** 32, '4096.0 MiB']];
    for (const [bytes, words] of cases)
        assert.equal(size_text(bytes), words);
});

test('a peak in dBFS, with a minus sign, and full scale either way is 0.0', () => {
    const cases = [[32768, '0.0 dBFS'], [32767, '0.0 dBFS'], [16384, '\u22126.0 dBFS'],
        [1, '\u221290.3 dBFS'], [32000, '\u22120.2 dBFS']];
    for (const [peak, words] of cases)
        assert.equal(dbfs(peak), words, `${peak}`);
});

// A picture as the worker sends it, `width` columns of which the first
// `columns` are in use, from `ranges[order][channel][column]` = [least,
// greatest]; a column not given holds no frame yet.
function picture_from(columns, width, ranges) {
    const values = new Int16Array(8 * width);
    for (let order = 0; order < 2; ++order)
        for (let kind = 0; kind < 2; ++kind)
            for (let channel = 0; channel < 2; ++channel)
                for (let column = 0; column < width; ++column)
                    values[(2 * (2 * order + kind) + channel) * width + column] =
                        (ranges[order][channel][column] || [32767, -32768])[kind];
    return { width, columns, values, identical: false };
}

test('the picture as the page reads it: each column in either byte order, and each channel\'s peak', () => {
    const little = [[[-5, 7], [0, 0], [-32768, 100]], [[2, 3]]];
    const big = [[[-1280, 1792]], [[512, 768], [-3, -2]]];
    const picture = picture_from(3, 4, [little, big]);
    assert.deepEqual(column_range(picture, false, 0, 0), [-5, 7]);
    assert.deepEqual(column_range(picture, true, 0, 0), [-1280, 1792]);
    assert.deepEqual(column_range(picture, false, 1, 0), [2, 3]);
    assert.deepEqual(column_range(picture, true, 1, 1), [-3, -2]);
    // Columns that hold no frame yet count for nothing.
    assert.deepEqual(peaks(picture, false), [32768, 3]);
    assert.deepEqual(peaks(picture, true), [1792, 768]);
    assert.equal(summary({ columns: 3, peaks: [32768, 0], identical: false, done: true }),
        'first channel: peak 0.0 dBFS; second channel: silent');
    assert.equal(summary({ columns: 3, peaks: [16384, 16384], identical: true, done: false }),
        'first channel: peak \u22126.0 dBFS; second channel: peak \u22126.0 dBFS; ' +
        'the two channels are identical (so far)');
    assert.equal(summary({ columns: 0, peaks: [0, 0], identical: true, done: true }),
        'nothing to draw: the raw file is empty');
});

test('a short output\'s columns are drawn across the whole picture in whole pixels', () => {
    for (const [columns, pixels] of [[1, 640], [5, 640], [3, 700], [640, 640], [640, 1392]]) {
        let right = 0;
        for (let column = 0; column < columns; ++column) {
            const [left, width] = column_span(column, columns, pixels);
            assert.equal(left, right, `${columns} in ${pixels}: column ${column} starts where the last ended`);
            assert.ok(Number.isInteger(width) && width >= 1);
            right = left + width;
        }
        assert.equal(right, pixels, `${columns} in ${pixels}: the last column ends at the edge`);
    }
});

test('the point to listen from: a pointer at the right edge plays the last second', () => {
    const cases = [
        [0, 441000, 44100, 0],
        [0.5, 441000, 44100, 220500],
        [1, 441000, 44100, 396900],
        [0.99, 441000, 44100, 396900],
        [1, 1000, 44100, 0], // shorter than a second
    ];
    for (const [fraction, frames, rate, expected] of cases)
        assert.equal(start_frame(fraction, frames, rate), expected, `${fraction} of ${frames} at ${rate}`);
});

test('the sentences of a failed file, and of an output too large for a WAV', () => {
    const cases = [
        [{ failed: 'cancelled' }, 'cancelled; nothing was written to x.raw.'],
        [{ failed: 'changed' }, 'failed: the file changed while it was being read. Nothing was written to x.raw.'],
        [{ failed: 'size', got: 10, needed: 2048, written: true },
            'failed: the raw file came out at 10 bytes, not 2048 bytes. x.raw was written, and may not hold the ' +
            'whole raw file.'],
        [{ failed: 'unchecked', written: true }, 'failed: the raw file could not be read back to check its size. ' +
            'x.raw was written, and may not hold the whole raw file.'],
        [{ failed: 'stopped', why: 'hang' },
            'failed: the converter made no progress for a minute, and was stopped. Nothing was written to x.raw.'],
        [{ failed: 'error' }, 'failed: something unexpected went wrong in the browser. Nothing was written to x.raw.'],
    ];
    for (const [facts, sentence] of cases)
        assert.equal(failure_sentence(facts, 'x.raw'), sentence);
    assert.equal(no_wav(2 ** 32 - 37), null);
    assert.equal(no_wav(2 ** 32), 'No WAV: this output is 4096.0 MiB, too large for a WAV, which holds at most ' +
        '4294967259 bytes of samples.');
});
