// The page: takes the files the user drops or picks, has a worker convert
// each in turn (convert_worker.js), and says how each went. The block
// rearrangement and the format's sizes come from the converter's own code,
// compiled to WebAssembly; the build writes it and the worker's source into
// this file. The benchmark imports start_worker from here.

const module_hex = '@PAGE_MODULE_HEX@';
const worker_hex = '@WORKER_SOURCE_HEX@';

// Sizes as the page writes them.
export const mib = (bytes) => bytes < 1048576 ? `${bytes} bytes` : `${(bytes / 1048576).toFixed(1)} MiB`;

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
export async function start_worker() {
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
//             memory, then handed over as a download.
let route = 'memory';

// Private copies wait for their download in one folder per visit, under
// this folder of the origin's private storage, each visit holding a lock
// named after its folder while the page is open.
const private_root_name = 'str_to_raw conversions';
const visit = crypto.randomUUID();

// An output this large or larger gets a question first on the routes that
// may hold it in memory: the memory route always, the private one in a
// private window, which the page cannot tell from another. Converting
// into memory takes up to about three times the output's size while it
// runs (bench/README.md), here over 1.5 GiB.
const large_file = 512 * 1048576;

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

// One line in the list for each file.
function add_row(file) {
    const row = document.createElement('li');
    const title = document.createElement('div');
    title.textContent = `${file.name} (${mib(file.size)})`;
    const bar = document.createElement('progress');
    bar.max = 1;
    bar.value = 0;
    bar.setAttribute('aria-label', `${file.name}: progress`);
    const status = document.createElement('div');
    status.className = 'status';
    const actions = document.createElement('div');
    row.append(title, bar, status, actions);
    list.append(row);
    const set_status = (text, kind = '') => {
        status.textContent = text;
        status.className = `status ${kind}`;
    };
    const line = { file, row, bar, actions, set_status, output_name: `${file.name}.raw` };
    add_picture(line);
    return line;
}

// Browsers replace characters that file systems forbid in a download's
// name, each in its own way: for such a name the page cannot say what the
// file will be called.
const may_be_renamed = (name) => /[\\/:*?"<>|\x00-\x1f\x7f]|^[.\s]|[.\s]$/.test(name);

// The files wait in a queue and one worker converts them in turn. Whatever
// happens to a file, its row settles and the next one starts: a worker that
// stops is replaced.
let worker = null;
const jobs = [];
let running = false;

function enqueue(line, message) {
    line.actions.replaceChildren();
    line.set_status('waiting for the files before it');
    jobs.push({ line, message });
    if (!running)
        run_next();
}

async function run_next() {
    const job = jobs.shift();
    running = job !== undefined;
    if (!running)
        return;
    const { line, message } = job;
    let outcome;
    try {
        worker ??= await start_worker();
        outcome = await convert(line, message);
        if (outcome.done)
            await finished(line, message, outcome);
    } catch (error) {
        outcome = { failed: 'error', error: error && error.name ? `${error.name}: ${error.message}` : String(error) };
    }
    if (!outcome.done)
        failed(line, message, outcome);
    run_next();
}

// Has the worker convert one file; resolves with its last message, or with
// { failed: 'stopped' } when the worker stops, after which it is replaced.
function convert(line, message) {
    return new Promise((resolve) => {
        let over = false;
        const settled = (outcome) => {
            over = true;
            resolve(outcome);
        };
        const cancel = document.createElement('button');
        cancel.textContent = `Cancel ${line.file.name}`;
        cancel.onclick = () => {
            cancel.disabled = true;
            worker.postMessage('cancel');
        };
        line.actions.replaceChildren(cancel);
        line.set_status('converting');
        const stopped = (error) => {
            worker.terminate();
            worker = null;
            if (over)
                return;
            // A private copy the worker had begun is of no use now, nor a
            // file the save dialog made for this output and still empty.
            if (message.sink === 'private')
                message.folder.removeEntry(message.name).catch(() => {});
            if (message.sink === 'writable' && message.handle.remove)
                message.handle.getFile().then((file) => file.size === 0 && message.handle.remove())
                    .catch(() => {});
            settled({ failed: 'stopped', error });
        };
        worker.onerror = (event) => {
            event.preventDefault();
            stopped(event.message || 'no reason given');
        };
        worker.onmessageerror = () => stopped('a message from it could not be read');
        worker.onmessage = ({ data }) => {
            if ('total' in data)
                line.bar.max = Math.max(data.total, 1);
            else if ('progress' in data) {
                line.bar.value = data.progress;
                show_picture(line, data.picture, false);
            }
            else
                settled(data);
        };
        worker.postMessage(message);
    });
}

async function finished(line, message, { bytes, blob, picture }) {
    line.actions.replaceChildren();
    line.bar.value = line.bar.max;
    show_picture(line, picture, true);
    if (message.sink === 'writable') {
        line.set_status(`converted: ${message.handle.name}, ${mib(bytes)}`, 'done');
        add_sound(line, message.sink, bytes, () => message.handle.getFile());
        announce(`${message.handle.name}: converted, ${mib(bytes)}`);
        line.row.dataset.state = 'done';
        return;
    }
    // Handed over as a download. The private copy, or the Blob, stays until
    // the page is closed, so that the link can be used again.
    const copy = blob || await (await message.folder.getFileHandle(message.name)).getFile();
    const link = document.createElement('a');
    link.href = URL.createObjectURL(copy);
    link.download = line.output_name;
    link.textContent = `Download ${line.output_name} again`;
    line.actions.replaceChildren(link);
    add_sound(line, message.sink, bytes, async () => copy);
    const named = may_be_renamed(line.output_name)
        ? `; your browser may change characters in its name (${line.output_name}) that file names cannot hold`
        : ` as ${line.output_name}`;
    line.set_status(`converted, ${mib(bytes)}, and handed to your browser's downloads${named}.`, 'done');
    announce(`${line.output_name}: converted, ${mib(bytes)}`);
    line.row.dataset.state = 'done';
    hand_over(link);
}

// Downloads are started one at a time, a moment apart: WebKit drops a
// download that another one, started at once after it, overtakes.
const download_gap_ms = 1000;
let downloads = Promise.resolve();

function hand_over(link) {
    downloads = downloads.then(() => {
        link.click();
        return new Promise((wait) => setTimeout(wait, download_gap_ms));
    }).catch(() => {});
}

// Why a file failed, in words, from the facts the worker gives.
function reason(outcome) {
    switch (outcome.failed) {
    case 'changed':
        return 'the file changed while it was being read';
    case 'unreadable':
        return `the file could not be read (${outcome.error}); it may have been changed or moved since you chose it`;
    case 'quota':
        return `the browser lets this page store ${mib(outcome.room)} more, and the output needs ${mib(outcome.needed)}`;
    case 'full':
        return `the browser's storage for this page is full, and the output needs ${mib(outcome.needed)}`;
    case 'stopped':
        return `the converter stopped (${outcome.error})`;
    default:
        return `something unexpected went wrong (${outcome.error})`;
    }
}

function failed(line, message, outcome) {
    line.actions.replaceChildren();
    drop_picture(line);
    line.bar.value = 0;
    const where = message.sink === 'writable' ? message.handle.name : line.output_name;
    let text;
    if (outcome.failed === 'cancelled') {
        text = `cancelled: nothing was written to ${where}`;
    } else {
        text = `failed: ${reason(outcome)}. Nothing was written to ${where}.`;
        if (outcome.needed !== undefined)
            text += ` Free ${mib(outcome.needed)} of space and try again.`;
    }
    line.set_status(text, 'failed');
    announce(`${line.file.name}: ${text}`);
    line.row.dataset.state = 'failed';
}

// Asks before a large output on a route that may hold it in memory, until
// the user says yes once.
let asked_about_large = false;

function confirm_large(file) {
    if (file.size < large_file || asked_about_large)
        return true;
    const held = route === 'memory'
        ? 'This browser gives the page no storage of its own, so the converted copy is held in memory ' +
          `until you close this page: it needs ${mib(file.size)} of this computer's memory, and up to ` +
          'three times as much while it is converted.'
        : 'The converted copy is kept in the browser until you close this page; in a private window ' +
          `the browser keeps it in memory, which then needs about ${mib(file.size)}.`;
    asked_about_large = confirm(`${file.name} is ${mib(file.size)}. ${held} Convert it?`);
    return asked_about_large;
}

const route_text = {
    writable: 'For each file, choose where to save its raw file; it is written there as it is converted.',
    private: 'Each raw file is converted into the browser\'s private storage for this page, then handed to ' +
        'your browser\'s downloads.',
    memory: 'This browser lets the page neither save into a file you choose nor keep files of its own, so ' +
        'each raw file is converted in memory, then handed to your browser\'s downloads.',
};

async function start() {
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
        worker = await start_worker();
    } catch (error) {
        say_problem(`This browser cannot run the converter (WebAssembly): ${error.message}`);
        return;
    }
    let folder = null;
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

    const add = (files) => {
        for (const file of files) {
            const line = add_row(file);
            if (route === 'writable') {
                const save = document.createElement('button');
                save.textContent = `Save ${line.output_name}…`;
                save.onclick = async () => {
                    // One choice per file: the button is gone once a file
                    // is chosen, and does nothing while the dialog is open.
                    if (save.disabled)
                        return;
                    save.disabled = true;
                    let handle;
                    try {
                        handle = await showSaveFilePicker({ suggestedName: line.output_name });
                    } catch (error) {
                        save.disabled = false;
                        if (error.name !== 'AbortError')
                            line.set_status(`could not ask where to save it: ${error.message}`, 'failed');
                        return;
                    }
                    enqueue(line, { file, sink: 'writable', handle });
                };
                line.actions.replaceChildren(save);
                line.set_status('choose where to save it');
            } else if (confirm_large(file)) {
                enqueue(line, route === 'private'
                    ? { file, sink: 'private', folder, name: crypto.randomUUID() }
                    : { file, sink: 'memory' });
            } else {
                line.set_status('not converted: you said no', 'failed');
                announce(`${file.name}: not converted`);
                line.row.dataset.state = 'failed';
            }
        }
    };

    const pick = document.getElementById('pick');
    pick.onchange = () => {
        add([...pick.files]);
        pick.value = '';
    };
    const drop = document.getElementById('drop');
    drop.ondragover = (event) => {
        event.preventDefault();
        drop.classList.add('over');
    };
    drop.ondragleave = () => drop.classList.remove('over');
    drop.ondrop = (event) => {
        event.preventDefault();
        drop.classList.remove('over');
        add([...event.dataTransfer.files]);
    };
    document.body.dataset.ready = route;
}

start();
