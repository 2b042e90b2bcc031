// The page: starts the converter and takes the route its outputs go by,
// takes the files the user drops or picks, even while it starts, queues
// them, names their downloads, and hands each output over. A file's
// conversion is convert.js's, its row row.js's.
import { compile_converter, ConversionFailure, convert } from './convert.js';
import { downloads_started, hand_over } from './downloads.js';
import { row_labels, visit_names } from './names.js';
import { start_reading } from './reading.js';
import { Row } from './row.js';
import { failure_sentence, size_text } from './words.js';

// Where outputs go, the first that the browser offers:
//   writable  each output is written, as it is converted, into a file the
//             user chooses in the save dialog;
//   private   it is converted into the page's private storage in the
//             browser, then handed over as a download;
//   memory    it is gathered in a Blob, which the browser may hold in
//             memory, then handed over as a download; the page holds one
//             such output at a time.
let route = 'memory';
let folder = null;

// Private copies wait for their download in one folder per visit, under
// this folder of the origin's private storage, each visit holding a lock
// named after its folder while the page is open.
const private_root_name = 'str_to_raw conversions';
const visit = crypto.randomUUID();

// An output this large or larger gets a question first, each time, on the
// routes that may hold it in memory: the memory route always, the private
// one in a private window, which the page cannot tell from another.
const large_file = 512 * 1048576;

// On the memory route the page holds one output at a time: the last one is
// let go of when the next file starts converting, once its downloads have
// started, which hold what they read. The browser frees it only some
// moments after the page lets go of it, at a time the page cannot see
// (WebKit, once the worker that held it is torn down: bench/README.md), so
// the next file waits a while after a large one, lest two outputs be held
// at once; a smaller one fits in the margin that the page takes beyond the
// output.
const settle_ms = 1000;
const settle_above = 64 * 1048576;
const held_in_memory = new Set();

const names = visit_names();
const labels = row_labels();

function say_problem(text) {
    const problem = document.getElementById('problem');
    problem.textContent = text;
    problem.hidden = false;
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
    const visit_folder = await all.getDirectoryHandle(visit, { create: true });
    // Leaving the page deletes this visit's copies; what the browser does not
    // finish then, the next visit removes.
    addEventListener('pagehide', () => {
        all.removeEntry(visit, { recursive: true }).catch(() => {}).finally(release);
    });
    return visit_folder;
}

// The files wait in one queue, a promise chain, and are converted in turn.
// Whatever happens to a file, its row settles and the next one starts.
let queue = Promise.resolve();

// A Cancel button for a file that waits: settled at once; for one that
// converts, when its worker is ended. Not disabled once pressed, which
// would drop the focus to the page's start.
function cancel_button(row, controller, where, waiting) {
    const cancel = document.createElement('button');
    cancel.textContent = `Cancel ${row.label}`;
    cancel.onclick = () => {
        if (controller.signal.aborted)
            return;
        controller.abort();
        cancel.setAttribute('aria-disabled', 'true');
        if (waiting())
            row.failed(failure_sentence({ failed: 'cancelled' }, where));
    };
    return cancel;
}

// Queues the file of `row` into `sink`; its raw file is named `where`.
function enqueue(row, sink, where) {
    const controller = new AbortController();
    let waiting = true;
    row.waiting('waiting for the files before it', cancel_button(row, controller, where, () => waiting));
    queue = queue.then(async () => {
        if (controller.signal.aborted)
            return;
        waiting = false;
        if (sink.kind === 'memory')
            await let_go_of_memory();
        row.converting();
        try {
            const converted = await convert(row.file, sink, controller.signal,
                (written, total, picture) => row.progress(written, total, picture));
            deliver(row, converted, where);
        } catch (error) {
            const facts = error instanceof ConversionFailure ? error.facts : { failed: 'error', error: String(error) };
            if (facts.error)
                console.error(`${row.label}:`, facts.error);
            row.failed(failure_sentence(facts, where));
        }
    }).catch((error) => console.error(error));
}

async function let_go_of_memory() {
    await downloads_started();
    let largest = 0;
    for (const output of held_in_memory) {
        output.release();
        largest = Math.max(largest, output.bytes);
    }
    held_in_memory.clear();
    if (largest >= settle_above)
        await new Promise((wait) => setTimeout(wait, settle_ms));
}

// A chosen file is where the user wanted it; a private copy or an output
// in memory goes to the browser's downloads. A private copy is let go of
// once the browser has had time to copy it, one in memory when the next
// file starts: "Download again" converts anew.
function deliver(row, { bytes, picture, output }, name) {
    const again = document.createElement('button');
    again.onclick = () => add_job(row);
    if (output.kind === 'writable') {
        again.textContent = `Convert ${row.label} again`;
        row.converted({ output, picture, name, again, sentence: `converted into ${name}, ${size_text(bytes)}.` });
        return;
    }
    again.textContent = `Download the raw file of ${row.label} again`;
    row.converted({ output, picture, name, again,
        sentence: `converted, ${size_text(bytes)}, and handed to your browser's downloads as ${name}.` });
    if (output.kind === 'memory') {
        held_in_memory.add(output);
        hand_over(output.download_url(), name, bytes);
    } else {
        hand_over(output.download_url(), name, bytes, () => output.release());
    }
}

// Asks before each large output on a route that may hold it in memory.
function confirm_large(row) {
    const { file } = row;
    if (route === 'writable' || file.size < large_file)
        return true;
    const held = route === 'memory'
        ? 'This browser gives the page no storage of its own, so its raw file is held in this computer\'s ' +
          `memory until it is downloaded: about ${size_text(file.size)}.`
        : 'Its raw file is kept in the browser until it is downloaded; in a private window the browser keeps ' +
          `it in memory, about ${size_text(file.size)}.`;
    return confirm(`${row.label} is ${size_text(file.size)}. ${held} Convert it?`);
}

const route_text = {
    writable: 'For each file, choose where to save its raw file; it is written there as it is converted.',
    private: 'Each raw file is converted into the browser\'s private storage for this page, then handed to ' +
        'your browser\'s downloads.',
    memory: 'This browser lets the page neither save into a file you choose nor keep files of its own, so ' +
        'each raw file is converted in memory, then handed to your browser\'s downloads. The page keeps only ' +
        'the last one, to listen to or save as a WAV, until the next file starts converting.',
};

// Queues a file on the route the page took: at once, or once the user has
// chosen where to save it.
function add_job(row) {
    const { file } = row;
    if (route !== 'writable') {
        if (!confirm_large(row)) {
            row.set_actions();
            row.settle('failed', 'not converted: you said no.', 'failed');
            return;
        }
        const name = names.raw(file.name);
        enqueue(row, route === 'private' ? { kind: 'private', folder } : { kind: 'memory' }, name);
        return;
    }
    // One choice per file: the button is gone once a file is chosen, and
    // does nothing while the dialog is open (not disabled, which would drop
    // the focus). It sits after the row's Cancel button, so that nothing
    // comes under the pointer when it goes.
    const save = document.createElement('button');
    const suggested = names.raw(file.name);
    save.textContent = `Save ${suggested}…`;
    const controller = new AbortController();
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
                row.set_status('the browser could not ask where to save it', 'failed');
            return;
        }
        if (!controller.signal.aborted)
            enqueue(row, { kind: 'writable', handle }, handle.name);
    };
    row.waiting('choose where to save it', cancel_button(row, controller, suggested, () => true), save);
}

// Starts the converter and takes the route; resolves with whether the
// page can convert.
async function start() {
    if (location.protocol === 'file:') {
        say_problem('This page is opened as a file, and browsers do not let such a page run its converter. ' +
            'Serve its folder over HTTP (README.md beside this page says how) and open it from there.');
        return false;
    }
    if (!self.Worker || !self.WebAssembly) {
        say_problem('This browser cannot run the converter: it lacks ' +
            `${self.Worker ? 'WebAssembly' : 'web workers'}. Try a current Chrome, Edge, Firefox or Safari.`);
        return false;
    }
    try {
        await compile_converter();
    } catch (error) {
        console.error(error);
        say_problem('This browser cannot run the converter: it could not compile its WebAssembly.');
        return false;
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
    document.body.dataset.ready = route;
    return true;
}

const started = start();

// A file dropped or picked gets its row at once, and joins the queue once
// the converter has started.
function add(files) {
    for (const file of files) {
        const row = new Row(file, labels(file.name), names);
        row.waiting('waiting for the converter to start');
        started.then((can_convert) => {
            if (can_convert)
                add_job(row);
            else
                row.failed('not converted: the converter did not start in this browser.');
        });
    }
}

// A file dropped anywhere on the page joins the queue; without this, the
// browser would open it in place of the page, and running and queued
// conversions would be lost.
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
    if (event.dataTransfer)
        add([...event.dataTransfer.files]);
});
const pick = document.getElementById('pick');
pick.onchange = () => {
    add([...pick.files]);
    pick.value = '';
};
document.getElementById('unstarted').remove();
start_reading();
