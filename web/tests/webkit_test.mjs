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
import { readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
    audio_states, browser_environment, check_picture, check_wav, driver, make_inputs, make_tone_inputs, program,
    record_audio_contexts, row_views, same_bytes, scratch_folder, serve, start_webkit, webkit,
} from './harness.mjs';

webkit.skip_unless_installed();
const { By, until } = driver('selenium-webdriver');
const features = process.argv.slice(2);

const scratch = scratch_folder();
const inputs = make_inputs(scratch);
const tones = make_tone_inputs(scratch);
const server = await serve();
test.after(() => server.close());

// Opens the page in a browser whose HOME, where downloads land, is a folder
// of the test's own, and chooses `paths` in its file input, as a keyboard
// user would; resolves once every file's row has settled.
async function convert(paths) {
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
    await session.findElement(By.id('pick')).sendKeys(paths.join('\n'));
    await session.wait(async () => (await session.findElements(By.css('#files li[data-state]'))).length ===
        paths.length, 120000);
    return { ...browser, home: env.HOME, loaded };
}

// Runs `script`, a function, in the page with `args`.
const run = (session, script, ...args) => session.executeScript(`return (${script})(...arguments)`, ...args);

// Waits until the files in `home` are `names`, each of the size `sizes`
// gives for it, with no partial file left.
async function wait_for_downloads(home, names, size_of) {
    const visible = () => readdirSync(home).filter((name) => !name.startsWith('.')).sort();
    const complete = () => {
        const there = visible();
        return names.every((name) => there.includes(name) && statSync(join(home, name)).size === size_of(name)) &&
            there.length === names.length;
    };
    for (let tries = 0; !complete() && tries < 600; ++tries)
        await new Promise((wait) => setTimeout(wait, 100));
    assert.deepEqual(visible(), [...names].sort());
}

test(`the page hands over each output as a download, and its WAV (${features.join(' ') || 'as shipped'})`, async () => {
    const { session, close, home, loaded } = await convert(inputs.map((input) => input.path));
    try {
        const statuses = await session.executeScript(
            'return [...document.querySelectorAll("#files .status")].map((s) => s.textContent)');
        for (const status of statuses)
            assert.match(status, /^converted/);
        const announced = await session.executeScript(
            'return [...document.querySelectorAll("#outcomes p")].map((p) => p.textContent)');
        assert.deepEqual(announced, inputs.map((input) => `${input.name}.raw: converted, ${input.output_size}`));

        // A download is complete once its file has its full size and no
        // partial file is left.
        const names = inputs.map((input) => `${input.name}.raw`);
        const expected = (name) => inputs.find((input) => name.startsWith(`${input.name}.`)).expected.length;
        await wait_for_downloads(home, names, expected);
        for (const input of inputs)
            same_bytes(readFileSync(join(home, `${input.name}.raw`)), input.expected, input.name);
        const views = await run(session, row_views);
        for (const [i, input] of inputs.entries())
            check_picture(views[i].picture, input.expected, input.name);

        // A WAV of each, at the rate chosen, from the same Blob.
        await session.findElement(By.css('#rate option[value="16000"]')).click();
        for (const input of inputs)
            await session.findElement(By.css(`[aria-label="Save as WAV: ${input.name}.wav"]`)).click();
        const wavs = inputs.map((input) => `${input.name}.wav`);
        await wait_for_downloads(home, [...names, ...wavs], (name) => expected(name) + (name.endsWith('.wav') ? 44 : 0));
        for (const input of inputs)
            check_wav(readFileSync(join(home, `${input.name}.wav`)), input.expected, 16000, `${input.name}.wav`);
        assert.deepEqual(server.requests.slice(loaded), [], 'requests after the page loaded');
    } finally {
        await close();
    }
});

test('for a name the browser may change, the row says so, and the download holds the bytes', async () => {
    const path = join(scratch, 'say "hi" <now>.str');
    writeFileSync(path, Buffer.alloc(4096, 3));
    execFileSync(program, [path]);
    const expected = readFileSync(`${path}.raw`);
    rmSync(`${path}.raw`);
    const { session, close, home } = await convert([path]);
    try {
        const status = await session.findElement(By.css('#files .status')).getText();
        assert.match(status, /^converted, 4096 bytes, .*your browser may change characters in its name/);
        const visible = () => readdirSync(home).filter((name) => !name.startsWith('.'));
        for (let tries = 0; visible().length === 0 && tries < 600; ++tries)
            await new Promise((wait) => setTimeout(wait, 100));
        await new Promise((wait) => setTimeout(wait, 500));
        assert.equal(visible().length, 1, `downloads: ${visible()}`);
        same_bytes(readFileSync(join(home, visible()[0])), expected, visible()[0]);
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
        await run(session, record_audio_contexts);
        await session.findElement(By.css('[aria-label="Listen: tone.str.raw"]')).click();
        await session.wait(async () => (await run(session, audio_states))[0] === 'running', 30000);
        await session.findElement(By.css('[aria-label="Stop: tone.str.raw"]')).click();
        await session.wait(async () => (await run(session, audio_states))[0] === 'closed', 30000);
    } finally {
        await close();
    }
});
