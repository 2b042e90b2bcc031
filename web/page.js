// The page: takes the files the user drops or picks, has a worker convert
// each in turn (convert_worker.js), hands each output over, and says how
// each went. The block rearrangement and the format's sizes come from the
// converter's own code, compiled to WebAssembly; the build writes it and the
// worker's source into this script, and the script into index.html.

const module_hex = '@PAGE_MODULE_HEX@';
const worker_hex = '@WORKER_SOURCE_HEX@';

// Sizes as the page writes them.
const size_text = (bytes) => bytes === 1 ? '1 byte'
    : bytes < 1048576 ? `${bytes} bytes` : `${(bytes / 1048576).toFixed(1)} MiB`;

function decode_hex(hex) {
    const bytes = new Uint8Array(hex.length / 2);
    for (let i = 0; i < bytes.length; ++i)
        bytes[i] = parseInt(hex.substr(2 * i, 2), 16);
    return bytes;
}

let compiled = null;
let worker_url = null;

// Starts a worker with the compiled converter. It runs from a blob: URL of
// its source, and so under the page's policy: a worker started from a URL
// of its own would take the policy of that response, which a static server
// leaves empty, and could open connections the page cannot. Rejects when
// the browser cannot compile the module.
async function start_worker() {
    compiled ??= WebAssembly.compile(decode_hex(module_hex));
    const module = await compiled;
    worker_url ??= URL.createObjectURL(new Blob([decode_hex(worker_hex)], { type: 'text/javascript' }));
    const worker = new Worker(worker_url);
    worker.postMessage({ module });
    return worker;
}

// Where outputs go, the first that the browser offers:
//   writable  each output is written, as it is converted, into a file the
//             user chooses in the save dialog;
//   private   it is converted into the page's private storage in the
//             browser, then handed over as a download;
//   memory    it is gathered in a Blob, which the browser may hold in
//             memory, then handed over as a download; the page holds one
//             such output at a time.
let route = 'memory';

// Private copies wait for their download in one folder per visit, under
// this folder of the origin's private storage, each visit holding a lock
// named after its folder while the page is open.
const private_root_name = 'str_to_raw conversions';
const visit = crypto.randomUUID();

// An output this large or larger gets a question first, each time, on the
// routes that may hold it in memory: the memory route always, the private
// one in a private window, which the page cannot tell from another.
const large_file = 512 * 1048576;

// A worker that sends nothing for this long while it converts is taken to
// hang: a message comes after every batch of 8 MiB, a wait the bench saw
// reach a few seconds at most on a loaded machine (bench/README.md), so a
// minute leaves a wide margin and a stuck file is not left for long.
// Completing the output (closing a chosen file) sends nothing until it
// ends, and may copy the whole output, so it is given time for that at a
// slow disk's pace.
const quiet_limit_ms = 60000;
const closing_bytes_per_ms = 4 * 1048576 / 1000;

// A worker's lock is free once its last message for a file is sent; that
// message may still be on its way when the page learns of the lock.
const last_message_grace_ms = 2000;

const list = document.getElementById('files');
const problem = document.getElementById('problem');
const outcomes = document.getElementById('outcomes');

function say_problem(text) {
    problem.textContent = text;
    problem.hidden = false;
}

// Each outcome is one more line in the polite live region, so that a
// screen reader says every one, however close together they come.
function announce(text) {
    const line = document.createElement('p');
    line.textContent = text;
    outcomes.append(line);
}

// Opens this visit's folder for private copies, and removes the folders of
// earlier visits that are closed (their lock is free): what a closed page
// could not delete in time.
async function open_private_folder() {
    const root = await navigator.storage.getDirectory();
    const all = await root.getDirectoryHandle(private_root_name, { create: true });
    const held = new Set(((await navigator.locks.query()).held || []).map((lock) => lock.name));
    for await (const [name, entry] of all.entries()) {
        if (entry.kind !== 'directory' || held.has(`${private_root_name}/${name}`))
            continue;
        await navigator.locks.request(`${private_root_name}/${name}`, { ifAvailable: true }, async (lock) => {
            if (lock)
                await all.removeEntry(name, { recursive: true }).catch(() => {});
        });
    }
    let release;
    const until_closed = new Promise((resolve) => { release = resolve; });
    await new Promise((granted) => {
        navigator.locks.request(`${private_root_name}/${visit}`, () => {
            granted();
            return until_closed;
        });
    });
    const folder = await all.getDirectoryHandle(visit, { create: true });
    // Leaving the page deletes this visit's copies; what the browser does not
    // finish then, the next visit removes.
    addEventListener('pagehide', () => {
        all.removeEntry(visit, { recursive: true }).catch(() => {}).finally(release);
    });
    return folder;
}

// Download names. Browsers shorten, rename or refuse a name each in their
// own way (a long one may even come out as an empty file), and one used
// twice in a visit may overwrite the first or be renamed: so the page gives
// each download a name that no file system forbids, at most
// `name_bytes_max` bytes of UTF-8 (room for the browser's own ".crdownload"
// or ".part" under the usual 255), and unique in this visit, whatever the
// letter case.
const name_bytes_max = 200;
const utf8_length = (text) => new TextEncoder().encode(text).length;
const given_names = new Set();

function shorten(text, max_bytes) {
    let kept = '';
    for (const character of text) {
        if (utf8_length(kept + character) > max_bytes)
            break;
        kept += character;
    }
    return kept;
}

function download_name(file_name) {
    const trim = (text) => text.replace(/^[\s.]+|[\s.]+$/g, '');
    let stem = trim(file_name.replace(/[\\/:*?"<>|\x00-\x1f\x7f]/g, '_')) || 'converted';
    if (/^(con|prn|aux|nul|com\d|lpt\d)(\.|$)/i.test(stem))
        stem = `_${stem}`;
    for (let n = 1; ; ++n) {
        const end = n === 1 ? '.raw' : ` (${n}).raw`;
        const name = trim(shorten(stem, name_bytes_max - utf8_length(end))) + end;
        if (!given_names.has(name.toLowerCase())) {
            given_names.add(name.toLowerCase());
            return name;
        }
    }
}

// Each row's name: the file's, with " (2)" and on for a name already shown,
// so that every control and progress bar has a name of its own.
const shown_names = new Map();

function row_label(name) {
    const n = (shown_names.get(name) || 0) + 1;
    shown_names.set(name, n);
    return n === 1 ? name : `${name} (${n})`;
}

// One line in the list for each file.
function add_row(file) {
    const label = row_label(file.name);
    const row = document.createElement('li');
    const title = document.createElement('div');
    title.className = 'title';
    title.textContent = `${label} (${size_text(file.size)})`;
    const bar = document.createElement('progress');
    bar.max = 1;
    bar.value = 0;
    bar.setAttribute('aria-label', `${label}: progress`);
    const status = document.createElement('div');
    status.className = 'status';
    status.tabIndex = -1;
    const actions = document.createElement('div');
    row.append(title, bar, status, actions);
    list.append(row);
    const line = { file, label, row, bar, status, actions, job: null };
    line.set_status = (text, kind = '') => {
        status.textContent = text;
        status.className = `status ${kind}`;
    };
    // Replaces the row's buttons; focus that was on one of them moves to
    // the row's status, which says what became of the file.
    line.set_actions = (...controls) => {
        const had_focus = actions.contains(document.activeElement);
        actions.replaceChildren(...controls);
        if (had_focus)
            status.focus();
    };
    line.settle = (state, text, kind) => {
        line.set_status(text, kind);
        row.dataset.state = state;
        announce(`${label}: ${text}`);
    };
    add_picture(line);
    return line;
}

// The files wait in one queue, a promise chain, and one worker converts
// them in turn. Whatever happens to a file, its row settles and the next
// one starts: a worker that fails, ends or hangs is replaced.
let worker = null;
let queue = Promise.resolve();

function enqueue(line, job) {
    job.line = line;
    job.lock = `str_to_raw job ${crypto.randomUUID()}`;
    job.cancelled = false;
    job.state = 'waiting';
    line.job = job;
    line.row.removeAttribute('data-state');
    line.bar.value = 0;
    line.set_status('waiting for the files before it');
    line.set_actions(cancel_button(line));
    queue = queue.then(() => run(job)).catch((error) => console.error(error));
}

// A waiting file is settled at once; a converting one when the worker
// stops.
function cancel_button(line) {
    const cancel = document.createElement('button');
    cancel.textContent = `Cancel ${line.label}`;
    cancel.onclick = () => {
        const { job } = line;
        if (!job || job.cancelled)
            return;
        job.cancelled = true;
        // Not disabled, which would drop the focus to the page's start.
        cancel.setAttribute('aria-disabled', 'true');
        if (job.state === 'waiting')
            failed(job, { failed: 'cancelled' });
        else if (job.cancel)
            job.cancel();
    };
    return cancel;
}

async function run(job) {
    if (job.cancelled)
        return;
    job.state = 'converting';
    // One output in memory at a time: the last one is let go of once its
    // downloads have started, and a large one is given time to go.
    if (job.sink === 'memory') {
        await downloads;
        let largest = 0;
        for (const [let_go, bytes] of held_in_memory) {
            let_go();
            largest = Math.max(largest, bytes);
        }
        if (largest >= settle_above)
            await new Promise((wait) => setTimeout(wait, settle_ms));
    }
    let outcome;
    try {
        outcome = await convert(job);
        if (outcome.done)
            outcome = await deliver(job, outcome);
    } catch (error) {
        outcome = { failed: 'error', error: String(error) };
    }
    if (!outcome.done) {
        await undo(job);
        failed(job, outcome);
    }
}

// Has the worker convert one file; resolves with its last message, or with
// { failed: 'stopped' } when it fails, ends or hangs, after which it is
// replaced. On the memory route the worker is the job's own
// (`job.holder`): it holds the output once converted, and ending it lets
// go of all of it at once, the Blobs it made on the way too.
async function convert(job) {
    worker ??= await start_worker();
    const current = worker;
    if (job.sink === 'memory') {
        job.holder = current;
        worker = null;
    }
    const { line } = job;
    line.set_status('converting');
    return new Promise((resolve) => {
        let over = false;
        let watchdog = null;
        let limit = quiet_limit_ms;
        let total = 0;
        const settle = (outcome) => {
            if (over)
                return;
            over = true;
            clearTimeout(watchdog);
            job.cancel = null;
            current.onmessage = current.onerror = current.onmessageerror = null;
            resolve(outcome);
        };
        const stop = (why) => {
            if (over)
                return;
            current.terminate();
            if (worker === current)
                worker = null;
            settle({ failed: 'stopped', why });
        };
        // Its messages may wait behind a dialog that held the page's
        // thread (the large-file question): the watchdog gives them a
        // second to come in before it decides.
        let last_message = 0;
        const check = () => {
            const quiet = performance.now() - last_message;
            watchdog = quiet >= limit ? setTimeout(() => {
                if (performance.now() - last_message >= limit)
                    stop('hang');
                else
                    check();
            }, 1000) : setTimeout(check, limit - quiet);
        };
        const wake = () => {
            last_message = performance.now();
            clearTimeout(watchdog);
            watchdog = setTimeout(check, limit);
        };
        current.onerror = (event) => {
            event.preventDefault();
            console.error('The converter stopped:', event.message);
            stop('error');
        };
        current.onmessageerror = () => stop('error');
        current.onmessage = ({ data }) => {
            wake();
            if ('started' in data) {
                if (data.started && self.navigator.locks)
                    navigator.locks.request(job.lock, () => {})
                        .then(() => setTimeout(() => stop('ended'), last_message_grace_ms));
            } else if ('total' in data) {
                total = data.total;
                line.bar.max = Math.max(total, 1);
            } else if ('progress' in data) {
                line.bar.value = data.progress;
                show_picture(line, data.picture, false);
            } else if ('closing' in data) {
                limit = quiet_limit_ms + total / closing_bytes_per_ms;
                wake();
            } else {
                settle(data);
            }
        };
        if (job.cancelled) {
            settle({ failed: 'cancelled' });
            return;
        }
        job.cancel = () => current.postMessage('cancel');
        wake();
        const { file, sink, handle, folder, name, lock } = job;
        current.postMessage({ job: lock, file, sink, handle, folder, name });
    });
}

// Removes what a failed conversion left: a private copy (retried, since a
// worker that was stopped lets go of it only a moment later), a file the
// save dialog made for this output and still empty, or the batches held in
// memory. A chosen file that held something keeps it: the worker wrote
// nothing into it.
async function undo(job) {
    job.holder?.terminate();
    try {
        if (job.sink === 'private') {
            for (let tries = 0; ; ++tries) {
                try {
                    await job.folder.removeEntry(job.name);
                    return;
                } catch (error) {
                    if (error.name === 'NotFoundError' || tries === 40)
                        return;
                    await new Promise((wait) => setTimeout(wait, 250));
                }
            }
        }
        if (job.sink === 'writable' && job.handle.remove && (await job.handle.getFile()).size === 0)
            await job.handle.remove();
    } catch (error) {
        console.error('Could not remove a failed output:', error);
    }
}

// Checks the output's size and hands it over: a chosen file is where the
// user wanted it; a private copy or a Blob goes to the browser's downloads,
// and is let go of once the browser has had time to take it.
async function deliver(job, { bytes, picture, url: held_url, size }) {
    const { line } = job;
    let copy;
    let url;
    if (job.sink === 'writable') {
        copy = await job.handle.getFile();
    } else if (job.sink === 'private') {
        copy = await (await job.folder.getFileHandle(job.name)).getFile();
    } else {
        url = held_url;
        copy = held_output(job.holder, size);
    }
    if (copy.size !== bytes)
        return { failed: 'size', got: copy.size, needed: bytes };
    line.bar.value = line.bar.max;
    show_picture(line, picture, true);
    const again = document.createElement('button');
    again.textContent = `Convert ${line.label} again`;
    again.onclick = () => add_job(line);
    if (job.sink === 'writable') {
        line.set_actions(again);
        line.settle('done', `converted into ${job.handle.name}, ${size_text(bytes)}.`, 'done');
        add_sound(line, job.sink, bytes, job.handle.name, () => job.handle.getFile());
        return { done: true };
    }
    url ??= URL.createObjectURL(copy);
    again.textContent = `Download ${line.label} again`;
    line.set_actions(again);
    // Listening and WAVs read the output until it is let go of.
    const let_go = add_sound(line, job.sink, bytes, job.output_name, copy);
    copy = null;
    line.settle('done', `converted, ${size_text(bytes)}, and handed to your browser's downloads ` +
        `as ${job.output_name}.`, 'done');
    hand_over(url, job.output_name, () => {
        URL.revokeObjectURL(url);
        let_go(() => {
            if (job.sink === 'private')
                job.folder.removeEntry(job.name).catch(() => {});
            else
                job.holder.terminate();
        });
    }, bytes, job.sink === 'memory');
    return { done: true };
}

// An output on the memory route, as Listen and Save as WAV read it: its
// size, its slices, and a WAV of it, each asked of the worker that holds it
// (the page holds no Blob of it, which would stay until its garbage
// collector ran).
function held_output(holder, size) {
    const waiting = new Map();
    let last_id = 0;
    holder.onmessage = ({ data }) => {
        const answer = waiting.get(data.id);
        waiting.delete(data.id);
        if (data.error)
            answer?.reject(new Error(data.error));
        else
            answer?.resolve(data);
    };
    const ask = (request) => new Promise((resolve, reject) => {
        waiting.set(++last_id, { resolve, reject });
        holder.postMessage({ ...request, id: last_id });
    });
    return {
        size,
        slice: (at, end) => ({ arrayBuffer: async () => (await ask({ read: [at, end] })).bytes }),
        wav_url: async (header) => (await ask({ wav: header })).url,
    };
}

// Downloads are started one at a time, a moment apart: WebKit drops a
// download that another one, started at once after it, overtakes. Each
// output is let go of a while after its download starts, time for the
// browser to copy it at a slow disk's pace: "Download again" converts anew.
// One held in memory is let go of sooner, when the next file starts
// converting: by then its download has started and holds what it reads.
// The browser frees it only some moments after the page lets go of it, at
// a time the page cannot see (WebKit, once the worker that held it is
// torn down: bench/README.md), so the next file waits a while after a
// large one, lest two outputs be held at once; a smaller one fits in the
// margin that the page takes beyond the output.
const download_gap_ms = 1000;
const keep_after_download_ms = 60000;
const settle_ms = 1000;
const settle_above = 64 * 1048576;
let downloads = Promise.resolve();
// The outputs held in memory: how to let go of each, and its size.
const held_in_memory = new Map();

function hand_over(url, name, release, bytes, in_memory = false) {
    downloads = downloads.then(() => {
        const link = document.createElement('a');
        link.href = url;
        link.download = name;
        link.hidden = true;
        document.body.append(link);
        link.click();
        link.remove();
        const let_go = () => {
            clearTimeout(timer);
            held_in_memory.delete(let_go);
            release();
        };
        const timer = setTimeout(let_go, keep_after_download_ms + bytes / closing_bytes_per_ms);
        if (in_memory)
            held_in_memory.set(let_go, bytes);
        return new Promise((wait) => setTimeout(wait, download_gap_ms));
    }).catch((error) => console.error(error));
}

// Why a file failed, in words, from the facts the worker gives.
function reason(outcome) {
    switch (outcome.failed) {
    case 'changed':
        return 'the file changed while it was being read';
    case 'unreadable':
        return 'the file could not be read';
    case 'quota':
        return `the browser lets this page keep only ${size_text(outcome.room)} more, and the raw file needs ` +
            size_text(outcome.needed);
    case 'full':
        return `the browser's storage for this page filled up, and the raw file needs ${size_text(outcome.needed)}`;
    case 'size':
        return `the raw file came out at ${size_text(outcome.got)}, not ${size_text(outcome.needed)}`;
    case 'stopped':
        return {
            error: 'the converter stopped with an error',
            ended: 'the converter stopped before it had finished',
            hang: 'the converter made no progress for a minute, and was stopped',
        }[outcome.why];
    default:
        return 'something unexpected went wrong in the browser';
    }
}

function failed(job, outcome) {
    const { line } = job;
    if (outcome.error)
        console.error(`${line.label}:`, outcome.error);
    line.bar.value = 0;
    const where = job.sink === 'writable' ? job.handle.name : job.output_name;
    line.set_actions();
    drop_picture(line);
    if (outcome.failed === 'cancelled')
        line.settle('failed', `cancelled; nothing was written to ${where}.`, 'failed');
    else
        line.settle('failed', `failed: ${reason(outcome)}. Nothing was written to ${where}.`, 'failed');
}

// Asks before each large output on a route that may hold it in memory.
function confirm_large(line) {
    const { file } = line;
    if (route === 'writable' || file.size < large_file)
        return true;
    const held = route === 'memory'
        ? 'This browser gives the page no storage of its own, so its raw file is held in this computer\'s ' +
          `memory until it is downloaded: about ${size_text(file.size)}.`
        : 'Its raw file is kept in the browser until it is downloaded; in a private window the browser keeps ' +
          `it in memory, about ${size_text(file.size)}.`;
    return confirm(`${line.label} is ${size_text(file.size)}. ${held} Convert it?`);
}

const route_text = {
    writable: 'For each file, choose where to save its raw file; it is written there as it is converted.',
    private: 'Each raw file is converted into the browser\'s private storage for this page, then handed to ' +
        'your browser\'s downloads.',
    memory: 'This browser lets the page neither save into a file you choose nor keep files of its own, so ' +
        'each raw file is converted in memory, then handed to your browser\'s downloads. The page keeps only ' +
        'the last one, to listen to or save as a WAV, until the next file starts converting.',
};

let folder = null;

// Queues a file on the route the page took: at once, or once the user has
// chosen where to save it.
function add_job(line) {
    const { file } = line;
    if (route !== 'writable') {
        if (!confirm_large(line)) {
            line.set_actions();
            line.settle('failed', 'not converted: you said no.', 'failed');
            return;
        }
        const name = download_name(file.name);
        enqueue(line, route === 'private'
            ? { file, sink: 'private', folder, name: crypto.randomUUID(), output_name: name }
            : { file, sink: 'memory', output_name: name });
        return;
    }
    // One choice per file: the button is gone once a file is chosen, and
    // does nothing while the dialog is open (not disabled, which would drop
    // the focus). It sits after the row's Cancel button, so that nothing
    // comes under the pointer when it goes.
    const save = document.createElement('button');
    const suggested = download_name(file.name);
    save.textContent = `Save ${suggested}…`;
    save.onclick = async () => {
        if (save.getAttribute('aria-disabled'))
            return;
        save.setAttribute('aria-disabled', 'true');
        let handle;
        try {
            handle = await showSaveFilePicker({ suggestedName: suggested });
        } catch (error) {
            save.removeAttribute('aria-disabled');
            if (error.name !== 'AbortError')
                line.set_status('the browser could not ask where to save it', 'failed');
            return;
        }
        enqueue(line, { file, sink: 'writable', handle });
    };
    line.job = { line, cancelled: false, state: 'waiting', sink: 'writable', handle: { name: suggested } };
    line.row.removeAttribute('data-state');
    line.set_status('choose where to save it');
    line.set_actions(cancel_button(line), save);
}

async function start() {
    // A file dropped anywhere on the page joins the queue; without this, the
    // browser would open it in place of the page, and running and queued
    // conversions would be lost.
    let add = null;
    const zone = document.getElementById('drop');
    document.addEventListener('dragover', (event) => {
        event.preventDefault();
        if (event.dataTransfer) {
            event.dataTransfer.dropEffect = 'copy';
            zone.classList.add('over');
        }
    });
    document.addEventListener('dragleave', (event) => {
        if (event.relatedTarget === null)
            zone.classList.remove('over');
    });
    document.addEventListener('drop', (event) => {
        event.preventDefault();
        zone.classList.remove('over');
        if (add && event.dataTransfer)
            add([...event.dataTransfer.files]);
    });

    document.getElementById('unstarted').remove();
    if (location.protocol === 'file:') {
        say_problem('This page is opened as a file, and browsers do not let such a page run its converter. ' +
            'Serve its folder over HTTP (the README says how) and open it from there.');
        return;
    }
    if (!self.Worker || !self.WebAssembly) {
        say_problem('This browser cannot run the converter: it lacks ' +
            `${self.Worker ? 'WebAssembly' : 'web workers'}. Try a current Chrome, Edge, Firefox or Safari.`);
        return;
    }
    try {
        compiled = WebAssembly.compile(decode_hex(module_hex));
        await compiled;
    } catch (error) {
        console.error(error);
        say_problem('This browser cannot run the converter: it could not compile its WebAssembly.');
        return;
    }
    if ('showSaveFilePicker' in self) {
        route = 'writable';
    } else if (self.navigator.storage && navigator.storage.getDirectory) {
        // Private storage that will not open (as in some private windows)
        // leaves the memory route.
        try {
            folder = await open_private_folder();
            route = 'private';
        } catch {
            folder = null;
        }
    }
    document.getElementById('route').textContent = route_text[route];
    start_view();

    add = (files) => {
        for (const file of files)
            add_job(add_row(file));
    };
    const pick = document.getElementById('pick');
    pick.onchange = () => {
        add([...pick.files]);
        pick.value = '';
    };
    document.body.dataset.ready = route;
}

start();
