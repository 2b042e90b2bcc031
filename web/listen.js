// Playback: one output at a time, decoded from its bytes a second at a
// time, a few seconds ahead of what is heard, so that its memory stays the
// same however long the output.

let playing = null;

// Whether `owner` (whatever started it) is being heard.
export const is_playing = (owner) => playing !== null && playing.owner === owner;

export function stop_listening() {
    if (playing === null)
        return;
    const { context, timer, on_stop } = playing;
    playing = null;
    clearInterval(timer);
    context.close().catch(() => {});
    on_stop();
}

// An AudioContext at `rate`, where the browser accepts that rate, so that
// nothing is resampled on the way; the browser's own rate where not.
function audio_context(rate) {
    try {
        return new AudioContext({ sampleRate: rate });
    } catch {
        return new AudioContext();
    }
}

// Plays `output` (a Blob, or anything with `size` and `slice`, as
// `read()` gives it) from frame `from_frame`, as 16-bit stereo at `rate`
// in the byte order `little`, for `owner`. `on_stop` is called when it
// stops, `on_error(message)` when it cannot read the output.
export async function listen({ owner, read, rate, little, from_frame = 0, on_stop, on_error }) {
    stop_listening();
    // Made at once, inside the click, which lets it play.
    const context = audio_context(rate);
    const state = { owner, context, timer: null, on_stop };
    playing = state;
    let output;
    try {
        output = await read();
    } catch (error) {
        stop_listening();
        on_error(error.message);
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
                    on_error(error.message);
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

// The frame to listen from for a point `fraction` of the way along an
// output of `frames` frames: never later than its last second at `rate`,
// so that the picture's right edge, which a pointer reaches, plays that.
export const start_frame = (fraction, frames, rate) =>
    Math.max(0, Math.min(Math.floor(fraction * frames), frames - rate));
