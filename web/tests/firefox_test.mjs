// The page in Debian's firefox-esr, driven by Puppeteer over WebDriver
// BiDi. Firefox has no save dialog for pages, so every output goes through
// the private storage and a download, compared byte for byte with the
// command's.
import test from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
    add_file_input, browser_environment, driver, drop_files, make_inputs, private_copies_go_with_the_page,
    same_bytes, scratch_folder, serve, skip_unless_installed,
} from './harness.mjs';

const executable = '/usr/bin/firefox-esr';
skip_unless_installed(executable, 'firefox-esr');
const puppeteer = driver('puppeteer-core');

const scratch = scratch_folder();
const inputs = make_inputs(scratch);
const server = await serve();
test.after(() => server.close());

test('the download route hands over each output and its private copies go', async () => {
    const downloads = join(scratch, 'downloads');
    const profile = join(scratch, 'profile');
    mkdirSync(downloads);
    mkdirSync(profile);
    // A persistent profile, and downloads saved without asking into a
    // folder of the test's own.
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
    try {
        const page = await browser.newPage();
        await page.goto(server.url);
        await page.waitForSelector('body[data-ready="private"]');
        const loaded = server.requests.length;
        const input = await page.evaluateHandle(add_file_input);
        await input.uploadFile(...inputs.map((i) => i.path));
        await page.evaluate(drop_files, input);
        await page.waitForFunction((n) => document.querySelectorAll('#files li[data-state]').length === n,
            { timeout: 120000 }, inputs.length);
        const statuses = await page.$$eval('#files .status', (all) => all.map((s) => s.textContent));
        for (const status of statuses)
            assert.match(status, /^converted/);
        assert.deepEqual(await page.$$eval('#outcomes p', (all) => all.map((p) => p.textContent)),
            inputs.map((i) => `${i.name}: converted, ${i.output_size}, and handed to your browser's downloads as ${i.name}.raw.`));

        // A download is complete once its file is there and Firefox's
        // partial file is gone.
        const names = inputs.map((i) => `${i.name}.raw`);
        const complete = () => names.every((name) => existsSync(join(downloads, name))) &&
            !readdirSync(downloads).some((name) => name.endsWith('.part'));
        for (let tries = 0; !complete() && tries < 600; ++tries)
            await new Promise((wait) => setTimeout(wait, 100));
        assert.deepEqual(readdirSync(downloads).sort(), [...names].sort());
        for (const i of inputs)
            same_bytes(readFileSync(join(downloads, `${i.name}.raw`)), i.expected, i.name);
        assert.deepEqual(server.requests.slice(loaded), [], 'requests after the page loaded');

        await private_copies_go_with_the_page(page);
    } finally {
        await browser.close();
    }
});
