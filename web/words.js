// What the page says in words of sizes, levels and failures: no page
// element here, so that every sentence can be checked on its own.
import { wav_largest_output } from './wav.js';

// Sizes as the page writes them.
export const size_text = (bytes) => bytes === 1 ? '1 byte'
    : bytes < 1048576 ? `${bytes} bytes` : `${(bytes / 1048576).toFixed(1)} MiB`;

// "−6.0 dBFS": the level of a peak against the greatest a 16-bit sample
// can be, to a tenth, with a minus sign, not a hyphen; a full-scale peak
// either way (32767 or −32768) is "0.0 dBFS".
export function dbfs(peak) {
    const level = Math.round(200 * Math.log10(peak / 32768)) / 10;
    return `${(level === 0 ? 0 : level).toFixed(1).replace('-', '\u2212')} dBFS`;
}

// The summary under a picture, which is also its name for screen readers:
// each channel's peak (`peaks`, as waveform.js reads them), whether the two
// channels are identical, and "(so far)" until the whole output is in it.
export function summary({ columns, peaks, identical, done }) {
    if (columns === 0)
        return 'nothing to draw: the raw file is empty';
    const words = ['first channel', 'second channel'].map((name, channel) =>
        peaks[channel] === 0 ? `${name}: silent` : `${name}: peak ${dbfs(peaks[channel])}`);
    if (identical)
        words.push('the two channels are identical');
    return `${words.join('; ')}${done ? '' : ' (so far)'}`;
}

// Why no WAV is offered for an output of `bytes`, or null when one can be.
export const no_wav = (bytes) => bytes <= wav_largest_output ? null
    : `No WAV: this output is ${size_text(bytes)}, too large for a WAV, which holds at most ` +
      `${wav_largest_output} bytes of samples.`;

// Why a file failed, in words, from the facts the conversion gives.
export function reason(facts) {
    switch (facts.failed) {
    case 'changed':
        return 'the file changed while it was being read';
    case 'unreadable':
        return 'the file could not be read';
    case 'quota':
        return `the browser lets this page keep only ${size_text(facts.room)} more, and the raw file needs ` +
            size_text(facts.needed);
    case 'full':
        return `the browser's storage for this page filled up, and the raw file needs ${size_text(facts.needed)}`;
    case 'size':
        return `the raw file came out at ${size_text(facts.got)}, not ${size_text(facts.needed)}`;
    case 'unchecked':
        return 'the raw file could not be read back to check its size';
    case 'stopped':
        return {
            error: 'the converter stopped with an error',
            ended: 'the converter stopped before it had finished',
            hang: 'the converter made no progress for a minute, and was stopped',
        }[facts.why];
    default:
        return 'something unexpected went wrong in the browser';
    }
}

// A failed file's sentence. `where` is its raw file's name; `written` says
// that the chosen file was already completed when the failure came, so it
// holds what the conversion wrote.
export function failure_sentence(facts, where) {
    if (facts.failed === 'cancelled')
        return `cancelled; nothing was written to ${where}.`;
    if (facts.written)
        return `failed: ${reason(facts)}. ${where} was written, and may not hold the whole raw file.`;
    return `failed: ${reason(facts)}. Nothing was written to ${where}.`;
}
