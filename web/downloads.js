// Handing outputs and WAVs to the browser's downloads. They are started
// one at a time, a moment apart: WebKit drops a download that another one,
// started at once after it, overtakes. What a download reads is kept a
// while after it starts, time for the browser to copy it at a slow disk's
// pace.
import { disk_bytes_per_ms } from './convert.js';

const download_gap_ms = 1000;
const keep_after_download_ms = 60000;
let downloads = Promise.resolve();

// Starts the download of `url` as `name`; `done_reading`, when given, is
// called once the browser has had time to copy its `bytes`. Resolves once
// the download has started.
export function hand_over(url, name, bytes, done_reading = () => {}) {
    const started = downloads.then(() => {
        const link = document.createElement('a');
        link.href = url;
        link.download = name;
        link.hidden = true;
        document.body.append(link);
        link.click();
        link.remove();
        setTimeout(done_reading, keep_after_download_ms + bytes / disk_bytes_per_ms);
    });
    downloads = started.then(() => new Promise((wait) => setTimeout(wait, download_gap_ms)))
        .catch((error) => console.error(error));
    return started;
}

// Resolves once every download asked for so far has started.
export const downloads_started = () => downloads;
