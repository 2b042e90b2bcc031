// The page in Debian's chromium, driven by Playwright, on both of its
// output routes, each output compared byte for byte with the command's;
// what no script on the page may reach; a worker that fails or ends; the
// page by keyboard alone, and its accessibility by axe-core; each output's
// picture, summary, sound and WAV.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
    add_file_input, audio_states, browser_environment, check_picture, check_wav, chromium_flags, count_datagrams,
    driver, drop_files, end_worker_quietly_on, list_private_folder, make_inputs, make_tone_inputs,
    private_copies_go_with_the_page, probe_covered, probe_uncovered, read_private_file, record_audio_contexts,
    row_views, same_bytes, scratch_folder, serve, site, skip_unless_installed, style_and_script_run,
    without_storage,
} from './harness.mjs';

const executable = '/usr/bin/chromium';
skip_unless_installed(executable, 'chromium');
const { chromium } = driver('playwright-core');

const scratch = scratch_folder();
const inputs = make_inputs(scratch);
const tones = make_tone_inputs(scratch);
const server = await serve();
// A server on another port, which no part of the page may reach.
const elsewhere = await serve();
test.after(() => Promise.all([server.close(), elsewhere.close()]));

// Long enough to be stopped or cancelled while it converts.
const big = join(scratch, 'big.str');
writeFileSync(big, Buffer.alloc(128 * 1048576, 7));

const axe_source = readFileSync(join(process.env.NODE_MODULES, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

async function no_accessibility_violations(page, when) {
    await page.evaluate(axe_source);
    const violations = await page.evaluate(async () => (await window.axe.run()).violations.map(
        (violation) => `${violation.id}: ${violation.nodes.map((node) => node.target).join(', ')}`));
    assert.deepEqual(violations, [], `axe-core, ${when}`);
}

// Presses Tab until the focus is on the element with this id, text or
// label.
async function tab_to(page, name) {
    for (let presses = 0; presses < 100; ++presses) {
        await page.keyboard.press('Tab');
        if (await page.evaluate((n) => document.activeElement.id === n || document.activeElement.textContent === n ||
            document.activeElement.getAttribute('aria-label') === n, name))
            return;
    }
    throw new Error(`Tab never reached ${name}`);
}

const announced = (page) => page.locator('#outcomes p').allTextContents();

// Waits until the browser has reported `count` downloads: the page starts
// them a moment apart.
async function wait_for_downloads(downloads, count) {
    for (let tries = 0; downloads.length < count && tries < 600; ++tries)
        await new Promise((wait) => setTimeout(wait, 100));
    assert.equal(downloads.length, count);
}

// The save dialog is the browser's own, and no driver can answer it: a
// stand-in gives the page what the dialog gives, a new empty file, here in
// the private storage's folder "chosen", where the test can read it back.
function stand_in_save_dialog() {
    window.showSaveFilePicker = async ({ suggestedName }) => {
        const root = await navigator.storage.getDirectory();
        const chosen = await root.getDirectoryHandle('chosen', { create: true });
        return chosen.getFileHandle(suggestedName, { create: true });
    };
}

function without_save_dialog() {
    delete Window.prototype.showSaveFilePicker;
    delete window.showSaveFilePicker;
}

// A persistent profile of its own: in a private context the browser keeps
// the private storage in memory, which is not what users' browsers do.
async function open_page(init_script, url = server.url) {
    const context = await chromium.launchPersistentContext(mkdtempSync(join(scratch, 'profile-')), {
        executablePath: executable,
        headless: true,
        acceptDownloads: true,
        args: chromium_flags,
        env: browser_environment(scratch),
    });
    const page = context.pages()[0] || await context.newPage();
    await page.addInitScript(init_script);
    await page.goto(url);
    if (url === server.url)
        await page.waitForSelector('body[data-ready]');
    return { context, page };
}

async function drop(page, paths, target = '#drop') {
    const input = await page.evaluateHandle(add_file_input);
    await input.setInputFiles(paths);
    assert.ok(await page.evaluate(drop_files, [input, target]), 'the page did not take the drop');
}

const rows = (page) => page.locator('#files li');

async function wait_until_settled(page, count) {
    await page.waitForFunction((n) => document.querySelectorAll('#files li[data-state]').length === n,
        count, { timeout: 120000 });
}

test('by keyboard alone, the save dialog route writes each output where the user chose and announces it', async () => {
    const { context, page } = await open_page(stand_in_save_dialog);
    try {
        // Listening turns on Playwright's capture of the file chooser, which
        // it does without waiting for the browser: turned on only just
        // before the key press, on a loaded machine the chooser could open
        // uncaptured.
        const chooser_opened = new Promise((opened) => page.once('filechooser', opened));
        await no_accessibility_violations(page, 'before a conversion');
        await tab_to(page, 'pick');
        await page.keyboard.press('Space');
        const chooser = await Promise.race([chooser_opened, new Promise((_, late) =>
            setTimeout(() => late(new Error('Space on the file input opened no file chooser in 30 s')), 30000))]);
        await chooser.setFiles(inputs.map((input) => input.path));
        await rows(page).nth(inputs.length - 1).waitFor();
        for (const [i, input] of inputs.entries()) {
            await tab_to(page, `Save ${input.name}.raw…`);
            await page.keyboard.press('Enter');
            // The button goes; the focus goes to the row's status, not to
            // the start of the page.
            await rows(page).nth(i).locator('.status:focus').waitFor();
        }
        await wait_until_settled(page, inputs.length);
        for (const [i, input] of inputs.entries()) {
            assert.match(await rows(page).nth(i).locator('.status').textContent(), /^converted/);
            const got = Buffer.from(await page.evaluate(read_private_file, ['chosen', `${input.name}.raw`]), 'base64');
            same_bytes(got, input.expected, input.name);
        }
        assert.deepEqual(await announced(page),
            inputs.map((input) => `${input.name}: converted into ${input.name}.raw, ${input.output_size}.`));
        assert.notEqual(await page.evaluate(() => document.activeElement.tagName), 'BODY');
        const views = await page.evaluate(row_views);
        for (const [i, input] of inputs.entries())
            check_picture(views[i].picture, input.expected, input.name);
        await no_accessibility_violations(page, 'after a conversion');

        // A WAV of each, at the rate chosen from the list, beside its raw
        // file: the save dialog's file holds the header and the same bytes.
        await tab_to(page, 'rate');
        await page.keyboard.press('ArrowUp');
        assert.equal(await page.locator('#rate').inputValue(), '32000');
        assert.match(await page.locator('#next').textContent(),
            /sox -t raw -e signed -b 16 -L -c 2 -r 32000\s+x\.str\.raw x\.wav/);
        for (const input of inputs) {
            await tab_to(page, `Save as WAV: ${input.name}.wav`);
            await page.keyboard.press('Enter');
            await rows(page).filter({ hasText: `${input.name} (` }).locator('.note',
                { hasText: `WAV at 32000 Hz saved as ${input.name}.wav` }).waitFor();
            const got = Buffer.from(await page.evaluate(read_private_file, ['chosen', `${input.name}.wav`]), 'base64');
            check_wav(got, input.expected, 32000, `${input.name}.wav`);
        }
        await no_accessibility_violations(page, 'after saving WAVs');
    } finally {
        await context.close();
    }
});

test('the download route hands over each output, no script on the page reaches anything, and its private copies go', async () => {
    const { context, page } = await open_page(without_save_dialog);
    try {
        const loaded = server.requests.length;
        // Every request of the browser context from here on; a download of
        // a converted copy is a blob: URL, inside the browser.
        const requested = [];
        context.on('request', (request) => requested.push(request.url()));
        const downloads = [];
        page.on('download', (download) => downloads.push(download));
        await drop(page, inputs.map((input) => input.path));
        await wait_until_settled(page, inputs.length);
        for (let i = 0; i < inputs.length; ++i)
            assert.match(await rows(page).nth(i).locator('.status').textContent(), /^converted/);
        await wait_for_downloads(downloads, inputs.length);
        for (const input of inputs) {
            const download = downloads.find((d) => d.suggestedFilename() === `${input.name}.raw`);
            assert.ok(download, `no download named ${input.name}.raw`);
            same_bytes(readFileSync(await download.path()), input.expected, input.name);
        }
        // A WAV of each, from the private copy, at the rate the list shows
        // at first.
        for (const input of inputs)
            await page.getByRole('button', { name: `Save as WAV: ${input.name}.wav` }).click();
        await wait_for_downloads(downloads, 2 * inputs.length);
        for (const input of inputs) {
            const download = downloads.find((d) => d.suggestedFilename() === `${input.name}.wav`);
            assert.ok(download, `no download named ${input.name}.wav`);
            check_wav(readFileSync(await download.path()), input.expected, 44100, `${input.name}.wav`);
        }

        assert.deepEqual(requested.filter((url) => !url.startsWith('blob:')), [], 'requests of the browser');

        // Every way a script may reach the other server, or load code or
        // style from the page's own, from the page, from a worker of its
        // own and from the page's worker, is refused: no connection at all.
        const probe = `fetch('${elsewhere.url}probe').then(() => 'reached', (error) => 'refused: ' + error.name)`;
        assert.notEqual(page.workers().length, 0);
        for (const worker of page.workers())
            assert.match(await worker.evaluate(probe), /^refused/, `a fetch from the worker ${worker.url()}`);
        assert.ok(await page.evaluate(style_and_script_run), 'the style or script did not run');
        const results = await page.evaluate(probe_covered, elsewhere.url);
        assert.ok(!results.includes('done'), `probes that succeeded: ${results}`);
        assert.deepEqual(elsewhere.requests, [], 'requests that reached the other server');
        assert.equal(elsewhere.counts.connections, 0, 'connections to the other server');
        assert.deepEqual(server.requests.slice(loaded), [], 'requests after the page loaded');

        await private_copies_go_with_the_page(page, inputs.length);
    } finally {
        await context.close();
    }
});

test('in memory, every output is downloaded whole, and the page holds the last one only', async () => {
    const { context, page } = await open_page(without_storage);
    try {
        assert.equal(await page.evaluate(() => document.body.dataset.ready), 'memory');
        const downloads = [];
        page.on('download', (download) => downloads.push(download));
        // The large file first: its download is still being written when
        // the next file starts and the page lets go of it.
        await drop(page, [big, ...inputs.map((input) => input.path)]);
        await wait_until_settled(page, inputs.length + 1);
        for (let i = 0; i <= inputs.length; ++i)
            assert.match(await rows(page).nth(i).locator('.status').textContent(), /^converted/);
        await wait_for_downloads(downloads, inputs.length + 1);
        const whole = readFileSync(await downloads.find((d) => d.suggestedFilename() === 'big.str.raw').path());
        assert.equal(whole.length, 128 * 1048576);
        assert.ok(whole.every((byte) => byte === 7), 'big.str.raw holds other bytes');
        for (const input of inputs) {
            const download = downloads.find((d) => d.suggestedFilename() === `${input.name}.raw`);
            assert.ok(download, `no download named ${input.name}.raw`);
            same_bytes(readFileSync(await download.path()), input.expected, input.name);
        }
        // One worker is left, the one that holds the last output; every
        // other row says its output was let go of, and the last one's WAV
        // holds it.
        assert.equal(page.workers().length, 1);
        const notes = await page.locator('#files .note').allTextContents();
        assert.deepEqual(notes, [...Array(inputs.length).fill('The page has let go of its copy of this raw file: ' +
            'convert it again to listen to it or to save a WAV.'), '']);
        const last = inputs.at(-1);
        await page.getByRole('button', { name: `Save as WAV: ${last.name}.wav` }).click();
        await wait_for_downloads(downloads, inputs.length + 2);
        check_wav(readFileSync(await downloads.at(-1).path()), last.expected, 44100, `${last.name}.wav`);
    } finally {
        await context.close();
    }
});

test('a worker that fails or ends leaves its file failed, says why, removes its copy, and the next file is converted', async (t) => {
    const next = inputs.find((input) => input.name === 'random.str');
    const ends = [
        {
            name: 'an error in the worker',
            before: () => {},
            act: async (page) => {
                await rows(page).first().locator('.status', { hasText: 'converting' }).waitFor();
                const [worker] = page.workers();
                await worker.evaluate(() => setTimeout(() => {
                    throw new Error('stopped by the test');
                }));
            },
            reason: 'the converter stopped with an error',
        },
        {
            name: 'a worker that ends without a word',
            before: (page) => page.evaluate(end_worker_quietly_on, 'big.str'),
            act: () => {},
            reason: 'the converter stopped before it had finished',
        },
        {
            name: 'a worker that hangs',
            before: (page) => page.evaluate(end_worker_quietly_on, ['big.str', 'hang']),
            act: () => {},
            reason: 'the converter made no progress for a minute, and was stopped',
        },
    ];
    for (const end of ends) {
        await t.test(end.name, async () => {
            const { context, page } = await open_page(without_save_dialog);
            try {
                const downloads = [];
                page.on('download', (download) => downloads.push(download));
                await end.before(page);
                await drop(page, [big, next.path]);
                await end.act(page);
                await wait_until_settled(page, 2);
                const failure = `failed: ${end.reason}. Nothing was written to big.str.raw.`;
                assert.equal(await rows(page).first().locator('.status').textContent(), failure);
                assert.match(await rows(page).nth(1).locator('.status').textContent(), /^converted/);
                assert.deepEqual(await announced(page), [`big.str: ${failure}`,
                    `random.str: converted, ${next.output_size}, and handed to your browser's downloads as random.str.raw.`]);
                await wait_for_downloads(downloads, 1);
                assert.equal(downloads[0].suggestedFilename(), 'random.str.raw');
                same_bytes(readFileSync(await downloads[0].path()), next.expected, next.name);
                // Only the next file's copy is left, until it is let go of.
                assert.equal((await visit_folder(page)).length, 1);
            } finally {
                await context.close();
            }
        });
    }
});

test('a Save button acts once, however often it is pressed', async () => {
    const { context, page } = await open_page(stand_in_save_dialog);
    try {
        const input = inputs.find((i) => i.name === 'random.str');
        await drop(page, [input.path]);
        await rows(page).first().getByRole('button', { name: 'Save random.str.raw…' }).dblclick();
        await wait_until_settled(page, 1);
        assert.deepEqual(await announced(page), [`random.str: converted into random.str.raw, ${input.output_size}.`]);
        assert.deepEqual(await chosen_folder(page), ['random.str.raw']);
    } finally {
        await context.close();
    }
});

test('opened as a file, the page says so', async () => {
    const { context, page } = await open_page(() => {}, `file://${site}/index.html`);
    try {
        assert.match(await page.locator('#problem').textContent(), /^This page is opened as a file/);
    } finally {
        await context.close();
    }
});

test('before converting each large file into private storage, the page asks, and a no converts nothing', async () => {
    // Sparse: the size is what matters. The first is said yes to, then
    // cancelled; the second is asked about all the same.
    const large = ['large.str', 'larger.str'].map((name) => join(scratch, name));
    for (const [i, path] of large.entries()) {
        writeFileSync(path, '');
        truncateSync(path, (512 + i) * 1048576);
    }
    const { context, page } = await open_page(without_save_dialog);
    try {
        const asked = [];
        page.on('dialog', (dialog) => {
            asked.push(dialog.message());
            if (asked.length === 1)
                dialog.accept();
            else
                dialog.dismiss();
        });
        await drop(page, large);
        await rows(page).nth(1).locator('.status', { hasText: 'not converted' }).waitFor();
        await rows(page).first().getByRole('button', { name: 'Cancel large.str' }).click();
        await wait_until_settled(page, 2);
        assert.equal(asked.length, 2);
        assert.match(asked[0], /^large\.str is 512\.0 MiB\. .*private window.*about 512\.0 MiB/);
        assert.match(asked[1], /^larger\.str is 513\.0 MiB\. /);
        assert.equal(await rows(page).first().locator('.status').textContent(),
            'cancelled; nothing was written to large.str.raw.');
    } finally {
        await context.close();
    }
});

test('files dropped outside the drop zone join the queue, and a waiting one can be cancelled', async () => {
    const { context, page } = await open_page(without_save_dialog);
    try {
        const input = inputs.find((i) => i.name === 'one block.str');
        await drop(page, [big, input.path], 'h1');
        await rows(page).nth(1).getByRole('button', { name: 'Cancel one block.str' }).click();
        assert.equal(await rows(page).nth(1).locator('.status').textContent(),
            'cancelled; nothing was written to one block.str.raw.');
        await wait_until_settled(page, 2);
        assert.match(await rows(page).first().locator('.status').textContent(), /^converted/);
    } finally {
        await context.close();
    }
});

test('policy: what no policy covers is named on the page', async () => {
    // A new window and WebRTC's datagrams: the policy lets both through,
    // and the page says so rather than claim more.
    const { context, page } = await open_page(without_save_dialog);
    const udp = await count_datagrams();
    try {
        await page.evaluate(probe_uncovered, [elsewhere.url, udp.port]);
        console.log(`not covered by the policy: ${elsewhere.counts.connections} connection(s) from window.open, ` +
            `${udp.counts.datagrams} datagram(s) from WebRTC`);
        assert.match(await page.locator('#privacy').textContent(), /new\s+window and WebRTC/);
    } finally {
        udp.close();
        await context.close();
    }
});

// Each fault ends with the reason on the file's line and no output at all:
// nothing in the folder the save dialog chose, or in this visit's folder of
// private copies.
const chosen_folder = (page) => page.evaluate(list_private_folder, ['chosen']);
async function visit_folder(page) {
    const visits = await page.evaluate(list_private_folder, ['str_to_raw conversions']);
    return page.evaluate(list_private_folder, ['str_to_raw conversions', visits[0]]);
}

test('a failed or cancelled conversion says why and leaves no output', async (t) => {
    const changed = join(scratch, 'changed.str');
    writeFileSync(changed, Buffer.alloc(8192, 1));

    const faults = [
        {
            name: 'a file changed on disk after it was chosen',
            init: stand_in_save_dialog,
            input: changed,
            act: async (page) => {
                truncateSync(changed, 4096);
                await rows(page).first().getByRole('button', { name: 'Save changed.str.raw…' }).click();
            },
            status: /^failed: the file changed while it was being read\. Nothing was written to changed\.str\.raw\.$/,
            output: chosen_folder,
        },
        {
            name: 'cancelled',
            init: stand_in_save_dialog,
            input: big,
            act: async (page) => {
                await rows(page).first().getByRole('button', { name: 'Save big.str.raw…' }).click();
                await rows(page).first().getByRole('button', { name: 'Cancel' }).click();
            },
            status: /^cancelled; nothing was written to big\.str\.raw\.$/,
            output: chosen_folder,
        },
        {
            name: 'more than the browser lets the page store',
            init: without_save_dialog,
            input: big,
            before_drop: async (context, page) => {
                const session = await context.newCDPSession(page);
                await session.send('Storage.overrideQuotaForOrigin',
                    { origin: server.url.replace(/\/$/, ''), quotaSize: 1048576 });
            },
            act: async () => {},
            status: /^failed: the browser('s storage for this page filled up| lets this page keep only .* more), and the raw file needs 128\.0 MiB\. Nothing was written to big\.str\.raw\.$/,
            output: visit_folder,
        },
    ];
    for (const fault of faults) {
        await t.test(fault.name, async () => {
            const { context, page } = await open_page(fault.init);
            try {
                if (fault.before_drop)
                    await fault.before_drop(context, page);
                await drop(page, [fault.input]);
                await fault.act(page);
                await wait_until_settled(page, 1);
                assert.match(await rows(page).first().locator('.status').textContent(), fault.status);
                assert.deepEqual(await fault.output(page), []);
            } finally {
                await context.close();
            }
        });
    }
});

test('each output is drawn and summed up, in either byte order, and can be heard and stopped', async () => {
    const { context, page } = await open_page(without_save_dialog);
    try {
        await page.evaluate(record_audio_contexts);
        await drop(page, tones.map((tone) => tone.path));
        await wait_until_settled(page, tones.length);
        const views = await page.evaluate(row_views);
        for (const [i, tone] of tones.entries()) {
            assert.equal(views[i].summary, tone.words);
            assert.equal(views[i].name, tone.words, 'the picture is named by its summary');
            check_picture(views[i].picture, tone.expected, tone.name);
        }
        const wav_buttons = page.getByRole('button', { name: /^Save as WAV/ });
        assert.equal(await wav_buttons.count(), tones.length);

        // Read as big-endian, the sine's samples are other numbers, and a
        // WAV is not offered; back to little-endian, all is as it was.
        await page.getByLabel('Read the samples as big-endian').check();
        const big = await page.evaluate(row_views);
        assert.match(big[0].summary, /^first channel: peak \u2212?\d+\.\d dBFS; second channel: silent$/);
        assert.notEqual(big[0].summary, tones[0].words);
        assert.equal(await wav_buttons.count(), 0);
        await no_accessibility_violations(page, 'read as big-endian');
        await page.getByLabel('Read the samples as big-endian').uncheck();
        assert.deepEqual((await page.evaluate(row_views)).map((view) => view.summary), tones.map((t) => t.words));
        assert.equal(await wav_buttons.count(), tones.length);

        // Listen plays until Stop; a click near the picture's end plays the
        // rest, and stops by itself.
        await page.getByRole('button', { name: 'Listen: tone.str.raw' }).click();
        await page.waitForFunction(() => window.audio_contexts[0]?.state === 'running');
        await page.getByRole('button', { name: 'Stop: tone.str.raw' }).click();
        await page.waitForFunction(() => window.audio_contexts[0].state === 'closed');
        const picture = rows(page).first().locator('canvas');
        const box = await picture.boundingBox();
        await picture.click({ position: { x: box.width * 0.9, y: box.height / 2 } });
        await page.waitForFunction(() => window.audio_contexts[1]?.state === 'running');
        await page.waitForFunction(() => window.audio_contexts[1].state === 'closed', null, { timeout: 20000 });
        assert.deepEqual(await page.evaluate(audio_states), ['closed', 'closed']);
        await page.getByRole('button', { name: 'Listen: tone.str.raw' }).waitFor();
    } finally {
        await context.close();
    }
});
