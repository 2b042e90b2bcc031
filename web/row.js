// One file's row in the list: its name and size, a progress bar, the
// picture of its output and a summary in words that is also the picture's
// name for screen readers, a status that says what became of it, the
// buttons the page gives it, and once converted, Listen and Save as WAV,
// which read the output as it was written. What the row says is also said
// in the polite live region. A row draws what it is given; what to do with
// a file is the page's.
import { hand_over } from './downloads.js';
import { is_playing, listen, start_frame, stop_listening } from './listen.js';
import { big_endian, colours, on_change, rate } from './reading.js';
import { draw, peaks } from './waveform.js';
import { wav_header, wav_name } from './wav.js';
import { no_wav, size_text, summary } from './words.js';

// Each outcome is one more line in the polite live region, so that a
// screen reader says every one, however close together they come.
function announce(text) {
    const line = document.createElement('p');
    line.textContent = text;
    document.getElementById('outcomes').append(line);
}

// A button's words, and for screen readers the file it is for, since
// every converted row has the same buttons.
function label(control, words, name) {
    if (control.tagName === 'BUTTON')
        control.textContent = words;
    control.setAttribute('aria-label', `${words}: ${name}`);
}

// Every row with a picture, to redraw when the byte order, the colour
// scheme or the window's size changes.
const pictured = new Set();
on_change('drawing', () => pictured.forEach((row) => row.redraw()));
let summaries = 0;

const seconds = (frames) => `${(frames / rate()).toFixed(1)} s`;

export class Row {
    // A row for `file`, at the end of the list, under `label`; `names`
    // gives WAV downloads their names (names.js).
    constructor(file, label, names) {
        this.file = file;
        this.label = label;
        this.names = names;
        const row = this.element = document.createElement('li');
        const title = document.createElement('div');
        title.className = 'title';
        // Isolated, so that a name in a script written right to left leaves
        // the size after it in its place.
        const name = document.createElement('bdi');
        name.textContent = label;
        title.append(name, ` (${size_text(file.size)})`);
        this.bar = document.createElement('progress');
        this.bar.max = 1;
        this.bar.value = 0;
        this.bar.setAttribute('aria-label', `${label}: progress`);
        this.figure = document.createElement('figure');
        this.canvas = document.createElement('canvas');
        this.canvas.setAttribute('role', 'img');
        this.caption = document.createElement('figcaption');
        this.caption.id = `summary-${++summaries}`;
        this.canvas.setAttribute('aria-labelledby', this.caption.id);
        this.figure.append(this.canvas, this.caption);
        this.figure.hidden = true;
        this.status = document.createElement('div');
        this.status.className = 'status';
        this.status.tabIndex = -1;
        this.actions = document.createElement('div');
        this.note = document.createElement('div');
        this.note.className = 'note';
        row.append(title, this.bar, this.figure, this.status, this.actions, this.note);
        document.getElementById('files').append(row);
        this.picture = null;
        this.done = false;
        this.output = null;
    }

    set_status(text, kind = '') {
        this.status.textContent = text;
        this.status.className = `status ${kind}`;
    }

    // Replaces the row's buttons; focus that was on one of them moves to
    // the row's status, which says what became of the file.
    set_actions(...controls) {
        const had_focus = this.actions.contains(document.activeElement);
        this.actions.replaceChildren(...controls);
        if (had_focus)
            this.status.focus();
    }

    // The file waits, for `text`, with these buttons.
    waiting(text, ...controls) {
        this.element.removeAttribute('data-state');
        this.bar.value = 0;
        this.set_status(text);
        this.set_actions(...controls);
    }

    converting() {
        this.set_status('converting');
    }

    // `written` of `total` bytes of output, and its picture so far.
    progress(written, total, picture) {
        this.bar.max = Math.max(total, 1);
        this.bar.value = written;
        if (picture)
            this.show_picture(picture, false);
    }

    settle(state, text, kind) {
        this.set_status(text, kind);
        this.element.dataset.state = state;
        announce(`${this.label}: ${text}`);
    }

    // Converted into `output` (convert.js), whose raw file is `name`;
    // `sentence` says where it went, `again` is the button to convert it
    // again.
    converted({ output, picture, name, sentence, again }) {
        this.bar.value = this.bar.max;
        this.note.textContent = '';
        this.show_picture(picture, true);
        this.set_actions(again);
        this.settle('done', sentence, 'done');
        this.add_sound(output, name);
    }

    failed(text) {
        this.bar.value = 0;
        this.set_actions();
        this.figure.hidden = true;
        this.picture = null;
        pictured.delete(this);
        this.settle('failed', text, 'failed');
    }

    say_note(text) {
        this.note.textContent = text;
        announce(`${this.output_name}: ${text}`);
    }

    // The picture, as the worker last sent it; `done` once the whole output
    // is in it. An empty output has no picture to show.
    show_picture(picture, done) {
        Object.assign(this, { picture, done });
        this.canvas.picture = picture;
        this.figure.hidden = picture.columns === 0;
        pictured.add(this);
        this.redraw();
    }

    redraw() {
        if (this.picture === null)
            return;
        const order = big_endian();
        this.caption.textContent = summary({ columns: this.picture.columns, peaks: peaks(this.picture, order),
            identical: this.picture.identical, done: this.done });
        if (!this.figure.hidden)
            draw(this.canvas, this.picture, order, colours());
        if (this.wav)
            this.wav.hidden = order;
    }

    // Listen, the point to listen from, and Save as WAV, beside the raw
    // file `name` that `output` holds, until the page lets go of it. An
    // empty output has nothing to hear or to save.
    add_sound(output, name) {
        this.output = output;
        this.output_name = name;
        const { bytes } = output;
        if (bytes === 0)
            return;
        const frames = bytes / 4;
        const listen_button = document.createElement('button');
        label(listen_button, 'Listen', name);
        const from = document.createElement('input');
        from.type = 'range';
        from.min = 0;
        from.max = 1000;
        from.value = 0;
        label(from, 'Listen from', name);
        const say_where = () => from.setAttribute('aria-valuetext',
            `${seconds(start_frame(from.value / 1000, frames, rate()))} of ${seconds(frames)}`);
        say_where();
        from.oninput = say_where;
        on_change('rate', say_where);
        const play = () => {
            if (output.released)
                return;
            label(listen_button, 'Stop', name);
            listen({
                owner: this, read: () => output.read(), rate: rate(), little: !big_endian(),
                from_frame: start_frame(from.value / 1000, frames, rate()),
                on_stop: () => label(listen_button, 'Listen', name),
                on_error: (message) => this.say_note(`could not read the raw file to play it (${message})`),
            });
        };
        listen_button.onclick = () => (is_playing(this) ? stop_listening() : play());
        this.canvas.onclick = (event) => {
            from.value = Math.round(1000 * Math.min(Math.max(event.offsetX / this.canvas.clientWidth, 0), 1));
            say_where();
            play();
        };
        this.canvas.classList.add('playable');
        const controls = [listen_button, from];
        const too_large = no_wav(bytes);
        if (too_large !== null) {
            const words = document.createElement('span');
            words.textContent = too_large;
            this.actions.append(listen_button, from, words);
        } else {
            this.wav = document.createElement('button');
            label(this.wav, 'Save as WAV', wav_name(name));
            this.wav.onclick = () => this.save_wav();
            this.wav.hidden = big_endian();
            controls.push(this.wav);
            this.actions.append(...controls);
        }
        output.on_release(() => {
            if (this.output !== output)
                return;
            if (is_playing(this))
                stop_listening();
            const had_focus = this.actions.contains(document.activeElement);
            for (const control of controls)
                control.remove();
            if (had_focus)
                this.status.focus();
            this.wav = null;
            this.canvas.onclick = null;
            this.canvas.classList.remove('playable');
            this.note.textContent = 'The page has let go of its copy of this raw file: convert it again ' +
                'to listen to it or to save a WAV.';
        });
    }

    // Save as WAV: the header and then the output, as read back. Through
    // the save dialog it is written as it is read; otherwise it is handed
    // to the downloads, and the output is kept until the browser has had
    // time to read it.
    async save_wav() {
        const { output } = this;
        const at_rate = rate();
        let header;
        try {
            const size = (await output.read()).size;
            if (size !== output.bytes) {
                this.say_note('the raw file changed after it was converted, so no WAV was saved');
                return;
            }
            header = wav_header(size, at_rate);
            if (output.kind !== 'writable') {
                const url = await output.wav_url(header);
                const name = this.names.wav(this.output_name);
                hand_over(url, name, header.byteLength + size, output.hold());
                this.say_note(`WAV at ${at_rate} Hz handed to your browser's downloads as ${name}`);
                return;
            }
        } catch (error) {
            this.say_note(`could not read the raw file to save a WAV (${error.message})`);
            return;
        }
        let handle;
        try {
            handle = await showSaveFilePicker({ suggestedName: wav_name(this.output_name) });
        } catch (error) {
            if (error.name !== 'AbortError')
                this.say_note(`could not ask where to save the WAV: ${error.message}`);
            return;
        }
        try {
            await (await output.wav_blob(header)).stream().pipeTo(await handle.createWritable());
        } catch (error) {
            this.say_note(`the WAV could not be written to ${handle.name} (${error.message})`);
            return;
        }
        this.say_note(`WAV at ${at_rate} Hz saved as ${handle.name}`);
    }
}
