// The names the page gives: each download's, and each row's.
//
// Download names. Browsers change a name each in their own way: Chromium,
// Firefox and WebKit each drop, replace or keep differently the invisible
// and direction-changing characters (U+200B, U+200E, U+202E, U+2066,
// U+FEFF, U+2028, U+0085), no-break spaces, a leading "~" and
// percent-escapes such as "%20"; a long name may come out shortened or as
// an empty file; and one given twice in a visit may overwrite the first or
// be renamed. So a download's name is built from characters that all three
// keep as they are: letters, marks and digits of any script, the space
// (not at either end) and a few marks of punctuation; every other
// character becomes "_". It is at most `name_bytes_max` bytes of UTF-8
// (room for the browser's own ".crdownload" or ".part" under the usual
// 255), no file system forbids it, and it is unique in the visit, whatever
// the letter case. The name the page states is then the name the browser
// saves.
import { wav_name } from './wav.js';

const name_bytes_max = 200;
const utf8_length = (text) => new TextEncoder().encode(text).length;

// Letters, marks and digits, but none that a browser treats as invisible
// (U+3164, U+115F and the like are letters, and ignorable too).
const kept_letter = /^(?!\p{Default_Ignorable_Code_Point})[\p{L}\p{M}\p{N}]$/u;
const kept_other = new Set([...' -_.,()[]\'!+=@&\u2013\u2014']);
const kept = (character) => kept_other.has(character) || kept_letter.test(character);

function shorten(text, max_bytes) {
    let result = '';
    for (const character of text) {
        if (utf8_length(result + character) > max_bytes)
            break;
        result += character;
    }
    return result;
}

// Spaces and dots at either end: Windows drops the last, a leading dot
// hides a file, and a leading or trailing space is easily lost.
const trim = (text) => text.replace(/^[ .]+|[ .]+$/g, '');

// The stem a download is named after: `file_name` with every character
// outside the allow-list as "_", in its composed form (a name from macOS
// comes decomposed), and never a device name of Windows.
export function download_stem(file_name) {
    let stem = trim([...file_name.normalize('NFC')].map((c) => (kept(c) ? c : '_')).join('')) || 'converted';
    if (/^(con|prn|aux|nul|com\d|lpt\d)(\.|$)/i.test(stem))
        stem = `_${stem}`;
    return stem;
}

// The names given in one visit: `raw(file_name)` names the raw file of an
// input, `wav(raw_name)` the WAV beside a raw file; no two alike.
export function visit_names() {
    const given = new Set();
    const unique = (stem, ending) => {
        for (let n = 1; ; ++n) {
            const end = n === 1 ? ending : ` (${n})${ending}`;
            const name = trim(shorten(stem, name_bytes_max - utf8_length(end))) + end;
            if (!given.has(name.toLowerCase())) {
                given.add(name.toLowerCase());
                return name;
            }
        }
    };
    return {
        raw: (file_name) => unique(download_stem(file_name), '.raw'),
        wav: (raw_name) => unique(wav_name(raw_name).replace(/\.wav$/, ''), '.wav'),
    };
}

// Each row's label: the file's name as it is, but with every control,
// format and separator character (a right-to-left override, which would
// turn the row's own sentence around, or a line break) shown as U+FFFD;
// with " (2)" and on for a name already shown, so that every control and
// progress bar has a name of its own.
export function row_labels() {
    const shown = new Map();
    return (file_name) => {
        const name = file_name.replace(/[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/gu, '\uFFFD');
        const n = (shown.get(name) || 0) + 1;
        shown.set(name, n);
        return n === 1 ? name : `${name} (${n})`;
    };
}
