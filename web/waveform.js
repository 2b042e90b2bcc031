// The picture of an output as the page reads it: the worker sends, for
// each of `width` columns (of which the first `columns` are in use), the
// least and the greatest sample of each channel in either byte order
// (convert_worker.js's picture_of); a column whose least is above its
// greatest holds no frame yet.

// The least and greatest sample of `channel` in `column`.
export function column_range(picture, big_endian, channel, column) {
    const at = (kind) => picture.values[((big_endian ? 2 : 0) + kind) * 2 * picture.width +
        channel * picture.width + column];
    return [at(0), at(1)];
}

// Each channel's peak: the greatest magnitude of any sample so far.
export function peaks(picture, big_endian) {
    return [0, 1].map((channel) => {
        let peak = 0;
        for (let column = 0; column < picture.columns; ++column) {
            const [low, high] = column_range(picture, big_endian, channel, column);
            if (low <= high)
                peak = Math.max(peak, high, -low);
        }
        return peak;
    });
}

// Where column `column` of `columns` lies across `pixels`: [left, width],
// whole pixels, every column at least one wide, so that a short output
// is drawn in crisp bars across the whole picture.
export function column_span(column, columns, pixels) {
    const left = Math.floor(column * pixels / columns);
    const right = Math.floor((column + 1) * pixels / columns);
    return [left, Math.max(right - left, 1)];
}

// Draws the picture on `canvas` at its size on screen, in device pixels:
// each channel in a band of its own, the first on top, for each column a
// bar from its least sample to its greatest around the band's middle, in
// the `colours` of the page's colour scheme.
export function draw(canvas, picture, big_endian, colours) {
    const scale = globalThis.devicePixelRatio || 1;
    const width = Math.round((canvas.clientWidth || 640) * scale);
    const height = Math.round((canvas.clientHeight || 160) * scale);
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext('2d');
    const band = height / 2;
    context.fillStyle = colours.background;
    context.fillRect(0, 0, width, height);
    context.font = `${11 * scale}px system-ui, sans-serif`;
    for (let channel = 0; channel < 2; ++channel) {
        const middle = Math.floor(band * channel + band / 2);
        context.fillStyle = colours.axis;
        context.fillRect(0, middle, width, Math.max(Math.round(scale), 1));
        context.fillStyle = colours.channels[channel];
        context.fillText(channel === 0 ? 'first channel' : 'second channel', 4 * scale, band * channel + 12 * scale);
        for (let column = 0; column < picture.columns; ++column) {
            const [low, high] = column_range(picture, big_endian, channel, column);
            if (low > high)
                continue;
            const top = middle - (high / 32768) * (band / 2 - 2 * scale);
            const bottom = middle - (low / 32768) * (band / 2 - 2 * scale);
            const [left, across] = column_span(column, picture.columns, width);
            context.fillRect(left, top, across, Math.max(bottom - top, scale));
        }
    }
}
