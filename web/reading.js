// The controls above the list, which say how the outputs are read, not
// what they hold: the sample rate (for listening and for the WAV), the
// byte order (for the pictures, their summaries and listening), and the
// colour scheme the pictures are drawn in. The raw file is the same
// whichever is chosen.

const rate_list = () => document.getElementById('rate');
const big_endian_box = () => document.getElementById('big-endian');
const dark = () => matchMedia('(prefers-color-scheme: dark)');

export const rate = () => Number(rate_list().value);
export const big_endian = () => big_endian_box().checked;

// The picture's colours, from the page's style for the scheme in use.
export function colours() {
    const style = getComputedStyle(document.documentElement);
    const value = (name) => style.getPropertyValue(name).trim();
    return {
        background: value('--picture-background'),
        axis: value('--picture-axis'),
        channels: [value('--first-channel'), value('--second-channel')],
    };
}

const listeners = { drawing: [], rate: [] };

// `callback` runs when what the pictures are drawn from changes
// ('drawing': the byte order, the colour scheme, or the window's size,
// since a picture is drawn in the screen's own pixels), or when the rate
// changes ('rate').
export const on_change = (what, callback) => listeners[what].push(callback);

// Wires the controls, and the paragraph under the list that names the rate.
export function start_reading() {
    const changed = (what) => () => listeners[what].forEach((callback) => callback());
    big_endian_box().onchange = changed('drawing');
    dark().addEventListener('change', changed('drawing'));
    // A picture's size on screen follows the page's width and the pixel
    // ratio alone (its height is fixed), so a change of the window's height
    // redraws nothing. WebKitGTK's MiniBrowser changes its view's height
    // once the first file is done, and the redraw that followed kept its
    // web process a few MiB higher on the memory route (bench/README.md).
    const drawn_at = () => `${document.documentElement.clientWidth} ${devicePixelRatio}`;
    let drawn_for = drawn_at();
    addEventListener('resize', () => {
        if (drawn_at() === drawn_for)
            return;
        drawn_for = drawn_at();
        changed('drawing')();
    });
    const list = rate_list();
    const name_rate = () => {
        for (const element of document.querySelectorAll('.chosen-rate'))
            element.textContent = list.value;
    };
    on_change('rate', name_rate);
    list.onchange = changed('rate');
    name_rate();
}
