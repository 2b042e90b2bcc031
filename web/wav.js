// A WAV file of an output: a 44-byte RIFF/WAVE header, then the raw
// output's bytes unchanged, which are already what a WAV's data chunk
// holds for 2 channels of 16-bit signed little-endian PCM, frame after
// frame.

export const wav_header_size = 44;

// The largest output a WAV can hold: the RIFF chunk's size, the file's
// size less its first 8 bytes, is a 32-bit count.
export const wav_largest_output = 2 ** 32 - 1 - (wav_header_size - 8);

// The header for `bytes` bytes of frames at `rate` frames a second, or
// null when a WAV cannot hold that many.
export function wav_header(bytes, rate) {
    if (bytes > wav_largest_output)
        return null;
    const channels = 2;
    const sample_bytes = 2;
    const header = new DataView(new ArrayBuffer(wav_header_size));
    const text = (at, four) => [...four].forEach((c, i) => header.setUint8(at + i, c.charCodeAt(0)));
    text(0, 'RIFF');
    header.setUint32(4, wav_header_size - 8 + bytes, true);
    text(8, 'WAVE');
    text(12, 'fmt ');
    header.setUint32(16, 16, true); // the format chunk's size
    header.setUint16(20, 1, true); // PCM
    header.setUint16(22, channels, true);
    header.setUint32(24, rate, true);
    header.setUint32(28, rate * channels * sample_bytes, true); // bytes a second
    header.setUint16(32, channels * sample_bytes, true); // bytes a frame
    header.setUint16(34, 8 * sample_bytes, true); // bits a sample
    text(36, 'data');
    header.setUint32(40, bytes, true);
    return new Uint8Array(header.buffer);
}

// The WAV's name beside the raw file's: x.str.raw gives x.str.wav.
export const wav_name = (raw_name) => `${raw_name.replace(/\.raw$/, '')}.wav`;
