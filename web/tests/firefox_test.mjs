// The page in Debian's firefox-esr, driven by Puppeteer over WebDriver
// BiDi. Firefox has no save dialog for pages, so every output goes through
// the private storage and a download, compared byte for byte with the
// command's, and so does each WAV; each output's picture and summary, and
// its sound.
import test from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
    add_file_input, audio_states, browser_environment, check_picture, check_wav, driver, drop_files, make_inputs,
    make_tone_inputs, private_copies_go_with_the_page, record_audio_contexts, row_views, same_bytes, scratch_folder,
    serve, skip_unless_installed,
} from './harness.mjs';

const executable = '/usr/bin/firefox-esr';
skip_unless_installed(executable, 'firefox-esr');
const puppeteer = driver('puppeteer-core');

const scratch = scratch_folder();
const inputs = make_inputs(scratch);
const tones = make_tone_inputs(scratch);
const server = await serve();
test.after(() => server.close());

// A persistent profile, and downloads saved without asking into a folder
// of the test's own.
async function launch(downloads) {
    const profile = join(scratch, `profile-${downloads.split('/').at(-1)}`);
    mkdirSync(downloads);
    mkdirSync(profile);
    return puppeteer.launch({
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
}

const converted = (page, count) => page.waitForFunction(
    (n) => document.querySelectorAll('#files li[data-state]').length === n, { timeout: 120000 }, count);

// Waits until every one of `names` is in `folder`, complete: there, and
// Firefox's partial file gone.
async function wait_for_downloads(folder, names) {
    const complete = () => names.every((name) => existsSync(join(folder, name))) &&
        !readdirSync(folder).some((name) => name.endsWith('.part'));
    for (let tries = 0; !complete() && tries < 600; ++tries)
        await new Promise((wait) => setTimeout(wait, 100));
    assert.deepEqual(readdirSync(folder).sort(), [...names].sort());
}

test('the download route hands over each output and its WAV, and its private copies go', async () => {
    const downloads = join(scratch, 'downloads');
    const browser = await launch(downloads);
    try {
        const page = await browser.newPage();
        await page.goto(server.url);
        await page.waitForSelector('body[data-ready="private"]');
        const loaded = server.requests.length;
        const input = await page.evaluateHandle(add_file_input);
        await input.uploadFile(...inputs.map((i) => i.path));
        await page.evaluate(drop_files, input);
        await converted(page, inputs.length);
        const statuses = await page.$$eval('#files .status', (all) => all.map((s) => s.textContent));
        for (const status of statuses)
            assert.match(status, /^converted/);
        assert.deepEqual(await page.$$eval('#outcomes p', (all) => all.map((p) => p.textContent)),
            inputs.map((i) => `${i.name}.raw: converted, ${i.output_size}`));

        const names = inputs.map((i) => `${i.name}.raw`);
        await wait_for_downloads(downloads, names);
        for (const i of inputs)
            same_bytes(readFileSync(join(downloads, `${i.name}.raw`)), i.expected, i.name);
        const views = await page.evaluate(row_views);
        for (const [n, i] of inputs.entries())
            check_picture(views[n].picture, i.expected, i.name);

        // A WAV of each, at the rate chosen, from the private copy.
        await page.select('#rate', '8000');
        for (const i of inputs)
            await page.click(`::-p-aria(Save as WAV: ${i.name}.wav)`);
        await wait_for_downloads(downloads, [...names, ...inputs.map((i) => `${i.name}.wav`)]);
        for (const i of inputs)
            check_wav(readFileSync(join(downloads, `${i.name}.wav`)), i.expected, 8000, `${i.name}.wav`);
        assert.deepEqual(server.requests.slice(loaded), [], 'requests after the page loaded');

        await private_copies_go_with_the_page(page);
    } finally {
        await browser.close();
    }
});

test('each output is summed up in words, and can be heard and stopped', async () => {
    const browser = await launch(join(scratch, 'tone downloads'));
    try {
        const page = await browser.newPage();
        await page.goto(server.url);
        await page.waitForSelector('body[data-ready="private"]');
        await page.evaluate(record_audio_contexts);
        const input = await page.evaluateHandle(add_file_input);
        await input.uploadFile(...tones.map((tone) => tone.path));
        await page.evaluate(drop_files, input);
        await converted(page, tones.length);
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
