// The page in Debian's firefox-esr, driven by Puppeteer over WebDriver
// BiDi. Firefox has no save dialog for pages, so every output goes through
// the private storage and a download, compared byte for byte with the
// command's, and so does each WAV; each output's picture and summary, and
// its sound.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
    closeSync, existsSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, writeFileSync, writeSync,
} from 'node:fs';
import { join } from 'node:path';
import {
    add_file_input, audio_states, browser_environment, check_picture, check_wav, driver, drop_files,
    end_worker_quietly_on, make_inputs, make_tone_inputs, private_copies_go_with_the_page, probe_covered, program,
    record_audio_contexts, row_views, same_bytes, scratch_folder, serve, skip_unless_installed, style_and_script_run,
} from './harness.mjs';

const executable = '/usr/bin/firefox-esr';
skip_unless_installed(executable, 'firefox-esr');
const puppeteer = driver('puppeteer-core');

const scratch = scratch_folder();
const inputs = make_inputs(scratch);
const tones = make_tone_inputs(scratch);
const server = await serve();
// A server on another port, which no script on the page may reach.
const elsewhere = await serve();
test.after(() => Promise.all([server.close(), elsewhere.close()]));

// Long enough to be stopped or changed while it converts.
const big = join(scratch, 'big.str');
writeFileSync(big, Buffer.alloc(64 * 1048576, 7));

// A file of `size` random bytes named `name`, and the command's output for
// it.
function make_input(name, size) {
    const path = join(scratch, name);
    writeFileSync(path, Buffer.alloc(size, name.length));
    execFileSync(program, [path]);
    const expected = readFileSync(`${path}.raw`);
    rmSync(`${path}.raw`);
    return { name, path, expected };
}

// A browser with a persistent profile, which saves downloads without asking
// into a folder of the test's own; and the page in it, ready.
async function open_page() {
    const downloads = mkdtempSync(join(scratch, 'downloads-'));
    const profile = mkdtempSync(join(scratch, 'profile-'));
    const browser = await puppeteer.launch({
        browser: 'firefox',
        executablePath: executable,
        headless: true,
        userDataDir: profile,
        env: browser_environment(scratch),
        extraPrefsFirefox: {
            'browser.download.dir': downloads,
            'browser.download.folderList': 2,
            'browser.download.useDownloadDir': true,
            'browser.download.always_ask_before_handling_new_types': false,
            'browser.download.start_downloads_in_tmp_dir': false,
        },
    });
    const page = await browser.newPage();
    await page.goto(server.url);
    await page.waitForSelector('body[data-ready="private"]');
    return { browser, page, downloads };
}

async function drop(page, paths, target = '#drop') {
    const input = await page.evaluateHandle(add_file_input);
    await input.uploadFile(...paths);
    assert.ok(await page.evaluate(drop_files, input, target), 'the page did not take the drop');
}

const settled = (page, count) => page.waitForFunction(
    (n) => document.querySelectorAll('#files li[data-state]').length === n, { timeout: 120000 }, count);
const statuses = (page) => page.$$eval('#files .status', (all) => all.map((s) => s.textContent));

// Waits until the downloads folder holds `names` and no partial file.
async function wait_for_downloads(folder, names) {
    const complete = () => names.every((name) => existsSync(join(folder, name))) &&
        !readdirSync(folder).some((name) => name.endsWith('.part'));
    for (let tries = 0; !complete() && tries < 600; ++tries)
        await new Promise((wait) => setTimeout(wait, 100));
    assert.deepEqual(readdirSync(folder).sort(), [...names].sort());
}

test('the download route hands over each output, no script on the page reaches anything, and its private copies go', async () => {
    const { browser, page, downloads } = await open_page();
    try {
        const loaded = server.requests.length;
        await drop(page, inputs.map((i) => i.path));
        await settled(page, inputs.length);
        for (const status of await statuses(page))
            assert.match(status, /^converted/);
        assert.deepEqual(await page.$$eval('#outcomes p', (all) => all.map((p) => p.textContent)),
            inputs.map((i) => `${i.name}: converted, ${i.output_size}, and handed to your browser's downloads as ${i.name}.raw.`));
        await wait_for_downloads(downloads, inputs.map((i) => `${i.name}.raw`));
        for (const i of inputs)
            same_bytes(readFileSync(join(downloads, `${i.name}.raw`)), i.expected, i.name);
        const views = await page.evaluate(row_views);
        for (const [n, i] of inputs.entries())
            check_picture(views[n].picture, i.expected, i.name);

        // A WAV of each, at the rate chosen, from the private copy.
        await page.select('#rate', '8000');
        for (const i of inputs)
            await page.click(`::-p-aria(Save as WAV: ${i.name}.wav)`);
        await wait_for_downloads(downloads, [...inputs.map((i) => `${i.name}.raw`), ...inputs.map((i) => `${i.name}.wav`)]);
        for (const i of inputs)
            check_wav(readFileSync(join(downloads, `${i.name}.wav`)), i.expected, 8000, `${i.name}.wav`);

        assert.ok(await page.evaluate(style_and_script_run), 'the style or script did not run');
        const results = await page.evaluate(probe_covered, elsewhere.url);
        assert.ok(!results.includes('done'), `probes that succeeded: ${results}`);
        assert.equal(elsewhere.counts.connections, 0, 'connections to the other server');
        assert.deepEqual(server.requests.slice(loaded), [], 'requests after the page loaded');

        await private_copies_go_with_the_page(page);
    } finally {
        await browser.close();
    }
});

test('each output is summed up in words, and can be heard and stopped', async () => {
    const { browser, page } = await open_page();
    try {
        await page.evaluate(record_audio_contexts);
        await drop(page, tones.map((tone) => tone.path));
        await settled(page, tones.length);
        const views = await page.evaluate(row_views);
        for (const [n, tone] of tones.entries()) {
            assert.equal(views[n].summary, tone.words);
            assert.equal(views[n].name, tone.words, 'the picture is named by its summary');
            check_picture(views[n].picture, tone.expected, tone.name);
        }
        // Headless, with no sound server, Firefox's contexts never run, so
        // only the start and the stop are seen here.
        await page.click('::-p-aria(Listen: tone.str.raw)');
        await page.waitForFunction(() => window.audio_contexts[0]?.state === 'suspended');
        await page.click('::-p-aria(Stop: tone.str.raw)');
        await page.waitForFunction(() => window.audio_contexts[0].state === 'closed');
        assert.deepEqual(await page.evaluate(audio_states), ['closed']);
    } finally {
        await browser.close();
    }
});

test('a long name, dropped outside the drop zone, is shortened, and its download holds every byte', async () => {
    // 244 bytes or more, Firefox saves an empty file.
    const input = make_input(`${'n'.repeat(236)}.str`, 5 * 1048576 + 1024);
    const given = `${'n'.repeat(196)}.raw`;
    const { browser, page, downloads } = await open_page();
    try {
        await drop(page, [input.path], 'h1');
        await settled(page, 1);
        assert.deepEqual(await statuses(page),
            [`converted, 5.0 MiB, and handed to your browser's downloads as ${given}.`]);
        await wait_for_downloads(downloads, [given]);
        same_bytes(readFileSync(join(downloads, given)), input.expected, given);
        // The name wraps: the page is no wider than the window.
        assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), 'the page widened');
    } finally {
        await browser.close();
    }
});

test('a worker that ends without a word fails its file, and the next file is converted', async () => {
    const next = inputs.find((i) => i.name === 'random.str');
    const { browser, page, downloads } = await open_page();
    try {
        await page.evaluate(end_worker_quietly_on, 'big.str');
        await drop(page, [big, next.path]);
        await settled(page, 2);
        const [first, second] = await statuses(page);
        assert.equal(first, 'failed: the converter stopped before it had finished. Nothing was written to big.str.raw.');
        assert.match(second, /^converted/);
        await wait_for_downloads(downloads, ['random.str.raw']);
        same_bytes(readFileSync(join(downloads, 'random.str.raw')), next.expected, next.name);
    } finally {
        await browser.close();
    }
});

test('a file rewritten in place while it converts fails, and nothing is downloaded', async () => {
    // Firefox reads the new bytes unawares; the page sees the file's new
    // time. Chosen in the page's own file input, as a user would.
    const changed = join(scratch, 'rewritten.str');
    writeFileSync(changed, Buffer.alloc(256 * 1048576, 1));
    const { browser, page, downloads } = await open_page();
    try {
        const pick = await page.$('#pick');
        await pick.uploadFile(changed);
        // Once its first batch is converted, the file's first MiB is
        // rewritten: the same size, the same file, no truncation, as a
        // program that edits in place does.
        await page.waitForFunction(() => document.querySelector('#files progress')?.value > 0, { polling: 20 });
        const descriptor = openSync(changed, 'r+');
        writeSync(descriptor, Buffer.alloc(1048576, 2), 0, 1048576, 0);
        closeSync(descriptor);
        await settled(page, 1);
        assert.deepEqual(await statuses(page),
            ['failed: the file changed while it was being read. Nothing was written to rewritten.str.raw.']);
        await new Promise((wait) => setTimeout(wait, 1500));
        assert.deepEqual(readdirSync(downloads), []);
    } finally {
        await browser.close();
    }
});
