// The page in Debian's chromium, driven by Playwright, on both of its
// output routes, each output compared byte for byte with the command's.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
    add_file_input, browser_environment, chromium_flags, driver, drop_files, list_private_folder, make_inputs,
    private_copies_go_with_the_page, read_private_file, same_bytes, scratch_folder, serve, skip_unless_installed,
} from './harness.mjs';

const executable = '/usr/bin/chromium';
skip_unless_installed(executable, 'chromium');
const { chromium } = driver('playwright-core');

const scratch = scratch_folder();
const inputs = make_inputs(scratch);
const server = await serve();
test.after(() => server.close());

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
async function open_page(init_script) {
    const context = await chromium.launchPersistentContext(mkdtempSync(join(scratch, 'profile-')), {
        executablePath: executable,
        headless: true,
        acceptDownloads: true,
        args: chromium_flags,
        env: browser_environment(scratch),
    });
    const page = context.pages()[0] || await context.newPage();
    await page.addInitScript(init_script);
    await page.goto(server.url);
    await page.waitForSelector('body[data-ready]');
    return { context, page };
}

async function drop(page, paths) {
    const input = await page.evaluateHandle(add_file_input);
    await input.setInputFiles(paths);
    await page.evaluate(drop_files, input);
}

const rows = (page) => page.locator('#files li');

async function wait_until_settled(page, count) {
    await page.waitForFunction((n) => document.querySelectorAll('#files li[data-state]').length === n,
        count, { timeout: 120000 });
}

test('the save dialog route writes each output where the user chose', async () => {
    const { context, page } = await open_page(stand_in_save_dialog);
    try {
        await drop(page, inputs.map((input) => input.path));
        await rows(page).nth(inputs.length - 1).waitFor();
        for (let i = 0; i < inputs.length; ++i)
            await rows(page).nth(i).getByRole('button', { name: `Save ${inputs[i].name}.raw…` }).click();
        await wait_until_settled(page, inputs.length);
        for (const [i, input] of inputs.entries()) {
            assert.match(await rows(page).nth(i).locator('.status').textContent(), /^converted/);
            const got = Buffer.from(await page.evaluate(read_private_file, ['chosen', `${input.name}.raw`]), 'base64');
            same_bytes(got, input.expected, input.name);
        }
    } finally {
        await context.close();
    }
});

test('the download route hands over each output, asks for nothing after loading, and its private copies go', async () => {
    const { context, page } = await open_page(without_save_dialog);
    try {
        const loaded = server.requests.length;
        const downloads = [];
        page.on('download', (download) => downloads.push(download));
        await drop(page, inputs.map((input) => input.path));
        await wait_until_settled(page, inputs.length);
        for (let i = 0; i < inputs.length; ++i)
            assert.match(await rows(page).nth(i).locator('.status').textContent(), /^converted/);
        await page.waitForFunction(() => true); // let the last download event arrive
        assert.equal(downloads.length, inputs.length);
        for (const input of inputs) {
            const download = downloads.find((d) => d.suggestedFilename() === `${input.name}.raw`);
            assert.ok(download, `no download named ${input.name}.raw`);
            same_bytes(readFileSync(await download.path()), input.expected, input.name);
        }
        assert.deepEqual(server.requests.slice(loaded), [], 'requests after the page loaded');

        await private_copies_go_with_the_page(page, inputs.length);
    } finally {
        await context.close();
    }
});

test('before converting a large file into private storage, the page asks, and a no converts nothing', async () => {
    // Sparse: the size is what matters, and no byte of it is read.
    const large = join(scratch, 'large.str');
    writeFileSync(large, '');
    truncateSync(large, 512 * 1048576);
    const { context, page } = await open_page(without_save_dialog);
    try {
        const asked = [];
        page.on('dialog', (dialog) => {
            asked.push(dialog.message());
            dialog.dismiss();
        });
        await drop(page, [large]);
        await rows(page).first().locator('.status', { hasText: 'not converted' }).waitFor();
        assert.equal(asked.length, 1);
        assert.match(asked[0], /^large\.str is 512\.0 MiB\. .*private window/);
    } finally {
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
    const big = join(scratch, 'big.str');
    writeFileSync(big, Buffer.alloc(128 * 1048576, 7));
    const changed = join(scratch, 'changed.str');
    writeFileSync(changed, Buffer.alloc(8192, 1));

    const faults = [
        {
            name: 'a file changed on disk after it was chosen',
            init: stand_in_save_dialog,
            input: changed,
            act: async (page) => {
                truncateSync(changed, 4096);
                await rows(page).first().getByRole('button').click();
            },
            status: /^failed: the file could not be read .*Nothing was written to changed\.str\.raw/,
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
            status: /^cancelled: nothing was written to big\.str\.raw$/,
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
            status: /^failed: .*the output needs 128\.0 MiB\. Nothing was written to big\.str\.raw\. Free 128\.0 MiB of space/,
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
