// WebKit's adapter: Debian's WebKitGTK MiniBrowser, the engine of Safari,
// driven by selenium-webdriver through WebKitWebDriver under Xvfb (the
// harness starts them). Run as Debian ships it, with no storage for pages,
// or with MiniBrowser's --features=... that turn on the storage Safari
// has, whose private storage may still not open, as in a private window:
// either way the page takes a download route. The browser saves each
// download, without asking, into its HOME, a folder of the page's own.
import assert from 'node:assert/strict';
import {
    add_file_input, browser_environment, driver, drop_files, find_control, folder_downloads, saved_files,
    start_webkit, webkit,
} from '../harness.mjs';

export function skip_unless_webkit() {
    webkit.skip_unless_installed();
}

// The keys the scenarios press, as WebDriver names them.
const key_names = { Tab: 'TAB', End: 'END', Enter: 'ENTER' };

export function webkit_engine(scratch, features) {
    const { By, Key, until } = driver('selenium-webdriver');
    return {
        name: 'webkit',
        // The private storage of Debian's WebKitGTK does not open, even with
        // the features on; a WebKit where it does takes the private route.
        routes: features.length ? ['memory', 'private'] : ['memory'],
        sound_runs: true,
        keys_press_buttons: true,
        async open(url, { ready = true, color_scheme = 'light' } = {}) {
            const env = browser_environment(scratch);
            // Pages see the colour scheme of GTK's theme: its dark variant
            // with MiniBrowser's dark mode, which is set at the start only,
            // and never a theme of the user's own (GTK_THEME).
            delete env.GTK_THEME;
            const { session, close } = await start_webkit(env,
                [...features, ...(color_scheme === 'dark' ? ['--dark-mode'] : [])]);
            await session.manage().setTimeouts({ script: 120000 });
            await session.get(url);
            const wait_ready = async () => (await session.wait(until.elementLocated(By.css('body[data-ready]')),
                30000)).getAttribute('data-ready');
            const route = ready ? await wait_ready() : null;
            // Runs `script` (a function, or its source) in the page with
            // `args`, and resolves to what it resolves to.
            const run = async (script, ...args) => {
                const { result, error } = await session.executeAsyncScript(`
                    const done = arguments[arguments.length - 1];
                    Promise.resolve().then(() => (${script})(...[...arguments].slice(0, -1)))
                        .then((result) => done({ result }), (error) => done({ error: String(error) }))`, ...args);
                if (error !== undefined)
                    throw new Error(error);
                return result;
            };
            return {
                route,
                evaluate: (script, arg) => run(script, arg),
                evaluate_source: (source) => session.executeScript(source),
                choose: (paths) => session.findElement(By.id('pick')).sendKeys(paths.join('\n')),
                async drop(paths, target = '#drop') {
                    const input = await run(add_file_input);
                    await input.sendKeys(paths.join('\n'));
                    assert.ok(await run(drop_files, input, target), 'the page did not take the drop');
                },
                click: async (name) => (await run(find_control, name)).click(),
                press: (key) => session.actions({ async: true }).keyDown(Key[key_names[key]])
                    .keyUp(Key[key_names[key]]).perform(),
                async click_at(selector, x, y) {
                    const element = await session.findElement(By.css(selector));
                    const { width, height } = await element.getRect();
                    // From the element's centre.
                    await session.actions({ async: true }).move({
                        origin: element, x: Math.round(width * (x - 0.5)), y: Math.round(height * (y - 0.5)),
                    }).click().perform();
                },
                select: (selector, value) =>
                    session.findElement(By.css(`${selector} option[value="${value}"]`)).click(),
                downloaded: (names, sizes) => folder_downloads(env.HOME, names, sizes),
                download_names: () => saved_files(env.HOME),
                reload: async () => {
                    await session.navigate().refresh();
                    return wait_ready();
                },
                close,
            };
        },
    };
}
