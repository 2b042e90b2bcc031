// The bench page that the page's benchmarks share: a page with no policy,
// the page's module, and workers made from the page's worker, each served
// as a file; and what runs in it: starting the workers, and one conversion
// run as the page runs it on each route.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { serve } from '../web/tests/harness.mjs';

const web = fileURLToPath(new URL('../web/', import.meta.url));

// A worker's source: the page's worker (web/convert_worker.js), bundled as
// the page bundles it, taking each batch through the steps of
// web/batch.js, with those that `steps` names in their place. `steps` is
// source text, an object of functions, which sees the page's steps as
// `page_steps`; '{}' gives the page's worker as shipped.
export function worker_with(steps) {
    // Read from the standard input, whose imports esbuild resolves from
    // the folder it runs in.
    return execFileSync('esbuild', ['--bundle', '--format=iife', '--charset=utf8', '--log-level=warning',
        '--sourcefile=bench_worker.js'], {
        cwd: web,
        input: `import { serve_page } from './convert_worker.js';
            import * as page_steps from './batch.js';
            serve_page({ ...page_steps, ...(${steps}) });`,
        encoding: 'utf8',
    });
}

// How long the page waits after letting go of a large output in memory,
// before the next file, as web/page.js says.
const settle = readFileSync(new URL('../web/page.js', import.meta.url), 'utf8').match(/^const settle_ms = (\d+);$/m);
if (!settle)
    throw new Error('web/page.js no longer sets settle_ms as this bench expects: update bench_page.mjs');

// Makes the bench page in `folder`/site, with `workers` (a name for each
// worker's source, as worker_with gives it, served as NAME.js), and serves
// it.
export function serve_bench_page(folder, workers) {
    const site = join(folder, 'site');
    mkdirSync(site);
    writeFileSync(join(site, 'index.html'), '<!doctype html><title>bench</title>' +
        `<body data-ready="bench" data-settle-ms="${settle[1]}"><p>bench</p>`);
    copyFileSync(process.env.MODULE, join(site, 'page_module.bin'));
    for (const [name, source] of Object.entries(workers))
        writeFileSync(join(site, `${name}.js`), source);
    return serve(site);
}

// In the bench page: compiles the module, starts a worker of each name in
// `names` for the routes that keep one (`bench_workers`), keeps a way to
// start more (`bench_start`), and adds a file input for the inputs
// (#bench_files).
export async function prepare(names) {
    const module = await WebAssembly.compile(await (await fetch('page_module.bin')).arrayBuffer());
    window.bench_start = (name) => {
        const worker = new Worker(`${name}.js`);
        worker.postMessage({ module });
        return worker;
    };
    window.bench_workers = Object.fromEntries(names.map((name) => [name, window.bench_start(name)]));
    const input = document.createElement('input');
    input.type = 'file';
    input.multiple = true;
    input.id = 'bench_files';
    document.body.append(input);
}

// In the bench page: one conversion of input `file` (its index in
// #bench_files) by the worker `which`, on route `sink`, as the page runs
// it: on the memory route by a worker of its own, which holds the output
// and is ended once it is complete. Resolves with the worker's
// result, the wall time in the page and the longest wait for a message
// from the worker, against the page's watchdog. The output is deleted
// after.
export async function job_in_page({ sink, which, file }) {
    const root = sink === 'memory' ? null : await navigator.storage.getDirectory();
    const message = { job: `bench ${Math.random()}`, file: document.getElementById('bench_files').files[file], sink };
    if (sink === 'private') {
        message.folder = root;
        message.name = 'out';
    } else if (sink === 'writable') {
        message.handle = await root.getFileHandle('out', { create: true });
    }
    const worker = sink === 'memory' ? window.bench_start(which) : window.bench_workers[which];
    const start = performance.now();
    let last = start;
    let longest = 0;
    // What a bench's steps measured, in their own messages.
    const measured = {};
    const result = await new Promise((done) => {
        worker.onmessage = ({ data }) => {
            const now = performance.now();
            longest = Math.max(longest, now - last);
            last = now;
            if (data.measured)
                for (const [name, value] of Object.entries(data.measured))
                    measured[name] = (measured[name] || 0) + value;
            if (data.done || data.failed)
                done(data);
        };
        worker.postMessage(message);
    });
    const wall = performance.now() - start;
    if (sink === 'memory') {
        worker.terminate();
        // The browser frees the output some moments later; the page waits
        // for it before the next file.
        await new Promise((wait) => setTimeout(wait, Number(document.body.dataset.settleMs)));
        if (result.done && result.size !== result.bytes)
            return { failed: `a Blob of ${result.size} bytes` };
    }
    Object.assign(result, measured);
    result.wall = wall;
    result.longest = longest;
    // Not the picture: a driver's copy of it took WebKitGTK's web process
    // about 100 MiB, which the figures would count as the page's.
    delete result.picture;
    if (root !== null)
        await root.removeEntry('out').catch(() => {}); // gone already when the job failed
    return result;
}
