// Readers of file headers: channels, sample rate and length of WAV and RF64,
// FLAC, AIFF and AIFC, Ogg Vorbis and Opus, from the first (and for Ogg the
// last) bytes of a file, so that a file's row fills in before it is decoded.
// Pure: each takes DataViews and gives {channels, rate, duration} or null;
// a header cut short gives null or what it holds, never an exception.

export function ascii(view, offset, length) {
  let s = '';
  for (let i = 0; i < length && offset + i < view.byteLength; i++) s += String.fromCharCode(view.getUint8(offset + i));
  return s;
}

export function parseWav(view, fileSize) {
  const riff = ascii(view, 0, 4);
  if ((riff !== 'RIFF' && riff !== 'RF64') || ascii(view, 8, 4) !== 'WAVE') return null;
  let pos = 12;
  let fmt = null;
  let dataSize = null;
  let dataStart = 0;
  let ds64DataSize = null;
  while (pos + 8 <= view.byteLength) {
    const id = ascii(view, pos, 4);
    const size = view.getUint32(pos + 4, true);
    if (id === 'ds64' && pos + 24 <= view.byteLength) {
      ds64DataSize = view.getUint32(pos + 16, true) + view.getUint32(pos + 20, true) * 2 ** 32;
    } else if (id === 'fmt ' && pos + 24 <= view.byteLength) {
      fmt = { channels: view.getUint16(pos + 10, true), rate: view.getUint32(pos + 12, true),
        blockAlign: view.getUint16(pos + 20, true) };
    } else if (id === 'data') {
      dataSize = size === 0xFFFFFFFF && ds64DataSize !== null ? ds64DataSize : size;
      dataStart = pos + 8;
      break;
    }
    pos += 8 + size + (size & 1);
  }
  if (!fmt || !fmt.channels || !fmt.rate) return null;
  let duration = null;
  if (dataSize !== null && fmt.blockAlign > 0) {
    duration = Math.floor(Math.min(dataSize, Math.max(0, fileSize - dataStart)) / fmt.blockAlign) / fmt.rate;
  }
  return { channels: fmt.channels, rate: fmt.rate, duration };
}

function skipId3(view) {
  if (ascii(view, 0, 3) !== 'ID3' || view.byteLength < 10) return 0;
  const size = ((view.getUint8(6) & 0x7f) << 21) | ((view.getUint8(7) & 0x7f) << 14) |
    ((view.getUint8(8) & 0x7f) << 7) | (view.getUint8(9) & 0x7f);
  return 10 + size + ((view.getUint8(5) & 0x10) ? 10 : 0);
}

export function parseFlac(view) {
  const start = skipId3(view);
  if (ascii(view, start, 4) !== 'fLaC' || start + 8 + 18 > view.byteLength) return null;
  if ((view.getUint8(start + 4) & 0x7f) !== 0) return null;  // STREAMINFO comes first
  const b = (i) => view.getUint8(start + 8 + 10 + i);
  const rate = (b(0) << 12) | (b(1) << 4) | (b(2) >> 4);
  const channels = ((b(2) >> 1) & 7) + 1;
  const total = (b(3) & 0x0f) * 2 ** 32 + view.getUint32(start + 8 + 14);
  if (!rate) return null;
  return { channels, rate, duration: total > 0 ? total / rate : null };
}

export function parseAiff(view) {
  if (ascii(view, 0, 4) !== 'FORM') return null;
  const kind = ascii(view, 8, 4);
  if (kind !== 'AIFF' && kind !== 'AIFC') return null;
  let pos = 12;
  while (pos + 8 <= view.byteLength) {
    const id = ascii(view, pos, 4);
    const size = view.getUint32(pos + 4);
    if (id === 'COMM' && pos + 26 <= view.byteLength) {
      const channels = view.getInt16(pos + 8);
      const frames = view.getUint32(pos + 10);
      const exponent = view.getUint16(pos + 16) & 0x7fff;
      const mantissa = view.getUint32(pos + 18) * 2 ** 32 + view.getUint32(pos + 22);
      const rate = Math.round(mantissa * 2 ** (exponent - 16383 - 63));
      // A rate that rounds below 1 Hz or past what a WAVE header can say is
      // no audio rate: the browser's decoder is asked instead.
      if (!(rate >= 1 && rate <= 0xffffffff) || channels <= 0) return null;
      return { channels, rate, duration: frames / rate };
    }
    pos += 8 + size + (size & 1);
  }
  return null;
}

export function parseOgg(view, tail) {
  if (ascii(view, 0, 4) !== 'OggS' || view.byteLength < 28) return null;
  const packet = 27 + view.getUint8(26);
  let channels;
  let rate;
  let preSkip = 0;
  let clockRate;
  if (ascii(view, packet, 7) === '\x01vorbis' && packet + 16 <= view.byteLength) {
    channels = view.getUint8(packet + 11);
    rate = view.getUint32(packet + 12, true);
    clockRate = rate;
  } else if (ascii(view, packet, 8) === 'OpusHead' && packet + 12 <= view.byteLength) {
    channels = view.getUint8(packet + 9);
    preSkip = view.getUint16(packet + 10, true);
    rate = 48000;  // Opus always decodes at 48 kHz
    clockRate = 48000;
  } else {
    return null;
  }
  // No channels, or a Vorbis stream at 0 Hz, describes no audio.
  if (channels < 1 || rate < 1) return null;
  let duration = null;
  if (tail) {
    for (let i = tail.byteLength - 14; i >= 0; i--) {
      if (tail.getUint8(i) === 0x4f && ascii(tail, i, 4) === 'OggS') {
        const granule = tail.getUint32(i + 6, true) + tail.getUint32(i + 10, true) * 2 ** 32;
        if (granule > preSkip && granule < 2 ** 52) duration = (granule - preSkip) / clockRate;
        break;
      }
    }
  }
  return { channels, rate, duration };
}
