// The page: takes the files the user drops or picks, has a worker convert
// each in turn (convert_worker.js), and shows how each went. The block
// rearrangement and the format's sizes come from the converter's own code,
// compiled to WebAssembly and written into this file by the build.

const module_hex = '@PAGE_MODULE_HEX@';

// Where outputs go. Where the browser lets the page write a file the user
// chooses, each output is written there as it is converted. Elsewhere it is
// converted into this page's private storage in the browser and handed over
// as a download.
const route = 'showSaveFilePicker' in self ? 'writable' : 'private';

// Private copies wait for their download in one folder per visit, under
// this folder of the origin's private storage, each visit holding a lock
// named after its folder while the page is open.
const private_root_name = 'str_to_raw conversions';
const visit = crypto.randomUUID();

// A private copy this large or larger gets a warning first where the browser
// may be keeping private storage in memory.
const large_file = 512 * 1048576;

const list = document.getElementById('files');
const problem = document.getElementById('problem');

const mib = (bytes) => bytes < 1048576 ? `${bytes} bytes` : `${(bytes / 1048576).toFixed(1)} MiB`;

function say_problem(text) {
    problem.textContent = text;
    problem.hidden = false;
}

function decode_hex(hex) {
    const bytes = new Uint8Array(hex.length / 2);
    for (let i = 0; i < bytes.length; ++i)
        bytes[i] = parseInt(hex.substr(2 * i, 2), 16);
    return bytes;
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
    const status = document.createElement('div');
    status.className = 'status';
    const actions = document.createElement('div');
    row.append(title, bar, status, actions);
    list.append(row);
    const set_status = (text, kind = '') => {
        status.textContent = text;
        status.className = `status ${kind}`;
    };
    return { row, bar, actions, set_status, output_name: `${file.name}.raw` };
}

// One worker converts every file, one at a time, in the order given. It is
// started with the page, so that converting needs no further request.
let worker;
let queue = Promise.resolve();

function enqueue(line, message) {
    line.set_status('waiting for the files before it');
    queue = queue.then(() => new Promise((settled) => {
        const cancel = document.createElement('button');
        cancel.textContent = 'Cancel';
        cancel.onclick = () => {
            cancel.disabled = true;
            worker.postMessage('cancel');
        };
        line.actions.replaceChildren(cancel);
        line.set_status('converting');
        worker.onmessage = async ({ data }) => {
            if ('total' in data) {
                line.bar.max = Math.max(data.total, 1);
            } else if ('progress' in data) {
                line.bar.value = data.progress;
            } else {
                line.actions.replaceChildren();
                if (data.done)
                    await finished(line, message, data.bytes);
                else
                    failed(line, message, data);
                settled();
            }
        };
        worker.postMessage(message);
    }));
}

async function finished(line, message, bytes) {
    line.bar.value = line.bar.max;
    line.row.dataset.state = 'done';
    if (message.sink === 'writable') {
        line.set_status(`converted: ${message.handle.name}, ${mib(bytes)}`, 'done');
        return;
    }
    // Handed over as a download; the private copy stays until the page is
    // closed, so that the link can be used again.
    const copy = await (await message.folder.getFileHandle(message.name)).getFile();
    const link = document.createElement('a');
    link.href = URL.createObjectURL(copy);
    link.download = line.output_name;
    link.textContent = `Download ${line.output_name} again`;
    line.actions.replaceChildren(link);
    line.set_status(`converted: ${line.output_name}, ${mib(bytes)}; downloading`, 'done');
    link.click();
}

function failed(line, message, { reason, needed }) {
    line.row.dataset.state = 'failed';
    line.bar.value = 0;
    const where = message.sink === 'writable' ? message.handle.name : line.output_name;
    let text = reason === 'cancelled'
        ? `cancelled: nothing was written to ${where}`
        : `failed: ${reason}. Nothing was written to ${where}.`;
    if (needed !== undefined)
        text += ` Free ${mib(needed)} of space and try again.`;
    line.set_status(text, 'failed');
}

// In a private window the browser may keep private storage in memory: a
// large copy there could take most of the machine's memory. The page cannot
// tell such a window from another, so it asks before a large file, until
// the user says yes once.
let asked_about_large = false;

function confirm_large(file) {
    if (file.size < large_file || asked_about_large)
        return true;
    asked_about_large = confirm(`${file.name} is ${mib(file.size)}. The converted copy is kept in the browser ` +
        'until you close this page; in a private window the browser keeps it in memory, which may ' +
        'not hold it. Convert it?');
    return asked_about_large;
}

async function start() {
    if (!self.isSecureContext || !self.Worker || !navigator.storage) {
        say_problem('This page needs to be opened from a web server (for example, run ' +
            '"python3 -m http.server" in its folder and open http://localhost:8000/), not as a file.');
        return;
    }
    let module;
    try {
        module = await WebAssembly.compile(decode_hex(module_hex));
    } catch (error) {
        say_problem(`This browser cannot run the converter (WebAssembly): ${error.message}`);
        return;
    }
    worker = new Worker('convert_worker.js');
    worker.onerror = (event) => say_problem(`The converter stopped: ${event.message}`);
    worker.postMessage({ module });
    let folder = null;
    if (route === 'private') {
        try {
            folder = await open_private_folder();
        } catch (error) {
            say_problem('This browser lets the page neither save a file you choose nor keep a private ' +
                `copy to download (${error.name}). Try a current Chrome, Edge or Firefox.`);
            return;
        }
    }
    document.getElementById('route').textContent = route === 'writable'
        ? 'For each file, choose where to save its raw file; it is written there as it is converted.'
        : 'Each raw file is converted into the browser\'s private storage for this page, then downloaded.';

    const add = async (files) => {
        for (const file of files) {
            const line = add_row(file);
            if (route === 'writable') {
                const save = document.createElement('button');
                save.textContent = `Save ${line.output_name}…`;
                save.onclick = async () => {
                    let handle;
                    try {
                        handle = await showSaveFilePicker({ suggestedName: line.output_name });
                    } catch (error) {
                        if (error.name !== 'AbortError')
                            line.set_status(`could not ask where to save: ${error.message}`, 'failed');
                        return;
                    }
                    enqueue(line, { file, sink: 'writable', handle });
                };
                line.actions.replaceChildren(save);
                line.set_status('choose where to save it');
            } else if (confirm_large(file)) {
                enqueue(line, { file, sink: 'private', folder, name: crypto.randomUUID() });
            } else {
                line.set_status('not converted', 'failed');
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
