// The scenarios every engine runs: one table, run by chromium_test.mjs,
// firefox_test.mjs and webkit_test.mjs, each through its driver's adapter
// (drivers/*.mjs). A scenario talks to the page as a user does, through
// what the page shows, and to the browser only through the adapter, so it
// is written once for every engine; what only one engine has (Chromium's
// save dialog and memory route, its policy probes) stays in that engine's
// test file.
//
// To add a scenario, add one row to `scenarios` below, for instance:
//     {
//         name: 'a file of one block is converted to its 1024 bytes',
//         async run({ page, world }) {
//             const input = world.input('one.str', 1024);
//             await page.choose([input.path]);
//             await settled(page, 1);
//             const saved = await page.downloaded(['one.str.raw'], [1024]);
//             same_bytes(saved.get('one.str.raw'), input.expected, 'one.str.raw');
//         },
//     },
// Cases that differ only in their data are one list mapped to rows, as
// `worker_breaks` is. The runner opens the page, ready, in a browser of its
// own, checks that it took one of the engine's routes, and closes it after
// `run`, pass or fail; each row is a test of its own in each engine.
// `run` gets:
//   page    the open page, through its adapter:
//             page.route                  the route the page took (its
//                                         body's data-ready)
//             page.choose(paths)          chooses files in the page's own
//                                         file input
//             page.drop(paths, target)    drops them on `target` (a
//                                         selector; the drop zone unless
//                                         given)
//             page.click(name)            clicks the control with that
//                                         accessible name, once it is shown
//             page.press(key)             presses 'Tab', 'End' or 'Enter'
//             page.click_at(selector, x, y)
//                                         clicks the element at fractions of
//                                         its size
//             page.select(selector, value)
//             page.evaluate(fn, arg)      runs fn(arg) in the page (one
//                                         argument, no closure) and
//                                         resolves to its result
//             page.evaluate_source(text)  runs a script's text in the page
//             page.downloaded(names, sizes)
//                                         once those downloads are complete
//                                         at those sizes and no other is
//                                         there, or after a minute, a Map of
//                                         every download's name to its bytes
//             page.download_names()       the downloads so far
//             page.reload()               reloads, and resolves to the route
//           and where the driver can, page.browser_requests(),
//           page.worker_fetches(url) and page.set_color_scheme(scheme),
//           which turns the page's colour scheme to 'light' or 'dark'.
//   engine  engine.name ('chromium', 'firefox' or 'webkit'),
//           engine.open(url, options), which opens another page (options
//           as a row's open:, and ready: false) for the row to close,
//           engine.routes (the routes it may take), engine.sound_runs (false where the
//           browser's audio contexts never run, as in headless Firefox)
//           and engine.keys_press_buttons (false where the driver's Enter
//           on a button does not click it, as in Firefox)
//   world   the server and its requests (world.server, world.elsewhere,
//           which nothing may reach), the inputs with the command's output
//           for each (world.inputs, world.tones, world.big) and
//           world.input(name, size, folder) for one more, and
//           world.slow_server, which serves a page whose converter is
//           compiled 3 s late, as on a slow machine.
// Helpers for rows follow the imports: wait_in_page, settled, statuses,
// notes, announced, no_accessibility_violations. A row that holds in some
// engines only names them, and why: engines: ['firefox'], because: '...'.
// A row that fails in an engine because of the page, not the test, runs
// there as a known failure, with the fault: todo: { webkit: '...' }.
// A row with url: (world) => '...' opens that address instead, and does
// not wait for the page to be ready; one with open: { color_scheme:
// 'dark' } opens its page in the dark colour scheme (light unless given).
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { closeSync, mkdirSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import {
    audio_states, break_worker_on, check_picture, check_wav, controls_named, list_private_folder, make_inputs,
    make_tone_inputs, probe_covered, program, record_audio_contexts, row_views, same_bytes, scratch_folder, serve,
    site, style_and_script_run,
} from './harness.mjs';

// Polls `script(arg)` in the page until it is true, or `timeout` ms.
export async function wait_in_page(page, script, arg, timeout = 120000, every = 50) {
    for (const started = Date.now(); !await page.evaluate(script, arg);) {
        if (Date.now() - started > timeout)
            throw new Error(`waited ${timeout} ms in the page for ${script}`);
        await new Promise((wait) => setTimeout(wait, every));
    }
}

const axe_source = readFileSync(join(process.env.NODE_MODULES, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

// What axe-core finds on the page as it is `when`: nothing.
export async function no_accessibility_violations(page, when) {
    await page.evaluate_source(axe_source);
    const violations = await page.evaluate(async () => (await window.axe.run()).violations.map(
        (violation) => `${violation.id}: ${violation.nodes.map((node) => node.target).join(', ')}`));
    assert.deepEqual(violations, [], `axe-core, ${when}`);
}

const texts = (page, selector) => page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent),
    selector);

// Waits until `count` rows have settled: converted, failed or cancelled.
export const settled = (page, count) => wait_in_page(page,
    (n) => document.querySelectorAll('#files li[data-state]').length === n, count);
// Each row's status, its note, and what the live region announced.
export const statuses = (page) => texts(page, '#files .status');
export const notes = (page) => texts(page, '#files .note');
export const announced = (page) => texts(page, '#outcomes p');

const handed_over = (size, name) => `converted, ${size}, and handed to your browser's downloads as ${name}.`;
const let_go = 'The page has let go of its copy of this raw file: convert it again to listen to it or to save a WAV.';

// Presses Tab until the focus is on the control with this accessible name.
async function tab_to(page, name) {
    for (let presses = 0; presses < 100; ++presses) {
        await page.press('Tab');
        if (await page.evaluate((n) => document.activeElement.getAttribute('aria-label') === n ||
            document.activeElement.textContent === n, name))
            return;
    }
    throw new Error(`Tab never reached ${name}`);
}

// Whether the first picture's bottom left, below its second channel, the
// picture's background, is dark (`dark`) or light.
function picture_background_is(dark) {
    const canvas = document.querySelector('#files canvas');
    const [r, g, b] = canvas.getContext('2d').getImageData(1, canvas.height - 2, 1, 1).data;
    return dark ? r + g + b < 3 * 64 : r + g + b > 3 * 192;
}

// This visit's folder of private copies.
async function visit_folder(page) {
    const visits = await page.evaluate(list_private_folder, ['str_to_raw conversions']);
    return page.evaluate(list_private_folder, ['str_to_raw conversions', visits[0]]);
}

// The outputs the page still holds once `inputs` are converted: in memory
// the last one only.
const held_of = (page, inputs) => (page.route === 'memory' ? inputs.slice(-1) : inputs);

// The ways a worker may break while it converts (harness.mjs,
// break_worker_on), and what the page says of each.
const worker_breaks = [
    ['throws an error', 'throw', 'the converter stopped with an error'],
    ['ends without a word', 'close', 'the converter stopped before it had finished'],
    ['hangs', 'hang', 'the converter made no progress for a minute, and was stopped'],
];

export const scenarios = [
    {
        name: 'each output is handed over as a download of the command\'s bytes, and its WAV; no script on the page ' +
            'reaches anything; its private copies go with the page',
        async run({ page, world }) {
            const { inputs, server, elsewhere } = world;
            const loaded = server.requests.length;
            await page.drop(inputs.map((input) => input.path));
            await settled(page, inputs.length);
            assert.deepEqual(await statuses(page), inputs.map((input) =>
                handed_over(input.output_size, `${input.name}.raw`)));
            assert.deepEqual(await announced(page), inputs.map((input) =>
                `${input.name}: ${handed_over(input.output_size, `${input.name}.raw`)}`));
            const names = inputs.map((input) => `${input.name}.raw`);
            const sizes = inputs.map((input) => input.expected.length);
            const saved = await page.downloaded(names, sizes);
            assert.deepEqual([...saved.keys()].sort(), [...names].sort());
            for (const input of inputs)
                same_bytes(saved.get(`${input.name}.raw`), input.expected, input.name);
            const views = await page.evaluate(row_views);
            for (const [i, input] of inputs.entries())
                check_picture(views[i].picture, input.expected, input.name);

            // A WAV of each output the page still holds, at the rate chosen,
            // from the same copy; one after another, as on a loaded machine
            // WebKit may drop a download that another one overtakes even a
            // second later. Every other row says its output was let go of;
            // an empty output offers no WAV, and has nothing to let go of.
            const held = held_of(page, inputs).filter((input) => input.expected.length > 0);
            const row_notes = await notes(page);
            for (const [i, input] of inputs.entries())
                assert.equal(row_notes[i], held.includes(input) || input.expected.length === 0 ? '' : let_go,
                    input.name);
            await page.select('#rate', '16000');
            const wavs = [];
            for (const input of held) {
                await page.click(`Save as WAV: ${input.name}.wav`);
                wavs.push(input);
                const all = await page.downloaded([...names, ...wavs.map((w) => `${w.name}.wav`)],
                    [...sizes, ...wavs.map((w) => w.expected.length + 44)]);
                assert.deepEqual([...all.keys()].sort(), [...names, ...wavs.map((w) => `${w.name}.wav`)].sort());
                check_wav(all.get(`${input.name}.wav`), input.expected, 16000, `${input.name}.wav`);
            }

            // Every way a script may reach the other server, or load code
            // or style from the page's own, from the page, from a worker of
            // its own and from the page's worker, is refused: no connection
            // at all.
            if (page.browser_requests)
                assert.deepEqual(page.browser_requests().filter((url) => !url.startsWith('blob:')), [],
                    'requests of the browser');
            if (page.worker_fetches) {
                const fetches = await page.worker_fetches(`${elsewhere.url}probe`);
                assert.notEqual(fetches.length, 0, 'no worker');
                for (const fetched of fetches)
                    assert.match(fetched, /^refused/, 'a fetch from the page\'s worker');
            }
            assert.ok(await page.evaluate(style_and_script_run), 'the style or script did not run');
            const results = await page.evaluate(probe_covered, elsewhere.url);
            assert.ok(!results.includes('done'), `probes that succeeded: ${results}`);
            assert.deepEqual(elsewhere.requests, [], 'requests that reached the other server');
            assert.equal(elsewhere.counts.connections, 0, 'connections to the other server');
            assert.deepEqual(server.requests.slice(loaded), [], 'requests after the page loaded');

            // The private copies stay while the page is open and go with
            // it: after a reload only the new visit's folder is there.
            if (page.route === 'private') {
                const visits = await page.evaluate(list_private_folder, ['str_to_raw conversions']);
                assert.equal(visits.length, 1);
                assert.equal((await visit_folder(page)).length, inputs.length);
                await page.reload();
                const after = await page.evaluate(list_private_folder, ['str_to_raw conversions']);
                assert.equal(after.length, 1);
                assert.notEqual(after[0], visits[0]);
            }
        },
    },
    {
        name: 'each output is drawn and summed up, in either byte order, can be heard and stopped, and its WAV is ' +
            'at the rate the list shows at first',
        async run({ engine, page, world }) {
            const { tones } = world;
            await page.evaluate(record_audio_contexts);
            await page.choose(tones.map((tone) => tone.path));
            await settled(page, tones.length);
            const views = await page.evaluate(row_views);
            for (const [i, tone] of tones.entries()) {
                assert.equal(views[i].summary, tone.words);
                assert.equal(views[i].name, tone.words, 'the picture is named by its summary');
                check_picture(views[i].picture, tone.expected, tone.name);
            }
            const held = held_of(page, tones);
            assert.equal(await page.evaluate(controls_named, 'Save as WAV'), held.length);

            // Read as big-endian, the sine's samples are other numbers, and
            // a WAV is not offered; back to little-endian, all is as it was.
            await page.click('Read the samples as big-endian');
            const big = await page.evaluate(row_views);
            assert.match(big[0].summary, /^first channel: peak \u2212?\d+\.\d dBFS; second channel: silent$/);
            assert.notEqual(big[0].summary, tones[0].words);
            assert.equal(await page.evaluate(controls_named, 'Save as WAV'), 0);
            await no_accessibility_violations(page, 'read as big-endian');
            await page.click('Read the samples as big-endian');
            assert.deepEqual((await page.evaluate(row_views)).map((view) => view.summary), tones.map((t) => t.words));
            assert.equal(await page.evaluate(controls_named, 'Save as WAV'), held.length);

            // The last output, which the page holds on every route: Listen
            // plays until Stop; a click near the picture's end plays the
            // rest, and stops by itself.
            const last = tones.at(-1);
            const started = engine.sound_runs ? 'running' : 'suspended';
            await page.click(`Listen: ${last.name}.raw`);
            await wait_in_page(page, (state) => window.audio_contexts[0]?.state === state, started, 30000);
            await page.click(`Stop: ${last.name}.raw`);
            await wait_in_page(page, () => window.audio_contexts[0].state === 'closed', undefined, 30000);
            if (engine.sound_runs) {
                await page.click_at('#files li:last-child canvas', 0.9, 0.5);
                await wait_in_page(page, () => window.audio_contexts[1]?.state === 'running', undefined, 30000);
                await wait_in_page(page, () => window.audio_contexts[1].state === 'closed', undefined, 20000);
                assert.deepEqual(await page.evaluate(audio_states), ['closed', 'closed']);
                await wait_in_page(page, controls_named, `Listen: ${last.name}.raw`, 30000);
            } else {
                assert.deepEqual(await page.evaluate(audio_states), ['closed']);
            }

            await page.click(`Save as WAV: ${last.name}.wav`);
            const names = [...tones.map((tone) => `${tone.name}.raw`), `${last.name}.wav`];
            const saved = await page.downloaded(names, [...tones.map((tone) => tone.expected.length),
                last.expected.length + 44]);
            assert.deepEqual([...saved.keys()].sort(), names.sort());
            check_wav(saved.get(`${last.name}.wav`), last.expected, 44100, `${last.name}.wav`);
        },
    },
    ...worker_breaks.map(([what, how, reason]) => ({
        name: `a worker that ${what} fails its file, says why, leaves no copy of it, and the next file is converted`,
        async run({ page, world }) {
            const next = world.inputs.find((input) => input.name === 'random.str');
            await page.evaluate(break_worker_on, ['big.str', how]);
            await page.drop([world.big.path, next.path]);
            await settled(page, 2);
            const failure = `failed: ${reason}. Nothing was written to big.str.raw.`;
            const converted = handed_over(next.output_size, 'random.str.raw');
            assert.deepEqual(await statuses(page), [failure, converted]);
            assert.deepEqual(await announced(page), [`big.str: ${failure}`, `random.str: ${converted}`]);
            const saved = await page.downloaded(['random.str.raw'], [next.expected.length]);
            assert.deepEqual([...saved.keys()], ['random.str.raw']);
            same_bytes(saved.get('random.str.raw'), next.expected, next.name);
            // Only the next file's copy is left, until it is let go of.
            if (page.route === 'private')
                assert.equal((await visit_folder(page)).length, 1);
        },
    })),
    {
        name: 'a long name, dropped outside the drop zone, is shortened, and its download holds every byte',
        async run({ page, world }) {
            // 244 bytes or more, Firefox saves an empty file.
            const input = world.input(`${'n'.repeat(236)}.str`, 5 * 1048576 + 1024);
            const given = `${'n'.repeat(196)}.raw`;
            await page.drop([input.path], 'h1');
            await settled(page, 1);
            assert.deepEqual(await statuses(page), [handed_over('5.0 MiB', given)]);
            const saved = await page.downloaded([given], [input.expected.length]);
            assert.deepEqual([...saved.keys()], [given]);
            same_bytes(saved.get(given), input.expected, given);
            // The name wraps: the page is no wider than the window.
            assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth),
                'the page widened');
        },
    },
    {
        name: 'a name no file system takes is given as one that all do, and the download has that name and the bytes',
        async run({ page, world }) {
            const input = world.input('say "hi" <now>.str', 4096);
            const given = 'say _hi_ _now_.str.raw';
            await page.choose([input.path]);
            await settled(page, 1);
            assert.deepEqual(await statuses(page), [handed_over('4096 bytes', given)]);
            const saved = await page.downloaded([given], [input.expected.length]);
            assert.deepEqual([...saved.keys()], [given]);
            same_bytes(saved.get(given), input.expected, given);
        },
    },
    {
        name: 'two files of the same name are two downloads of their own, each named on its row',
        async run({ page, world }) {
            const first = world.input('twice.str', 4096, 'one');
            const second = world.input('twice.str', 8192, 'two');
            await page.choose([first.path, second.path]);
            await settled(page, 2);
            assert.deepEqual(await statuses(page), [
                handed_over('4096 bytes', 'twice.str.raw'),
                handed_over('8192 bytes', 'twice.str (2).raw'),
            ]);
            assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#files progress')]
                .map((p) => p.getAttribute('aria-label'))), ['twice.str: progress', 'twice.str (2): progress']);
            const names = ['twice.str.raw', 'twice.str (2).raw'];
            const saved = await page.downloaded(names, [4096, 8192]);
            assert.deepEqual([...saved.keys()].sort(), [...names].sort());
            same_bytes(saved.get(names[0]), first.expected, names[0]);
            same_bytes(saved.get(names[1]), second.expected, names[1]);
        },
    },
    {
        name: 'files dropped outside the drop zone join the queue, and a waiting one can be cancelled',
        async run({ page, world }) {
            const input = world.inputs.find((i) => i.name === 'one block.str');
            await page.drop([world.big.path, input.path], 'h1');
            await page.click('Cancel one block.str');
            assert.equal((await statuses(page))[1], 'cancelled; nothing was written to one block.str.raw.');
            await settled(page, 2);
            assert.match((await statuses(page))[0], /^converted/);
            const saved = await page.downloaded(['big.str.raw'], [world.big.expected_size]);
            assert.deepEqual([...saved.keys()], ['big.str.raw']);
        },
    },
    {
        name: 'a file rewritten in place while it converts fails, and nothing is downloaded',
        async run({ page, world }) {
            // Chosen in the page's own file input, as a user would. Firefox
            // reads the new bytes unawares; the page sees the file's new
            // time.
            const changed = join(world.scratch, 'rewritten.str');
            writeFileSync(changed, Buffer.alloc(256 * 1048576, 1));
            await page.choose([changed]);
            // Once its first batch is converted, the file's first MiB is
            // rewritten: the same size, the same file, no truncation, as a
            // program that edits in place does.
            await wait_in_page(page, () => document.querySelector('#files progress')?.value > 0, undefined, 120000, 20);
            const descriptor = openSync(changed, 'r+');
            writeSync(descriptor, Buffer.alloc(1048576, 2), 0, 1048576, 0);
            closeSync(descriptor);
            await settled(page, 1);
            assert.deepEqual(await statuses(page),
                ['failed: the file changed while it was being read. Nothing was written to rewritten.str.raw.']);
            await new Promise((wait) => setTimeout(wait, 1500));
            assert.deepEqual(await page.download_names(), []);
        },
    },
    {
        name: 'every download is saved under the name its row and the live region state, for names that browsers ' +
            'change each in their own way',
        async run({ page, world }) {
            // [the file's name, the name the page gives its raw file, the
            // row's label]
            const cases = [
                ['photo\u202Egnp.str', 'photo_gnp.str.raw', 'photo\uFFFDgnp.str'],
                ['zero\u200Bwidth.str', 'zero_width.str.raw', 'zero\uFFFDwidth.str'],
                ['left\u200Emark.str', 'left_mark.str.raw', 'left\uFFFDmark.str'],
                ['isolate\u2066d.str', 'isolate_d.str.raw', 'isolate\uFFFDd.str'],
                ['next\u0085line.str', 'next_line.str.raw', 'next\uFFFDline.str'],
                ['byte\uFEFForder.str', 'byte_order.str.raw', 'byte\uFFFDorder.str'],
                ['line\u2028separator.str', 'line_separator.str.raw', 'line\uFFFDseparator.str'],
                ['~tilde.str', '_tilde.str.raw', '~tilde.str'],
                ['no\u00A0break.str', 'no_break.str.raw', 'no\u00A0break.str'],
                ['per%20cent.str', 'per_20cent.str.raw', 'per%20cent.str'],
                ['Gru\u0308ße – 日本 [1] (b), c! d+e=f@g&h.str', 'Grüße – 日本 [1] (b), c! d+e=f@g&h.str.raw',
                    'Gru\u0308ße – 日本 [1] (b), c! d+e=f@g&h.str'],
            ];
            const inputs = cases.map(([name], i) => world.input(name, 1024 * (i + 1), `names-${i}`));
            await page.choose(inputs.map((input) => input.path));
            await settled(page, cases.length);
            const sentences = cases.map(([, given], i) => handed_over(`${1024 * (i + 1)} bytes`, given));
            assert.deepEqual(await statuses(page), sentences);
            assert.deepEqual(await announced(page), cases.map(([, , label], i) => `${label}: ${sentences[i]}`));
            assert.deepEqual(await texts(page, '#files .title'),
                cases.map(([, , label], i) => `${label} (${1024 * (i + 1)} bytes)`));
            const names = cases.map(([, given]) => given);
            const saved = await page.downloaded(names, inputs.map((input) => input.expected.length));
            assert.deepEqual([...saved.keys()].sort(), [...names].sort());
            for (const [i, input] of inputs.entries())
                same_bytes(saved.get(names[i]), input.expected, names[i]);
        },
    },
    {
        name: 'an empty output shows no picture and offers neither Listen nor a WAV; a short one is drawn crisp ' +
            'across the picture',
        async run({ page, world }) {
            const empty = world.inputs.filter((input) => input.expected.length === 0);
            const short = world.inputs.find((input) => input.name === 'one block.str');
            await page.choose([...empty, short].map((input) => input.path));
            await settled(page, empty.length + 1);
            const shown = await page.evaluate(() => [...document.querySelectorAll('#files li')].map((row) => {
                const canvas = row.querySelector('canvas');
                return {
                    picture: row.querySelector('figure').getBoundingClientRect().height > 0,
                    controls: [...row.querySelectorAll('button, input')]
                        .map((control) => control.getAttribute('aria-label') || control.textContent),
                    // Drawn in the screen's own pixels, not stretched from
                    // one pixel for each of its 256 frames.
                    crisp: canvas.width === Math.round(canvas.clientWidth * devicePixelRatio),
                };
            }));
            assert.deepEqual(shown.map((row) => row.picture), [...empty.map(() => false), true]);
            for (const [i, input] of empty.entries())
                assert.deepEqual(shown[i].controls, [`Download the raw file of ${input.name} again`], input.name);
            assert.deepEqual(shown.at(-1).controls, [`Download the raw file of ${short.name} again`,
                `Listen: ${short.name}.raw`, `Listen from: ${short.name}.raw`, `Save as WAV: ${short.name}.wav`]);
            assert.ok(shown.at(-1).crisp, 'the short output\'s picture is stretched');
            const names = [...empty, short].map((input) => `${input.name}.raw`);
            const saved = await page.downloaded(names, [...empty, short].map((input) => input.expected.length));
            assert.deepEqual([...saved.keys()].sort(), [...names].sort());
            same_bytes(saved.get(`${short.name}.raw`), short.expected, short.name);
        },
    },
    {
        name: 'a full-scale peak reads 0.0 dBFS, and Listen plays at the rate chosen',
        async run({ page, world }) {
            // The first channel swings from -32767 to 32767, the greatest a
            // positive sample can be; the second is silent.
            const path = join(world.scratch, 'full scale.str');
            const stream = Buffer.alloc(16 * 1024);
            for (let b = 0; b < 16; ++b)
                for (let i = 0; i < 256; ++i)
                    stream.writeInt16LE(i % 2 ? 32767 : -32767, 1024 * b + 2 * i);
            writeFileSync(path, stream);
            await page.evaluate(record_audio_contexts);
            await page.choose([path]);
            await settled(page, 1);
            assert.equal((await page.evaluate(row_views))[0].summary,
                'first channel: peak 0.0 dBFS; second channel: silent');
            await page.select('#rate', '22050');
            await page.click('Listen: full scale.str.raw');
            await wait_in_page(page, () => window.audio_contexts.length === 1, undefined, 30000);
            assert.equal(await page.evaluate(() => window.audio_contexts[0].sampleRate), 22050);
            // A fifth of a second of sound, which stops by itself.
            await wait_in_page(page, () => window.audio_contexts[0].state === 'closed', undefined, 30000);
        },
    },
    {
        name: 'Download the raw file again converts it anew, into a download of its own named on its row',
        async run({ page, world }) {
            const input = world.inputs.find((i) => i.name === 'one block.str');
            await page.choose([input.path]);
            await settled(page, 1);
            await page.click('Download the raw file of one block.str again');
            const again = handed_over('1024 bytes', 'one block.str (2).raw');
            await wait_in_page(page, (sentence) => document.querySelector('#files .status').textContent === sentence,
                again, 60000);
            assert.deepEqual((await announced(page)).slice(-1), [`one block.str: ${again}`]);
            const names = ['one block.str.raw', 'one block.str (2).raw'];
            const saved = await page.downloaded(names, [1024, 1024]);
            assert.deepEqual([...saved.keys()].sort(), [...names].sort());
            for (const name of names)
                same_bytes(saved.get(name), input.expected, name);
        },
    },
    {
        name: 'a file dropped while the page is still starting joins the queue once the converter is ready',
        url: (world) => world.slow_server.url,
        async run({ page, world }) {
            const input = world.inputs.find((i) => i.name === 'random.str');
            await page.drop([input.path]);
            assert.equal(await page.evaluate(() => 'ready' in document.body.dataset), false, 'the page had started');
            assert.deepEqual(await statuses(page), ['waiting for the converter to start']);
            await settled(page, 1);
            const converted = handed_over(input.output_size, 'random.str.raw');
            assert.deepEqual(await announced(page), [`random.str: ${converted}`]);
            const saved = await page.downloaded(['random.str.raw'], [input.expected.length]);
            assert.deepEqual([...saved.keys()], ['random.str.raw']);
            same_bytes(saved.get('random.str.raw'), input.expected, input.name);
        },
    },
    {
        name: 'in the dark colour scheme and the light one, the page and its pictures follow it, and axe finds nothing',
        open: { color_scheme: 'dark' },
        async run({ engine, page, world }) {
            const paths = world.tones.map((tone) => tone.path);
            await page.drop(paths);
            await settled(page, paths.length);
            await wait_in_page(page, picture_background_is, true, 10000);
            await no_accessibility_violations(page, 'in the dark scheme');
            // Where the driver can turn the scheme of an open page, the page
            // redraws a moment after; where it cannot, a page opened in
            // the light scheme draws in it.
            if (page.set_color_scheme) {
                await page.set_color_scheme('light');
                await wait_in_page(page, picture_background_is, false, 10000);
                await no_accessibility_violations(page, 'in the light scheme');
                return;
            }
            const light = await engine.open(world.server.url, { color_scheme: 'light' });
            try {
                await light.drop(paths);
                await settled(light, paths.length);
                await wait_in_page(light, picture_background_is, false, 10000);
                await no_accessibility_violations(light, 'in the light scheme');
            } finally {
                await light.close();
            }
        },
    },
    {
        name: 'by keyboard, the point to listen from is chosen, and Listen plays from there at the rate chosen',
        async run({ engine, page, world }) {
            await page.evaluate(record_audio_contexts);
            const tone = world.tones[0];
            await page.drop([tone.path]);
            await settled(page, 1);
            await page.select('#rate', '16000');
            // 48128 frames, 3.0 s at 16000 Hz: from the end, its last second.
            await tab_to(page, `Listen from: ${tone.name}.raw`);
            await page.press('End');
            assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-valuetext')),
                '2.0 s of 3.0 s');
            // The frames of sound the page makes, counted as it makes them.
            await page.evaluate(() => {
                window.frames_made = 0;
                const create = BaseAudioContext.prototype.createBuffer;
                BaseAudioContext.prototype.createBuffer = function (channels, frames, rate) {
                    window.frames_made += frames;
                    return create.call(this, channels, frames, rate);
                };
            });
            if (engine.keys_press_buttons) {
                await tab_to(page, `Listen: ${tone.name}.raw`);
                await page.press('Enter');
            } else {
                await page.click(`Listen: ${tone.name}.raw`);
            }
            // Where its audio never runs, the second it plays goes by in a
            // moment.
            await wait_in_page(page, () => window.audio_contexts.length === 1, undefined, 30000);
            if (engine.sound_runs)
                await wait_in_page(page, () => window.audio_contexts[0].state === 'running', undefined, 30000);
            assert.equal(await page.evaluate(() => window.audio_contexts[0].sampleRate), 16000);
            // Its last second, and it stops by itself.
            await wait_in_page(page, () => window.audio_contexts[0].state === 'closed', undefined, 20000);
            assert.equal(await page.evaluate(() => window.frames_made), 16000);
        },
    },
    {
        name: 'opened as a file, the page says so',
        url: () => `file://${site}/index.html`,
        async run({ page }) {
            await wait_in_page(page, () => !document.getElementById('problem').hidden, undefined, 30000);
            assert.deepEqual(await texts(page, '#problem'), ['This page is opened as a file, and browsers do not ' +
                'let such a page run its converter. Serve its folder over HTTP (README.md beside this page says ' +
                'how) and open it from there.']);
        },
    },
];

// What the scenarios convert, made once for the run in a scratch folder of
// its own, and the servers: the site, and another that no script on the
// page may reach.
export async function prepare_world() {
    const scratch = scratch_folder();
    const server = await serve();
    const elsewhere = await serve();
    const slow_server = await serve(site, { compile_delay: 3000 });
    test.after(() => Promise.all([server.close(), elsewhere.close(), slow_server.close()]));
    // Long enough to be stopped, changed or cancelled while it converts.
    const big = { path: join(scratch, 'big.str'), expected_size: 128 * 1048576 };
    writeFileSync(big.path, Buffer.alloc(big.expected_size, 7));
    return {
        scratch,
        server,
        elsewhere,
        slow_server,
        inputs: make_inputs(scratch),
        tones: make_tone_inputs(scratch),
        big,
        // A file named `name`, in the folder `folder` when given, of `size`
        // bytes that differ from file to file, and the command's output
        // for it.
        input(name, size, folder = '') {
            mkdirSync(join(scratch, folder), { recursive: true });
            const path = join(scratch, folder, name);
            writeFileSync(path, Buffer.alloc(size, (folder.length + name.length) % 256));
            execFileSync(program, [path]);
            const expected = readFileSync(`${path}.raw`);
            rmSync(`${path}.raw`);
            return { name, path, expected };
        },
    };
}

// Registers every scenario as a test of this run, in the engine `engine`
// (an adapter's).
export function run_scenarios(engine, world) {
    for (const scenario of scenarios) {
        if (scenario.engines && !scenario.engines.includes(engine.name)) {
            test(scenario.name, { skip: `not in ${engine.name}: ${scenario.because}` }, () => {});
            continue;
        }
        test(scenario.name, { todo: scenario.todo?.[engine.name] }, async () => {
            const ready = !scenario.url;
            const page = await engine.open(ready ? world.server.url : scenario.url(world),
                { ready, ...scenario.open });
            try {
                if (ready)
                    assert.ok(engine.routes.includes(page.route), `route ${page.route}`);
                await scenario.run({ engine, page, world });
            } finally {
                await page.close();
            }
        });
    }
}
