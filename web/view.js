// What the page shows and plays of each output, beside its raw file: a
// picture of both channels, a summary in words that is also the picture's
// name for screen readers, a Listen button, and Save as WAV (wav.js). The
// worker gathers the picture while it converts (picture.cpp); the sound
// and the WAV read the output as it was written, so the raw file is the
// same whatever is chosen here. The build puts this file into the page's
// script, ahead of page.js, whose announce, hand_over and size_text it
// uses.

const rate_list = () => document.getElementById('rate');
const big_endian = () => document.getElementById('big-endian').checked;

// Every row with a picture, to redraw when the byte order changes.
const views = [];
let view_count = 0;

// Adds an empty picture and its summary to a file's row, shown from the
// first batch on.
function add_picture(line) {
    const figure = document.createElement('figure');
    const canvas = document.createElement('canvas');
    canvas.height = 160;
    canvas.setAttribute('role', 'img');
    const caption = document.createElement('figcaption');
    caption.id = `summary-${++view_count}`;
    canvas.setAttribute('aria-labelledby', caption.id);
    figure.append(canvas, caption);
    figure.hidden = true;
    const note = document.createElement('div');
    note.className = 'note';
    line.bar.after(figure);
    line.row.append(note);
    line.view = { figure, canvas, caption, note, picture: null, done: false, held: null };
    views.push(line);
}

// The row's picture, as the worker last sent it; `done` once the whole
// output is in it.
function show_picture(line, picture, done) {
    Object.assign(line.view, { picture, done });
    line.view.canvas.picture = picture;
    line.view.figure.hidden = false;
    draw(line.view);
}

// A failed file has no output to picture.
function drop_picture(line) {
    line.view.figure.hidden = true;
    line.view.picture = null;
}

// The least and greatest sample of `channel` in `column`, for the byte
// order chosen (the layout is the worker's picture_of).
function column_range(picture, channel, column) {
    const at = (kind) => picture.values[((big_endian() ? 2 : 0) + kind) * 2 * picture.width +
        channel * picture.width + column];
    return [at(0), at(1)];
}

// "−6.0 dBFS": the level of a peak against the greatest a 16-bit sample
// can be, with a minus sign, not a hyphen.
const dbfs = (peak) => `${(20 * Math.log10(peak / 32768)).toFixed(1).replace('-', '\u2212')} dBFS`;

function summary(picture, done) {
    if (picture.columns === 0)
        return 'nothing to draw: the raw file is empty';
    const words = ['first channel', 'second channel'].map((name, channel) => {
        let peak = 0;
        for (let column = 0; column < picture.columns; ++column) {
            const [low, high] = column_range(picture, channel, column);
            if (low <= high)
                peak = Math.max(peak, high, -low);
        }
        return peak === 0 ? `${name}: silent` : `${name}: peak ${dbfs(peak)}`;
    });
    if (picture.identical)
        words.push('the two channels are identical');
    return `${words.join('; ')}${done ? '' : ' (so far)'}`;
}

// Each channel in a band of its own, the first on top: for each column a
// line from its least sample to its greatest, around the band's middle.
function draw(view) {
    const { canvas, caption, picture, done } = view;
    caption.textContent = summary(picture, done);
    canvas.hidden = picture.columns === 0;
    canvas.width = Math.max(picture.columns, 1);
    const context = canvas.getContext('2d');
    const band = canvas.height / 2;
    context.fillStyle = '#ffffff';
    context.fillRect(0, 0, canvas.width, canvas.height);
    for (let channel = 0; channel < 2; ++channel) {
        const middle = band * channel + band / 2;
        context.fillStyle = '#dddddd';
        context.fillRect(0, middle, canvas.width, 1);
        context.fillStyle = channel === 0 ? '#1565c0' : '#2e7d32';
        context.font = '11px system-ui, sans-serif';
        context.fillText(channel === 0 ? 'first channel' : 'second channel', 4, band * channel + 12);
        for (let column = 0; column < picture.columns; ++column) {
            const [low, high] = column_range(picture, channel, column);
            if (low > high)
                continue;
            const top = middle - (high / 32768) * (band / 2 - 2);
            const bottom = middle - (low / 32768) * (band / 2 - 2);
            context.fillRect(column, top, 1, Math.max(bottom - top, 1));
        }
    }
    canvas.style.imageRendering = picture.columns < 320 ? 'pixelated' : '';
}

// The byte order changed: every picture and summary is drawn again from
// what the worker sent, and Save as WAV is offered for little-endian only.
function byte_order_changed() {
    for (const line of views) {
        if (line.view.picture !== null)
            draw(line.view);
        if (line.view.wav)
            line.view.wav.hidden = big_endian();
    }
}

// Playback: one output at a time, decoded from its bytes a second at a
// time, a few seconds ahead of what is heard, so that its memory stays the
// same however long the file.
let playing = null;

function stop_listening() {
    if (playing === null)
        return;
    const { context, timer, line } = playing;
    playing = null;
    clearInterval(timer);
    context.close().catch(() => {});
    label(line.view.listen, 'Listen', line.view.name);
}

async function listen(line, from_frame = 0) {
    stop_listening();
    // Made at once, inside the click, which lets it play.
    const context = new AudioContext();
    const state = { line, context, timer: null };
    playing = state;
    label(line.view.listen, 'Stop', line.view.name);
    const rate = Number(rate_list().value);
    const little = !big_endian();
    let output;
    try {
        output = await line.view.output();
    } catch (error) {
        stop_listening();
        say_note(line, `could not read the raw file to play it (${error.message})`);
        return;
    }
    if (!output) {
        stop_listening();
        return;
    }
    let at = Math.min(from_frame * 4, output.size);
    let when = context.currentTime + 0.1;
    let busy = false;
    const top_up = async () => {
        if (busy)
            return;
        busy = true;
        while (playing === state && at < output.size && when - context.currentTime < 3) {
            let bytes;
            try {
                bytes = new DataView(await output.slice(at, at + 4 * rate).arrayBuffer());
            } catch (error) {
                if (playing === state) {
                    stop_listening();
                    say_note(line, `could not read the raw file to play it (${error.message})`);
                }
                break;
            }
            const frames = bytes.byteLength / 4;
            if (playing !== state || frames === 0)
                break;
            const buffer = context.createBuffer(2, frames, rate);
            const first = buffer.getChannelData(0);
            const second = buffer.getChannelData(1);
            for (let i = 0; i < frames; ++i) {
                first[i] = bytes.getInt16(4 * i, little) / 32768;
                second[i] = bytes.getInt16(4 * i + 2, little) / 32768;
            }
            const source = context.createBufferSource();
            source.buffer = buffer;
            source.connect(context.destination);
            when = Math.max(when, context.currentTime);
            source.start(when);
            when += frames / rate;
            at += bytes.byteLength;
        }
        busy = false;
        // Once all of it is scheduled, the playback stops when it is heard.
        if (playing === state && at >= output.size)
            setTimeout(() => playing === state && stop_listening(),
                Math.max(when - context.currentTime, 0) * 1000 + 100);
    };
    // Scheduled whether or not the context has started: a browser may hold
    // it back, and its resume() may not settle until it lets it run.
    state.timer = setInterval(top_up, 500);
    context.resume().catch(() => {});
    await top_up();
    if (at >= output.size)
        clearInterval(state.timer);
}

// A button's words, and for screen readers the file it is for, since
// every converted row has the same buttons.
function label(button, words, name) {
    button.textContent = words;
    button.setAttribute('aria-label', `${words}: ${name}`);
}

function say_note(line, text) {
    line.view.note.textContent = text;
    announce(`${line.view.name}: ${text}`);
}

// Save as WAV: the header and then the output, as read back. Through the
// save dialog it is written as it is read; otherwise it is a Blob of the
// header and the output's own File, or, for an output held in memory, one
// that the worker holding it makes; neither copies the output.
async function save_wav(line) {
    const rate = Number(rate_list().value);
    const { held } = line.view;
    let output;
    try {
        output = await line.view.output();
    } catch (error) {
        say_note(line, `could not read the raw file to save a WAV (${error.message})`);
        return;
    }
    if (!output)
        return;
    if (output.size !== line.view.bytes) {
        say_note(line, 'the raw file changed after it was converted, so no WAV was saved');
        return;
    }
    const header = wav_header(output.size, rate);
    if (line.view.sink !== 'writable') {
        // The output is let go of only once the browser has had time to
        // read this download too.
        let url;
        try {
            url = output.wav_url ? await output.wav_url(header) : URL.createObjectURL(new Blob([header, output], { type: 'audio/wav' }));
        } catch (error) {
            say_note(line, `could not read the raw file to save a WAV (${error.message})`);
            return;
        }
        const name = unique_wav_name(line.view.name);
        ++held.readers;
        hand_over(url, name, () => {
            URL.revokeObjectURL(url);
            if (--held.readers === 0 && held.then)
                held.then();
        }, header.byteLength + output.size, line.view.sink === 'memory');
        say_note(line, `WAV at ${rate} Hz handed to your browser's downloads as ${name}`);
        return;
    }
    const wav = new Blob([header, output], { type: 'audio/wav' });
    let handle;
    try {
        handle = await showSaveFilePicker({ suggestedName: wav_name(line.view.name) });
    } catch (error) {
        if (error.name !== 'AbortError')
            say_note(line, `could not ask where to save the WAV: ${error.message}`);
        return;
    }
    try {
        await wav.stream().pipeTo(await handle.createWritable());
    } catch (error) {
        say_note(line, `the WAV could not be written to ${handle.name} (${error.message})`);
        return;
    }
    say_note(line, `WAV at ${rate} Hz saved as ${handle.name}`);
}

// Each WAV handed to the downloads has a name of its own in this visit,
// as each raw file has.
const given_wav_names = new Set();

function unique_wav_name(raw_name) {
    for (let n = 1; ; ++n) {
        const name = wav_name(n === 1 ? raw_name : raw_name.replace(/\.raw$/, ` (${n}).raw`));
        if (!given_wav_names.has(name.toLowerCase())) {
            given_wav_names.add(name.toLowerCase());
            return name;
        }
    }
}

// Once a file is converted: Listen and Save as WAV beside its raw file
// `name`, which `output` (a Blob or a File, or a function that gives one)
// holds. Returns what the page calls when it lets go of the output, with
// what to do once no download of a WAV still reads it: Listen and Save as
// WAV then go, until the file is converted again.
function add_sound(line, sink, bytes, name, output) {
    const held = { output, readers: 0, then: null };
    Object.assign(line.view, { sink, bytes, name, held });
    line.view.output = async () => (typeof held.output === 'function' ? held.output() : held.output);
    const listen_button = document.createElement('button');
    label(listen_button, 'Listen', name);
    listen_button.onclick = () => (playing && playing.line === line ? stop_listening() : listen(line));
    line.view.listen = listen_button;
    line.view.canvas.onclick = (event) => listen(line,
        Math.floor(event.offsetX / line.view.canvas.clientWidth * bytes / 4));
    line.view.canvas.classList.add('playable');
    line.actions.append(listen_button);
    if (wav_header(bytes, 8000) === null) {
        const too_large = document.createElement('span');
        too_large.textContent = `No WAV: a WAV holds at most 4 GiB, and this output is ${size_text(bytes)}.`;
        line.actions.append(too_large);
    } else {
        const wav = document.createElement('button');
        label(wav, 'Save as WAV', wav_name(name));
        wav.onclick = () => save_wav(line);
        wav.hidden = big_endian();
        line.view.wav = wav;
        line.actions.append(wav);
    }
    return (then) => {
        if (line.view.held === held) {
            if (playing !== null && playing.line === line)
                stop_listening();
            const had_focus = line.actions.contains(document.activeElement);
            for (const control of [listen_button, line.view.wav])
                control?.remove();
            if (had_focus)
                line.status.focus();
            line.view.held = null;
            line.view.wav = null;
            line.view.canvas.onclick = null;
            line.view.canvas.classList.remove('playable');
            line.view.note.textContent = 'The page has let go of its copy of this raw file: convert it again ' +
                'to listen to it or to save a WAV.';
        }
        held.output = null;
        if (held.readers === 0)
            then();
        else
            held.then = then;
    };
}

// The controls above the list and the paragraph under it.
function start_view() {
    document.getElementById('big-endian').onchange = byte_order_changed;
    const rate = rate_list();
    const where_next = () => {
        for (const element of document.querySelectorAll('.chosen-rate'))
            element.textContent = rate.value;
    };
    rate.onchange = where_next;
    where_next();
}
