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
// Run by bench/web_run.sh picture, which builds the page and gives:
//   MODULE, NODE_MODULES   the page's WebAssembly module and the drivers
//   INPUT                  the input file
//   ROUNDS                 rounds of (with, without) per engine
import { mkdtempSync, statSync } from 'node:fs';
import { join } from 'node:path';
import {
    browser_environment, chromium_flags, driver, scratch_folder, start_webkit,
} from '../web/tests/harness.mjs';
import { job_in_page, prepare, serve_bench_page, worker_with } from './bench_page.mjs';

const rounds = Number(process.env.ROUNDS || 5);
const scratch = scratch_folder();

// The bench page, with the page's worker timed and undrawn: the timed one
// sends the time of each batch's picture, which the bench page adds up.
const workers = {
    timed: worker_with(`{ add_to_picture(module, bytes) {
        const start = performance.now();
        page_steps.add_to_picture(module, bytes);
        self.postMessage({ measured: { picture_ms: performance.now() - start } });
    } }`),
    undrawn: worker_with('{ add_to_picture: () => {} }'),
};
const server = await serve_bench_page(scratch, workers);

const median = (values) => {
    const v = [...values].sort((a, b) => a - b);
    return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const mib = statSync(process.env.INPUT).size / 1048576;

// `evaluate` runs job_in_page in the engine's page.
async function measure(engine, sink, evaluate) {
    const run = async (which) => {
        const result = await evaluate({ sink, which, file: 0 });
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
    await page.evaluate(prepare, Object.keys(workers));
    await page.locator('#bench_files').setInputFiles(process.env.INPUT);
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
    await page.evaluate(prepare, Object.keys(workers));
    await (await page.$('#bench_files')).uploadFile(process.env.INPUT);
    await measure('firefox', 'private', (job) => page.evaluate(job_in_page, job));
    await browser.close();
}

if (engines.includes('webkitgtk')) {
    const { session, close } = await start_webkit(browser_environment(mkdtempSync(join(scratch, 'webkit-'))));
    // A conversion on a loaded machine may take minutes.
    await session.manage().setTimeouts({ script: 600000 });
    await session.get(server.url);
    await session.executeAsyncScript(`const done = arguments[arguments.length - 1];
        (${prepare})(arguments[0]).then(() => done())`, Object.keys(workers));
    const { By } = driver('selenium-webdriver');
    await session.findElement(By.id('bench_files')).sendKeys(process.env.INPUT);
    await measure('webkitgtk', 'memory', (job) => session.executeAsyncScript(`const done = arguments[arguments.length - 1];
        (${job_in_page})(arguments[0]).then(done, (error) => done({ failed: String(error) }))`, job));
    await close();
}
server.close();
