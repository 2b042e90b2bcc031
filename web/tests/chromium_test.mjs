// The page in Debian's chromium, driven by Playwright: the scenarios every
// engine runs (scenarios.mjs), through Chromium's adapter
// (drivers/chromium.mjs), on the download route; and what Chromium alone
// has: the save dialog's route, by keyboard alone and with accessibility
// checked by axe-core, the memory route that Chromium takes only when the
// page is given neither the save dialog nor private storage, its storage
// quota, and what no policy covers.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
    add_file_input, check_picture, check_wav, count_datagrams, drop_files, list_private_folder, probe_uncovered,
    read_private_file, row_views, same_bytes, serve, without_save_dialog, without_storage,
} from './harness.mjs';
import { chromium_engine, launch_chromium, skip_unless_chromium } from './drivers/chromium.mjs';
import { no_accessibility_violations as check_accessibility, prepare_world, run_scenarios } from './scenarios.mjs';

skip_unless_chromium();
const world = await prepare_world();
const { inputs, server, scratch } = world;
const big = world.big.path;
run_scenarios(chromium_engine(scratch), world);

// axe-core on a page of Playwright's own.
const no_accessibility_violations = (page, when) => check_accessibility({
    evaluate: (script, arg) => page.evaluate(script, arg),
    evaluate_source: (source) => page.evaluate(source),
}, when);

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

// Chromium's own tests open the page with an init script of their own.
async function open_page(init_script) {
    const { context, page } = await launch_chromium(scratch, init_script, server.url);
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

        // A WAV of each output that is not empty, at the rate chosen from
        // the list, beside its raw file: the save dialog's file holds the
        // header and the same bytes.
        await tab_to(page, 'rate');
        await page.keyboard.press('ArrowUp');
        assert.equal(await page.locator('#rate').inputValue(), '32000');
        assert.match(await page.locator('#next').textContent(),
            /sox -t raw -e signed -b 16 -L -c 2 -r 32000\s+x\.str\.raw x\.wav/);
        for (const input of inputs.filter((i) => i.expected.length > 0)) {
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
        // other row with an output that is not empty says it was let go of,
        // and the last one's WAV holds it.
        assert.equal(page.workers().length, 1);
        const notes = await page.locator('#files .note').allTextContents();
        assert.deepEqual(notes, ['The page has let go of its copy of this raw file: convert it again to listen ' +
            'to it or to save a WAV.', ...inputs.map((input) => (input.expected.length === 0 ? '' :
            'The page has let go of its copy of this raw file: convert it again to listen to it or to save a WAV.'))
            .slice(0, -1), '']);
        const last = inputs.at(-1);
        await page.getByRole('button', { name: `Save as WAV: ${last.name}.wav` }).click();
        await wait_for_downloads(downloads, inputs.length + 2);
        check_wav(readFileSync(await downloads.at(-1).path()), last.expected, 44100, `${last.name}.wav`);
    } finally {
        await context.close();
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

test('policy: what no policy covers reaches out, and is named on the page', async () => {
    // A new window and WebRTC's datagrams: the policy lets both through, so
    // the page says so rather than claim more. Each is counted where it
    // lands, a server and a UDP port of this test's own: a count of none
    // would be a probe that did not run.
    const { context, page } = await open_page(without_save_dialog);
    const beyond = await serve();
    const udp = await count_datagrams();
    try {
        await page.evaluate(probe_uncovered, [beyond.url, udp.port]);
        console.log(`not covered by the policy: ${beyond.counts.connections} connection(s) from window.open, ` +
            `${udp.counts.datagrams} datagram(s) from WebRTC`);
        assert.ok(beyond.counts.connections > 0, 'window.open reached nothing');
        assert.ok(beyond.requests.includes('/window'), `window.open's requests: ${beyond.requests}`);
        assert.ok(udp.counts.datagrams > 0, 'WebRTC sent no datagram');
        assert.match(await page.locator('#privacy').textContent(), /new\s+window and WebRTC/);
    } finally {
        udp.close();
        // The window's connection ends with the browser.
        await context.close();
        await beyond.close();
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

test('a failure that comes once the chosen file is complete says what the file may hold', async () => {
    const { context, page } = await open_page(stand_in_save_dialog);
    try {
        const input = inputs.find((i) => i.name === 'random.str');
        // The chosen file cannot be read back once it is written, as when
        // another program takes it away at once.
        await page.evaluate(() => {
            const get_file = FileSystemFileHandle.prototype.getFile;
            window.restore_get_file = () => { FileSystemFileHandle.prototype.getFile = get_file; };
            FileSystemFileHandle.prototype.getFile = () =>
                Promise.reject(new DOMException('The file is gone.', 'NotFoundError'));
        });
        await drop(page, [input.path]);
        await rows(page).first().getByRole('button', { name: 'Save random.str.raw…' }).click();
        await wait_until_settled(page, 1);
        const failure = 'failed: the raw file could not be read back to check its size. random.str.raw was written, ' +
            'and may not hold the whole raw file.';
        assert.deepEqual(await announced(page), [`random.str: ${failure}`]);
        // It was written: the file holds what the conversion wrote.
        await page.evaluate(() => window.restore_get_file());
        const got = Buffer.from(await page.evaluate(read_private_file, ['chosen', 'random.str.raw']), 'base64');
        same_bytes(got, input.expected, 'random.str.raw');
    } finally {
        await context.close();
    }
});
