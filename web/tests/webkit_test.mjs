// The page in WebKit, the engine of Safari: Debian's WebKitGTK MiniBrowser,
// driven by selenium-webdriver through WebKitWebDriver, under Xvfb. Run
// with no argument as Debian ships it, with no storage for pages; with
// MiniBrowser's --features=... to turn on the storage Safari has, whose
// private storage may still not open, as in a private window. Either way
// the page must take a download route, not refuse, and every download
// must hold the command's bytes, each WAV too; each output is drawn and
// summed up, and can be heard.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
    audio_states, browser_environment, check_picture, check_wav, driver, end_worker_quietly_on, make_inputs,
    make_tone_inputs, probe_covered, program, record_audio_contexts, row_views, same_bytes, scratch_folder, serve,
    start_webkit, style_and_script_run, webkit,
} from './harness.mjs';

webkit.skip_unless_installed();
const { By, until } = driver('selenium-webdriver');
const features = process.argv.slice(2);

const scratch = scratch_folder();
const inputs = make_inputs(scratch);
const tones = make_tone_inputs(scratch);
const server = await serve();
// A server on another port, which no script on the page may reach.
const elsewhere = await serve();
test.after(() => Promise.all([server.close(), elsewhere.close()]));

// A file named `name` in a folder of its own (`folder`), of `size` bytes
// that differ from file to file, and the command's output for it.
function make_input(folder, name, size) {
    mkdirSync(join(scratch, folder), { recursive: true });
    const path = join(scratch, folder, name);
    writeFileSync(path, Buffer.alloc(size, folder.length + name.length));
    execFileSync(program, [path]);
    const expected = readFileSync(`${path}.raw`);
    rmSync(`${path}.raw`);
    return { name, path, expected };
}

// The downloads in `home` once `names` are there with `sizes`, or after a
// minute.
async function wait_for_downloads(home, names, sizes) {
    const visible = () => readdirSync(home).filter((name) => !name.startsWith('.')).sort();
    const complete = () => names.every((name, i) => existsSync(join(home, name)) &&
        statSync(join(home, name)).size === sizes[i]) && visible().length === names.length;
    for (let tries = 0; !complete() && tries < 600; ++tries)
        await new Promise((wait) => setTimeout(wait, 100));
    return visible();
}

const statuses = (session) => session.executeScript(
    'return [...document.querySelectorAll("#files .status")].map((s) => s.textContent)');

// Opens the page in a browser whose HOME, where downloads land, is a folder
// of the test's own, runs `before` in it, and chooses `paths` in its file
// input, as a keyboard user would; resolves once every file's row has
// settled.
async function convert(paths, before = '') {
    const env = browser_environment(scratch);
    const browser = await start_webkit(env, features);
    const { session } = browser;
    await session.get(server.url);
    const ready = await session.wait(until.elementLocated(By.css('body[data-ready]')), 30000);
    const route = await ready.getAttribute('data-ready');
    // The private storage of Debian's WebKitGTK does not open, even with
    // the features on; a WebKit where it does takes the private route.
    assert.ok(features.length ? ['memory', 'private'].includes(route) : route === 'memory', `route ${route}`);
    const loaded = server.requests.length;
    if (before)
        await session.executeScript(before);
    await session.findElement(By.id('pick')).sendKeys(paths.join('\n'));
    await session.wait(async () => (await session.findElements(By.css('#files li[data-state]'))).length ===
        paths.length, 120000);
    return { ...browser, home: env.HOME, loaded, route };
}

// Runs `script`, a function, in the page with `args`.
const run = (session, script, ...args) => session.executeScript(`return (${script})(...arguments)`, ...args);

test(`the page hands over each output as a download, and its WAV (${features.join(' ') || 'as shipped'})`, async () => {
    const { session, close, home, loaded, route } = await convert(inputs.map((input) => input.path));
    try {
        const statuses = await session.executeScript(
            'return [...document.querySelectorAll("#files .status")].map((s) => s.textContent)');
        for (const status of statuses)
            assert.match(status, /^converted/);
        const announced = await session.executeScript(
            'return [...document.querySelectorAll("#outcomes p")].map((p) => p.textContent)');
        assert.deepEqual(announced, inputs.map((input) =>
            `${input.name}: converted, ${input.output_size}, and handed to your browser's downloads as ${input.name}.raw.`));

        // A download is complete once its file has its full size and no
        // partial file is left.
        const names = inputs.map((input) => `${input.name}.raw`);
        const sizes = inputs.map((input) => input.expected.length);
        assert.deepEqual(await wait_for_downloads(home, names, sizes), [...names].sort());
        for (const input of inputs)
            same_bytes(readFileSync(join(home, `${input.name}.raw`)), input.expected, input.name);
        const views = await run(session, row_views);
        for (const [i, input] of inputs.entries())
            check_picture(views[i].picture, input.expected, input.name);

        // A WAV of each output the page still holds, at the rate chosen,
        // from the same Blob; one after another, as on a loaded machine
        // WebKit may drop a download that another one overtakes even a
        // second later. In memory the page holds the last output only, and
        // says so on the others' rows.
        const held = route === 'memory' ? inputs.slice(-1) : inputs;
        const notes = await session.executeScript(
            'return [...document.querySelectorAll("#files .note")].map((n) => n.textContent)');
        for (const [i, input] of inputs.entries())
            assert.equal(notes[i], held.includes(input) ? '' : 'The page has let go of its copy of this raw file: ' +
                'convert it again to listen to it or to save a WAV.', input.name);
        await session.findElement(By.css('#rate option[value="16000"]')).click();
        const wavs = [];
        for (const input of held) {
            await session.findElement(By.css(`[aria-label="Save as WAV: ${input.name}.wav"]`)).click();
            wavs.push(`${input.name}.wav`);
            assert.deepEqual(await wait_for_downloads(home, [...names, ...wavs],
                [...sizes, ...held.slice(0, wavs.length).map((h) => h.expected.length + 44)]),
            [...names, ...wavs].sort());
        }
        for (const input of held)
            check_wav(readFileSync(join(home, `${input.name}.wav`)), input.expected, 16000, `${input.name}.wav`);

        assert.ok(await session.executeScript(`return (${style_and_script_run})()`), 'the style or script did not run');
        const results = await session.executeAsyncScript(`const done = arguments[arguments.length - 1];
            (${probe_covered})(arguments[0]).then(done, (error) => done([String(error)]))`, elsewhere.url);
        assert.ok(!results.includes('done'), `probes that succeeded: ${results}`);
        assert.equal(elsewhere.counts.connections, 0, 'connections to the other server');
        assert.deepEqual(server.requests.slice(loaded), [], 'requests after the page loaded');
    } finally {
        await close();
    }
});

test('a name no file system takes is given as one that all do, and the download has that name and the bytes', async () => {
    const path = join(scratch, 'say "hi" <now>.str');
    writeFileSync(path, Buffer.alloc(4096, 3));
    execFileSync(program, [path]);
    const expected = readFileSync(`${path}.raw`);
    rmSync(`${path}.raw`);
    const { session, close, home } = await convert([path]);
    try {
        const status = await session.findElement(By.css('#files .status')).getText();
        assert.equal(status, 'converted, 4096 bytes, and handed to your browser\'s downloads as say _hi_ _now_.str.raw.');
        const name = 'say _hi_ _now_.str.raw';
        for (let tries = 0; !existsSync(join(home, name)) && tries < 600; ++tries)
            await new Promise((wait) => setTimeout(wait, 100));
        await new Promise((wait) => setTimeout(wait, 500));
        same_bytes(readFileSync(join(home, name)), expected, name);
    } finally {
        await close();
    }
});

test('two files of the same name are two downloads of their own, each named on its row', async () => {
    const first = make_input('one', 'twice.str', 4096);
    const second = make_input('two', 'twice.str', 8192);
    const { session, close, home } = await convert([first.path, second.path]);
    try {
        assert.deepEqual(await statuses(session), [
            'converted, 4096 bytes, and handed to your browser\'s downloads as twice.str.raw.',
            'converted, 8192 bytes, and handed to your browser\'s downloads as twice.str (2).raw.',
        ]);
        assert.deepEqual(await session.executeScript(
            'return [...document.querySelectorAll("#files progress")].map((p) => p.getAttribute("aria-label"))'),
        ['twice.str: progress', 'twice.str (2): progress']);
        const names = ['twice.str.raw', 'twice.str (2).raw'];
        assert.deepEqual(await wait_for_downloads(home, names, [4096, 8192]), [...names].sort());
        same_bytes(readFileSync(join(home, names[0])), first.expected, names[0]);
        same_bytes(readFileSync(join(home, names[1])), second.expected, names[1]);
    } finally {
        await close();
    }
});

test('a worker that ends without a word fails its file, and the next file is converted', async () => {
    const big = make_input('big', 'big.str', 64 * 1048576);
    const next = make_input('next', 'next.str', 4096);
    const { session, close, home } = await convert([big.path, next.path],
        `(${end_worker_quietly_on})(${JSON.stringify('big.str')})`);
    try {
        assert.deepEqual(await statuses(session), [
            'failed: the converter stopped before it had finished. Nothing was written to big.str.raw.',
            'converted, 4096 bytes, and handed to your browser\'s downloads as next.str.raw.',
        ]);
        assert.deepEqual(await wait_for_downloads(home, ['next.str.raw'], [4096]), ['next.str.raw']);
        same_bytes(readFileSync(join(home, 'next.str.raw')), next.expected, 'next.str.raw');
    } finally {
        await close();
    }
});

test('each output is summed up in words, and can be heard and stopped', async () => {
    const { session, close } = await convert(tones.map((tone) => tone.path));
    try {
        const views = await run(session, row_views);
        for (const [i, tone] of tones.entries()) {
            assert.equal(views[i].summary, tone.words);
            assert.equal(views[i].name, tone.words, 'the picture is named by its summary');
            check_picture(views[i].picture, tone.expected, tone.name);
        }
        // The last output, which the page holds on every route.
        await run(session, record_audio_contexts);
        await session.findElement(By.css('[aria-label="Listen: twin tone.str.raw"]')).click();
        await session.wait(async () => (await run(session, audio_states))[0] === 'running', 30000);
        await session.findElement(By.css('[aria-label="Stop: twin tone.str.raw"]')).click();
        await session.wait(async () => (await run(session, audio_states))[0] === 'closed', 30000);
    } finally {
        await close();
    }
});
