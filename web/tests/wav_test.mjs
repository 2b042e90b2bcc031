// The WAV header of wav.js, in Node.js: the largest output a WAV can hold
// and the first it cannot, which no browser test reaches (it would convert
// 4 GiB). The browser tests check the header and the bytes after it for
// real outputs on every route.
import test from 'node:test';
import assert from 'node:assert/strict';
import { wav_header, wav_name } from '../wav.js';

test('a WAV holds every output up to 4 GiB less its header, and no larger one', () => {
    const cases = [
        [0, true],
        [1024, true],
        [2 ** 32 - 1024, true], // the largest output under 4 GiB
        [2 ** 32 - 36 - 1, true], // the largest of all
        [2 ** 32 - 36, false],
        [2 ** 32, false],
        [2 ** 40, false],
    ];
    for (const [bytes, fits] of cases) {
        const header = wav_header(bytes, 96000);
        assert.equal(header !== null, fits, `${bytes} bytes`);
        if (!fits)
            continue;
        const view = new DataView(header.buffer);
        assert.equal(header.length, 44);
        assert.equal(view.getUint32(4, true), 36 + bytes, `${bytes} bytes: the RIFF chunk's size`);
        assert.equal(view.getUint32(40, true), bytes, `${bytes} bytes: the data chunk's size`);
        assert.equal(view.getUint32(28, true), 4 * 96000, 'bytes a second');
    }
});

test('the WAV is named after the raw file', () => {
    assert.equal(wav_name('x.str.raw'), 'x.str.wav');
    assert.equal(wav_name('tone (2).raw'), 'tone (2).wav');
});
