// Firefox's adapter: Debian's firefox-esr, headless, driven by Puppeteer
// over WebDriver BiDi. Firefox has no save dialog for pages: the page
// takes the download route, through the private storage. The browser saves
// each download, without asking, into a folder of the page's own.
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { join } from 'node:path';
import {
    add_file_input, browser_environment, driver, drop_files, find_control, folder_downloads, saved_files,
    skip_unless_installed,
} from '../harness.mjs';

const executable = '/usr/bin/firefox-esr';

export function skip_unless_firefox() {
    skip_unless_installed(executable, 'firefox-esr');
}

export function firefox_engine(scratch) {
    return {
        name: 'firefox',
        routes: ['private'],
        // Headless, with no sound server, Firefox's audio contexts never
        // run: only the start and the stop of listening are seen.
        sound_runs: false,
        // Its pages get Puppeteer's keys, trusted, and act on Tab and End;
        // but Enter or Space on a button, though the page sees the key
        // down, pressed and up, never clicks it.
        keys_press_buttons: false,
        async open(url, { ready = true, color_scheme = 'light' } = {}) {
            const puppeteer = driver('puppeteer-core');
            const downloads = mkdtempSync(join(scratch, 'downloads-'));
            const browser = await puppeteer.launch({
                browser: 'firefox',
                executablePath: executable,
                headless: true,
                userDataDir: mkdtempSync(join(scratch, 'profile-')),
                env: browser_environment(scratch),
                extraPrefsFirefox: {
                    'browser.download.dir': downloads,
                    'browser.download.folderList': 2,
                    'browser.download.useDownloadDir': true,
                    'browser.download.always_ask_before_handling_new_types': false,
                    'browser.download.start_downloads_in_tmp_dir': false,
                    // The scheme pages see, whatever the system's: 0 dark,
                    // 1 light. Set once, at the start: Puppeteer emulates
                    // media features in Chromium alone.
                    'layout.css.prefers-color-scheme.content-override': color_scheme === 'dark' ? 0 : 1,
                },
            });
            const page = await browser.newPage();
            await page.goto(url);
            const wait_ready = async () => {
                await page.waitForSelector('body[data-ready]');
                return page.evaluate(() => document.body.dataset.ready);
            };
            const route = ready ? await wait_ready() : null;
            const control = (name) => page.evaluateHandle(find_control, name);
            return {
                route,
                evaluate: (script, arg) => page.evaluate(script, arg),
                evaluate_source: (source) => page.evaluate(source),
                choose: async (paths) => (await page.$('#pick')).uploadFile(...paths),
                async drop(paths, target = '#drop') {
                    const input = await page.evaluateHandle(add_file_input);
                    await input.uploadFile(...paths);
                    assert.ok(await page.evaluate(drop_files, input, target), 'the page did not take the drop');
                },
                click: async (name) => (await control(name)).click(),
                press: (key) => page.keyboard.press(key),
                async click_at(selector, x, y) {
                    const element = await page.$(selector);
                    const box = await element.boundingBox();
                    await element.click({ offset: { x: box.width * x, y: box.height * y } });
                },
                select: (selector, value) => page.select(selector, value),
                downloaded: (names, sizes) => folder_downloads(downloads, names, sizes),
                download_names: () => saved_files(downloads),
                reload: async () => {
                    await page.reload();
                    return wait_ready();
                },
                close: () => browser.close(),
            };
        },
    };
}
