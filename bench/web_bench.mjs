// Times the page against the least any page must pay: an in-browser copy
// of the same file, with the same Blob.slice reads and the same writes,
// and no conversion. Both run on the bench page (bench_page.mjs): the
// page's worker (web/convert_worker.js) with the page's module
// (page_module.wasm), and a copy of that worker whose batches skip the
// module; side by side in one run, alternating, on each output route, each
// route in a browser of its own (as a user's browser takes one route only):
//   writable  createWritable, as for a file chosen in the save dialog (no
//             driver can answer that dialog, so the file is one in the
//             page's private storage, written the same way);
//   private   a synchronous access handle in the page's private storage, as
//             before a download (the download itself is the same for any
//             page and is not timed);
//   memory    a Blob of each batch, which the worker holds and makes one
//             Blob of, as before a download in a browser that offers
//             neither of the above; the worker is the job's own, and is
//             ended once the output is complete, as the page ends it when
//             the next file starts.
// Debian's chromium takes every route; WebKitGTK's MiniBrowser, the route
// it takes (memory), on the smaller input.
// Also: the browser's anonymous memory at its peak for a smaller and a
// larger input, over the idle browser; and the page itself, as users get
// it, on the memory route in both engines, files one after another.
//
// Run by bench/web_run.sh (speed), which builds the page and gives:
//   MODULE, NODE_MODULES the page's WebAssembly module and the browser drivers
//   INPUT, SMALL_INPUT   the large and the small input files
//   ROUNDS               rounds of (page, copy) per route
//   ROUTES               chromium's routes (default: writable private memory)
import { existsSync, mkdtempSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import {
    browser_environment, chromium_flags, driver, scratch_folder, serve, start_webkit, webkit, without_storage,
} from '../web/tests/harness.mjs';
import { job_in_page, prepare, serve_bench_page, worker_with } from './bench_page.mjs';

const { chromium } = driver('playwright-core');
const rounds = Number(process.env.ROUNDS || 5);

// The browsers' profiles, one for each route, and the bench page, removed
// when the script ends.
const scratch = scratch_folder();

// The bench page, with the page's worker and the copy, whose batches are
// written as read: neither rearranged nor drawn.
const workers = {
    page: worker_with('{}'),
    copy: worker_with('{ rearrange: (module, slice) => slice, add_to_picture: () => {} }'),
};
const server = await serve_bench_page(scratch, workers);

// The browser's processes: the one whose command line holds `mark` (and is
// not one of its helpers), and every process below it, each as [pid,
// command line].
let mark;
function browser_processes() {
    const parents = new Map();
    const commands = new Map();
    let root = null;
    for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
        try {
            const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
            parents.set(pid, stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
            const command = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
            commands.set(pid, command);
            if (command.includes(mark) && !command.includes('--type='))
                root = pid;
        } catch {
            // The process ended meanwhile.
        }
    }
    const tree = new Set([root]);
    for (let grew = true; grew;) {
        grew = false;
        for (const [pid, parent] of parents)
            if (tree.has(parent) && !tree.has(pid)) {
                tree.add(pid);
                grew = true;
            }
    }
    return [...tree].map((pid) => [pid, commands.get(pid) || '']);
}

// The browser's own memory: anonymous and shared (Blobs pass between its
// processes in shared memory), not the files it maps; proportional, so
// that a page that two of its processes map counts once. By process name
// (as /proc gives it, with chromium's --type), in MiB.
function memory_by_process() {
    const by = {};
    for (const [pid, command] of browser_processes()) {
        try {
            const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
            const type = command.match(/--type=([\w-]+)/);
            const name = readFileSync(`/proc/${pid}/comm`, 'utf8').trim() + (type ? ` ${type[1]}` : '');
            for (const field of ['Pss_Anon', 'Pss_Shmem']) {
                const line = rollup.match(new RegExp(`${field}:\\s+(\\d+)`));
                if (line)
                    by[name] = (by[name] || 0) + Number(line[1]) / 1024;
            }
        } catch {
            // The process ended meanwhile.
        }
    }
    return by;
}
const total_of = (by) => Object.values(by).reduce((sum, mib) => sum + mib, 0);
const anonymous_memory = () => total_of(memory_by_process());

let profile;
let context;
let page;

async function open_browser() {
    profile = mkdtempSync(join(scratch, 'profile-'));
    mark = `--user-data-dir=${profile}`;
    context = await chromium.launchPersistentContext(profile, {
        executablePath: '/usr/bin/chromium',
        headless: true,
        args: chromium_flags,
        env: browser_environment(profile),
    });
    page = context.pages()[0] || await context.newPage();
    await page.goto(server.url);
    await page.waitForSelector('body[data-ready]');
    await page.evaluate(prepare, Object.keys(workers));
    await page.locator('#bench_files').setInputFiles([process.env.INPUT, process.env.SMALL_INPUT]);
}

// One job in the worker; resolves with its result, the wall time in the
// page, and the browser's peak anonymous memory over the job. The output
// is deleted after.
async function run({ sink, copy_only = false, small = false }) {
    let peak = anonymous_memory();
    const sampler = setInterval(() => { peak = Math.max(peak, anonymous_memory()); }, 100);
    const result = await evaluate({ sink, which: copy_only ? 'copy' : 'page', file: small ? 1 : 0 });
    clearInterval(sampler);
    if (!result.done)
        throw new Error(`${sink}: ${result.failed} ${result.error || ''}`);
    result.peak = Math.max(peak, anonymous_memory());
    return result;
}
let evaluate = (job) => page.evaluate(job_in_page, job);

const median = (values) => {
    const v = [...values].sort((a, b) => a - b);
    return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const seconds = (runs, pick) => (median(runs.map(pick)) / 1000).toFixed(2);
const peak = (runs) => Math.max(...runs.map((p) => p.peak));

// The page's runs and the in-browser copy's, `rounds` of each, in an order
// that alternates, so that neither always goes first.
async function page_and_copy(sink, small = false) {
    const page_runs = [];
    const copy_runs = [];
    for (let r = 0; r < rounds; ++r) {
        for (const copy_only of r % 2 ? [true, false] : [false, true])
            (copy_only ? copy_runs : page_runs).push(await run({ sink, copy_only, small }));
    }
    return { page_runs, copy_runs };
}
const mib = statSync(process.env.INPUT).size / 1048576;
const small_mib = statSync(process.env.SMALL_INPUT).size / 1048576;

const routes = (process.env.ROUTES || 'writable private memory').split(' ').filter(Boolean);
for (const sink of routes) {
    await open_browser();
    // The memory a first conversion of the smaller input takes in a fresh
    // browser, over what the browser holds idle.
    const idle = anonymous_memory();
    const first = await run({ sink, small: true });
    console.log(JSON.stringify({ route: sink, idle_mib: idle.toFixed(1),
        [`first_peak_mib_${small_mib}`]: first.peak.toFixed(1), first_s: (first.wall / 1000).toFixed(2) }));
    await run({ sink }); // brings the file into the page cache
    console.log(`== ${sink} route: page and in-browser copy, ${mib} MiB, ${rounds} rounds, alternating`);
    const { page_runs, copy_runs } = await page_and_copy(sink);
    const ratios = page_runs.map((p, i) => p.wall / copy_runs[i].wall).sort((a, b) => a - b);
    console.log(JSON.stringify({
        route: sink,
        page_s: seconds(page_runs, (p) => p.wall),
        copy_s: seconds(copy_runs, (p) => p.wall),
        page_over_copy: median(ratios).toFixed(3),
        ratio_range: `${ratios[0].toFixed(2)}-${ratios.at(-1).toFixed(2)}`,
        page_mib_per_s: (mib / (median(page_runs.map((p) => p.wall)) / 1000)).toFixed(1),
        longest_quiet_s: (Math.max(...page_runs.map((p) => p.longest)) / 1000).toFixed(2),
    }));

    // Peak anonymous memory of the whole browser, over the page's runs and
    // the copy's.
    const small = [await run({ sink, small: true }), await run({ sink, small: true })];
    const large = page_runs.slice(-2);
    console.log(JSON.stringify({ route: sink, idle_mib: idle.toFixed(1),
        [`peak_mib_${small_mib}`]: peak(small).toFixed(1), [`peak_mib_${mib}`]: peak(large).toFixed(1),
        [`copy_peak_mib_${mib}`]: peak(copy_runs).toFixed(1) }));
    await context.close();
}

// WebKitGTK, on the route it takes, memory, both inputs.
if (existsSync(webkit.driver) && existsSync(webkit.browser) && existsSync('/usr/bin/xvfb-run')) {
    const home = mkdtempSync(join(scratch, 'webkit-'));
    mark = webkit.browser;
    const { session, close } = await start_webkit(browser_environment(home));
    // A conversion into memory may take minutes on a loaded machine.
    await session.manage().setTimeouts({ script: 900000 });
    await session.get(server.url);
    await session.executeAsyncScript(`const done = arguments[arguments.length - 1];
        (${prepare})(arguments[0]).then(() => done(document.body.dataset.ready))`, Object.keys(workers));
    const { By } = driver('selenium-webdriver');
    await session.findElement(By.id('bench_files')).sendKeys(`${process.env.INPUT}\n${process.env.SMALL_INPUT}`);
    evaluate = (job) => session.executeAsyncScript(`const done = arguments[arguments.length - 1];
        (${job_in_page})(arguments[0]).then(done, (error) => done({ failed: String(error) }))`, job);
    const sink = 'memory';
    const idle = anonymous_memory();
    const first = await run({ sink, small: true });
    for (const small of [true, false]) {
        const { page_runs, copy_runs } = await page_and_copy(sink, small);
        const size = small ? small_mib : mib;
        console.log(`== WebKitGTK, memory route: page and in-browser copy, ${size} MiB, ${rounds} rounds, alternating`);
        console.log(JSON.stringify({
            route: sink, browser: 'webkitgtk',
            page_s: seconds(page_runs, (p) => p.wall),
            copy_s: seconds(copy_runs, (p) => p.wall),
            page_mib_per_s: (size / (median(page_runs.map((p) => p.wall)) / 1000)).toFixed(1),
            longest_quiet_s: (Math.max(...page_runs.map((p) => p.longest)) / 1000).toFixed(2),
            idle_mib: idle.toFixed(1),
            [`first_peak_mib_${small_mib}`]: first.peak.toFixed(1),
            first_s: (first.wall / 1000).toFixed(2),
            [`peak_mib_${size}`]: peak(page_runs).toFixed(1),
            [`copy_peak_mib_${size}`]: peak(copy_runs).toFixed(1),
        }));
    }
    await close();
}
server.close();

// The page itself, as users get it, on the memory route, in each engine:
// the smaller input twice, the larger, and the smaller again, one after
// another; for each file, the browser's peak memory over the idle page from
// the moment it is chosen until its row settles, what each of its
// processes held over idle at that peak, and its memory once the row has
// settled. The page keeps the last output until the next file starts, so
// a file's peak may be the output before it.
const page_site = await serve(process.env.SITE);
const page_inputs = [process.env.SMALL_INPUT, process.env.SMALL_INPUT, process.env.INPUT, process.env.SMALL_INPUT];
async function page_memory(browser, pick, settled) {
    await new Promise((wait) => setTimeout(wait, 2000));
    const idle_by = memory_by_process();
    const idle = total_of(idle_by);
    const files = [];
    for (const [i, input] of page_inputs.entries()) {
        let peak_by = memory_by_process();
        const sample = () => {
            const by = memory_by_process();
            if (total_of(by) > total_of(peak_by))
                peak_by = by;
        };
        const sampler = setInterval(sample, 100);
        await pick(input);
        await settled(i + 1);
        clearInterval(sampler);
        sample();
        const over = Object.fromEntries(Object.entries(peak_by).map(([name, mib]) =>
            [name, (mib - (idle_by[name] || 0)).toFixed(0)]));
        files.push({ mib: statSync(input).size / 1048576, peak_over_idle_mib: (total_of(peak_by) - idle).toFixed(0),
            at_peak_by_process: over, settled_over_idle_mib: (anonymous_memory() - idle).toFixed(0) });
    }
    console.log(`== the page, memory route, ${browser}: files one after another`);
    console.log(JSON.stringify({ browser, idle_mib: idle.toFixed(0), files }));
}
{
    const profile = mkdtempSync(join(scratch, 'profile-'));
    mark = `--user-data-dir=${profile}`;
    context = await chromium.launchPersistentContext(profile, {
        executablePath: '/usr/bin/chromium', headless: true, acceptDownloads: true, args: chromium_flags,
        env: browser_environment(profile),
    });
    page = context.pages()[0] || await context.newPage();
    // Neither the save dialog nor private storage, and yes to the
    // question before a large file.
    await page.addInitScript(without_storage);
    await page.addInitScript(() => { window.confirm = () => true; });
    await page.goto(page_site.url);
    await page.waitForSelector('body[data-ready="memory"]');
    await page_memory('chromium', (input) => page.locator('#pick').setInputFiles(input),
        (n) => page.waitForFunction((k) => document.querySelectorAll('#files li[data-state]').length === k, n,
            { timeout: 0 }));
    await context.close();
}
if (existsSync(webkit.driver) && existsSync(webkit.browser) && existsSync('/usr/bin/xvfb-run')) {
    const { By, until } = driver('selenium-webdriver');
    mark = webkit.browser;
    const { session, close } = await start_webkit(browser_environment(mkdtempSync(join(scratch, 'webkit-'))));
    await session.get(page_site.url);
    await session.wait(until.elementLocated(By.css('body[data-ready="memory"]')), 30000);
    await session.executeScript('window.confirm = () => true');
    await page_memory('webkitgtk', (input) => session.findElement(By.id('pick')).sendKeys(input),
        (n) => session.wait(async () => (await session.findElements(By.css('#files li[data-state]'))).length === n));
    await close();
}
page_site.close();
