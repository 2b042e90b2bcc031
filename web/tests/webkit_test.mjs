// The page in WebKit, the engine of Safari: Debian's WebKitGTK MiniBrowser,
// driven by selenium-webdriver through WebKitWebDriver, under Xvfb. Run
// with no argument as Debian ships it, with no storage for pages; with
// MiniBrowser's --features=... to turn on the storage Safari has, whose
// private storage may still not open, as in a private window. Either way
// the page must take a download route, not refuse, and every download
// must hold the command's bytes.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
    browser_environment, driver, make_inputs, program, same_bytes, scratch_folder, serve, start_webkit, webkit,
} from './harness.mjs';

webkit.skip_unless_installed();
const { By, until } = driver('selenium-webdriver');
const features = process.argv.slice(2);

const scratch = scratch_folder();
const inputs = make_inputs(scratch);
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

test(`the page hands over each output as a download (${features.join(' ') || 'as shipped'})`, async () => {
    const { session, close, home, loaded } = await convert(inputs.map((input) => input.path));
    try {
        const statuses = await session.executeScript(
            'return [...document.querySelectorAll("#files .status")].map((s) => s.textContent)');
        for (const status of statuses)
            assert.match(status, /^converted/);
        const announced = await session.executeScript(
            'return [...document.querySelectorAll("#outcomes p")].map((p) => p.textContent)');
        assert.deepEqual(announced, inputs.map((input) =>
            `${input.name}: converted, ${input.output_size}, and handed to your browser's downloads as ${input.name}.raw.`));

        // A download is complete once its file has its full size and no
        // partial file is left.
        const names = inputs.map((input) => `${input.name}.raw`);
        const visible = () => readdirSync(home).filter((name) => !name.startsWith('.')).sort();
        const complete = () => {
            const there = visible();
            return inputs.every((input) => there.includes(`${input.name}.raw`) &&
                statSync(join(home, `${input.name}.raw`)).size === input.expected.length) &&
                there.length === names.length;
        };
        for (let tries = 0; !complete() && tries < 600; ++tries)
            await new Promise((wait) => setTimeout(wait, 100));
        assert.deepEqual(visible(), [...names].sort());
        for (const input of inputs)
            same_bytes(readFileSync(join(home, `${input.name}.raw`)), input.expected, input.name);
        assert.deepEqual(server.requests.slice(loaded), [], 'requests after the page loaded');
    } finally {
        await close();
    }
});

test('a name no file system takes is given as one that all do, and the download has that name and the bytes', async () => {
    const path = join(scratch, 'say "hi" <now>.str');
    writeFileSync(path, Buffer.alloc(4096, 3));
    execFileSync(program, [path]);
    const expected = readFileSync(`${path}.raw`);
    rmSync(`${path}.raw`);
    const { session, close, home } = await convert([path]);
    try {
        const status = await session.findElement(By.css('#files .status')).getText();
        assert.equal(status, 'converted, 4096 bytes, and handed to your browser\'s downloads as say _hi_ _now_.str.raw.');
        const name = 'say _hi_ _now_.str.raw';
        for (let tries = 0; !existsSync(join(home, name)) && tries < 600; ++tries)
            await new Promise((wait) => setTimeout(wait, 100));
        await new Promise((wait) => setTimeout(wait, 500));
        same_bytes(readFileSync(join(home, name)), expected, name);
    } finally {
        await close();
    }
});
