// What the page's picture costs: in each engine, on the route the page takes
// there, the page's worker (web/convert_worker.js) converts a file with the
// page's module, once as shipped, with the time of each batch's picture
// (page_picture_batch) added up, and once with the picture left out; the
// two alternate, `rounds` of each. Printed: the median whole conversion of
// each, and the picture's own time, against the whole.
//   chromium    the private route (a synchronous access handle)
//   firefox     the private route
//   webkitgtk   the memory route (a Blob of each batch), through
//               WebKitWebDriver under Xvfb
//
// Run by bench/web_picture.sh, which builds the page and gives:
//   MODULE, NODE_MODULES   the page's WebAssembly module and the drivers
//   INPUT                  the input file
//   ROUNDS                 rounds of (with, without) per engine
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
    browser_environment, chromium_flags, driver, scratch_folder, serve, start_webkit,
} from '../web/tests/harness.mjs';

const rounds = Number(process.env.ROUNDS || 5);
const scratch = scratch_folder();

// The bench page: no policy, the module and the two workers as files.
const site = join(scratch, 'site');
mkdirSync(site);
writeFileSync(join(site, 'index.html'), '<!doctype html><title>bench</title><body data-ready="bench">');
copyFileSync(process.env.MODULE, join(site, 'page_module.bin'));
const source = readFileSync(new URL('../web/convert_worker.js', import.meta.url), 'utf8');
const picture = '            exports.page_picture_batch(input, count / block);\n';
const done = 'return { done: true, bytes: total, picture: picture_of(exports) };';
if (!source.includes(picture) || !source.includes(done))
    throw new Error('web/convert_worker.js no longer draws a batch as this bench expects: update web_picture.mjs');
writeFileSync(join(site, 'timed.js'), source
    .replace(picture, `            const picture_start = performance.now();
${picture}            self.picture_ms += performance.now() - picture_start;
`)
    .replace(done, 'const picture_ms = self.picture_ms; self.picture_ms = 0; ' +
        'return { done: true, bytes: total, picture_ms };')
    .replace('let instance = null;', 'let instance = null;\nself.picture_ms = 0;'));
writeFileSync(join(site, 'undrawn.js'), source.replace(picture, ''));
const server = await serve(site);

async function prepare() {
    const module = await WebAssembly.compile(await (await fetch('page_module.bin')).arrayBuffer());
    const start = (url) => {
        const worker = new Worker(url);
        worker.postMessage({ module });
        return worker;
    };
    window.bench_workers = { timed: start('timed.js'), undrawn: start('undrawn.js') };
    const input = document.createElement('input');
    input.type = 'file';
    input.id = 'bench_file';
    document.body.append(input);
}

// One conversion in the page, by the worker `which`: its result and wall
// time.
async function job_in_page({ sink, which }) {
    const root = sink === 'memory' ? null : await navigator.storage.getDirectory();
    const file = document.getElementById('bench_file').files[0];
    const message = { job: `bench ${Math.random()}`, file, sink, folder: root, name: 'out' };
    const worker = window.bench_workers[which];
    const start = performance.now();
    let parts = [];
    const result = await new Promise((settled) => {
        worker.onmessage = ({ data }) => {
            if ('part' in data)
                parts.push(data.part);
            else if (data.done || data.failed)
                settled(data);
        };
        worker.postMessage(message);
    });
    if (sink === 'memory' && result.done)
        new Blob(parts);
    parts = null;
    result.wall = performance.now() - start;
    if (root !== null)
        await root.removeEntry('out').catch(() => {});
    return result;
}

const median = (values) => {
    const v = [...values].sort((a, b) => a - b);
    return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const mib = statSync(process.env.INPUT).size / 1048576;

// `evaluate` runs job_in_page in the engine's page.
async function measure(engine, sink, evaluate) {
    const run = async (which) => {
        const result = await evaluate({ sink, which });
        if (!result.done)
            throw new Error(`${engine}: ${result.failed} ${result.error || ''}`);
        return result;
    };
    await run('timed'); // brings the file into the page cache
    const timed = [];
    const undrawn = [];
    for (let r = 0; r < rounds; ++r) {
        for (const which of r % 2 ? ['undrawn', 'timed'] : ['timed', 'undrawn'])
            (which === 'timed' ? timed : undrawn).push(await run(which));
    }
    const page_s = median(timed.map((t) => t.wall)) / 1000;
    const picture_s = median(timed.map((t) => t.picture_ms)) / 1000;
    console.log(JSON.stringify({
        engine, route: sink, input_mib: mib, rounds,
        page_s: page_s.toFixed(2),
        without_picture_s: (median(undrawn.map((t) => t.wall)) / 1000).toFixed(2),
        picture_s: picture_s.toFixed(3),
        picture_share: `${(100 * median(timed.map((t) => t.picture_ms / t.wall))).toFixed(2)} %`,
    }));
}

const engines = (process.env.ENGINES || 'chromium firefox webkitgtk').split(' ');

if (engines.includes('chromium')) {
    const { chromium } = driver('playwright-core');
    const context = await chromium.launchPersistentContext(mkdtempSync(join(scratch, 'chromium-')), {
        executablePath: '/usr/bin/chromium', headless: true, args: chromium_flags, env: browser_environment(scratch),
    });
    const page = context.pages()[0] || await context.newPage();
    await page.goto(server.url);
    await page.evaluate(prepare);
    await page.locator('#bench_file').setInputFiles(process.env.INPUT);
    await measure('chromium', 'private', (job) => page.evaluate(job_in_page, job));
    await context.close();
}

if (engines.includes('firefox')) {
    const puppeteer = driver('puppeteer-core');
    const browser = await puppeteer.launch({
        browser: 'firefox', executablePath: '/usr/bin/firefox-esr', headless: true,
        userDataDir: mkdtempSync(join(scratch, 'firefox-')), env: browser_environment(scratch),
    });
    const page = await browser.newPage();
    await page.goto(server.url);
    await page.evaluate(prepare);
    await (await page.$('#bench_file')).uploadFile(process.env.INPUT);
    await measure('firefox', 'private', (job) => page.evaluate(job_in_page, job));
    await browser.close();
}

if (engines.includes('webkitgtk')) {
    const { session, close } = await start_webkit(browser_environment(mkdtempSync(join(scratch, 'webkit-'))));
    // A conversion on a loaded machine may take minutes.
    await session.manage().setTimeouts({ script: 600000 });
    await session.get(server.url);
    await session.executeAsyncScript(`const done = arguments[arguments.length - 1];
        (${prepare})().then(() => done())`);
    const { By } = driver('selenium-webdriver');
    await session.findElement(By.id('bench_file')).sendKeys(process.env.INPUT);
    await measure('webkitgtk', 'memory', (job) => session.executeAsyncScript(`const done = arguments[arguments.length - 1];
        (${job_in_page})(arguments[0]).then(done, (error) => done({ failed: String(error) }))`, job));
    await close();
}
server.close();
