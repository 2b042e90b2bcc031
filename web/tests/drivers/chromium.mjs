// Chromium's adapter: Debian's chromium, headless, driven by Playwright.
// The scenarios' pages take the download route, through the private
// storage: the save dialog is the browser's own, which no driver answers,
// so the page is given none (Chromium's own tests stand one in). Playwright
// reports each download with the name the browser gives it, and where it
// saved the bytes.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
    add_file_input, browser_environment, chromium_flags, driver, drop_files, find_control, skip_unless_installed,
    without_save_dialog,
} from '../harness.mjs';

const executable = '/usr/bin/chromium';

export function skip_unless_chromium() {
    skip_unless_installed(executable, 'chromium');
}

// The browser with a persistent profile of its own (in a private context
// it keeps the private storage in memory, which is not what users'
// browsers do), `init_script` run in the page before the page's own, the
// page at `url`, and the colour scheme `color_scheme` ('light' or 'dark').
export async function launch_chromium(scratch, init_script, url, color_scheme = 'light') {
    const { chromium } = driver('playwright-core');
    const context = await chromium.launchPersistentContext(mkdtempSync(join(scratch, 'profile-')), {
        executablePath: executable,
        headless: true,
        acceptDownloads: true,
        colorScheme: color_scheme,
        args: chromium_flags,
        env: browser_environment(scratch),
    });
    const page = context.pages()[0] || await context.newPage();
    await page.addInitScript(init_script);
    await page.goto(url);
    return { context, page };
}

export function chromium_engine(scratch) {
    return {
        name: 'chromium',
        routes: ['private'],
        sound_runs: true,
        keys_press_buttons: true,
        async open(url, { ready = true, color_scheme = 'light' } = {}) {
            const { context, page } = await launch_chromium(scratch, without_save_dialog, url, color_scheme);
            const downloads = [];
            page.on('download', (download) => downloads.push(download));
            const wait_ready = async () => {
                await page.waitForSelector('body[data-ready]');
                return page.evaluate(() => document.body.dataset.ready);
            };
            const route = ready ? await wait_ready() : null;
            // Every request of the browser context from here on; a download
            // of a converted copy is a blob: URL, inside the browser.
            const requests = [];
            context.on('request', (request) => requests.push(request.url()));
            const control = async (name) => (await page.evaluateHandle(find_control, name)).asElement();
            return {
                route,
                evaluate: (script, arg) => page.evaluate(script, arg),
                evaluate_source: (source) => page.evaluate(source),
                choose: (paths) => page.setInputFiles('#pick', paths),
                async drop(paths, target = '#drop') {
                    const input = await page.evaluateHandle(add_file_input);
                    await input.setInputFiles(paths);
                    assert.ok(await page.evaluate(drop_files, [input, target]), 'the page did not take the drop');
                },
                click: async (name) => (await control(name)).click(),
                press: (key) => page.keyboard.press(key),
                async click_at(selector, x, y) {
                    const element = await page.$(selector);
                    const box = await element.boundingBox();
                    await element.click({ position: { x: box.width * x, y: box.height * y } });
                },
                select: (selector, value) => page.selectOption(selector, value),
                set_color_scheme: (scheme) => page.emulateMedia({ colorScheme: scheme }),
                // Waits until the browser has reported `names.length`
                // downloads (the page starts them a moment apart), or a
                // minute.
                async downloaded(names) {
                    for (let tries = 0; downloads.length < names.length && tries < 600; ++tries)
                        await new Promise((wait) => setTimeout(wait, 100));
                    const saved = new Map();
                    for (const download of downloads)
                        saved.set(download.suggestedFilename(), readFileSync(await download.path()));
                    return saved;
                },
                download_names: () => downloads.map((download) => download.suggestedFilename()).sort(),
                browser_requests: () => requests,
                // A fetch of `url` from each of the page's workers.
                async worker_fetches(url) {
                    const probe = `fetch('${url}').then(() => 'reached', (error) => 'refused: ' + error.name)`;
                    return Promise.all(page.workers().map((worker) => worker.evaluate(probe)));
                },
                reload: async () => {
                    await page.reload();
                    return wait_ready();
                },
                close: () => context.close(),
            };
        },
    };
}
